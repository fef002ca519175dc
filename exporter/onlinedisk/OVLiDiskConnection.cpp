/*
 * Reaches a WebDAV server through one kept curl session, with PROPFIND for listings and checks and
 * MKCOL, DELETE, PUT and MOVE for changes. An operation fills a Request, perform sends it and
 * records the outcome in it, and setErrorFor turns a failed outcome into the last error. connect
 * has to succeed before requests can run, though a cached listing is answered without a session.
 * New folders, uploads and fresh listings are entered in the directory cache. mAborting and
 * mBytesTransferred are the atomics by which a running transfer is stopped and its progress read
 * from outside.
 */
#include "OVLiDiskConnection.h"
#include "OVLRemotePath.h"

#include "OVLExporter.h"
#include "OVLKeychain.h"

#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QRandomGenerator>
#include <QXmlStreamReader>

#include <curl/curl.h>

#include <chrono>
#include <thread>
#include <typeinfo>

namespace {

using OVLRemotePath::absolute;
using OVLRemotePath::join;
using OVLRemotePath::parentOf;
using OVLRemotePath::isSafePath;
using OVLRemotePath::lastComponent;

// Listings larger than this are refused rather than held in memory.
constexpr qsizetype kMaxListingBytes = qsizetype(32) << 20;
// Counts response elements, the folder's own included, so the 100001st makes the whole listing
// fail.
constexpr int kMaxListingEntries = 100000;
constexpr long kChunkBytes = 262144;

// The decoded segments of a URL's path, empty ones (doubled or trailing slashes) dropped.
QStringList segmentsOf(const QUrl &url)
{
    // The path is split while still encoded and decoded afterwards. An encoded slash therefore
    // stays inside its segment: "a%2Fb" gives the single name "a/b", which acceptableName then
    // refuses, where decoding first would give two segments.
    QStringList out;
    for (const QString &s : url.path(QUrl::FullyEncoded).split(QLatin1Char('/'), Qt::SkipEmptyParts))
        out << QUrl::fromPercentEncoding(s.toUtf8());
    return out;
}

// Names come from the server and are later joined into paths, so anything that could lead to
// another folder ("..", a slash) or holds a control character is refused.
bool acceptableName(const QString &name)
{
    if (name.isEmpty() || name == QLatin1String(".") || name == QLatin1String("..") || name.contains(QLatin1Char('/')))
        return false;
    for (QChar c : name) {
        if (c.unicode() < 0x20 || c.unicode() == 0x7f)
            return false;
    }
    return true;
}


const QString kDAV = QStringLiteral("DAV:");

} // namespace

// One request and its outcome. The callbacks get a pointer to it, so it must stay in place until
// perform returns. A Request that was never sent keeps status 0 and CURLE_OK, which the error code
// reads as an unknown failure, not as success.
struct OVLiDiskConnection::Request {
    QByteArray method;
    QUrl url;
    QList<QByteArray> headers;
    QByteArray body; // sent for PROPFIND
    QFile *upload = nullptr;
    // Must be set on every request: onProgress uses it without a check.
    OVLiDiskConnection *owner = nullptr;
    OVLServerConnectionDelegate *delegate = nullptr;
    bool wantBody = false;

    QByteArray response;
    bool tooLarge = false;
    bool stopped = false;
    bool localReadFailed = false;
    // Over plain http the server wanted the password sent as it is (Basic) and nothing better.
    bool cleartextLoginRefused = false;
    long status = 0;
    int result = CURLE_OK;

