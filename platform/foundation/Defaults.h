#pragma once
// User defaults: one XML property list per domain at $XDG_CONFIG_HOME/<domain>.plist
// (default ~/.config).
//
// Every change is written through at once: under an exclusive flock on "<file>.lock" the file
// is re-read, the one key changed, and the file replaced atomically, so programs that share a
// domain never undo each other's changes to other keys. Reads re-read the file when another
// process replaced it (identity, size and modification time are compared).
//
// Thread-safe. Observers run on the thread that noticed the change (the one that set the value,
// the one whose read found the file changed, or the thread that added the first observer, when
// the file watcher sees another process's write). Observers may read and write defaults.
#include "Error.h"

#include <QString>
#include <QVariant>
#include <QVariantMap>

#include <cstdint>
#include <functional>
#include <memory>

namespace plat {

class Defaults {
public:
    // The process-wide instance for a domain, created on first use and never destroyed.
    static Defaults &standard(const QString &domain);

    // A separate instance (the process-wide one is usually what callers want). The domain's
    // "/" characters are replaced, so a domain never names a file outside the folder.
    explicit Defaults(const QString &domain);
    ~Defaults();
    Defaults(const Defaults &) = delete;
    Defaults &operator=(const Defaults &) = delete;

    QString domain() const;
    QString filePath() const;

    // The stored value, else the registered default, else a null QVariant.
    QVariant value(const QString &key) const;
    QString stringValue(const QString &key) const { return value(key).toString(); }
    qint64 integerValue(const QString &key) const { return value(key).toLongLong(); }
    double doubleValue(const QString &key) const { return value(key).toDouble(); }
    bool boolValue(const QString &key) const { return value(key).toBool(); }
    QByteArray dataValue(const QString &key) const { return value(key).toByteArray(); }
    QVariantMap dictionaryValue(const QString &key) const { return value(key).toMap(); }
    QVariantList arrayValue(const QString &key) const { return value(key).toList(); }
    bool contains(const QString &key) const; // stored, not merely registered

    // Stores the value (a null QVariant removes the key). False with *error set when the value
    // has no property-list form or the file cannot be written; nothing changes then.
    bool setValue(const QString &key, const QVariant &value, Error *error = nullptr);
    bool remove(const QString &key, Error *error = nullptr) { return setValue(key, {}, error); }

    // Fallback values for keys that are not stored; never written to the file.
    void registerDefaults(const QVariantMap &defaults);

    // Stored values merged over the registered ones.
    QVariantMap dictionaryRepresentation() const;

    // Picks up another process's changes now (reads do this too).
    void synchronize();

    // newValue is what value(key) now answers.
    using Observer = std::function<void(const QString &key, const QVariant &newValue)>;
    using Token = uint64_t;
    // An empty key observes every key. With a Qt application, the first observer also starts a
    // file watcher in the calling thread (which must run an event loop, normally the main one).
    Token addObserver(const QString &key, Observer fn);
    void removeObserver(Token token);

private:
    struct Impl;
    std::unique_ptr<Impl> d;
};

} // namespace plat
