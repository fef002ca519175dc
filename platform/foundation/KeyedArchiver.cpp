/*
 * Turns a graph of QVariant values and registered C++ objects into a keyed archive, and such an
 * archive back into values. The writer puts each new value into one flat "$objects" list and lets
 * containers, objects and "$top" name it by its index there; the reader follows those indexes and
 * keeps what it decoded, so shared objects stay shared. Both sides keep a stack of scopes, so that
 * a class's encode or decode function uses the same keyed calls as the top level. Classes must be
 * registered before a value of theirs is written or read. The first error sticks: later steps do
 * no more object work, and the result is withheld.
 */
#include "KeyedArchiver.h"

#include <QSet>

#include <cmath>
#include <limits>
#include <mutex>
#include <unordered_map>

namespace plat {

namespace {

const QString kNullName = QStringLiteral("$null");
const QString kClassKey = QStringLiteral("$class");
const QString kClassNameKey = QStringLiteral("$classname");
const QString kClassesKey = QStringLiteral("$classes");
const QString kObjectsKey = QStringLiteral("NS.objects");
const QString kKeysKey = QStringLiteral("NS.keys");
const QString kTimeKey = QStringLiteral("NS.time");

const QDateTime &referenceDate()
{
    // NS.time counts seconds from this instant. UTC keeps the stored number independent of the
    // machine's time zone.
    static const QDateTime d(QDate(2001, 1, 1), QTime(0, 0), Qt::UTC);
    return d;
}

// Keys that start with "$" would clash with the format's own keys: they get one more "$".
QString escapedKey(const QString &key)
{
    // Writer and reader both pass keys through here, so a caller's key "$class" is stored as
    // "$$class" and cannot replace the object's own class reference.
    return key.startsWith(QLatin1Char('$')) ? QLatin1Char('$') + key : key;
}

Error coderError(int code, const QString &text)
{
    Error e{kCocoaErrorDomain, code, {}};
    e.userInfo.insert(kLocalizedDescriptionKey, text);
    return e;
}

struct ClassEntry {
    QString name;
    std::type_index type;
    KeyedArchiver::EncodeFn encode;
    KeyedArchiver::DecodeFn decode;
    QStringList classes; // the name, then its superclasses
};

// Both maps share the same entries, and the mutex guards both. A lookup answers a shared_ptr, so
// an entry stays usable after the lock is released, even if its name is registered again
// meanwhile. Encode and decode functions thus run without the lock and may look up further
// classes; std::mutex could not be locked twice by one thread.
struct Registry {
    std::mutex mutex;
    QHash<QString, std::shared_ptr<const ClassEntry>> byName;
    std::unordered_map<std::type_index, std::shared_ptr<const ClassEntry>> byType;

