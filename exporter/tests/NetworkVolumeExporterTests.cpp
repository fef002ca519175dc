// The network-volume exporter and connection without a server: addresses as a mount names them
// (no password in them), AFP refused as unsupported, the stored forms, guest access, equality,
// descriptions, which gvfs mount folders stand for a share, and the delete walk over a volume
// on disk (links are removed, never followed).
#include "server/ExporterTestSupport.h"

#include "OVLNFSConnection.h"
#include "OVLNFSExporter.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <cerrno>

#include <sys/stat.h>
#include <unistd.h>

using namespace exporter_test;

namespace {

// The initializer runs during static initialization, ahead of the test bodies, so the call has
// been made before a test creates an exporter. The test of the stored forms asserts its result.
const bool gPrivateFolders = usePrivateXdgFolders();

TEST(NetworkVolume, ServerAddressesFollowTheMountRuleWithoutAPassword)
{
    // The user name appears only where no share is given: SMB with "ann b" and no share gives
    // ann%20b@nas, while "ann" with "Share One" is dropped. AFP without a user carries the AUTH
    // part instead, with or without a share. An NFS export is a single path segment, so its own
    // slashes are encoded and /srv/export becomes %2Fsrv%2Fexport.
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
    // An unknown protocol number gives an empty scheme. The comparison does not tell a null string
    // from an empty one.
    EXPECT_EQ(OVLNFSConnection::protocolScheme(7), QString());
}

TEST(NetworkVolume, AFPIsRefusedAsNotSupported)
{
    OVLNFSConnection c(QStringLiteral("127.0.0.1"), QStringLiteral("Music"), kOVLNetworkProtocolAFP, QString(), QString());
    EXPECT_FALSE(c.connect());
    EXPECT_EQ(c.lastError().code(), kOVLExportErrorConnectionRefused);
    EXPECT_TRUE(c.lastError().localizedDescription().contains(QStringLiteral("not supported")));
    // The message carries the same address that serverURL builds for a host and share without a
    // user, so the reader can see which server was meant.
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
        // After a failed connect a listing must fail as well, and not come back as an empty
        // folder.
        EXPECT_FALSE(c.contentsOfDirectory(QStringLiteral("/")));
    }
}

TEST(NetworkVolume, ConnectionsMatchWithoutTheirPasswords)
{
    // The first two connections differ only in their passwords, and the third differs from the
    // first only in its protocol, so each comparison below tests a single field.
    OVLNFSConnection a(QStringLiteral("nas"), QStringLiteral("/srv"), kOVLNetworkProtocolNFS, QStringLiteral("ann"),
                       QStringLiteral("one"));
    OVLNFSConnection b(QStringLiteral("nas"), QStringLiteral("/srv"), kOVLNetworkProtocolNFS, QStringLiteral("ann"),
                       QStringLiteral("two"));
    OVLNFSConnection smb(QStringLiteral("nas"), QStringLiteral("/srv"), kOVLNetworkProtocolSMB, QStringLiteral("ann"),
                         QStringLiteral("one"));
    EXPECT_TRUE(a.isEqual(b));
    // Equal connections must hash alike, or a hash lookup would miss a match. The unequal pair's
    // hashes are not compared, since different values may collide.
    EXPECT_EQ(a.hash(), b.hash());
    EXPECT_FALSE(a.isEqual(smb));
}

TEST(NetworkVolume, GvfsMountFoldersStandForTheirShare)
{
    QTemporaryDir runtime;
    const QString gvfs = runtime.path() + QStringLiteral("/gvfs/");
    // SMB names match without regard to case and after percent decoding, and an extra user= part
    // does not prevent a match. Whole values are compared: media2 does not stand for media, nor
    // nas2 for nas. For NFS the prefix must be the export itself, so a mount of /srv does not
    // stand for /srv/export.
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
        // Clears the folder left by the previous case. Otherwise the third case, which looks for
        // media on nas and expects nothing, would find the matching mount folder made by the
        // first.
        QDir(gvfs).removeRecursively();
        ASSERT_TRUE(QDir().mkpath(gvfs + QString::fromUtf8(c.folder)));
        OVLNFSConnection volume(QString::fromUtf8(c.host), QString::fromUtf8(c.share), c.protocol, QString(), QString());
        // The expected path keeps the folder's spelling on disk, so "NAS" and "Media" still give
        // the lower-case folder name.
        EXPECT_EQ(volume._gvfsMountPoint(runtime.path()),
                  c.same ? QString(gvfs + QString::fromUtf8(c.folder)) : QString());
    }
    OVLNFSConnection none(QStringLiteral("nas"), QStringLiteral("media"), kOVLNetworkProtocolSMB, QString(), QString());
    // Without a runtime folder there is nowhere to look, and the answer is an empty path.
    EXPECT_EQ(none._gvfsMountPoint(QString()), QString());
}