    static size_t onBody(char *data, size_t size, size_t count, void *user)
    {
        auto *r = static_cast<Request *>(user);
        const size_t n = size * count;
        // Unwanted bytes are still reported as taken, because curl treats any smaller count as a
        // write error and would fail the request.
        if (!r->wantBody)
            return n;
        if (r->response.size() + qsizetype(n) > kMaxListingBytes) {
            // Returning 0 for a non-empty block ends the transfer with CURLE_WRITE_ERROR. The
            // limit is 32 << 20, or 33554432 bytes, and is tested before appending, so the buffer
            // never grows past it.
            r->tooLarge = true;
            return 0;
        }
        r->response.append(data, qsizetype(n));
        return n;
    }
    static size_t onRead(char *buffer, size_t size, size_t count, void *user)
    {
        auto *r = static_cast<Request *>(user);
        const qint64 n = r->upload->read(buffer, qint64(size * count));
        if (n < 0) {
            r->localReadFailed = true;
            return CURL_READFUNC_ABORT;
        }
        return size_t(n);
    }
    // Progress and stop of every request; a stop from either the connection or the export.
    static int onProgress(void *user, curl_off_t, curl_off_t, curl_off_t, curl_off_t ulnow)
    {
        auto *r = static_cast<Request *>(user);
        // Only an upload outside synchronous mode publishes its progress; other requests must not
        // overwrite the count.
        if (r->upload && ulnow >= 0 && !r->owner->mSynchronous.load())
            r->owner->mBytesTransferred.store(uint64_t(ulnow));
        // A request without a delegate is stopped by mAborting alone. The clean-up in
        // removeTemporary depends on this: it sets no delegate, so an export that wants to stop
        // does not stop the deletion. A non-zero return makes curl end with
        // CURLE_ABORTED_BY_CALLBACK.
        if (r->owner->mAborting.load() || (r->delegate && r->delegate->shouldAbort())) {
            r->stopped = true;
            return 1;
        }
        return 0;
    }
};

// The null user name passed on here is what selects the system login.
OVLiDiskConnection::OVLiDiskConnection(bool synchronous) : OVLiDiskConnection(synchronous, QString(), QString()) {}

// Null and empty names differ: a null name means the stored member name and keyring password,
// while an empty but non-null one counts as an explicit login. The server address is read once,
// here, so a later change of the setting needs a new connection.
OVLiDiskConnection::OVLiDiskConnection(bool synchronous, const QString &username, const QString &password)
    : mUseSystemLogin(username.isNull()), mUsername(username), mPassword(password), mServerURL(defaultServerURL())
{
    mSynchronous.store(synchronous);
    if (mUseSystemLogin)
        mStoredUsername = defaultUsername();
}

OVLiDiskConnection::~OVLiDiskConnection() { disconnect(); }

QString OVLiDiskConnection::defaultUsername()
{
    const QString name = OVLExporterDefaults().value(kOVLiDiskMemberNameKey).toString();
    return name.isEmpty() ? QString() : name;
}

QString OVLiDiskConnection::defaultServerURL()
{
    const QString url = OVLExporterDefaults().value(kOVLiDiskServerURLKey).toString();
    return url.isEmpty() ? QString() : url;
}

QString OVLiDiskConnection::keychainServiceName(const QString &member)
{
    return QStringLiteral(".Mac: %1").arg(member);
}

bool OVLiDiskConnection::isEqual(const OVLServerConnection &other) const
{
    // The exact class is compared first, which is what makes the cast below valid.
    if (typeid(other) != typeid(*this))
        return false;
    const auto &o = static_cast<const OVLiDiskConnection &>(other);
    // A changed server setting must not hand out a connection to the old one.
    if (o.mServerURL != mServerURL)
        return false;
    // Two system logins match without comparing names, two explicit ones need the same name, and a
    // mixed pair never matches. The password takes no part.
    return (o.mUseSystemLogin && mUseSystemLogin) || (!o.mUseSystemLogin && !mUseSystemLogin && o.mUsername == mUsername);
}

size_t OVLiDiskConnection::hash() const { return size_t(qHash(username())); }

// Takes effect with the next request, since perform hands the values over each time.
void OVLiDiskConnection::setTimeouts(int connectSeconds, int stalledSeconds)
{
    mConnectSeconds = connectSeconds;
    mStalledSeconds = stalledSeconds;
}

void OVLiDiskConnection::abort()
{
    // Only an export's requests stop from outside; a browser's end by their time-outs.
    if (!mSynchronous.load())
        mAborting.store(true);
}

