// The network-volume exporter and connection without a server: addresses as a mount names them
// (no password in them), AFP refused as unsupported, the stored forms, guest access, equality,
// descriptions and which gvfs mount folders stand for a share.
#include "server/ExporterTestSupport.h"

#include "OVLNFSConnection.h"
#include "OVLNFSExporter.h"

#include <QTemporaryDir>

#include <gtest/gtest.h>

using namespace exporter_test;

namespace {

const bool gPrivateFolders = usePrivateXdgFolders();

TEST(NetworkVolume, ServerAddressesFollowTheMountRuleWithoutAPassword)
{
    struct Case {
        int protocol;
        const char *host, *share, *user, *url;
    } cases[] = {
        {kOVLNetworkProtocolAFP, "10.0.0.5", "Music", "", "afp://;AUTH=No%20User%20Authent@10.0.0.5/Music"},
        {kOVLNetworkProtocolAFP, "files.example.org", "", "", "afp://;AUTH=No%20User%20Authent@files.example.org"},
        {kOVLNetworkProtocolAFP, "files.example.org", "Music", "ann", "afp://files.example.org/Music"},
        {kOVLNetworkProtocolSMB, "nas", "Share One", "ann", "smb://nas/Share%20One"},
        {kOVLNetworkProtocolSMB, "nas", "", "ann b", "smb://ann%20b@nas"},
        {kOVLNetworkProtocolNFS, "nas", "/srv/export", "", "nfs://nas/%2Fsrv%2Fexport"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.url);
        EXPECT_EQ(OVLNFSConnection::serverURL(c.protocol, QString::fromUtf8(c.host), QString::fromUtf8(c.share),
                                              QString::fromUtf8(c.user)),
                  QString::fromUtf8(c.url));
    }
    EXPECT_EQ(OVLNFSConnection::protocolScheme(7), QString());
}

TEST(NetworkVolume, AFPIsRefusedAsNotSupported)
{
    OVLNFSConnection c(QStringLiteral("127.0.0.1"), QStringLiteral("Music"), kOVLNetworkProtocolAFP, QString(), QString());
    EXPECT_FALSE(c.connect());
    EXPECT_EQ(c.lastError().code(), kOVLExportErrorConnectionRefused);
    EXPECT_TRUE(c.lastError().localizedDescription().contains(QStringLiteral("not supported")));
    EXPECT_TRUE(c.lastError().localizedDescription().contains(QStringLiteral("afp://;AUTH=No%20User%20Authent@127.0.0.1/Music")));
}

TEST(NetworkVolume, NFSWithoutAServerIsRefused)
{
    // Nothing answers NFS on this machine's loopback (no portmapper), with or without an export.
    for (const QString &share : {QStringLiteral("/srv/export"), QString()}) {
        SCOPED_TRACE(share.toStdString());
        OVLNFSConnection c(QStringLiteral("127.0.0.1"), share, kOVLNetworkProtocolNFS, QString(), QString());
        EXPECT_FALSE(c.connect());
        EXPECT_EQ(c.lastError().code(), kOVLExportErrorConnectionRefused)
            << c.lastError().localizedDescription().toStdString();
        EXPECT_FALSE(c.contentsOfDirectory(QStringLiteral("/")));
    }
}

TEST(NetworkVolume, ConnectionsMatchWithoutTheirPasswords)
{
    OVLNFSConnection a(QStringLiteral("nas"), QStringLiteral("/srv"), kOVLNetworkProtocolNFS, QStringLiteral("ann"),
                       QStringLiteral("one"));
    OVLNFSConnection b(QStringLiteral("nas"), QStringLiteral("/srv"), kOVLNetworkProtocolNFS, QStringLiteral("ann"),
                       QStringLiteral("two"));
    OVLNFSConnection smb(QStringLiteral("nas"), QStringLiteral("/srv"), kOVLNetworkProtocolSMB, QStringLiteral("ann"),
                         QStringLiteral("one"));
    EXPECT_TRUE(a.isEqual(b));
    EXPECT_EQ(a.hash(), b.hash());
    EXPECT_FALSE(a.isEqual(smb));
}

TEST(NetworkVolume, GvfsMountFoldersStandForTheirShare)
{
    QTemporaryDir runtime;
    const QString gvfs = runtime.path() + QStringLiteral("/gvfs/");
    struct Case {
        int protocol;
        const char *host, *share, *folder;
        bool same;
    } cases[] = {
        {kOVLNetworkProtocolSMB, "NAS", "Media", "smb-share:server=nas,share=media", true},
        {kOVLNetworkProtocolSMB, "nas", "My Music", "smb-share:server=nas,share=my%20music,user=ann", true},
        {kOVLNetworkProtocolSMB, "nas", "media", "smb-share:server=nas,share=media2", false},
        {kOVLNetworkProtocolSMB, "nas", "media", "smb-share:server=nas2,share=media", false},
        {kOVLNetworkProtocolSMB, "nas", "media", "nfs:host=nas,prefix=%2Fmedia", false},
        {kOVLNetworkProtocolNFS, "nas", "/srv/export", "nfs:host=nas,prefix=%2Fsrv%2Fexport", true},
        {kOVLNetworkProtocolNFS, "nas", "/srv/export", "nfs:host=nas,prefix=%2Fsrv", false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.folder);
        QDir(gvfs).removeRecursively();
        ASSERT_TRUE(QDir().mkpath(gvfs + QString::fromUtf8(c.folder)));
        OVLNFSConnection volume(QString::fromUtf8(c.host), QString::fromUtf8(c.share), c.protocol, QString(), QString());
        EXPECT_EQ(volume._gvfsMountPoint(runtime.path()),
                  c.same ? QString(gvfs + QString::fromUtf8(c.folder)) : QString());
    }
    OVLNFSConnection none(QStringLiteral("nas"), QStringLiteral("media"), kOVLNetworkProtocolSMB, QString(), QString());
    EXPECT_EQ(none._gvfsMountPoint(QString()), QString());
}

TEST(NetworkVolume, ExporterDefaultsStoredFormsGuestAndEquality)
{
    ASSERT_TRUE(gPrivateFolders);
    auto e = OVLExporter::make<OVLNFSExporter>();
    EXPECT_EQ(e->protocolNumber(), kOVLNetworkProtocolAFP);
    EXPECT_TRUE(e->pathIsDir());
    EXPECT_EQ(e->destination(), OVLExportDestination::serverDestination());
    EXPECT_TRUE(OVLExporter::newInstanceOfClass(OVLNFSExporter::kClassName));

    e->setProtocolNumber(kOVLNetworkProtocolSMB);
    e->setHost(QStringLiteral("nas"));
    e->setShare(QStringLiteral("media"));
    e->setUsername(QStringLiteral("ann"));
    e->setPassword(QStringLiteral("s3cret-Zq9"));
    e->setPath(QStringLiteral("/srv/music"));
    EXPECT_EQ(e->description(), QStringLiteral("SMB - ann@nas - music"));
    EXPECT_EQ(e->longDescription(), QStringLiteral("ann@nas via SMB\n/srv/music"));
    EXPECT_EQ(e->serverSummary()->share, QStringLiteral("media"));

    const QVariantMap d = e->encodeAsDictionary();
    EXPECT_EQ(d.value(QStringLiteral("protocol")), QVariant(1));
    EXPECT_EQ(d.value(QStringLiteral("share")), QVariant(QStringLiteral("media")));
    EXPECT_EQ(d.value(QStringLiteral("isGuestAccount")), QVariant(false));
    for (const QVariant &v : d)
        EXPECT_NE(v.toString(), QStringLiteral("s3cret-Zq9"));
    auto back = OVLExporter::make<OVLNFSExporter>();
    ASSERT_TRUE(back->initWithDictionary(d));
    EXPECT_EQ(back->password(), QString());
    EXPECT_TRUE(back->isEqualToExporter(*e));
    EXPECT_EQ(std::static_pointer_cast<OVLNFSExporter>(e->copy())->password(), QStringLiteral("s3cret-Zq9"));
    // Their connections are one in the pool's eyes, the password aside.
    EXPECT_TRUE(back->_newConnection()->isEqual(*e->_newConnection()));

    back->setGuestAccount(true);
    EXPECT_EQ(back->username(), QStringLiteral("Guest"));
    EXPECT_EQ(back->password(), QString());
    EXPECT_FALSE(back->isEqualToExporter(*e));
    back->setGuestAccount(false);
    EXPECT_EQ(back->username(), QString());
    back->setShare(QStringLiteral("other"));
    EXPECT_FALSE(back->isEqualToExporter(*e));
}

} // namespace
