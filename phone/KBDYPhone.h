#pragma once
// A connected phone for clients: the class face of a phone record (KBDYPhoneInternal.h).
// Operations answer std::nullopt on success or an error object in the domain "com.kobrant.dynel"
// with the failing site's code and {"file", "line"}. Use one phone from one thread at a time.
#include "Error.h"
#include "KBDYPhoneInternal.h"

#include <QByteArray>
#include <QStringList>
#include <QVariantMap>

#include <memory>
#include <mutex>
#include <optional>

class KBDYRingtoneManager;

class KBDYPhone {
public:
    // Holds a reference on the record for its life.
    static std::shared_ptr<KBDYPhone> _phoneWithPhoneRef(KBDYPhoneRef phone);
    ~KBDYPhone();
    KBDYPhone(const KBDYPhone &) = delete;
    KBDYPhone &operator=(const KBDYPhone &) = delete;

    // Opens are nested: the phone stays connected until the last close.
    std::optional<plat::Error> open();
    void close();
    // The media player's sync lock; the phone must be open.
    std::optional<plat::Error> beginSync();
    std::optional<plat::Error> endSync();
    std::optional<plat::Error> updateInformation();
    // A copy of the information, empty before the first update.
    QVariantMap phoneInformation() const;
    int32_t phoneFirmwareVersion() const;
    bool postEvilUpdate() const;

    std::optional<plat::Error> size(uint32_t *size, const QString &path);
    std::optional<plat::Error> readFileAtPath(const QString &path, QByteArray *into);
    std::optional<plat::Error> writeData(const QByteArray &data, const QString &path);
    // The file replaced as a whole (written beside it, then renamed over it): a failure leaves the
    // old file.
    std::optional<plat::Error> replaceData(const QByteArray &data, const QString &path);
    std::optional<plat::Error> renameFileAtPath(const QString &path, const QString &to);
    std::optional<plat::Error> removeObjectAtPath(const QString &path);
    std::optional<plat::Error> createDirectoryAtPath(const QString &path);
    std::optional<QStringList> listDirectoryAtPath(const QString &path);

    // Made on first use and kept for the phone's life.
    std::shared_ptr<KBDYRingtoneManager> ringtoneManager();

    KBDYPhoneRef _phoneRef() const { return _phone; }
    AMDevice *_rawDevice() const { return KBDYPhoneRawDevice(_phone); }

private:
    explicit KBDYPhone(KBDYPhoneRef phone);
    KBDYPhoneRef _phone;
    std::mutex mRingtonesMutex;
    std::shared_ptr<KBDYRingtoneManager> _ringtones;
};
