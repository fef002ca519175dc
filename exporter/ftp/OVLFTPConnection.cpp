/*
 * Turns file operations into FTP requests run by libcurl, and curl results and server replies back
 * into errno-like values. An operation builds a Request, or has quote() build one per command, and
 * perform() runs it on the kept session while the Request's static callbacks collect replies and
 * listings, feed the upload and watch for a stop. connect() has to succeed first: it resolves the
 * host, logs in and learns whether MLSD may be used; without a session, requests fail with EBADF.
 * Helpers such as quote(), listRaw() and statItem() only hand back *err, and their callers turn it
 * into the last error with _setError().
 */
#include "OVLFTPConnection.h"
#include "OVLRemotePath.h"

#include "OVLSCPConnection.h"

#include "MainThread.h"

#include <QFile>
#include <QHash>
#include <QRandomGenerator>
#include <QUrl>

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <typeinfo>

#include <sys/stat.h>

namespace {

using OVLRemotePath::absolute;
using OVLRemotePath::join;
using OVLRemotePath::parentOf;
using OVLRemotePath::lastComponent;

// Listings larger than this are refused rather than held in memory (some 150000 entries).
constexpr qsizetype kMaxListingBytes = qsizetype(16) << 20;
// No file system names an item with more bytes (255 UTF-16 units are at most 765); a longer
// "name" is none, and one that filled an `ls -l` line's name field may have been cut.
constexpr qsizetype kMaxNameBytes = 1000;
// What is kept of one reply: its last lines, within both bounds (a reply may go on for ever).
constexpr int kMaxReplyLines = 4096;
constexpr qsizetype kMaxReplyBytes = qsizetype(1) << 20;
constexpr long kChunkBytes = 131072;
// How long the removal of a partial file may wait for the server while the application quits.
constexpr int kQuitCleanupSeconds = 2;

using OVLRemotePath::isSafePath;

// Accepts ASCII letters, digits and dots. A colon marks the whole text as an IPv6 address, where
// further colons are allowed but "-" and "_" are not. urlFor() puts the host into the URL without
// escaping it, so characters such as "/" or "@" must be stopped here.
bool validHostName(const QString &host)
{
    if (host.isEmpty())
        return false;
    const bool v6 = host.contains(QLatin1Char(':'));
    for (QChar c : host) {
        const bool ok = c.isLetterOrNumber() && c.unicode() < 128;
        if (ok || c == QLatin1Char('.') || (v6 && c == QLatin1Char(':')) || (!v6 && (c == QLatin1Char('-') || c == QLatin1Char('_'))))
            continue;
        return false;
    }
    return true;
}

} // namespace

// The state of one request: the first fields are the caller's input, the rest is filled while
// perform() runs. The callbacks get its address as their user pointer, so it must stay in place
// until perform() returns. The upload file and the delegate are borrowed, not owned.
struct OVLFTPConnection::Request {
    QByteArray url;
    bool noBody = false;
    QByteArray customRequest;
    QList<QByteArray> quote;
    QFile *upload = nullptr;
    OVLServerConnectionDelegate *delegate = nullptr;
    OVLFTPConnection *owner = nullptr;

    QByteArray body;
    QList<QByteArray> replyLines;
    qsizetype replyBytes = 0;
    bool stopped = false;
    // onRead() ends the transfer in the same way for a stop and for a failed local read, and curl
    // reports one result for both. This flag and "stopped" let uploadFile() tell them apart.
    bool localReadFailed = false;
    bool tooLarge = false;
    long responseCode = 0;