TEST(NetworkVolume, ExporterDefaultsStoredFormsGuestAndEquality)
{
    ASSERT_TRUE(gPrivateFolders);
    // A fresh exporter starts out as AFP, although connecting over that protocol is refused, so a
    // usable one needs its protocol set first.
    auto e = OVLExporter::make<OVLNFSExporter>();
    EXPECT_EQ(e->protocolNumber(), kOVLNetworkProtocolAFP);
    EXPECT_TRUE(e->pathIsDir());
    EXPECT_EQ(e->destination(), OVLExportDestination::serverDestination());
    // Checks that the class can be created from its name alone.
    EXPECT_TRUE(OVLExporter::newInstanceOfClass(OVLNFSExporter::kClassName));

    e->setProtocolNumber(kOVLNetworkProtocolSMB);
    e->setHost(QStringLiteral("nas"));
    e->setShare(QStringLiteral("media"));
    e->setUsername(QStringLiteral("ann"));
    e->setPassword(QStringLiteral("s3cret-Zq9"));
    e->setPath(QStringLiteral("/srv/music"));
    // The short description shows only the last component of the path, "music" from /srv/music,
    // while the long one shows the path in full.
    EXPECT_EQ(e->description(), QStringLiteral("SMB - ann@nas - music"));
    EXPECT_EQ(e->longDescription(), QStringLiteral("ann@nas via SMB\n/srv/music"));
    EXPECT_EQ(e->serverSummary()->share, QStringLiteral("media"));

    const QVariantMap d = e->encodeAsDictionary();
    // The literal 1 pins the number stored for SMB. Renumbering the protocol constants would
    // change what dictionaries already saved mean.
    EXPECT_EQ(d.value(QStringLiteral("protocol")), QVariant(1));
    EXPECT_EQ(d.value(QStringLiteral("share")), QVariant(QStringLiteral("media")));
    EXPECT_EQ(d.value(QStringLiteral("isGuestAccount")), QVariant(false));
    // Looks at the values rather than one key, so a password stored under an unexpected top-level
    // key is noticed too.
    for (const QVariant &v : d)
        EXPECT_NE(v.toString(), QStringLiteral("s3cret-Zq9"));
    auto back = OVLExporter::make<OVLNFSExporter>();
    ASSERT_TRUE(back->initWithDictionary(d));
    // The password does not survive the dictionary, yet the two exporters still count as equal, so
    // equality must leave it out. A copy made in memory, checked below, does keep it.
    EXPECT_EQ(back->password(), QString());
    EXPECT_TRUE(back->isEqualToExporter(*e));
    EXPECT_EQ(std::static_pointer_cast<OVLNFSExporter>(e->copy())->password(), QStringLiteral("s3cret-Zq9"));
    // Their connections are one in the pool's eyes, the password aside.
    EXPECT_TRUE(back->_newConnection()->isEqual(*e->_newConnection()));

    // Guest access replaces the user name, which is enough to make the exporters differ. Turning
    // it off leaves the name empty and does not bring back "ann".
    back->setGuestAccount(true);
    EXPECT_EQ(back->username(), QStringLiteral("Guest"));
    EXPECT_EQ(back->password(), QString());
    EXPECT_FALSE(back->isEqualToExporter(*e));
    back->setGuestAccount(false);
    EXPECT_EQ(back->username(), QString());
    back->setShare(QStringLiteral("other"));
    EXPECT_FALSE(back->isEqualToExporter(*e));
}