// Builds the request URL below the server's own path. With a server path of "/dav/" and the path
// "/docs/a b", the base becomes "/dav" and the result "/dav/docs/a%20b", with a final slash if
// asDirectory is set. The root has no parts and always gets the slash: "/dav/".
QUrl OVLiDiskConnection::urlFor(const QString &path, bool asDirectory) const
{
    QUrl url(mServerURL);
    QString base = url.path(QUrl::FullyEncoded);
    while (base.endsWith(QLatin1Char('/')))
        base.chop(1);
    QString encoded;
    // Each part is encoded alone, so characters such as "?" or "#" in a name cannot end the path
    // early.
    for (const QString &part : absolute(path).split(QLatin1Char('/'), Qt::SkipEmptyParts))
        encoded += QLatin1Char('/') + QString::fromLatin1(QUrl::toPercentEncoding(part));
    if (encoded.isEmpty() || asDirectory)
        encoded += QLatin1Char('/');
    // The path is already encoded. StrictMode keeps it so, where the default mode would turn each
    // "%" into "%25".
    url.setPath(base + encoded, QUrl::StrictMode);
    return url;
}

// Sends r over the open session and leaves curl's result and the HTTP status in it. True means the
// transfer completed with a status from 200 to 299; callers that need a particular one, such as
// 207, check it themselves.
bool OVLiDiskConnection::perform(Request &r)
{
    CURL *c = mSession.get();
    // The kept connection keeps its TLS session from one request to the next.
    mSession.beginRequest(r.url.toEncoded(), "http,https", mConnectSeconds, mStalledSeconds, &Request::onBody, &r);
    // Redirects are not followed, so a 301 counts as a failure and reaches the caller as an
    // unknown error with 301 beneath it.
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
    // HTTP/1.1: over HTTP/2 a server that answers a request before reading its body (a 404 to a
    // PROPFIND) may reset the stream, and curl then reports a stream error instead of the answer.
    curl_easy_setopt(c, CURLOPT_HTTP_VERSION, long(CURL_HTTP_VERSION_1_1));
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
    // The value 2 demands that the certificate names the host being contacted, in addition to the
    // chain check above.
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
    // The certificates trusted are found as OpenSSL's own programs find them: SSL_CERT_FILE and
    // SSL_CERT_DIR, where set, stand for the system's.
    const QByteArray caFile = qgetenv("SSL_CERT_FILE");
    const QByteArray caDir = qgetenv("SSL_CERT_DIR");
    if (!caFile.isEmpty())
        curl_easy_setopt(c, CURLOPT_CAINFO, caFile.constData());
    if (!caDir.isEmpty())
        curl_easy_setopt(c, CURLOPT_CAPATH, caDir.constData());
    const QString user = username();
    // Basic login sends the password as it is: only inside TLS. Over plain http the password
    // goes only into Digest, which proves it without sending it (and asks the server first).
    const bool encrypted = r.url.scheme().compare(QLatin1String("https"), Qt::CaseInsensitive) == 0;
    if (!user.isEmpty())
        curl_easy_setopt(c, CURLOPT_HTTPAUTH, long(encrypted ? CURLAUTH_BASIC : CURLAUTH_DIGEST));
    mSession.setLogin(user, mPassword);
    curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, r.method.constData());
    curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, &Request::onProgress);
    curl_easy_setopt(c, CURLOPT_XFERINFODATA, &r);
    curl_slist *headers = nullptr;
    for (const QByteArray &h : std::as_const(r.headers))
        headers = curl_slist_append(headers, h.constData());
    if (r.upload) {
        // UPLOAD means PUT; the custom method stays so.
        mSession.setUpload(&Request::onRead, &r, r.upload->size(), kChunkBytes);
    } else if (!r.body.isEmpty()) {
        // Without this header curl would label the body as form data.
        headers = curl_slist_append(headers, "Content-Type: application/xml; charset=utf-8");
        // curl keeps only the pointer, so r.body must stay unchanged until curl_easy_perform
        // returns. Setting a body selects POST, and the custom method replaces that verb.
        curl_easy_setopt(c, CURLOPT_POSTFIELDS, r.body.constData());
        curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t(r.body.size()));
    }
    if (headers)
        curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers);
    r.result = curl_easy_perform(c);
    // The list can be freed only now, because curl reads it during the transfer without copying
    // it.
    curl_slist_free_all(headers);
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &r.status);
    if (r.result == CURLE_ABORTED_BY_CALLBACK)
        r.stopped = true;
    long offered = 0;
    // A 401 alone may just mean a wrong password. The flag needs the server to offer Basic without
    // Digest; if it offers both, Digest was available and the ordinary login error applies.
    if (!encrypted && !user.isEmpty() && r.result == CURLE_OK && r.status == 401 &&
        curl_easy_getinfo(c, CURLINFO_HTTPAUTH_AVAIL, &offered) == CURLE_OK && (offered & CURLAUTH_BASIC) &&
        !(offered & CURLAUTH_DIGEST))
        r.cleartextLoginRefused = true;
    return r.result == CURLE_OK && r.status >= 200 && r.status < 300;
}