    static size_t onHeader(char *data, size_t size, size_t count, void *user)
    {
        auto *r = static_cast<Request *>(user);
        const size_t n = size * count;
        QByteArray line(data, qsizetype(n));
        while (line.endsWith('\n') || line.endsWith('\r'))
            line.chop(1);
        // Oldest lines are dropped first, because lastReply() searches from the end. The newest
        // line stays even if it alone exceeds the byte limit, hence the size() > 1 test.
        r->replyBytes += line.size();
        r->replyLines.append(line);
        while (r->replyLines.size() > kMaxReplyLines || (r->replyBytes > kMaxReplyBytes && r->replyLines.size() > 1))
            r->replyBytes -= r->replyLines.takeFirst().size();
        // Any count other than the one received would make curl end the transfer as a write error.
        return n;
    }
    static size_t onBody(char *data, size_t size, size_t count, void *user)
    {
        auto *r = static_cast<Request *>(user);
        const size_t n = size * count;
        // Checked before appending, so the body never grows past the limit. Returning 0 for a
        // non-empty block makes curl fail with CURLE_WRITE_ERROR, which errnoForCurl() turns into
        // EFBIG because tooLarge is set.
        if (r->body.size() + qsizetype(n) > kMaxListingBytes) {
            r->tooLarge = true;
            return 0;
        }
        r->body.append(data, qsizetype(n));
        return n;
    }
    // Called at least once a second, also while the server reads nothing: the stop of an upload
    // to a stalled server must not wait for curl to want more data.
    static int onProgress(void *user, curl_off_t, curl_off_t, curl_off_t, curl_off_t)
    {
        auto *r = static_cast<Request *>(user);
        // A request without a delegate, such as those of quote() and listRaw(), is stopped only by
        // the connection's own flag. The non-zero return makes curl end with
        // CURLE_ABORTED_BY_CALLBACK, reported as ECANCELED.
        if (r->owner->mAborting.load() || (r->delegate && r->delegate->shouldAbort())) {
            r->stopped = true;
            return 1;
        }
        return 0;
    }
    static size_t onRead(char *buffer, size_t size, size_t count, void *user)
    {
        auto *r = static_cast<Request *>(user);
        if (r->delegate && r->delegate->shouldAbort()) {
            r->stopped = true;
            return CURL_READFUNC_ABORT;
        }
        // A read of 0 bytes tells curl that the file has ended; a negative result must not be
        // passed on as a size, as it would turn into a huge count.
        const qint64 n = r->upload->read(buffer, qint64(size * count));
        if (n < 0) {
            r->localReadFailed = true;
            return CURL_READFUNC_ABORT;
        }
        // Progress counts bytes handed to curl, which may be ahead of what the server has
        // received.
        if (n > 0 && r->delegate)
            r->delegate->sentBytes(uint64_t(n));
        return size_t(n);
    }
    // The last final reply line ("250 ..." rather than "250-..."), whose text tells a missing
    // item from a refused one.
    QByteArray lastReply() const
    {
        // Of "250-Listing", " type=dir; /pub" and "250 End" this returns "250 End": the first has
        // "-" after the code and the second starts with no digit. The length test comes first so
        // that at() never reads past a short line. Empty when no final line was kept.
        for (auto it = replyLines.crbegin(); it != replyLines.crend(); ++it) {
            const QByteArray &l = *it;
            const auto digit = [&l](int i) { return std::isdigit(static_cast<unsigned char>(l.at(i))) != 0; };
            if (l.size() >= 3 && digit(0) && digit(1) && digit(2) && (l.size() == 3 || l.at(3) == ' '))
                return l;
        }
        return {};
    }
};

OVLFTPConnection::OVLFTPConnection(const QString &host, uint16_t port, const QString &username, const QString &password)
    : mHost(host), mPort(port), mUsername(username), mPassword(password)
{
}

OVLFTPConnection::~OVLFTPConnection() { disconnect(); }

bool OVLFTPConnection::isEqual(const OVLServerConnection &other) const
{
    // The exact type is compared, so the cast below is valid and a connection of another class
    // never counts as equal. The password takes no part: two connections that differ only in it
    // are equal.
    if (typeid(other) != typeid(*this))
        return false;
    const auto &o = static_cast<const OVLFTPConnection &>(other);
    return o.mHost == mHost && o.mPort == mPort && o.mUsername == mUsername;
}