    static Registry &instance()
    {
        static Registry r;
        return r;
    }
    std::shared_ptr<const ClassEntry> find(const QString &name)
    {
        std::lock_guard lock(mutex);
        // An unknown name gives a null pointer, which callers report as an error.
        return byName.value(name);
    }
    std::shared_ptr<const ClassEntry> find(std::type_index type)
    {
        std::lock_guard lock(mutex);
        auto it = byType.find(type);
        return it == byType.end() ? nullptr : it->second;
    }
};

// Names that UnarchiverAccess::builtin decodes itself; they are tested before the registry, so a
// class registered under one of them is not used for reading. Keep this set in step with the
// branches of builtin: a name without a branch there would decode as null.
bool isBuiltinClass(const QString &name)
{
    static const QSet<QString> names{"NSArray", "NSMutableArray", "NSDictionary", "NSMutableDictionary",
                                     "NSString", "NSMutableString", "NSData", "NSMutableData",
                                     "NSDate", "NSNull"};
    return names.contains(name);
}

// The exact stored type, not what the value could be converted to. QVariant would gladly turn the
// text "5" into a number, and a damaged archive would then pass as a good one.
int typeOf(const QVariant &v) { return v.metaType().id(); }

bool isInteger(int t)
{
    // Long and LongLong are separate types to Qt even where they have the same width, so both are
    // listed. Bool is not an integer here; callers that accept it test for it themselves.
    switch (t) {
    case QMetaType::Int:
    case QMetaType::UInt:
    case QMetaType::LongLong:
    case QMetaType::ULongLong:
    case QMetaType::Short:
    case QMetaType::UShort:
    case QMetaType::Long:
    case QMetaType::ULong:
    case QMetaType::SChar:
    case QMetaType::UChar:
        return true;
    default:
        return false;
    }
}

} // namespace

// ---- Archiver -----------------------------------------------------------------------------------

struct KeyedArchiver::Impl {
    PlistFormat format;
    // A reference is an index into this list. Entry 0 is the null object, so 0 can also stand for
    // "no value" and for a failed encode.
    std::vector<QVariant> objects{QVariant(kNullName)};
    QVariantMap top;
    // The pointers lead to dictionaries on the stack of encodeNew, so each push needs its pop
    // before that dictionary goes out of scope.
    std::vector<QVariantMap *> scopes; // objects being encoded; empty at the top level
    // Finished objects by address, so a second mention reuses the first entry. Only the address is
    // kept: an object has to stay alive as long as more values are encoded with this archiver.
    QHash<const void *, quint64> byIdentity;
    QSet<const void *> inProgress;
    // Text already written, by content. "$null" is not entered here, so a real string "$null" gets
    // an entry of its own and is not mistaken for the null object.
    QHash<QString, quint64> strings;
    QHash<QString, quint64> classRecords;
    int depth = 0;

    QVariantMap &scope() { return scopes.empty() ? top : *scopes.back(); }

    quint64 append(QVariant v)
    {
        objects.push_back(std::move(v));
        return quint64(objects.size() - 1);
    }

    // One record per class name, shared by all its instances; the class list given at the first
    // call is the one written.
    quint64 classRecord(const QString &name, const QStringList &classes)
    {
        if (auto it = classRecords.constFind(name); it != classRecords.constEnd())
            return *it;
        const quint64 uid = append(QVariantMap{{kClassNameKey, name}, {kClassesKey, classes}});
        classRecords.insert(name, uid);
        return uid;
    }
    quint64 builtinRecord(const QString &name)
    {
        return classRecord(name, {name, QStringLiteral("NSObject")});
    }
};

void KeyedArchiver::registerClassErased(const QString &className, std::type_index type,
                                        EncodeFn encode, DecodeFn decode,
                                        const QStringList &superclasses)
{
    // The class list starts with the class itself, then its superclasses in the order given.
    auto entry = std::make_shared<const ClassEntry>(
        ClassEntry{className, type, std::move(encode), std::move(decode), QStringList{className} + superclasses});
    auto &r = Registry::instance();
    std::lock_guard lock(r.mutex);
    // Registering a name again drops the old type's link, but only if that link still leads to the
    // old entry. Example: "A" then "B" are registered for type T, so T is written as "B" while
    // both names can be read. Giving "A" to type U now leaves T's link to "B" alone.
    if (auto old = r.byName.value(className)) {
        auto it = r.byType.find(old->type);
        if (it != r.byType.end() && it->second == old)
            r.byType.erase(it);
    }
    r.byName.insert(className, entry);
    // The latest name registered for a type is the one it is archived under.
    r.byType[type] = entry;
}

KeyedArchiver::KeyedArchiver(PlistFormat format) : d(std::make_unique<Impl>())
{
    d->format = format;
}

KeyedArchiver::~KeyedArchiver() = default;

struct ArchiverAccess {
    KeyedArchiver &a;

    void fail(const QString &why)
    {
        // Keeps the first reason; what fails afterwards is mostly a consequence of it.
        if (a.mError.isNull())
            a.mError = coderError(kCoderInvalidValueError,
                                  QStringLiteral("The value cannot be archived: %1.").arg(why));
    }