// Curl's result is judged first, and the HTTP status counts only after a completed transfer: a
// time-out stays a time-out even if a status line had arrived. A 401 is a refused login while
// connecting but a permission error afterwards, when the login has already worked once.
int OVLiDiskConnection::exportCodeFor(long httpStatus, int curlResult, bool connecting)
{
    switch (CURLcode(curlResult)) {
    case CURLE_OK:
        break;
    case CURLE_ABORTED_BY_CALLBACK:
        return kOVLExportErrorUserAborted;
    case CURLE_OPERATION_TIMEDOUT:
        return kOVLExportErrorTimedOut;
    case CURLE_WRITE_ERROR:
        return kOVLExportErrorUnknown;
    default:
        return kOVLExportErrorIO;
    }
    switch (httpStatus) {
    case 401:
        return connecting ? kOVLExportErrorLoginRefused : kOVLExportErrorPermission;
    case 403:
        return kOVLExportErrorPermission;
    case 404:
        return kOVLExportErrorNotFound;
    case 507:
        return kOVLExportErrorNoSpace;
    default:
        return kOVLExportErrorUnknown;
    }
}

void OVLiDiskConnection::setErrorFor(const Request &r, const QString &path, bool connecting)
{
    if (r.stopped) {
        setLastError(OVLExportError::errorWithCode(kOVLExportErrorUserAborted, 0, path, true, false));
        return;
    }
    if (r.localReadFailed) {
        setLastError(OVLExportError::errorWithCode(kOVLExportErrorIO, 0, QString(), false, false));
        return;
    }
    if (r.cleartextLoginRefused) {
        setLastError(OVLExportError::errorWithCode(kOVLExportErrorLoginRefused, r.status, QString(), true, false)
                         .withDescription(QStringLiteral("The server at %1 asks for the password unencrypted, so it was not "
                                                         "sent. Use the server's https:// address.")
                                              .arg(QUrl(mServerURL).adjusted(QUrl::RemoveUserInfo).toString())));
        return;
    }
    const int code = exportCodeFor(r.status, r.result, connecting);
    // The HTTP status tells the server's reason; without one, curl's result tells the transport's.
    const int64_t underlying = r.result == CURLE_OK && r.status >= 100 ? int64_t(r.status) : int64_t(r.result);
    setLastError(OVLExportError::errorWithCode(code, underlying, connecting ? QString() : path, true, false));
}

// Depth 0 asks about the item itself, depth 1 about a folder and its direct members. The outcome
// stays in r for the caller, which has to pass a fresh Request and report the error itself.
bool OVLiDiskConnection::propfind(const QString &path, int depth, Request &r)
{
    r.method = "PROPFIND";
    r.url = urlFor(path, depth > 0);
    r.headers = {"Depth: " + QByteArray::number(depth)};
    r.body = "<?xml version=\"1.0\" encoding=\"utf-8\"?>"
             "<D:propfind xmlns:D=\"DAV:\"><D:prop><D:resourcetype/></D:prop></D:propfind>";
    r.owner = this;
    r.wantBody = true;
    // A PROPFIND answered with anything but a multistatus did not list anything.
    return perform(r) && r.status == 207;
}