// Mixes just the fields that isEqual() compares, so equal connections have equal hashes.
size_t OVLFTPConnection::hash() const { return size_t(qHash(mHost)) ^ mPort ^ size_t(qHash(mUsername)); }

// Takes effect with the next request, since perform() reads both values each time.
void OVLFTPConnection::setTimeouts(int connectSeconds, int stalledSeconds)
{
    mConnectSeconds = connectSeconds;
    mStalledSeconds = stalledSeconds;
}

QByteArray OVLFTPConnection::urlFor(const QString &path, bool asDirectory) const
{
    const QString host = mResolvedHost.contains(QLatin1Char(':')) ? QLatin1Char('[') + mResolvedHost + QLatin1Char(']') : mResolvedHost;
    // "%2F" makes the path absolute rather than relative to the login folder.
    QByteArray url = "ftp://" + host.toLatin1() + ':' + QByteArray::number(mPort) + "/%2F";
    const QString abs = absolute(path);
    if (abs != QLatin1String("/")) {
        // The leading "/" is cut off because "%2F" already stands for it, and "/" is exempt from
        // encoding so that folders stay separate: "/pub/a b" ends as "/%2Fpub/a%20b".
        url += QUrl::toPercentEncoding(abs.mid(1), "/");
        // The closing slash makes curl list a folder instead of fetching a file of that name.
        if (asDirectory)
            url += '/';
    }
    return url;
}

bool OVLFTPConnection::perform(Request &r, int *err)
{
    CURL *c = mSession.get();
    // The kept connection keeps its login from one request to the next.
    mSession.beginRequest(r.url, "ftp", mConnectSeconds, mStalledSeconds, &Request::onBody, &r);
    mSession.setLogin(mUsername, mPassword);
    // Limits the wait for a single reply on the control connection.
    curl_easy_setopt(c, CURLOPT_SERVER_RESPONSE_TIMEOUT, long(mStalledSeconds));
    // Curl sends the full path with the transfer command instead of a CWD for each folder on the
    // way.
    curl_easy_setopt(c, CURLOPT_FTP_FILEMETHOD, long(CURLFTPMETHOD_NOCWD));
    curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, &Request::onHeader);
    curl_easy_setopt(c, CURLOPT_HEADERDATA, &r);
    r.owner = this;
    // Curl calls the progress function only when NOPROGRESS is 0; without this line a running
    // request could not be stopped by abort().
    curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, &Request::onProgress);
    curl_easy_setopt(c, CURLOPT_XFERINFODATA, &r);
    if (r.noBody)
        curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
    if (!r.customRequest.isEmpty())
        curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, r.customRequest.constData());
    // Curl keeps a pointer to this list rather than a copy, so it may be freed only after
    // curl_easy_perform() has returned.
    curl_slist *quote = nullptr;
    for (const QByteArray &command : std::as_const(r.quote))
        quote = curl_slist_append(quote, command.constData());
    if (quote)
        curl_easy_setopt(c, CURLOPT_QUOTE, quote);
    if (r.upload)
        mSession.setUpload(&Request::onRead, &r, r.upload->size(), kChunkBytes);
    const CURLcode result = curl_easy_perform(c);
    curl_slist_free_all(quote);
    // Fetched before the error is worked out, because errnoForCurl() uses the reply code to tell a
    // refusal from a lost connection.
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &r.responseCode);
    if (result == CURLE_OK) {
        *err = 0;
        return true;
    }
    *err = errnoForCurl(int(result), r);
    return false;
}

// Servers use 550 both for missing items and for refused ones, so the text decides: "550 No such
// file" gives ENOENT, "550 Permission denied" EACCES. Unknown wording counts as EACCES, so that
// fileExistsAtPath() does not report an item as missing without evidence. Other codes from 400 to
// 499 give EIO, and what remains gives EPROTO.
int OVLFTPConnection::errnoForReply(long code, const QByteArray &text)
{
    switch (code) {
    case 530:
    case 532:
    case 553:
        return EACCES;
    case 550: {
        const QByteArray t = text.toLower();
        if (t.contains("no such") || t.contains("not found") || t.contains("not exist") || t.contains("doesn't exist"))
            return ENOENT;
        return EACCES;
    }
    case 452:
    case 552:
        return ENOSPC;
    case 421:
    case 425:
    case 426:
        return ECONNRESET;
    default:
        return code >= 400 && code < 500 ? EIO : EPROTO;
    }
}