    // Returns the reference of the value's entry in "$objects" (0, the null object, on failure).
    quint64 encode(const QVariant &v, const void *identity)
    {
        KeyedArchiver::Impl &d = *a.d;
        // An invalid QVariant is how a null value is written: reference 0, without an error.
        if (!a.mError.isNull() || !v.isValid())
            return 0;
        const int t = typeOf(v);
        KeyedObject object;
        if (t == qMetaTypeId<KeyedObject>()) {
            object = v.value<KeyedObject>();
            if (!object.object)
                return 0;
            // A registered object is always known by its own address, whatever identity the caller
            // passed.
            identity = object.object.get();
        }
        if (identity) {
            // An object enters byIdentity only when it is complete, so meeting it earlier means a
            // cycle. This test has to come before the recursion, which would otherwise run until
            // the depth limit.
            if (d.inProgress.contains(identity)) {
                fail(QStringLiteral("an object refers to itself while it is being archived"));
                return 0;
            }
            if (auto it = d.byIdentity.constFind(identity); it != d.byIdentity.constEnd())
                return *it;
        }
        // Bounds the recursion and so the use of the stack. Values already written were answered
        // above and do not count.
        if (d.depth >= kKeyedArchiveMaxDepth) {
            fail(QStringLiteral("objects nested too deep"));
            return 0;
        }
        ++d.depth;
        if (identity)
            d.inProgress.insert(identity);
        // The depth count and the in-progress mark are undone below on failure too, because
        // encodeNew reports errors through mError and its return value.
        const quint64 uid = encodeNew(v, t, object);
        if (identity) {
            d.inProgress.remove(identity);
            d.byIdentity.insert(identity, uid);
        }
        --d.depth;
        return a.mError.isNull() ? uid : 0;
    }