// The share's file calls over a folder on disk, as an NFS server answers them: status follows
// a link, linkStatus does not. No NFS server runs here, so the connection's delete walk is checked
// over this volume.
class FolderVolume : public OVLNFSConnection::Volume {
public:
    explicit FolderVolume(const QString &root) : mRoot(root) {}
    // As with the other calls of this volume, 0 means success and anything else is an errno value.
    // The share's path is handed back through the pointer.
    int open(QString *share) override
    {
        *share = QStringLiteral("/export");
        return 0;
    }
    int list(const QString &path, QList<Item> *items) override
    {
        // Hidden and System are needed so that dot files, broken links and special files are
        // listed too. An item missing from the list would stay behind during a delete and make the
        // removal of its folder fail.
        QDir dir(local(path));
        if (!dir.exists())
            return ENOENT;
        // As READDIRPLUS types them: a link is a link, whatever it names.
        for (const QFileInfo &i : dir.entryInfoList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot))
            items->append({i.fileName(), i.isDir() && !i.isSymLink()});
        return 0;
    }
    int makeDirectory(const QString &path) override { return result(::mkdir(local(path).constData(), 0755)); }
    // These two differ only for links. For a link to a folder, stat reports a directory and lstat
    // does not, so a delete that relied on the first would descend into the link's target.
    int status(const QString &path, bool *isDir) override { return statusOf(::stat, path, isDir); }
    int linkStatus(const QString &path, bool *isDir) override { return statusOf(::lstat, path, isDir); }
    // Writing files is not supported by this volume; it serves listing, status, renaming and
    // removal.
    int create(const QString &) override { return ENOTSUP; }
    int write(const char *, size_t) override { return ENOTSUP; }
    int close() override { return 0; }
    int rename(const QString &from, const QString &to) override
    {
        return result(::rename(local(from).constData(), local(to).constData()));
    }
    // Removes a link itself and leaves its target alone.
    int unlink(const QString &path) override { return result(::unlink(local(path).constData())); }
    // Succeeds only on an empty folder, so the delete walk has to remove the contents first.
    int removeDirectory(const QString &path) override { return result(::rmdir(local(path).constData())); }
    int setModificationTime(const QString &, qint64) override { return 0; }

private:
    // Volume paths may start with a slash; the doubled slash that results is read as one by the
    // system. The returned bytes are a temporary that lives until the end of the calling
    // expression, long enough for the system call that uses its pointer.
    QByteArray local(const QString &path) const { return QFile::encodeName(mRoot + QLatin1Char('/') + path); }
    // Reads errno straight after the call, within the same expression, before another call can
    // change it.
    static int result(int r) { return r == 0 ? 0 : errno; }
    // The caller chooses whether links are followed by passing stat or lstat. The flag is written
    // only on success, so it must not be read after an error.
    int statusOf(int (*call)(const char *, struct stat *), const QString &path, bool *isDir)
    {
        struct stat st;
        if (call(local(path).constData(), &st) != 0)
            return errno;
        *isDir = S_ISDIR(st.st_mode);
        return 0;
    }
    QString mRoot;
};

TEST(NetworkVolume, DeletingATreeRemovesItsLinksNotWhatTheyName)
{
    // The doomed folder holds a real subfolder with a file, a link to a folder and a link to a
    // file. Both links, and the one at the top level, name things under /keep, which must come
    // through whole.
    QTemporaryDir share;
    const QString root = share.path();
    ASSERT_TRUE(QDir().mkpath(root + QStringLiteral("/keep/inner")));
    writeFile(root + QStringLiteral("/keep/precious"), "x");
    ASSERT_TRUE(QDir().mkpath(root + QStringLiteral("/Dest.mp3/sub")));
    writeFile(root + QStringLiteral("/Dest.mp3/sub/old"), "y");
    ASSERT_TRUE(QFile::link(root + QStringLiteral("/keep"), root + QStringLiteral("/Dest.mp3/to-keep")));
    ASSERT_TRUE(QFile::link(root + QStringLiteral("/keep/precious"), root + QStringLiteral("/Dest.mp3/to-file")));
    ASSERT_TRUE(QFile::link(root + QStringLiteral("/keep"), root + QStringLiteral("/top-link")));

    OVLNFSConnection c(QStringLiteral("nas"), QStringLiteral("/export"), kOVLNetworkProtocolNFS, QString(), QString());
    // Putting the volume in place takes the role of connect, which is not called here. The
    // connection takes ownership of it.
    c._setVolume(std::make_unique<FolderVolume>(root));
    ASSERT_TRUE(c.deleteItemAtPath(QStringLiteral("/Dest.mp3"))) << c.lastError().localizedDescription().toStdString();
    EXPECT_FALSE(QFileInfo::exists(root + QStringLiteral("/Dest.mp3")));
    // Here the path to delete is itself a link to a folder, so the check for links must cover the
    // starting item as well as those found during the walk.
    ASSERT_TRUE(c.deleteItemAtPath(QStringLiteral("/top-link"))) << c.lastError().localizedDescription().toStdString();
    // Asks for the link itself, because an existence check follows it: had /keep been deleted and
    // the link left dangling, that check would wrongly pass.
    EXPECT_FALSE(QFileInfo(root + QStringLiteral("/top-link")).isSymLink());
    EXPECT_EQ(QDir(root + QStringLiteral("/keep")).entryList(QDir::AllEntries | QDir::NoDotAndDotDot),
              (QStringList{QStringLiteral("inner"), QStringLiteral("precious")}));
    QFile precious(root + QStringLiteral("/keep/precious"));
    ASSERT_TRUE(precious.open(QIODevice::ReadOnly));
    // The content is compared as well, since a file that was emptied would still appear in the
    // listing above.
    EXPECT_EQ(precious.readAll(), "x");
}