// Results with one clear meaning are mapped directly. For the others a reply code of 400 or more
// explains the failure better than curl does: a receive error after "421" goes through
// errnoForReply(), while one after "226" means that the connection was lost.
int OVLFTPConnection::errnoForCurl(int result, const Request &r) const
{
    const bool serverRefused = r.responseCode >= 400;
    switch (CURLcode(result)) {
    case CURLE_ABORTED_BY_CALLBACK:
        return ECANCELED;
    case CURLE_URL_MALFORMAT:
    case CURLE_COULDNT_RESOLVE_HOST:
        return EINVAL;
    case CURLE_COULDNT_CONNECT:
        return ECONNREFUSED;
    case CURLE_LOGIN_DENIED:
        return EACCES;
    case CURLE_OPERATION_TIMEDOUT:
        return ETIMEDOUT;
    case CURLE_REMOTE_DISK_FULL:
        return ENOSPC;
    case CURLE_REMOTE_FILE_NOT_FOUND:
        return ENOENT;
    case CURLE_WRITE_ERROR:
        return r.tooLarge ? EFBIG : EIO;
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_GOT_NOTHING:
    case CURLE_PARTIAL_FILE:
    case CURLE_FTP_WEIRD_SERVER_REPLY:
    case CURLE_FTP_WEIRD_PASV_REPLY:
    case CURLE_FTP_WEIRD_227_FORMAT:
    case CURLE_FTP_CANT_GET_HOST:
    case CURLE_FTP_ACCEPT_FAILED:
        return serverRefused ? errnoForReply(r.responseCode, r.lastReply()) : ECONNRESET;
    default:
        return serverRefused ? errnoForReply(r.responseCode, r.lastReply()) : EIO;
    }
}

// Runs each command as a request of its own and stops at the first failure; what earlier commands
// did is not undone. *reply gets the lines of the last command run, also when the server refused
// it.
bool OVLFTPConnection::quote(const QStringList &commands, int *err, QByteArray *reply)
{
    // curl gives up a control connection after a refused command, which would cost a new login
    // for every missing item asked about; a "*" command is let through and its reply read here.
    for (const QString &command : commands) {
        if (!isSafePath(command)) {
            *err = EINVAL;
            return false;
        }
        Request r;
        // The root URL with noBody transfers nothing, so the request serves only to carry the
        // command.
        r.url = urlFor(QStringLiteral("/"), false);
        r.noBody = true;
        r.quote = {'*' + command.toUtf8()};
        if (!perform(r, err))
            return false;
        if (reply)
            *reply = r.replyLines.join('\n');
        // Because of the "*", perform() succeeds even for a refused command. The refusal shows
        // only in the last final line: "550 No such file" gives code 550, whereas the 350 that
        // answers RNFR passes.
        const QByteArray last = r.lastReply();
        const long code = last.left(3).toLong();
        if (code >= 400) {
            *err = errnoForReply(code, last);
            return false;
        }
    }
    return true;
}

