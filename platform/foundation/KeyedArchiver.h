#pragma once
// Keyed archives: object graphs stored as the standard keyed-archive property list
// ("$archiver" = "NSKeyedArchiver", "$version" = 100000, "$objects", "$top").
//
// Values: a QVariant holding a string, number, boolean, data, date, list, map (string keys),
// a null QVariant (the archive's null object), or a KeyedObject (an instance of a registered
// class). Lists and maps are written as NSArray and NSDictionary records and may hold objects.
//
// Classes take part by registering an encode and a decode function under their archive class
// name:
//
//   plat::KeyedArchiver::registerClass<OVLFileRef>("OVLFileRef",
//       [](const OVLFileRef &ref, plat::KeyedArchiver &coder) {
//           coder.encodeData("OVLFILEREF_ALIASDATA_KEY", ref.aliasData());
//           coder.encodeString("OVLFILEREF_FILEPATH_KEY", ref.path());
//       },
//       [](plat::KeyedUnarchiver &coder) -> std::shared_ptr<OVLFileRef> {
//           return OVLFileRef::fromArchive(coder.decodeData("OVLFILEREF_ALIASDATA_KEY"),
//                                          coder.decodeString("OVLFILEREF_FILEPATH_KEY"));
//       });
//
//   QByteArray bytes = plat::KeyedArchiver::archivedData(plat::KeyedObject::wrap(ref));
//   auto back = plat::KeyedUnarchiver::unarchivedObject<OVLFileRef>(bytes, &error);
//
// An object is written once however often it is referenced (identity: the shared_ptr's
// pointer), and decodes to one shared instance. A decode function that returns null makes that
// object the null object (the archive stays readable); damage and hostile content make the
// whole decoding fail with an error, never a crash.
//
// Archivers and unarchivers are used by one thread at a time; registration is thread-safe.
#include "Error.h"
#include "PropertyList.h"

#include <QByteArray>
#include <QDateTime>
#include <QHash>
#include <QMetaType>
#include <QString>
#include <QStringList>
#include <QVariant>

#include <functional>
#include <memory>
#include <typeindex>
#include <vector>

namespace plat {

class KeyedArchiver;
class KeyedUnarchiver;

// An instance of a registered class inside a QVariant. Holds a strong reference.
struct KeyedObject {
    std::shared_ptr<void> object;
    std::type_index type = typeid(void);

    template <class T>
    static QVariant wrap(const std::shared_ptr<T> &p)
    {
        if (!p)
            return {};
        return QVariant::fromValue(KeyedObject{std::shared_ptr<void>(p, const_cast<void *>(
                                                   static_cast<const void *>(p.get()))),
                                               typeid(T)});
    }
    // The object when it is a T (exactly the registered type), else null.
    template <class T>
    std::shared_ptr<T> as() const
    {
        if (!object || type != std::type_index(typeid(T)))
            return nullptr;
        return std::static_pointer_cast<T>(object);
    }
    template <class T>
    static std::shared_ptr<T> from(const QVariant &v)
    {
        return v.canConvert<KeyedObject>() ? v.value<KeyedObject>().as<T>() : nullptr;
    }
    friend bool operator==(const KeyedObject &a, const KeyedObject &b) { return a.object == b.object; }
};

inline const QString kKeyedArchiveRootKey = QStringLiteral("root");
// Objects nested deeper than this (through references) are refused when decoding.
constexpr int kKeyedArchiveMaxDepth = 256;
// Error codes (Cocoa error domain) for damaged archives and for values that cannot be archived.
constexpr int kCoderReadCorruptError = 4864;
constexpr int kCoderInvalidValueError = 4866;

class KeyedArchiver {
public:
    using EncodeFn = std::function<void(const void *object, KeyedArchiver &coder)>;
    using DecodeFn = std::function<std::shared_ptr<void>(KeyedUnarchiver &coder)>;

    // Registers (or replaces) the class T under className. superclasses are the names written
    // after className in the class record's "$classes" (the chain up to "NSObject").
    template <class T>
    static void registerClass(const QString &className,
                              std::function<void(const T &, KeyedArchiver &)> encode,
                              std::function<std::shared_ptr<T>(KeyedUnarchiver &)> decode,
                              const QStringList &superclasses = {QStringLiteral("NSObject")})
    {
        registerClassErased(
            className, typeid(T),
            [encode](const void *o, KeyedArchiver &c) { encode(*static_cast<const T *>(o), c); },
            [decode](KeyedUnarchiver &c) -> std::shared_ptr<void> { return decode(c); },
            superclasses);
    }
    static void registerClassErased(const QString &className, std::type_index type,
                                    EncodeFn encode, DecodeFn decode,
                                    const QStringList &superclasses);