bool OVLiDiskConnection::connect()
{
    if (mSession)
        return true;
    setUseDirectoryCache(false);
    setUseDirectoryCache(true);
    mAborting.store(false);
    // The member name and password are looked up again on each new connect, so a changed account
    // is picked up. If the lookup fails the old password is cleared and not sent with the new
    // name.
    if (mUseSystemLogin) {
        mStoredUsername = defaultUsername();
        QString password;
        if (!mStoredUsername.isEmpty() &&
            OVLKeychain::findGenericPassword(keychainServiceName(mStoredUsername), mStoredUsername, &password) ==
                OVLKeychain::Lookup::Found)
            mPassword = password;
        else
            mPassword.clear();
    }
    const QUrl server(mServerURL);
    const QString scheme = server.scheme().toLower();
    if (!OVLCurlHandle::ready() || !server.isValid() || server.host().isEmpty() ||
        (scheme != QLatin1String("http") && scheme != QLatin1String("https"))) {
        setLastError(OVLExportError::errorWithCode(kOVLExportErrorHostLookup, 0, QString(), true, false));
        return false;
    }
    if (!mSession.open()) {
        setLastError(OVLExportError::errorWithCode(kOVLExportErrorUnknown, 0, QString(), true, false));
        return false;
    }
    // The login and the service at once: an authenticated PROPFIND of the root.
    Request r;
    if (propfind(QStringLiteral("/"), 0, r))
        return true;
    setErrorFor(r, QString(), true);
    // An open session is what marks the connection as connected, so it must be closed after a
    // failed login; otherwise the next connect would return true at once.
    mSession.close();
    return false;
}

bool OVLiDiskConnection::disconnect()
{
    if (!mSession)
        return false;
    mSession.close();
    return true;
}

// Collects the direct members of folderUrl from a PROPFIND answer. On false, items may already
// hold some entries and must be discarded.
bool OVLiDiskConnection::readMultistatus(const QByteArray &body, const QUrl &folderUrl, QList<Item> *items)
{
    const QStringList folder = segmentsOf(folderUrl);
    QXmlStreamReader xml(body);
    bool sawMultistatus = false;
    int responses = 0;
    QString href;
    bool collection = false;
    int depth = 0, responseDepth = -1;
    bool inResourceType = false;
    // An address counts only if it is the folder's segments plus one. For the folder "/dav/docs/",
    // "/dav/docs/a%20b.txt" has three segments against two and yields "a b.txt"; the folder's own
    // entry has two and is dropped, as is anything deeper or elsewhere. Relative addresses are
    // resolved against the folder first.
    auto finishResponse = [&] {
        const QUrl resolved = folderUrl.resolved(QUrl(href.trimmed(), QUrl::TolerantMode));
        const QStringList segments = segmentsOf(resolved);
        if (segments.size() != folder.size() + 1 || segments.mid(0, folder.size()) != folder)
            return;
        const QString name = segments.last();
        if (acceptableName(name))
            items->append(Item{name, collection});
    };
    while (!xml.atEnd()) {
        switch (xml.readNext()) {
        case QXmlStreamReader::DTD:
            // Entity declarations have no place in an answer; they only serve to inflate it.
            return false;
        case QXmlStreamReader::StartElement: {
            ++depth;
            // Elements are matched by namespace and local name, so the prefix the server chooses
            // does not matter.
            const bool dav = xml.namespaceUri() == kDAV;
            const QStringView name = xml.name();
            if (depth == 1) {
                if (!dav || name != QLatin1String("multistatus"))
                    return false;
                sawMultistatus = true;
            } else if (dav && name == QLatin1String("response") && responseDepth < 0) {
                if (++responses > kMaxListingEntries)
                    return false;
                responseDepth = depth;
                href.clear();
                collection = false;
            } else if (responseDepth >= 0 && dav && name == QLatin1String("href") && depth == responseDepth + 1) {
                href = xml.readElementText(QXmlStreamReader::SkipChildElements);
                // readElementText has already consumed the closing tag, so no EndElement will
                // arrive to lower the depth. Without this step the end of the response would not
                // be recognised.
                --depth;
            } else if (responseDepth >= 0 && dav && name == QLatin1String("resourcetype")) {
                inResourceType = true;
            } else if (inResourceType && dav && name == QLatin1String("collection")) {
                collection = true;
            }
            break;
        }
        case QXmlStreamReader::EndElement:
            if (xml.namespaceUri() == kDAV && xml.name() == QLatin1String("resourcetype"))
                inResourceType = false;
            // This comparison must come before the depth is lowered, as the closing tag still
            // belongs to the level its opening tag set.
            if (depth == responseDepth) {
                finishResponse();
                responseDepth = -1;
                inResourceType = false;
            }
            --depth;
            break;
        default:
            break;
        }
    }
    // A truncated answer ends the loop with a reader error, so a partial listing is not passed off
    // as a complete one.
    return !xml.hasError() && sawMultistatus;
}