// Leaves the session open only after a successful login, so the other methods can take an open
// session as a usable one. Calling it again while open does nothing.
bool OVLFTPConnection::connect()
{
    if (mSession)
        return true;
    // This value stays when the host name is not valid and no request is made; it is then reported
    // below like a refused connection.
    int err = EINVAL;
    mResolvedHost = _resolveHostname(mHost, OVLFTPBonjourService);
    if (validHostName(mResolvedHost))
        mSession.open();
    bool ok = false;
    if (mSession) {
        // FEAT may be refused by old servers: they simply list with LIST.
        Request r;
        r.url = urlFor(QStringLiteral("/"), false);
        r.noBody = true;
        r.quote = {QByteArrayLiteral("*FEAT")};
        ok = perform(r, &err);
        const char *entry = nullptr;
        // Curl asks for the folder the server starts in while logging in; it becomes the home
        // directory, and a login that yields none counts as failed.
        if (ok && curl_easy_getinfo(mSession.get(), CURLINFO_FTP_ENTRY_PATH, &entry) == CURLE_OK && entry) {
            mHomeDirectory = QString::fromUtf8(entry);
        } else if (ok) {
            ok = false;
            err = EIO;
        }
        // Reset first, so a reconnect does not keep the answer of an earlier session. A feature
        // line such as " MLST type*;size*;" stands for both MLST and MLSD, as the standard has no
        // separate entry for MLSD.
        mHasMLSD = false;
        for (const QByteArray &line : std::as_const(r.replyLines)) {
            if (line.trimmed().toUpper().startsWith("MLST"))
                mHasMLSD = true;
        }
    }
    if (ok)
        return true;
    // The path is empty here, which makes _setError() report EACCES as a refused login rather than
    // as a missing permission.
    if (err == EINVAL || err == ECONNREFUSED)
        _setOVLError(kOVLExportErrorConnectionRefused, 0, QString(), true);
    else
        _setError(err, QString());
    mSession.close();
    return false;
}

bool OVLFTPConnection::disconnect()
{
    if (!mSession)
        return true;
    // Says QUIT on a live control connection and closes it.
    mSession.close();
    return true;
}

// Fetches a folder with MLSD or curl's default LIST and appends the entries it can parse; other
// lines are skipped silently. Nothing is parsed unless the whole transfer succeeded, so *items is
// unchanged on failure.
bool OVLFTPConnection::listRaw(const QString &path, QList<Item> *items, int *err)
{
    if (!mSession) {
        *err = EBADF;
        return false;
    }
    if (!isSafePath(path)) {
        *err = EINVAL;
        return false;
    }
    Request r;
    r.url = urlFor(path, true);
    if (mHasMLSD)
        r.customRequest = QByteArrayLiteral("MLSD");
    if (!perform(r, err))
        return false;
    for (const QByteArray &line : r.body.split('\n')) {
        QByteArray l = line;
        if (l.endsWith('\r'))
            l.chop(1);
        Item item;
        if (mHasMLSD ? parseMLSDLine(l, &item) : parseListLine(l, &item))
            items->append(item);
    }
    return true;
}

// Asks the server to enter the folder, which it does through a link too. Any failure, even a lost
// connection, gives false.
bool OVLFTPConnection::isDirectoryFollowingLinks(const QString &path)
{
    // Every request names its path from the root, so changing the server's folder harms nothing.
    int err = 0;
    return quote({QStringLiteral("CWD ") + path}, &err);
}

std::shared_ptr<OVLDirectoryListing> OVLFTPConnection::contentsOfDirectory(const QString &path)
{
    const QString folder = absolute(path);
    if (useDirectoryCache()) {
        if (auto cached = _cacheOfDirectory(folder))
            return cached;
    }
    QList<Item> items;
    int err = 0;
    // On failure the error is recorded and the fallback listing returned; it is not put into the
    // cache.
    if (!listRaw(folder, &items, &err)) {
        _setError(err, folder);
        return fallbackListing(folder);
    }
    // Each link costs one more round trip for its CWD, while files and folders need none.
    auto listing = std::make_shared<OVLDirectoryListing>();
    for (const Item &item : std::as_const(items)) {
        // A link counts as what it points at; a dangling one as a file.
        const bool isDirectory = item.kind == ItemKind::Directory
            || (item.kind == ItemKind::Link && isDirectoryFollowingLinks(join(folder, item.name)));
        listing->append(OVLDirectoryEntry::entryWithName(item.name, isDirectory));
    }
    _setCachedListing(listing, folder);
    return listing;
}

