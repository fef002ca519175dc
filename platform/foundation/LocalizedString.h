#pragma once
// English string tables (".strings" files) and resources among a deliverable's Qt resources.
//
// Tables are looked up as ":/strings/<table>.strings", then as "<prefix>/strings/<table>.strings"
// for every registered deliverable prefix, in registration order; the first table holding the
// key answers. Tables are read once and kept. Thread-safe.
#include "Error.h"

#include <QByteArray>
#include <QHash>
#include <QString>

namespace plat {

// Registers where a deliverable's resources live (normally a Qt resource prefix such as
// ":/quavix-studio"; a folder path works too). Registering a deliverable again replaces its prefix.
void registerResourcePrefix(const QString &deliverable, const QString &prefix);

// The table's value for key; the key itself when no table holds it.
QString localizedString(const QString &key, const QString &table = QStringLiteral("Localizable"));

// The path of a deliverable's resource ("<prefix>/<name>"; ":/<deliverable>/<name>" when no prefix
// was registered), or an empty string when it does not exist.
QString resourcePath(const QString &deliverable, const QString &name);

// Parses ".strings" text (UTF-8, or UTF-16 with a byte-order mark):
//   "key" = "value";   "key";   /* comment */   // comment
// with escapes \" \\ \n \t \r \Uxxxx. On a syntax error returns false with *error set; entries
// before the error are kept in *out.
bool parseStringsTable(const QByteArray &data, QHash<QString, QString> *out, Error *error = nullptr);

} // namespace plat