    quint64 encodeNew(const QVariant &v, int t, const KeyedObject &object)
    {
        KeyedArchiver::Impl &d = *a.d;
        if (t == qMetaTypeId<KeyedObject>()) {
            // Found by C++ type, not by name: the entry supplies both the archived name and the
            // function that writes the contents.
            auto entry = Registry::instance().find(object.type);
            if (!entry) {
                fail(QStringLiteral("no class is registered for type %1")
                         .arg(QString::fromLatin1(object.type.name())));
                return 0;
            }
            const quint64 uid = d.append({}); // the object's entry comes before its contents
            QVariantMap dict;
            // While this dictionary is on the stack, the encode function's encodeInt, encodeObject
            // and similar calls write into it. Objects met on the way push their own dictionaries
            // and pop them again, so later calls land here once more.
            d.scopes.push_back(&dict);
            entry->encode(object.object.get(), a);
            d.scopes.pop_back();
            dict.insert(kClassKey, QVariant::fromValue(PlistUID{d.classRecord(entry->name, entry->classes)}));
            // The slot is filled by index, since encoding the contents may have grown the vector
            // and moved its elements.
            d.objects[size_t(uid)] = std::move(dict);
            return uid;
        }
        if (t == QMetaType::QString) {
            const QString s = v.toString();
            // Equal strings share an entry: the list {"a", "a"} alone gives the null object at 0,
            // the array at 1, "a" at 2 and the class record at 3, and both members refer to 2.
            if (auto it = d.strings.constFind(s); it != d.strings.constEnd())
                return *it;
            const quint64 uid = d.append(s);
            d.strings.insert(s, uid);
            return uid;
        }
        // Numbers, booleans and bytes are not merged by content; two equal integers in a list take
        // two entries.
        if (t == QMetaType::Bool || t == QMetaType::Double || t == QMetaType::Float || isInteger(t) ||
            t == QMetaType::QByteArray)
            return d.append(v);
        if (t == QMetaType::QDateTime) {
            const QDateTime dt = v.toDateTime();
            if (!dt.isValid()) {
                fail(QStringLiteral("invalid date"));
                return 0;
            }
            // Milliseconds become seconds: 2001-01-01 00:00:01.500 UTC is stored as 1.5. The class
            // record is appended while the map is built, so for the first date it comes just
            // before the date itself.
            return d.append(QVariantMap{
                {kTimeKey, double(referenceDate().msecsTo(dt)) / 1000.0},
                {kClassKey, QVariant::fromValue(PlistUID{d.builtinRecord(QStringLiteral("NSDate"))})}});
        }
        if (t == QMetaType::QVariantList || t == QMetaType::QStringList) {
            const QVariantList list = v.toList();
            // Reserves the array's index before its members take theirs.
            const quint64 uid = d.append({});
            QVariantList refs;
            refs.reserve(list.size());
            // Members carry no identity from the caller. Registered objects are still shared by
            // their own address, and strings by content, but an inner list is written anew at each
            // mention.
            for (const QVariant &item : list)
                refs.push_back(QVariant::fromValue(PlistUID{encode(item, nullptr)}));
            // The right side may append the class record and move the vector; C++17 evaluates it
            // before the subscript on the left, so the element is looked up only afterwards.
            d.objects[size_t(uid)] = QVariantMap{
                {kObjectsKey, refs},
                {kClassKey, QVariant::fromValue(PlistUID{d.builtinRecord(QStringLiteral("NSArray"))})}};
            return uid;
        }
        if (t == QMetaType::QVariantMap || t == QMetaType::QVariantHash) {
            // A hash is copied into a sorted map first, so entries are written in key order and
            // the hash's own order does not reach the archive.
            QVariantMap map = t == QMetaType::QVariantMap ? v.toMap() : QVariantMap();
            if (t == QMetaType::QVariantHash) {
                const QVariantHash h = v.toHash();
                for (auto it = h.begin(); it != h.end(); ++it)
                    map.insert(it.key(), it.value());
            }
            const quint64 uid = d.append({});
            QVariantList keys, values;
            keys.reserve(map.size());
            values.reserve(map.size());
            // Key i belongs to value i. Keys are stored here as ordinary string objects, not as
            // dictionary keys of the format, so they need no escaping.
            for (auto it = map.constBegin(); it != map.constEnd(); ++it) {
                keys.push_back(QVariant::fromValue(PlistUID{encode(it.key(), nullptr)}));
                values.push_back(QVariant::fromValue(PlistUID{encode(it.value(), nullptr)}));
            }
            d.objects[size_t(uid)] = QVariantMap{
                {kKeysKey, keys},
                {kObjectsKey, values},
                {kClassKey, QVariant::fromValue(PlistUID{d.builtinRecord(QStringLiteral("NSDictionary"))})}};
            return uid;
        }
        fail(QStringLiteral("a value of type %1 cannot be archived")
                 .arg(QString::fromLatin1(v.metaType().name())));
        return 0;
    }
};

void KeyedArchiver::encodeObject(const QString &key, const QVariant &value, const void *identity)
{
    // The value is encoded before the scope is looked up: nested objects push and pop scopes, and
    // afterwards the caller's scope is on top again. After a failure the key is still entered,
    // with reference 0, but encodedData then refuses the whole archive.
    const quint64 uid = ArchiverAccess{*this}.encode(value, identity);
    d->scope().insert(escapedKey(key), QVariant::fromValue(PlistUID{uid}));
}

// Scalars lie directly in the current scope, not in "$objects"; the reader fetches them there
// without following a reference.
void KeyedArchiver::encodeInt(const QString &key, int32_t value) { d->scope().insert(escapedKey(key), value); }
void KeyedArchiver::encodeInt64(const QString &key, int64_t value)
{
    d->scope().insert(escapedKey(key), qint64(value));
}
void KeyedArchiver::encodeFloat(const QString &key, float value)
{
    // Widening to double is exact, so decodeFloat gets the same finite float back.
    d->scope().insert(escapedKey(key), double(value));
}
void KeyedArchiver::encodeDouble(const QString &key, double value) { d->scope().insert(escapedKey(key), value); }
void KeyedArchiver::encodeBool(const QString &key, bool value) { d->scope().insert(escapedKey(key), value); }

QByteArray KeyedArchiver::encodedData(Error *error) const
{
    // Errors met in earlier encode calls surface here, so callers may encode a whole object and
    // check once.
    if (!mError.isNull()) {
        setError(error, mError);
        return {};
    }
    QVariantList objects;
    objects.reserve(qsizetype(d->objects.size()));
    for (const QVariant &o : d->objects)
        objects.push_back(o);
    const QVariantMap root{{"$archiver", QStringLiteral("NSKeyedArchiver")},
                           {"$version", 100000},
                           {"$objects", objects},
                           {"$top", d->top}};
    return dataFromPropertyList(root, d->format, error);
}

QByteArray KeyedArchiver::archivedData(const QVariant &root, Error *error, PlistFormat format)
{
    KeyedArchiver a(format);
    a.encodeObject(kKeyedArchiveRootKey, root);
    // A failure in encodeObject needs no check of its own; encodedData reports it.
    return a.encodedData(error);
}

// ---- Unarchiver ---------------------------------------------------------------------------------

struct KeyedUnarchiver::Impl {
    QVariantList objects;
    QVariantMap top;
    // Points into the maps held by objects. That list must not change once decoding has begun, or
    // these pointers would dangle.
    std::vector<const QVariantMap *> scopes;
    QHash<QString, QString> classMap;
    // Where a reference stands: not met yet, being decoded now, or decoded with its result in
    // memo.
    enum : uint8_t { Unseen, InProgress, Done };
    std::vector<uint8_t> state;
    std::vector<QVariant> memo;
    int depth = 0;