std::shared_ptr<OVLDirectoryListing> OVLiDiskConnection::contentsOfDirectory(const QString &path)
{
    const QString folder = absolute(path);
    // The cache is asked before the session is checked, so a known folder can be listed while
    // disconnected.
    if (useDirectoryCache()) {
        if (auto cached = _cacheOfDirectory(folder))
            return cached;
    }
    if (!mSession || !isSafePath(folder)) {
        setLastError(OVLExportError::errorWithCode(kOVLExportErrorIO, 0, folder, true, false));
        return fallbackListing(folder);
    }
    mAborting.store(false);
    Request r;
    QList<Item> items;
    if (!propfind(folder, 1, r)) {
        setErrorFor(r, folder);
        return fallbackListing(folder);
    }
    // The requested URL is passed along because member addresses are matched against it. Only a
    // fully read answer goes on to the cache.
    if (!readMultistatus(r.response, r.url, &items)) {
        setLastError(OVLExportError::errorWithCode(kOVLExportErrorUnknown, r.status, folder, true, false));
        return fallbackListing(folder);
    }
    auto listing = std::make_shared<OVLDirectoryListing>();
    for (const Item &item : std::as_const(items))
        listing->append(OVLDirectoryEntry::entryWithName(item.name, item.isDirectory));
    _setCachedListing(listing, folder);
    return listing;
}

bool OVLiDiskConnection::makeDirectoryAtPath(const QString &path)
{
    const QString abs = absolute(path);
    Request r;
    r.method = "MKCOL";
    r.url = urlFor(abs, true);
    r.owner = this;
    mAborting.store(false);
    // The checks run before perform, so without a session or with a refused path nothing is sent,
    // and r's untouched outcome is reported as an unknown error.
    if (!mSession || !isSafePath(abs) || !perform(r)) {
        setErrorFor(r, abs);
        return false;
    }
    _insertEntry(OVLDirectoryEntry::entryWithName(lastComponent(abs), true), parentOf(abs));
    return true;
}

bool OVLiDiskConnection::fileExistsAtPath(const QString &path, bool *failed)
{
    const QString abs = absolute(path);
    mAborting.store(false);
    Request r;
    if (mSession && isSafePath(abs) && propfind(abs, 0, r)) {
        if (failed)
            *failed = false;
        return true;
    }
    // Only a completed 404 proves absence. Any other failure also returns false but sets *failed,
    // so a caller must check it before treating the name as free. A plain absence leaves the last
    // error alone.
    const bool missing = r.result == CURLE_OK && r.status == 404;
    if (!missing)
        setErrorFor(r, abs);
    if (failed)
        *failed = !missing;
    return false;
}