// Uses MLST for the single item where available, otherwise lists the parent folder and looks for
// an exact, case-sensitive match of the name. The root has no parent to search and is answered
// without a request.
bool OVLFTPConnection::statItem(const QString &path, ItemKind *kind, int *err)
{
    if (path == QLatin1String("/")) {
        *kind = ItemKind::Directory;
        return true;
    }
    if (mHasMLSD) {
        QByteArray reply;
        if (!quote({QStringLiteral("MLST ") + path}, err, &reply))
            return false;
        for (const QByteArray &line : reply.split('\n')) {
            Item item;
            // The fact line begins with a space and names the item by its full path.
            if (line.startsWith(' ')) {
                // The facts end at the second space. The full path after them would be rejected
                // for its "/", so a dummy name takes its place: " type=dir; /pub/a" is parsed as
                // "type=dir; x".
                const int space = line.indexOf(' ', 1);
                if (space > 0 && parseMLSDLine(line.mid(1, space - 1) + " x", &item)) {
                    *kind = item.kind;
                    return true;
                }
            }
        }
        *err = EPROTO;
        return false;
    }
    QList<Item> items;
    if (!listRaw(parentOf(path), &items, err))
        return false;
    const QString name = lastComponent(path);
    for (const Item &item : std::as_const(items)) {
        if (item.name == name) {
            *kind = item.kind;
            return true;
        }
    }
    *err = ENOENT;
    return false;
}

bool OVLFTPConnection::makeDirectoryAtPath(const QString &path)
{
    const QString abs = absolute(path);
    // Preset for the case that no session is open: the test below then stops before quote() could
    // set a reason.
    int err = EBADF;
    if (!mSession || !quote({QStringLiteral("MKD ") + abs}, &err)) {
        _setError(err, abs);
        return false;
    }
    _insertEntry(OVLDirectoryEntry::entryWithName(lastComponent(abs), true), parentOf(abs));
    return true;
}

// Has three outcomes: true; false with *failed false, when the item is known to be missing; and
// false with *failed true, when the server gave no clear answer. Only the last one sets an error.
// "failed" may be null.
bool OVLFTPConnection::fileExistsAtPath(const QString &path, bool *failed)
{
    const QString abs = absolute(path);
    ItemKind kind;
    int err = EBADF;
    if (mSession && statItem(abs, &kind, &err)) {
        if (failed)
            *failed = false;
        return true;
    }
    if (failed)
        *failed = err != ENOENT;
    if (err != ENOENT)
        _setError(err, abs);
    return false;
}

bool OVLFTPConnection::deleteItemAtPath(const QString &path)
{
    const QString abs = absolute(path);
    // Dropped before the outcome is known, so that a deletion failing halfway leaves no outdated
    // entry behind.
    _removeCacheEntryForPath(abs);
    ItemKind kind;
    int err = EBADF;
    if (!mSession || !statItem(abs, &kind, &err)) {
        _setError(err, abs);
        return false;
    }
    // A folder reported by the server may be a link to one. If DELE succeeds, only the link is
    // gone and the work is done; if it fails, the item is emptied and removed as a real folder.
    if (kind == ItemKind::Directory && !quote({QStringLiteral("DELE ") + abs}, &err))
        return _deleteDirectoryAtPath(abs);
    if (kind != ItemKind::Directory && !quote({QStringLiteral("DELE ") + abs}, &err)) {
        _setError(err, abs);
        return false;
    }
    return true;
}

// Empties the folder depth first and then removes it, as RMD expects an empty one. It stops at the
// first failure, and items deleted until then stay deleted.
bool OVLFTPConnection::_deleteDirectoryAtPath(const QString &path)
{
    QList<Item> items;
    int err = 0;
    if (!listRaw(path, &items, &err)) {
        _setError(err, path);
        return false;
    }
    for (const Item &item : std::as_const(items)) {
        const QString full = join(path, item.name);
        // A link is removed itself; what it points at stays. MLSD follows links, so a "folder"
        // is first deleted as a file: that removes a link and fails for a real folder.
        if (item.kind == ItemKind::Directory) {
            // When the recursion fails, the inner call has already recorded the error with the
            // exact path, so it is not set again here.
            if (!quote({QStringLiteral("DELE ") + full}, &err) && !_deleteDirectoryAtPath(full))
                return false;
        } else if (!quote({QStringLiteral("DELE ") + full}, &err)) {
            _setError(err, full);
            return false;
        }
    }
    if (!quote({QStringLiteral("RMD ") + path}, &err)) {
        _setError(err, path);
        return false;
    }
    return true;
}