    const QVariantMap &scope() const { return scopes.empty() ? top : *scopes.back(); }
    // A missing key gives an invalid QVariant, which the decode methods take as "absent", not as
    // damage.
    QVariant raw(const QString &key) const { return scope().value(escapedKey(key)); }
};

KeyedUnarchiver::KeyedUnarchiver(const QByteArray &archive) : d(std::make_unique<Impl>())
{
    // The constructor checks the frame of the archive and records a failure in mError; the objects
    // themselves are checked only when a decode call reaches them.
    Error e;
    const QVariant plist = propertyListFromData(archive, &e);
    if (!plist.isValid()) {
        mError = coderError(kCoderReadCorruptError,
                            QStringLiteral("The archive is not a readable property list: %1")
                                .arg(e.localizedDescription()));
        return;
    }
    if (typeOf(plist) != QMetaType::QVariantMap) {
        fail(QStringLiteral("the top level is not a dictionary"));
        return;
    }
    const QVariantMap root = plist.toMap();
    const QVariant archiver = root.value("$archiver");
    const QVariant objects = root.value("$objects");
    const QVariant top = root.value("$top");
    // The type of "$version" is checked, not its value.
    if (archiver != QVariant(QStringLiteral("NSKeyedArchiver")) || !isInteger(typeOf(root.value("$version")))) {
        fail(QStringLiteral("not a keyed archive"));
        return;
    }
    if (typeOf(objects) != QMetaType::QVariantList || typeOf(top) != QMetaType::QVariantMap) {
        fail(QStringLiteral("\"$objects\" or \"$top\" missing"));
        return;
    }
    d->objects = objects.toList();
    d->top = top.toMap();
    // References to 0 are answered as null without looking at the entry, so an archive that keeps
    // something else there is refused.
    if (d->objects.isEmpty() || d->objects.front() != QVariant(kNullName)) {
        fail(QStringLiteral("\"$objects\" does not begin with the null object"));
        return;
    }
    // One state and one memo slot per object, with the same index as the reference.
    d->state.assign(size_t(d->objects.size()), Impl::Unseen);
    d->memo.resize(size_t(d->objects.size()));
}

KeyedUnarchiver::~KeyedUnarchiver() = default;

void KeyedUnarchiver::fail(const QString &why)
{
    if (mError.isNull())
        mError = coderError(kCoderReadCorruptError, QStringLiteral("The archive is damaged: %1.").arg(why));
}

void KeyedUnarchiver::setClassName(const QString &archivedName, const QString &decodeAsName)
{
    // Call this before decoding objects of that class: results already kept are not decoded again
    // under the new name. The mapping is applied once, so a replacement name is not itself looked
    // up for another.
    d->classMap.insert(archivedName, decodeAsName);
}

bool KeyedUnarchiver::containsValueForKey(const QString &key) const
{
    return d->scope().contains(escapedKey(key));
}

// Decodes references, working on the unarchiver's state.
struct UnarchiverAccess {
    KeyedUnarchiver &u;
    KeyedUnarchiver::Impl &d;