bool OVLiDiskConnection::deleteItemAtPath(const QString &path)
{
    const QString abs = absolute(path);
    _removeCacheEntryForPath(abs);
    Request r;
    r.method = "DELETE";
    r.url = urlFor(abs, false);
    r.owner = this;
    mAborting.store(false);
    // A multistatus answer to DELETE lists the members that could not be removed.
    if (!mSession || !isSafePath(abs) || !perform(r) || r.status == 207) {
        if (r.status == 207)
            r.status = 403;
        setErrorFor(r, abs);
        return false;
    }
    return true;
}

void OVLiDiskConnection::removeTemporary(const QString &temporary)
{
    // A server may go on writing a broken-off upload for a moment after the client has gone,
    // so the file is deleted until it stays absent, within a bounded number of tries.
    int absentChecks = 0;
    // Two absent checks in a row are needed; a reappearing file resets the count. The waits double
    // from 40 ms to 1280 ms, so the sleeps add up to at least 120 ms and at most 2520 ms. A
    // transport failure ends the attempt, since more tries would only add delay.
    for (int attempt = 0; attempt < 6 && absentChecks < 2; ++attempt) {
        Request remove;
        remove.method = "DELETE";
        remove.url = urlFor(temporary, false);
        remove.owner = this;
        perform(remove);
        if (remove.result != CURLE_OK)
            return;
        std::this_thread::sleep_for(std::chrono::milliseconds(40 << attempt));
        Request check;
        propfind(temporary, 0, check);
        if (check.result != CURLE_OK)
            return;
        absentChecks = check.status == 404 ? absentChecks + 1 : 0;
    }
}

bool OVLiDiskConnection::uploadFile(const QString &localPath, const QString &path)
{
    QFile local;
    if (!_openLocalSource(localPath, local))
        return false;
    const QString abs = absolute(path);
    if (!mSession || !isSafePath(abs)) {
        setLastError(OVLExportError::errorWithCode(kOVLExportErrorIO, 0, abs, true, false));
        return false;
    }
    const QString folder = parentOf(abs);
    // The temporary file lies in the target's own folder, and its 64-bit random number is padded
    // to 16 hex digits: 42 gives ".qv-part-000000000000002a".
    const QString temporary =
        join(folder, QStringLiteral(".qv-part-%1").arg(QRandomGenerator::global()->generate64(), 16, 16, QLatin1Char('0')));
    mAborting.store(false);
    mBytesTransferred.store(0);

    Request put;
    put.method = "PUT";
    put.url = urlFor(temporary, false);
    put.upload = &local;
    put.owner = this;
    put.delegate = delegate();
    bool ok = perform(put);
    local.close();
    Request move;
    if (ok) {
        // The method is filled in only when the PUT succeeded; the error report at the end uses an
        // empty one to tell which request failed. "Overwrite: T" lets the move replace an existing
        // file. mAborting is not reset in between, so a stop that arrives after the PUT still
        // applies to the move.
        move.method = "MOVE";
        move.owner = this;
        move.url = urlFor(temporary, false);
        move.headers = {"Destination: " + urlFor(abs, false).toEncoded(), "Overwrite: T"};
        ok = perform(move);
    }
    mBytesTransferred.store(0);
    const uint64_t sent = uint64_t(QFileInfo(localPath).size());
    if (ok) {
        // The file's bytes reach the export once, when the file is in place; meanwhile it reads
        // bytesTransferred, which is back to 0 here so nothing is counted twice.
        if (delegate())
            delegate()->sentBytes(sent);
        _insertEntry(OVLDirectoryEntry::entryWithName(lastComponent(abs), false), folder);
        return true;
    }
    // The temporary file goes, whatever ended the upload; a stop must not stop this too.
    const bool stopped = put.stopped || move.stopped;
    mAborting.store(false);
    removeTemporary(temporary);
    if (stopped)
        setUserAbortedError();
    else if (put.localReadFailed)
        setLastError(OVLExportError::errorWithCode(kOVLExportErrorIO, 0, localPath, false, false));
    else
        setErrorFor(move.method.isEmpty() ? put : move, abs);
    return false;
}