    explicit KeyedArchiver(PlistFormat format = PlistFormat::Binary);
    ~KeyedArchiver();
    KeyedArchiver(const KeyedArchiver &) = delete;
    KeyedArchiver &operator=(const KeyedArchiver &) = delete;

    // Called at the top level these write root keys ("$top"); inside an encode function, keys
    // of the object being encoded. Keys starting with "$" are escaped as the format requires.
    //
    // identity: containers that the caller shares may pass an identity so they are written
    // once; objects (KeyedObject) are identified by their pointer.
    void encodeObject(const QString &key, const QVariant &value, const void *identity = nullptr);
    template <class T>
    void encodeObject(const QString &key, const std::shared_ptr<T> &object)
    {
        encodeObject(key, KeyedObject::wrap(object));
    }
    void encodeString(const QString &key, const QString &value) { encodeObject(key, value); }
    void encodeData(const QString &key, const QByteArray &value) { encodeObject(key, value); }
    void encodeDate(const QString &key, const QDateTime &value) { encodeObject(key, value); }
    // Scalars are stored in place, not as objects.
    void encodeInt(const QString &key, int32_t value);
    void encodeInt64(const QString &key, int64_t value);
    void encodeFloat(const QString &key, float value);
    void encodeDouble(const QString &key, double value);
    void encodeBool(const QString &key, bool value);

    // The archive of everything encoded so far at the top level; empty with *error set when a
    // value could not be archived (unregistered class, unsupported type, a reference cycle).
    QByteArray encodedData(Error *error = nullptr) const;
    const Error &error() const { return mError; }

    // One root object under "root".
    static QByteArray archivedData(const QVariant &root, Error *error = nullptr,
                                   PlistFormat format = PlistFormat::Binary);

private:
    struct Impl;
    std::unique_ptr<Impl> d;
    Error mError;
    friend struct ArchiverAccess;
};

class KeyedUnarchiver {
public:
    // Reads the archive (either property-list format). Check error() before decoding.
    explicit KeyedUnarchiver(const QByteArray &archive);
    ~KeyedUnarchiver();
    KeyedUnarchiver(const KeyedUnarchiver &) = delete;
    KeyedUnarchiver &operator=(const KeyedUnarchiver &) = delete;

    // Objects archived under archivedName are decoded with the class registered as
    // decodeAsName (for this unarchiver only).
    void setClassName(const QString &archivedName, const QString &decodeAsName);

    // At the top level these read root keys; inside a decode function, keys of the object being
    // decoded. A missing key reads as null / 0 / false / empty. A present value of the wrong
    // kind fails the whole decoding (see error()).
    bool containsValueForKey(const QString &key) const;
    QVariant decodeObject(const QString &key);
    template <class T>
    std::shared_ptr<T> decodeObject(const QString &key)
    {
        const QVariant v = decodeObject(key);
        if (!v.isValid())
            return nullptr;
        auto p = KeyedObject::from<T>(v);
        if (!p)
            fail(QStringLiteral("value for key \"%1\" is not of the expected class").arg(key));
        return p;
    }
    QString decodeString(const QString &key);
    QByteArray decodeData(const QString &key);
    QDateTime decodeDate(const QString &key);
    int32_t decodeInt(const QString &key);
    int64_t decodeInt64(const QString &key);
    float decodeFloat(const QString &key);
    double decodeDouble(const QString &key);
    bool decodeBool(const QString &key);

    // Lets a decode function reject content it cannot use; the first error is kept.
    void fail(const QString &why);
    bool failed() const { return !mError.isNull(); }
    const Error &error() const { return mError; }

    // The object under "root"; a null QVariant with *error set on failure.
    static QVariant unarchivedObject(const QByteArray &archive, Error *error = nullptr);
    template <class T>
    static std::shared_ptr<T> unarchivedObject(const QByteArray &archive, Error *error = nullptr)
    {
        KeyedUnarchiver u(archive);
        auto p = u.decodeObject<T>(kKeyedArchiveRootKey);
        if (u.failed()) {
            setError(error, u.error());
            return nullptr;
        }
        return p;
    }

private:
    struct Impl;
    std::unique_ptr<Impl> d;
    Error mError;
    friend struct UnarchiverAccess;
};

} // namespace plat

Q_DECLARE_METATYPE(plat::KeyedObject)