// Sends the data to a temporary file and renames it as the last step. Each failure after the
// transfer has started goes through the removal at the end, which must not replace the reason of
// the failed upload.
bool OVLFTPConnection::uploadFile(const QString &localPath, const QString &path)
{
    QFile local;
    if (!_openLocalSource(localPath, local))
        return false;
    const QString abs = absolute(path);
    int err = EBADF;
    if (!mSession || !isSafePath(abs)) {
        _setError(mSession ? EINVAL : EBADF, abs);
        return false;
    }
    const QString folder = parentOf(abs);
    // The 64-bit random number is written as 16 hex digits padded with zeros, 255 as
    // "00000000000000ff", so parallel uploads into one folder do not meet in one name.
    const QString temporary = join(folder, QStringLiteral(".qv-part-%1").arg(QRandomGenerator::global()->generate64(), 16, 16, QLatin1Char('0')));

    Request r;
    r.url = urlFor(temporary, false);
    r.upload = &local;
    r.delegate = delegate();
    bool ok = perform(r, &err);
    local.close();
    // A stop may come after the last block, when no callback looks for it any more. This check
    // keeps such an upload from being renamed into place.
    if (ok && r.delegate && r.delegate->shouldAbort()) {
        ok = false;
        r.stopped = true;
    }
    // RNFR only names the source for the command that follows, so RNTO must come next on the same
    // control connection.
    if (ok && !quote({QStringLiteral("RNFR ") + temporary, QStringLiteral("RNTO ") + abs}, &err))
        ok = false;
    if (ok) {
        _insertEntry(OVLDirectoryEntry::entryWithName(lastComponent(abs), false), folder);
        return true;
    }
    // The partial file goes, over a new control connection when the server dropped the old one;
    // a stop must not stop this too. While the application quits, a server that does not answer
    // is not waited for long.
    const bool aborting = mAborting.exchange(false);
    const int connectSeconds = mConnectSeconds, stalledSeconds = mStalledSeconds;
    // The shorter value wins: the defaults of 20 and 60 seconds both become 2, while a limit of 1
    // stays. The former limits return after the DELE.
    if (plat::mainThreadStoppedAnswering())
        setTimeouts(std::min(connectSeconds, kQuitCleanupSeconds), std::min(stalledSeconds, kQuitCleanupSeconds));
    int ignored = 0;
    // Its result goes into a separate variable, so "err" still holds the reason of the upload's
    // failure.
    quote({QStringLiteral("DELE ") + temporary}, &ignored);
    setTimeouts(connectSeconds, stalledSeconds);
    if (aborting)
        mAborting.store(true);
    // The flags are tested before "err", because both cases come back from curl as ECANCELED,
    // which _setError() would report as unknown.
    if (r.stopped)
        setUserAbortedError();
    else if (r.localReadFailed)
        _setOVLError(kOVLExportErrorIO, 0, localPath, false);
    else
        _setError(err, abs);
    return false;
}

