/*
 * Gives transports their default answers, the opening of local upload sources, ".local" name
 * lookup and a cache of folder listings. Cache keys go through _canonicalizePathForCache, so
 * different spellings of a folder meet in one entry. Listings are held by shared pointer and
 * edited in place, so a caller that kept one sees later insertions and removals. Failures while
 * opening a local source are turned into lastError here, before the transport has sent anything.
 */
#include "OVLServerConnection.h"

#include "RegularFile.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QFile>
#include <QFileInfo>

#include <cerrno>

#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

OVLServerConnection::~OVLServerConnection() = default;

std::shared_ptr<OVLDirectoryListing> OVLServerConnection::contentsOfDirectory(const QString &path)
{
    return fallbackListing(path);
}

bool OVLServerConnection::makeDirectoryAtPath(const QString &) { return false; }
bool OVLServerConnection::fileExistsAtPath(const QString &, bool *failed)
{
    // The flag tells the caller that false means "unknown" here and not "absent".
    if (failed)
        *failed = true;
    return false;
}
// Unlike the operations around it this reports success, so a transport without attributes does not
// make the caller see a failure.
bool OVLServerConnection::setAttributes(const QVariantMap &, const QString &) { return true; }
bool OVLServerConnection::isLocalPath(const QString &, const QString &) { return false; }
bool OVLServerConnection::deleteItemAtPath(const QString &) { return false; }
bool OVLServerConnection::uploadFile(const QString &, const QString &) { return false; }
bool OVLServerConnection::linkPath(const QString &, const QString &) { return false; }

std::shared_ptr<OVLDirectoryListing> OVLServerConnection::currentContentsOfDirectory(const QString &path)
{
    // The entry goes first because an override that consults the cache would otherwise return the
    // old listing. Cached listings of subfolders are kept.
    mDirectoryCache.remove(_canonicalizePathForCache(path));
    return contentsOfDirectory(path);
}

void OVLServerConnection::setUseDirectoryCache(bool use)
{
    mUseDirectoryCache = use;
    // Emptying now also means that switching the cache on again cannot bring back listings from
    // before.
    if (!use)
        mDirectoryCache.clear();
}

void OVLServerConnection::setUserAbortedError()
{
    mLastError = OVLExportError::errorWithCode(kOVLExportErrorUserAborted, 0, QString());
}

void OVLServerConnection::_setErrorForMissingLocalFile(const QString &localPath)
{
    mLastError = OVLExportError::errorWithCode(kOVLExportErrorNotFound, 0, localPath);
}

int OVLServerConnection::_openLocalSource(const QString &localPath)
{
    plat::Error error;
    const int fd = plat::openRegularFile(localPath, &error);
    if (fd >= 0)
        return fd;
    const int err = int(error.code);
    // ENOTDIR counts as missing too: it means that a parent in the path is not a folder, so
    // nothing can exist under that name.
    if (err == ENOENT || err == ENOTDIR)
        _setErrorForMissingLocalFile(localPath);
    else if (err == EINVAL || err == EISDIR)
        mLastError = OVLExportError::errorWithPath(
            localPath, QStringLiteral("“%1” is not a regular file and was not sent.").arg(QFileInfo(localPath).fileName()));
    else
        mLastError = OVLExportError::errorWithCode(err == EACCES ? kOVLExportErrorPermission : kOVLExportErrorIO, err,
                                                   localPath, false, false);
    return -1;
}

bool OVLServerConnection::_openLocalSource(const QString &localPath, QFile &file)
{
    const int fd = _openLocalSource(localPath);
    if (fd < 0)
        return false;
    if (!file.open(fd, QIODevice::ReadOnly, QFileDevice::AutoCloseHandle)) {
        ::close(fd);
        mLastError = OVLExportError::errorWithCode(kOVLExportErrorIO, 0, localPath, false, false);
        return false;
    }
    return true;
}

std::shared_ptr<OVLDirectoryListing> OVLServerConnection::fallbackListing(const QString &path) const
{
    const QStringList asked = _canonicalizePathForCache(path.isEmpty() ? QStringLiteral("/") : path)
                                  .split(QLatin1Char('/'), Qt::SkipEmptyParts);
    const QStringList home = _canonicalizePathForCache(homeDirectory()).split(QLatin1Char('/'), Qt::SkipEmptyParts);
    // Answers just for folders strictly above home, with the one name that leads on towards it.
    // With home "/home/u", "/" lists "home" and "/home" lists "u", while "/home/u" and "/var" give
    // null. The size test also keeps the index home[asked.size()] in range.
    if (asked.size() >= home.size())
        return nullptr;
    for (int i = 0; i < asked.size(); ++i) {
        if (asked[i] != home[i])
            return nullptr;
    }
    auto listing = std::make_shared<OVLDirectoryListing>();
    listing->append(OVLDirectoryEntry::entryWithName(home[asked.size()], true));
    return listing;
}