    QVariant ref(const QVariant &v)
    {
        if (typeOf(v) != qMetaTypeId<PlistUID>()) {
            u.fail(QStringLiteral("an object reference was expected"));
            return {};
        }
        return ref(v.value<PlistUID>().value);
    }

    QVariant ref(quint64 uid)
    {
        // After the first error nothing more is decoded. That is also why an entry left InProgress
        // by a failure does no harm.
        if (u.failed())
            return {};
        // With 4 objects, references 0 to 3 are in range and 4 is refused.
        if (uid >= quint64(d.objects.size())) {
            u.fail(QStringLiteral("object reference %1 out of range").arg(uid));
            return {};
        }
        if (uid == 0)
            return {};
        const size_t i = size_t(uid);
        // A repeated reference gets the kept value. For a registered class that is the same shared
        // pointer, so two holders of one object again hold one object.
        if (d.state[i] == KeyedUnarchiver::Impl::Done)
            return d.memo[i];
        // Reached when an object's contents lead back to it. There is no finished value to hand
        // out, and going on would recurse without end.
        if (d.state[i] == KeyedUnarchiver::Impl::InProgress) {
            u.fail(QStringLiteral("object %1 refers to itself").arg(uid));
            return {};
        }
        if (d.depth >= kKeyedArchiveMaxDepth) {
            u.fail(QStringLiteral("objects nested too deep"));
            return {};
        }
        d.state[i] = KeyedUnarchiver::Impl::InProgress;
        ++d.depth;
        QVariant v = object(d.objects.at(qsizetype(i)));
        --d.depth;
        if (u.failed())
            return {};
        d.state[i] = KeyedUnarchiver::Impl::Done;
        // A null result is kept too; the Done mark, not the memo's content, tells that decoding
        // has taken place.
        d.memo[i] = v;
        return v;
    }

    QVariant object(const QVariant &o)
    {
        const int t = typeOf(o);
        // Plain values stand in the list as themselves and need no class record.
        if (t == QMetaType::QString || t == QMetaType::Bool || t == QMetaType::Double || isInteger(t) ||
            t == QMetaType::QByteArray || t == QMetaType::QDateTime)
            return o;
        if (t != QMetaType::QVariantMap) {
            u.fail(QStringLiteral("unexpected value in \"$objects\""));
            return {};
        }
        // Refers to the map inside the list and does not copy it, because its address goes onto
        // the scope stack below.
        const auto &m = *static_cast<const QVariantMap *>(o.constData());
        const QVariant classRef = m.value(kClassKey);
        if (typeOf(classRef) != qMetaTypeId<PlistUID>()) {
            u.fail(QStringLiteral("object without a class"));
            return {};
        }
        // The class record is read directly, not through ref: it has no "$class" of its own and
        // would be refused there as an object.
        const quint64 c = classRef.value<PlistUID>().value;
        if (c == 0 || c >= quint64(d.objects.size()) ||
            typeOf(d.objects.at(qsizetype(c))) != QMetaType::QVariantMap) {
            u.fail(QStringLiteral("bad class reference"));
            return {};
        }
        const QVariant nameValue =
            static_cast<const QVariantMap *>(d.objects.at(qsizetype(c)).constData())->value(kClassNameKey);
        if (typeOf(nameValue) != QMetaType::QString) {
            u.fail(QStringLiteral("class record without a name"));
            return {};
        }
        const QString archivedName = nameValue.toString();
        // Names without a mapping stay as they are. A mapping may also lead to one of the built-in
        // names.
        const QString name = d.classMap.value(archivedName, archivedName);
        if (isBuiltinClass(name))
            return builtin(name, m);

        auto entry = Registry::instance().find(name);
        if (!entry) {
            u.fail(QStringLiteral("class \"%1\" is not known").arg(archivedName));
            return {};
        }
        // The decode function's keyed calls now read from this object's map; nested objects push
        // their own and pop them before it continues.
        d.scopes.push_back(&m);
        std::shared_ptr<void> p = entry->decode(u);
        d.scopes.pop_back();
        // A null pointer without an error becomes a null value, not a damaged archive.
        if (u.failed() || !p)
            return {};
        // The type comes from the registry entry, so the receiver can tell what the untyped
        // pointer leads to.
        return QVariant::fromValue(KeyedObject{std::move(p), entry->type});
    }