// Translates an errno-like value into an exporter error and keeps the original value beside it.
// Values without a case, such as EINVAL, EPROTO and ECANCELED, become the unknown error.
void OVLFTPConnection::_setError(int err, const QString &path, bool isRemote)
{
    int code;
    switch (err) {
    case ENOENT:
        code = kOVLExportErrorNotFound;
        break;
    case EIO:
    case EBADF:
    case EPIPE:
        code = kOVLExportErrorIO;
        break;
    case EACCES:
        code = path.isEmpty() ? kOVLExportErrorLoginRefused : kOVLExportErrorPermission;
        break;
    case ETXTBSY:
        code = kOVLExportErrorPermission;
        break;
    case ENOSPC:
        code = kOVLExportErrorNoSpace;
        break;
    case ECONNRESET:
        code = kOVLExportErrorDisconnected;
        break;
    case ETIMEDOUT:
        code = kOVLExportErrorTimedOut;
        break;
    case EFBIG:
        // Only a listing is read into memory: one beyond the cap was not read at all.
        setLastError(OVLExportError::errorWithCode(kOVLExportErrorIO, err, path, isRemote, false)
                         .withDescription(QStringLiteral("The server's listing for “%1” is larger than %2 MB and was not read.")
                                              .arg(path)
                                              .arg(kMaxListingBytes >> 20)));
        return;
    default:
        code = kOVLExportErrorUnknown;
    }
    _setOVLError(code, err, path, isRemote);
}

void OVLFTPConnection::_setOVLError(int code, int unixError, const QString &path, bool isRemote)
{
    setLastError(OVLExportError::errorWithCode(code, unixError, path, isRemote, false));
}

namespace {

// Listed names are joined to the folder's path and then deleted or entered. Taking "." or ".."
// would lead a recursive deletion back into the same folder or up to its parent, and a "/" would
// lead to another folder.
bool acceptableName(const QByteArray &name)
{
    if (name.isEmpty() || name.size() > kMaxNameBytes || name == "." || name == ".." || name.contains('/'))
        return false;
    for (char c : name) {
        // The cast matters where char is signed: the bytes of UTF-8 letters would be negative
        // there and be refused as control characters.
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f)
            return false;
    }
    return true;
}

} // namespace

// For "type=dir;modify=1; my files" the item is a folder named "my files". Fact names and values
// are compared in lower case, types not known here count as files, and a line without a type is
// refused. *item is written only on success.
bool OVLFTPConnection::parseMLSDLine(const QByteArray &line, Item *item)
{
    // Facts and the name are separated by the first space; the name may hold further spaces.
    const qsizetype space = line.indexOf(' ');
    if (space < 0)
        return false;
    const QByteArray name = line.mid(space + 1);
    if (!acceptableName(name))
        return false;
    ItemKind kind = ItemKind::File;
    bool typed = false;
    for (const QByteArray &fact : line.left(space).split(';')) {
        // Only the first "=" divides name and value, so "type=OS.unix=slink:/a" keeps
        // "os.unix=slink:/a" as its value and is seen as a link.
        const qsizetype eq = fact.indexOf('=');
        if (eq <= 0 || fact.left(eq).toLower() != "type")
            continue;
        const QByteArray value = fact.mid(eq + 1).toLower();
        if (value == "cdir" || value == "pdir")
            return false;
        typed = true;
        if (value == "dir")
            kind = ItemKind::Directory;
        else if (value == "os.unix=symlink" || value.startsWith("os.unix=slink"))
            kind = ItemKind::Link;
        else
            kind = ItemKind::File;
    }
    if (!typed)
        return false;
    item->name = QString::fromUtf8(name);
    item->kind = kind;
    return true;
}

bool OVLFTPConnection::parseListLine(const QByteArray &line, Item *item)
{
    // LIST lines are `ls -l` lines: the SCP connection's reader serves both.
    OVLSCPFileInfo info;
    if (OVLSCPConnection::_getFileInfo(&info, line) != 0)
        return false;
    const QByteArray name(info.name);
    if (!acceptableName(name))
        return false;
    // The mask leaves only the file type of the mode: octal 040755 becomes 040000, a folder.
    // Whatever is neither folder nor link, such as a device or socket, counts as a file.
    const uint16_t type = info.ftpstat.mode & S_IFMT;
    item->name = QString::fromUtf8(name);
    item->kind = type == S_IFDIR ? ItemKind::Directory : type == S_IFLNK ? ItemKind::Link : ItemKind::File;
    return true;
}
