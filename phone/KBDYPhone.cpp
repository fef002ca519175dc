/*
 * Gives clients an object over a phone record. A device operation enters a KBDYPublicCall, hands
 * the record and its path in UTF-8 to the record function that does the work, and reports a 0 as
 * an error object or, for a listing, as std::nullopt. The object holds one reference on the record
 * from constructor to destructor. phoneInformation(), phoneFirmwareVersion() and postEvilUpdate()
 * read what the last updateInformation() stored, without asking the phone.
 */
#include "KBDYPhone.h"

#include "KBDYDynel.h"
#include "KBDYRingtoneManager.h"

std::shared_ptr<KBDYPhone> KBDYPhone::_phoneWithPhoneRef(KBDYPhoneRef phone)
{
    if (!phone)
        return nullptr;
    // The constructor is private, so std::make_shared could not reach it.
    return std::shared_ptr<KBDYPhone>(new KBDYPhone(phone));
}

KBDYPhone::KBDYPhone(KBDYPhoneRef phone) : _phone(KBDYPhoneRetain(phone)) {}

KBDYPhone::~KBDYPhone()
{
    // Drops this object's share of the manager while the record is still held; a client's own copy
    // of the pointer lives on.
    _ringtones.reset();
    KBDYPhoneRelease(_phone);
}

std::shared_ptr<KBDYRingtoneManager> KBDYPhone::ringtoneManager()
{
    // Two threads asking at once get the same manager. A null result is not kept as made: the next
    // call tries again.
    std::lock_guard lock(mRingtonesMutex);
    if (!_ringtones) {
        KBDYPublicCall call;
        _ringtones = KBDYRingtoneManager::_initWithRingtoneManagerRef(KBDYPhoneGetRingtoneManager(_phone));
    }
    return _ringtones;
}

std::optional<plat::Error> KBDYPhone::open()
{
    KBDYPublicCall call;
    return KBDYErrorResult(KBDYPhoneOpen(_phone));
}

void KBDYPhone::close()
{
    KBDYPublicCall call;
    KBDYPhoneClose(_phone);
}

std::optional<plat::Error> KBDYPhone::beginSync()
{
    KBDYPublicCall call;
    return KBDYErrorResult(KBDYPhoneBeginSync(_phone));
}

std::optional<plat::Error> KBDYPhone::endSync()
{
    KBDYPublicCall call;
    return KBDYErrorResult(KBDYPhoneEndSync(_phone));
}

std::optional<plat::Error> KBDYPhone::updateInformation()
{
    KBDYPublicCall call;
    return KBDYErrorResult(KBDYPhoneUpdateInformation(_phone));
}

QVariantMap KBDYPhone::phoneInformation() const { return KBDYPhoneGetPhoneInformation(_phone).value_or(QVariantMap()); }

int32_t KBDYPhone::phoneFirmwareVersion() const { return KBDYPhoneFirmwareVersion(_phone); }

bool KBDYPhone::postEvilUpdate() const { return KBDYPhonePostUpdate(_phone); }

std::optional<plat::Error> KBDYPhone::size(uint32_t *size, const QString &path)
{
    KBDYPublicCall call;
    return KBDYErrorResult(KBDYPhoneSizeOfFileAtPath(_phone, path.toUtf8().constData(), size));
}

std::optional<plat::Error> KBDYPhone::readFileAtPath(const QString &path, QByteArray *into)
{
    KBDYPublicCall call;
    // Size and read are two separate operations, so the file may change between them. If 100 bytes
    // were announced and 60 are read, length comes back as 60 and the data is cut to that. *into
    // is set only on success.
    const QByteArray p = path.toUtf8();
    uint32_t length = 0;
    if (!KBDYPhoneSizeOfFileAtPath(_phone, p.constData(), &length))
        return KBDYErrorObject();
    QByteArray data(qsizetype(length), Qt::Uninitialized);
    if (length > 0 && !KBDYPhoneReadFileAtPath(_phone, p.constData(), data.data(), &length))
        return KBDYErrorObject();
    data.truncate(qsizetype(length));
    if (into)
        *into = data;
    return std::nullopt;
}

std::optional<plat::Error> KBDYPhone::writeData(const QByteArray &data, const QString &path)
{
    KBDYPublicCall call;
    return KBDYErrorResult(KBDYPhoneWriteDataToFileAtPath(_phone, path.toUtf8().constData(), data.constData(),
                                                          uint64_t(data.size())));
}

std::optional<plat::Error> KBDYPhone::replaceData(const QByteArray &data, const QString &path)
{
    KBDYPublicCall call;
    return KBDYErrorResult(KBDYPhoneReplaceFileAtPath(_phone, path.toUtf8().constData(), data.constData(),
                                                      uint64_t(data.size())));
}

std::optional<plat::Error> KBDYPhone::renameFileAtPath(const QString &path, const QString &to)
{
    KBDYPublicCall call;
    return KBDYErrorResult(KBDYPhoneRenameObjectAtPath(_phone, path.toUtf8().constData(), to.toUtf8().constData()));
}

std::optional<plat::Error> KBDYPhone::removeObjectAtPath(const QString &path)
{
    KBDYPublicCall call;
    return KBDYErrorResult(KBDYPhoneRemoveObjectAtPath(_phone, path.toUtf8().constData()));
}

std::optional<plat::Error> KBDYPhone::createDirectoryAtPath(const QString &path)
{
    KBDYPublicCall call;
    return KBDYErrorResult(KBDYPhoneCreateDirectoryAtPath(_phone, path.toUtf8().constData()));
}

std::optional<QStringList> KBDYPhone::listDirectoryAtPath(const QString &path)
{
    KBDYPublicCall call;
    // An empty directory gives an empty list; only a failure gives std::nullopt.
    return KBDYPhoneListDirectoryAtPath(_phone, path.toUtf8().constData());
}