    bool refList(const QVariant &v, QVariantList *out)
    {
        if (typeOf(v) != QMetaType::QVariantList) {
            u.fail(QStringLiteral("collection without its members"));
            return false;
        }
        const QVariantList refs = v.toList();
        out->reserve(refs.size());
        // A null member stays in the list as an invalid QVariant. Dropping it would shift the
        // later members and pair dictionary keys with the wrong values.
        for (const QVariant &r : refs) {
            QVariant item = ref(r);
            if (u.failed())
                return false;
            out->push_back(std::move(item));
        }
        return true;
    }

    QVariant builtin(const QString &name, const QVariantMap &m)
    {
        if (name == "NSArray" || name == "NSMutableArray") {
            QVariantList list;
            return refList(m.value(kObjectsKey), &list) ? QVariant(list) : QVariant();
        }
        if (name == "NSDictionary" || name == "NSMutableDictionary") {
            QVariantList keys, values;
            if (!refList(m.value(kKeysKey), &keys) || !refList(m.value(kObjectsKey), &values))
                return {};
            // Has to be checked before the loop, which indexes both lists by the number of keys.
            if (keys.size() != values.size()) {
                u.fail(QStringLiteral("dictionary with unequal key and value counts"));
                return {};
            }
            QVariantMap map;
            for (qsizetype i = 0; i < keys.size(); ++i) {
                // A null reference used as a key is refused here as well, because it decodes to an
                // invalid value. When a key occurs twice, the later value replaces the earlier
                // one.
                if (typeOf(keys[i]) != QMetaType::QString) {
                    u.fail(QStringLiteral("dictionary key that is not a string"));
                    return {};
                }
                map.insert(keys[i].toString(), values[i]);
            }
            return map;
        }
        if (name == "NSString" || name == "NSMutableString") {
            const QVariant s = m.value(QStringLiteral("NS.string"));
            if (typeOf(s) != QMetaType::QString) {
                u.fail(QStringLiteral("string object without its text"));
                return {};
            }
            return s;
        }
        if (name == "NSData" || name == "NSMutableData") {
            const QVariant b = m.value(QStringLiteral("NS.data"));
            if (typeOf(b) != QMetaType::QByteArray) {
                u.fail(QStringLiteral("data object without its bytes"));
                return {};
            }
            return b;
        }
        if (name == "NSDate") {
            const QVariant t = m.value(kTimeKey);
            const double s = t.toDouble();
            // The bound keeps the conversion in range: 1e12 seconds are 1e15 milliseconds, well
            // within 64 bits. NaN and infinity are refused, and so is a boolean.
            if ((typeOf(t) != QMetaType::Double && !isInteger(typeOf(t))) || !std::isfinite(s) ||
                std::fabs(s) > 1e12) {
                u.fail(QStringLiteral("date object without a usable time"));
                return {};
            }
            // Rounds to whole milliseconds; -1.5 gives 2000-12-31 23:59:58.500 UTC.
            return referenceDate().addMSecs(qint64(std::llround(s * 1000.0)));
        }
        // Gives the same invalid value as reference 0, so both ways of writing null read alike.
        return {}; // NSNull
    }
};

QVariant KeyedUnarchiver::decodeObject(const QString &key)
{
    if (failed())
        return {};
    // An absent key answers an invalid value without an error. A key that holds anything but a
    // reference, such as a scalar, marks the archive as damaged.
    const QVariant raw = d->raw(key);
    if (!raw.isValid())
        return {};
    return UnarchiverAccess{*this, *d}.ref(raw);
}

QString KeyedUnarchiver::decodeString(const QString &key)
{
    const QVariant v = decodeObject(key);
    // Null and absent values pass and give an empty string; callers that must tell them apart can
    // ask containsValueForKey first. A value of another type is an error and is not converted.
    if (v.isValid() && typeOf(v) != QMetaType::QString)
        fail(QStringLiteral("value for key \"%1\" is not a string").arg(key));
    return failed() ? QString() : v.toString();
}

QByteArray KeyedUnarchiver::decodeData(const QString &key)
{
    const QVariant v = decodeObject(key);
    if (v.isValid() && typeOf(v) != QMetaType::QByteArray)
        fail(QStringLiteral("value for key \"%1\" is not data").arg(key));
    return failed() ? QByteArray() : v.toByteArray();
}

QDateTime KeyedUnarchiver::decodeDate(const QString &key)
{
    const QVariant v = decodeObject(key);
    // Both a plain property-list date and an NSDate object arrive here as QDateTime.
    if (v.isValid() && typeOf(v) != QMetaType::QDateTime)
        fail(QStringLiteral("value for key \"%1\" is not a date").arg(key));
    return failed() ? QDateTime() : v.toDateTime();
}

namespace {
// A stored scalar as a number; false for anything that is not a number or boolean.
bool scalar(const QVariant &v, double *real, qint64 *integer)
{
    const int t = typeOf(v);
    if (isInteger(t) || t == QMetaType::Bool) {
        *integer = v.toLongLong();
        *real = double(*integer);
        return true;
    }
    if (t == QMetaType::Double) {
        *real = v.toDouble();
        *integer = 0;
        // Converting a double outside the 64-bit range is undefined in C++. The limit lies just
        // below 2^63, about 9.223e18; beyond it, and for NaN, the integer stays 0 while the real
        // value is kept. Fractions are cut off: 2.9 gives 2.
        if (std::isfinite(*real) && std::fabs(*real) < 9.2e18)
            *integer = qint64(*real);
        return true;
    }
    return false;
}
} // namespace

int64_t KeyedUnarchiver::decodeInt64(const QString &key)
{
    const QVariant v = d->raw(key);
    // An absent key reads as 0 without an error.
    if (failed() || !v.isValid())
        return 0;
    double r;
    qint64 i;
    if (!scalar(v, &r, &i)) {
        fail(QStringLiteral("value for key \"%1\" is not a number").arg(key));
        return 0;
    }
    return i;
}

int32_t KeyedUnarchiver::decodeInt(const QString &key)
{
    const int64_t v = decodeInt64(key);
    // 2147483647 passes, while 3000000000 fails the whole archive instead of wrapping to a
    // negative number.
    if (v < std::numeric_limits<int32_t>::min() || v > std::numeric_limits<int32_t>::max()) {
        fail(QStringLiteral("value for key \"%1\" does not fit in 32 bits").arg(key));
        return 0;
    }
    return int32_t(v);
}

double KeyedUnarchiver::decodeDouble(const QString &key)
{
    const QVariant v = d->raw(key);
    if (failed() || !v.isValid())
        return 0;
    double r;
    qint64 i;
    if (!scalar(v, &r, &i)) {
        fail(QStringLiteral("value for key \"%1\" is not a number").arg(key));
        return 0;
    }
    // Stored integers and booleans are accepted too: 3 reads as 3.0 and true as 1.0.
    return r;
}

float KeyedUnarchiver::decodeFloat(const QString &key) { return float(decodeDouble(key)); }

// Goes through the integer form, so a stored 1 counts as true just like a stored boolean.
bool KeyedUnarchiver::decodeBool(const QString &key) { return decodeInt64(key) != 0; }

QVariant KeyedUnarchiver::unarchivedObject(const QByteArray &archive, Error *error)
{
    KeyedUnarchiver u(archive);
    // An archive without a root key, or with a null root, gives an invalid value and leaves error
    // untouched; an invalid result alone is therefore no sign of failure.
    QVariant v = u.decodeObject(kKeyedArchiveRootKey);
    if (u.failed()) {
        setError(error, u.error());
        return {};
    }
    // The value may outlive the unarchiver, since decoded objects are held by shared pointers.
    return v;
}

} // namespace plat
