#pragma once
// Property lists (XML and binary) as QVariant trees.
//
// Value mapping: dictionary = QVariantMap (QVariantHash accepted on writing), array = QVariantList
// (QStringList accepted), string = QString, integer = int when it fits in 32 bits else qint64
// (unsigned Qt types accepted on writing; integers read back as signed 64-bit), real = double,
// boolean = bool, data = QByteArray, date = QDateTime (UTC, millisecond precision),
// keyed-archive reference = plat::PlistUID. A null QVariant has no property-list form.
#include "Error.h"

#include <QByteArray>
#include <QMetaType>
#include <QString>
#include <QVariant>

#include <cstdint>

namespace plat {

// A keyed archive's object reference (the "CF$UID" value).
struct PlistUID {
    quint64 value = 0;
    friend bool operator==(const PlistUID &a, const PlistUID &b) { return a.value == b.value; }
    friend bool operator!=(const PlistUID &a, const PlistUID &b) { return a.value != b.value; }
};

enum class PlistFormat { XML, Binary };

// Nesting of arrays and dictionaries deeper than this is refused, on reading and on writing.
constexpr int kPropertyListMaxDepth = 512;

inline const QString kCocoaErrorDomain = QStringLiteral("NSCocoaErrorDomain");
constexpr int kPropertyListReadCorruptError = 3840;
constexpr int kPropertyListWriteInvalidError = 3851;
constexpr int kFileReadUnknownError = 256;
constexpr int kFileWriteUnknownError = 512;

// Reads a property list from bytes of either format (detected from the content). Returns a
// null QVariant and sets *error when the bytes are not a property list this reader accepts.
// Safe on hostile input. Any thread.
QVariant propertyListFromData(const QByteArray &data, Error *error = nullptr,
                              PlistFormat *format = nullptr);

// Returns the encoded property list, or an empty array with *error set when the value (or one
// inside it) has no property-list form.
QByteArray dataFromPropertyList(const QVariant &plist, PlistFormat format, Error *error = nullptr);

// The largest property-list file read.
inline constexpr qint64 kMaxPropertyListFileBytes = 64LL * 1024 * 1024;

// Reads a regular file of at most kMaxPropertyListFileBytes (see readRegularFile): a FIFO or
// device in its place is refused at once, with an error.
QVariant readPropertyListFile(const QString &path, Error *error = nullptr,
                              PlistFormat *format = nullptr);

// Replaces the file atomically: readers see the old or the new contents, never a mixture. Only a
// missing or regular file (or a link to one) is replaced; see writeRegularFile.
bool writePropertyListFile(const QString &path, const QVariant &plist, PlistFormat format,
                           Error *error = nullptr);

} // namespace plat

Q_DECLARE_METATYPE(plat::PlistUID)