QString OVLServerConnection::_resolveHostname(const QString &host, const QString &serviceType)
{
    if (!host.endsWith(QLatin1String(".local")) && !host.endsWith(QLatin1String(".local.")))
        return host;
    // The first label serves as the service's instance name: "nas.local" with type "ssh" asks for
    // "nas" under "_ssh._tcp".
    const QString service = host.section(QLatin1Char('.'), 0, 0);
    QDBusMessage call = QDBusMessage::createMethodCall(
        QStringLiteral("org.freedesktop.Avahi"), QStringLiteral("/"),
        QStringLiteral("org.freedesktop.Avahi.Server"), QStringLiteral("ResolveService"));
    // Any interface and protocol; an IPv4 answer wanted (AVAHI_PROTO_INET); no flags.
    call << qint32(-1) << qint32(-1) << service << QStringLiteral("_%1._tcp").arg(serviceType)
         << QStringLiteral("local.") << qint32(0) << quint32(0);
    // Blocks the calling thread for up to 2000 ms. A timeout or a missing service comes back as an
    // error message, which the type test below turns into the unchanged host.
    const QDBusMessage reply = QDBusConnection::systemBus().call(call, QDBus::Block, 2000);
    const QList<QVariant> args = reply.arguments();
    // interface, protocol, name, type, domain, host, aprotocol, address, port, txt, flags
    if (reply.type() != QDBusMessage::ReplyMessage || args.size() < 8)
        return host;
    const QString address = args[7].toString();
    in_addr ipv4{};
    // Accepts dotted IPv4 text only; an empty or IPv6 address falls back to the host name.
    if (inet_pton(AF_INET, address.toLatin1().constData(), &ipv4) != 1)
        return host;
    return address;
}

// Works on the text alone and asks no server, so links are not resolved. "/a/./b//../c/" becomes
// "/a/c" and an empty path becomes "/". A ".." with nothing before it to cancel is kept, so
// "/../x" stays as it is.
QString OVLServerConnection::_canonicalizePathForCache(const QString &path)
{
    QStringList out;
    for (const QString &c : path.split(QLatin1Char('/'), Qt::SkipEmptyParts)) {
        if (c == QLatin1String("."))
            continue;
        if (c == QLatin1String("..") && !out.isEmpty() && out.last() != QLatin1String("..")) {
            out.removeLast();
            continue;
        }
        out.append(c);
    }
    return QLatin1Char('/') + out.join(QLatin1Char('/'));
}

std::shared_ptr<OVLDirectoryListing> OVLServerConnection::_cacheOfDirectory(const QString &path) const
{
    // Null means "not cached", which differs from a cached folder that is empty.
    return mDirectoryCache.value(_canonicalizePathForCache(path));
}

void OVLServerConnection::_setCachedListing(const std::shared_ptr<OVLDirectoryListing> &listing,
                                            const QString &path)
{
    if (mUseDirectoryCache && listing)
        mDirectoryCache.insert(_canonicalizePathForCache(path), listing);
}

void OVLServerConnection::_insertEntry(const OVLDirectoryEntry::Ptr &entry, const QString &directory)
{
    const QString key = _canonicalizePathForCache(directory);
    // The root's key already ends in a slash; adding another would give "//name", which no
    // canonical lookup matches.
    const QString itemPath = key == QLatin1String("/") ? key + entry->name() : key + QLatin1Char('/') + entry->name();
    std::shared_ptr<OVLDirectoryListing> listing = mDirectoryCache.value(key);
    if (listing && listing->contains(entry))
        _removeCacheEntryForPath(itemPath);
    listing = mDirectoryCache.value(key);
    // A folder that is not cached stays so, because a listing holding just this entry would pass
    // for the complete one. With the cache off there are no listings, so the method ends here as
    // well.
    if (!listing)
        return;
    listing->append(entry);
    // Gives the folder an empty listing of its own, so that entries inserted into it later have a
    // listing to join.
    if (entry->isDirectory())
        mDirectoryCache.insert(itemPath, std::make_shared<OVLDirectoryListing>());
}

void OVLServerConnection::_removeCacheEntryForPath(const QString &path)
{
    const QString key = _canonicalizePathForCache(path);
    for (auto it = mDirectoryCache.begin(); it != mDirectoryCache.end();) {
        if (it.key().startsWith(key))
            it = mDirectoryCache.erase(it);
        else
            ++it;
    }
    const int slash = key.lastIndexOf(QLatin1Char('/'));
    // "/a/b" splits into parent "/a" and name "b"; for "/a" the slash is at 0 and the parent is
    // the root.
    const QString parent = slash <= 0 ? QStringLiteral("/") : key.left(slash);
    const QString name = key.mid(slash + 1);
    if (std::shared_ptr<OVLDirectoryListing> listing = mDirectoryCache.value(parent)) {
        for (int i = 0; i < listing->size(); ++i) {
            if (listing->at(i)->name() == name) {
                listing->removeAt(i);
                // Stops at the first match, as removeAt has shifted the entries behind it.
                break;
            }
        }
    }
}
