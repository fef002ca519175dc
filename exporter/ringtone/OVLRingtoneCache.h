#pragma once
// Which converted ringtones were sent to which phone, so that a ringtone's converted original is
// deleted once no phone holds it. The database "RingtoneCache.db" (an XML property list) lives
// in "$XDG_DATA_HOME/Orvalis Ringtone Cache" beside the folder "Originals" of converted files:
//   "phones":    phone name → array of ringtone names sent to that phone
//   "ringtones": ringtone name → number of phones that hold it
// Neither operation creates the database: it changes nothing while the file is missing or does
// not parse, or while the phone has no array under "phones". Writes replace the file atomically;
// a process-wide lock orders the read-change-write of the panel and of transfer threads. Any thread.
#include <QString>
#include <QStringList>

#include <memory>

class KBDYPhone;

class OVLRingtoneCache {
public:
    // Empty when the data folder cannot be found.
    static QString pathForCacheDirectory();
    static QString pathForCacheDatabase();
    static QString pathForOriginalsDirectory();

    // Adds the files' ringtone names (base names) to the phone's array, each name counted once
    // per phone.
    static void updateBelvineCacheOnPhone(const std::shared_ptr<KBDYPhone> &phone, const QStringList &files);
    // Takes the name out of the phone's array; when that leaves no phone holding it, drops its
    // count and deletes its converted original "<name>.m4a".
    static void removeFile(const QString &name, const std::shared_ptr<KBDYPhone> &phone);

    // The same on a phone name (what the phone's information names it).
    static void updateCache(const QString &phoneName, const QStringList &files);
    static void removeFile(const QString &name, const QString &phoneName);
};
