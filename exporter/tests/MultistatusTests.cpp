// The online disk's listing reader: which responses of a PROPFIND answer become entries.
#include "OVLiDiskConnection.h"

#include <gtest/gtest.h>

namespace {

// Flattens a reader result into one string so that a case can compare it in one step: names joined
// with "|", a directory marked by a trailing "/". An empty string means the answer was accepted
// but gave no entries, while "refused" means the reader returned false.
QString read(const QByteArray &responses, const QString &folder = QStringLiteral("http://h:1/dav/Music%20Files/"))
{
    QList<OVLiDiskConnection::Item> items;
    // The wrapper binds the prefix D to the DAV: namespace, so the fragments passed in can use D:
    // without declaring it.
    const QByteArray body = "<?xml version=\"1.0\"?><D:multistatus xmlns:D=\"DAV:\">" + responses + "</D:multistatus>";
    if (!OVLiDiskConnection::readMultistatus(body, QUrl(folder), &items))
        return QStringLiteral("refused");
    QStringList out;
    for (const auto &item : items)
        out << item.name + (item.isDirectory ? QStringLiteral("/") : QString());
    return out.join(QLatin1Char('|'));
}

// The href is pasted in as raw XML, so callers pass it already percent-encoded and without markup
// characters. The collection flag decides whether the resourcetype element is empty or holds
// D:collection.
QByteArray response(const char *href, bool collection = false)
{
    return QByteArray("<D:response><D:href>") + href + "</D:href><D:propstat><D:prop><D:resourcetype>" +
           (collection ? "<D:collection/>" : "") + "</D:resourcetype></D:prop></D:propstat></D:response>";
}

TEST(Multistatus, ChildrenOfTheFolderOnly)
{
    // The folder's own path is /dav/Music%20Files/. A full URL counts by its path, so "d" is kept
    // although its scheme, host and port differ. a%2Fb would decode to a name holding a slash and
    // %0A to a line break, so neither becomes an entry. "f/" ends in a slash yet is expected as a
    // plain "f", because only a collection element in the DAV: namespace makes a directory.
    const struct {
        const char *name;
        QByteArray body;
        const char *expected;
    } cases[] = {
        {"the folder itself is left out", response("/dav/Music%20Files/", true) + response("/dav/Music%20Files/a.mp3"), "a.mp3"},
        {"relative, absolute path and full URL", response("b.mp3") + response("/dav/Music%20Files/c/", true) +
                                                     response("https://elsewhere:8/dav/Music%20Files/d"), "b.mp3|c/|d"},
        {"encoded names are decoded", response("/dav/Music%20Files/caf%C3%A9%20%231.mp3"), "café #1.mp3"},
        {"other folders and encoded slashes are left out", response("/dav/Other/x") + response("/dav/Music%20Files/a%2Fb") +
                                                                response("/dav/Music%20Files/sub/deeper") + response("/dav/Music%20Files/%0A"), ""},
        {"a response without href or properties", "<D:response/><D:response><D:href>e</D:href></D:response>", "e"},
        {"another namespace is no collection", "<D:response><D:href>f/</D:href><D:propstat><D:prop><D:resourcetype>"
                                               "<x:collection xmlns:x=\"urn:x\"/></D:resourcetype></D:prop></D:propstat></D:response>", "f"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(read(c.body), QString::fromUtf8(c.expected)) << c.name;
}

TEST(Multistatus, MalformedAnswersAreRefused)
{
    QList<OVLiDiskConnection::Item> items;
    const QUrl folder(QStringLiteral("http://h/"));
    // In order: nothing at all, a root element outside the DAV: namespace, a document that ends
    // before its elements close, and a proper root preceded by a DOCTYPE that declares an entity.
    // The last one is well-formed XML and is still refused.
    for (const QByteArray &body : {QByteArray(), QByteArray("<multistatus/>"), QByteArray("<D:multistatus xmlns:D=\"DAV:\"><D:response>"),
                                   QByteArray("<!DOCTYPE m [<!ENTITY a \"b\">]><D:multistatus xmlns:D=\"DAV:\"/>")})
        EXPECT_FALSE(OVLiDiskConnection::readMultistatus(body, folder, &items)) << body.constData();
}

} // namespace