// A server that lists, beside every folder's real items, names that no item of a folder can have.
class HostileListingVolume : public FolderVolume {
public:
    using FolderVolume::FolderVolume;
    // Joined to a folder's path, these would name the folder itself, its parent, something deeper
    // or something beside it. The empty name gives the folder again, and the name with an embedded
    // null character would be cut to "nul" in a C string.
    static QStringList hostileNames()
    {
        return {QStringLiteral("."), QStringLiteral(".."), QStringLiteral("a/b"), QStringLiteral("../up"),
                QStringLiteral("/"), QString(), QStringLiteral("nul") + QChar(0) + QStringLiteral("x")};
    }
    // The bad names are added to the listing of every folder, subfolders included, and are marked
    // as directories so that a delete walk that trusted them would go into them.
    int list(const QString &path, QList<Item> *items) override
    {
        const int err = FolderVolume::list(path, items);
        for (const QString &name : hostileNames())
            items->append({name, true});
        return err;
    }
};

// Over NFS and SMB alike, a listing keeps only the names that stay inside the folder, and
// deleting a folder walks only into those.
TEST(NetworkVolume, ListingsDropNamesThatLeadOutOfTheFolder)
{
    for (int protocol : {kOVLNetworkProtocolNFS, kOVLNetworkProtocolSMB}) {
        SCOPED_TRACE(protocol);
        QTemporaryDir share;
        const QString root = share.path();
        ASSERT_TRUE(QDir().mkpath(root + QStringLiteral("/Takes/inner")));
        writeFile(root + QStringLiteral("/Takes/take.wav"), "t");
        // This name starts with two dots but is an ordinary file name. It must be kept, so names
        // have to be tested whole and not by their beginning.
        writeFile(root + QStringLiteral("/..kept"), "k");
        writeFile(root + QStringLiteral("/keep/precious"), "x");

        OVLNFSConnection c(QStringLiteral("nas"), QStringLiteral("/export"), protocol, QString(), QString());
        c._setVolume(std::make_unique<HostileListingVolume>(root));
        QStringList listed;
        const auto listing = c.contentsOfDirectory(QStringLiteral("/"));
        ASSERT_TRUE(listing) << c.lastError().localizedDescription().toStdString();
        for (const auto &entry : *listing)
            listed << entry->name();
        // Sorting makes the comparison independent of listing order. It goes by character code,
        // which puts the dot first and the capital T before the small k.
        listed.sort();
        EXPECT_EQ(listed, (QStringList{QStringLiteral("..kept"), QStringLiteral("Takes"), QStringLiteral("keep")}));

        // The listing of /Takes also offers "..", which leads to the root. Following it would
        // delete /keep and /..kept, so the last two checks show that the walk stayed inside.
        ASSERT_TRUE(c.deleteItemAtPath(QStringLiteral("/Takes"))) << c.lastError().localizedDescription().toStdString();
        EXPECT_FALSE(QFileInfo::exists(root + QStringLiteral("/Takes")));
        EXPECT_TRUE(QFileInfo::exists(root + QStringLiteral("/keep/precious")));
        EXPECT_TRUE(QFileInfo::exists(root + QStringLiteral("/..kept")));
    }
}

} // namespace
