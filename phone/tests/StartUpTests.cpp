// Start-up: picking the device backend, and installing the media-player plug-in from the
// library's archive with the real unzip (archives made by python3's zipfile).
#include "KBDYDynel.h"
#include "KBDYIMobileDeviceBackend.h"
#include "KBDYSimulatedDevice.h"
#include "KBDYTestSeams.h"
#include "PropertyList.h"
#include "TestSupport.h"

#include <QDir>
#include <QFile>
#include <QUuid>

#include <gtest/gtest.h>

namespace {

QVariantMap plistWith(const QString &key, const QString &value) { return {{key, value}}; }

// Every test works in its own folder tree with the simulator as backend. XDG_DATA_HOME and the
// KBDYSet hooks are process-wide, so SetUp points them at this tree and TearDown puts them back
// for the tests that follow.
class PluginInstallTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The fresh UUID gives each test an empty tree, so a plug-in left by an earlier test or
        // run can't change an install result.
        base = plat::test::scratchDir() + QStringLiteral("/install-") + QUuid::createUuid().toString(QUuid::Id128);
        resources = base + QStringLiteral("/lib/KBRDynel/Resources");
        dataHome = base + QStringLiteral("/data");
        QDir().mkpath(resources);
        oldDataHome = qgetenv("XDG_DATA_HOME");
        qputenv("XDG_DATA_HOME", dataHome.toUtf8());
        KBDYSetResourcesFolder(resources);
        KBDYSetErrorDomain(kKBDYDefaultErrorDomain);
        simulator = std::make_shared<KBDYSimulator>();
        KBDYSetBackendOverride(simulator);
    }
    void TearDown() override
    {
        qputenv("XDG_DATA_HOME", oldDataHome);
        KBDYSetResourcesFolder({});
        KBDYSetUnzipPath({});
        KBDYSetBackendOverride(nullptr);
        // StartUpNeedsTheConnectCall shows that start-up leaves the simulator as the current
        // backend, so that is cleared here as well as the override.
        KBDYDeviceSetBackend(nullptr);
        KBDYSetErrorDomain(kKBDYDefaultErrorDomain);
    }

    // The library's archive holding a plug-in of that version (members may be given instead).
    void makeArchive(const QString &version, const QString &extraMember = {})
    {
        // The version goes in twice: as BvSupportVersionNumber beside the archive and as
        // CFBundleVersion inside it. Both must come from the same argument for a case to mean what
        // its table row says.
        ASSERT_TRUE(plat::writePropertyListFile(resources + QStringLiteral("/Info.plist"),
                                                plistWith(QStringLiteral("BvSupportVersionNumber"), version),
                                                plat::PlistFormat::XML));
        const QByteArray info = plat::dataFromPropertyList(plistWith(QStringLiteral("CFBundleVersion"), version),
                                                           plat::PlistFormat::XML);
        // Under python3 -c, sys.argv[0] is "-c", so the archive path is argv[1], the property list
        // argv[2] and the optional extra member name argv[3]. The order of args below has to
        // match.
        QString script = QStringLiteral(
            "import zipfile,sys\n"
            "z=zipfile.ZipFile(sys.argv[1],'w')\n"
            "z.writestr('BelvineSupport.bundle/Contents/Info.plist', sys.argv[2])\n"
            "z.writestr('BelvineSupport.bundle/Contents/Linux/BelvineSupport.so', 'code')\n");
        // writestr stores the member name as given, including "../" parts, which is how a test
        // gets an archive that tries to write outside its folder.
        if (!extraMember.isEmpty())
            script += QStringLiteral("z.writestr(sys.argv[3], 'outside')\n");
        script += QStringLiteral("z.close()\n");
        QStringList args{QStringLiteral("-c"), script, archive(), QString::fromUtf8(info)};
        if (!extraMember.isEmpty())
            args << extraMember;
        ASSERT_TRUE(plat::test::runTool(QStringLiteral("python3"), args));
    }
    // Writes just an Info.plist, without the .so file. A BelvineSupport.so found later must
    // therefore have come from the archive.
    void installPlugin(const QString &version)
    {
        const QString contents = bundle() + QStringLiteral("/Contents");
        QDir().mkpath(contents);
        ASSERT_TRUE(plat::writePropertyListFile(contents + QStringLiteral("/Info.plist"),
                                                plistWith(QStringLiteral("CFBundleVersion"), version),
                                                plat::PlistFormat::XML));
    }
    QString installedVersion() const
    {
        return plat::readPropertyListFile(bundle() + QStringLiteral("/Contents/Info.plist"))
            .toMap()
            .value(QStringLiteral("CFBundleVersion"))
            .toString();
    }
    QString archive() const { return resources + QStringLiteral("/BelvineSupport.zip"); }
    QString bundle() const { return dataHome + QStringLiteral("/quavix-studio/plug-ins/BelvineSupport.bundle"); }
    // Hidden entries are listed too, so a staging folder whose name starts with a dot would also
    // fail the comparisons with a single bundle.
    QStringList pluginFolder() const
    {
        return QDir(dataHome + QStringLiteral("/quavix-studio/plug-ins")).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot);
    }

    QString base, resources, dataHome;
    QByteArray oldDataHome;
    std::shared_ptr<KBDYSimulator> simulator;
};

} // namespace

TEST_F(PluginInstallTest, OnlyANewerArchiveIsInstalled)
{
    // A result of 2 means the archive was installed, 1 that the present plug-in was kept. The
    // version pairs need a comparison by number, part by part: as text, "2.0.2" would sort above
    // "2.0.10". "3" over "2.9.9" covers versions with different numbers of parts.
    struct Case {
        const char *archive;
        const char *installed; // null: no plug-in yet
        int result;
        const char *after;
    } cases[] = {
        {"2.0.3", nullptr, 2, "2.0.3"},
        {"2.0.3", "1.9.9", 2, "2.0.3"},
        {"1.9.9", "2.0.3", 1, "2.0.3"},
        {"2.0.3", "2.0.3", 1, "2.0.3"},
        {"2.1", "2.0.9", 2, "2.1"},
        {"2.0.2", "2.0.10", 1, "2.0.10"},
        {"3", "2.9.9", 2, "3"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.archive) + " over " + (c.installed ? c.installed : "nothing"));
        // Only the data folder is wiped between cases. The resources stay, and makeArchive
        // overwrites both the Info.plist and the zip there.
        QDir(dataHome).removeRecursively();
        makeArchive(QString::fromLatin1(c.archive));
        if (c.installed)
            installPlugin(QString::fromLatin1(c.installed));
        EXPECT_EQ(KBDYDynelInit(), c.result);
        EXPECT_EQ(installedVersion(), QString::fromLatin1(c.after));
        EXPECT_EQ(KBDYDynelIsValid(), 1);
        EXPECT_EQ(pluginFolder(), QStringList{"BelvineSupport.bundle"}) << "no staging folder left behind";
        EXPECT_EQ(KBDYErrorDomain(), kKBDYDefaultErrorDomain);
    }
    // Checks the last case, where 2.9.9 was replaced by 3. installPlugin wrote no .so, so its
    // presence shows that the archive's contents arrived and not merely a new version number.
    EXPECT_TRUE(QFile::exists(bundle() + QStringLiteral("/Contents/Linux/BelvineSupport.so")));
    // Installed now, current afterwards.
    QDir(dataHome).removeRecursively();
    EXPECT_EQ(KBDYDynelInit(), 2);
    EXPECT_EQ(KBDYDynelInit(), 1);
}

TEST_F(PluginInstallTest, DamagedArchiveKeepsTheInstalledPlugin)
{
    installPlugin(QStringLiteral("1.0.0"));
    makeArchive(QStringLiteral("2.0.2"));
    QFile f(archive());
    ASSERT_TRUE(f.open(QIODevice::ReadWrite));
    // A zip keeps its central directory at the end, so cutting the file in half removes it and
    // unzip fails, although the first bytes are still valid.
    f.resize(f.size() / 2);
    f.close();
    EXPECT_EQ(KBDYDynelInit(), 0);
    EXPECT_EQ(KBDYErrorDomain(), QStringLiteral("com.kobrant.dynel.unzipFailed"));
    // The old version must still be readable after the failure, so a failed unpack may not touch
    // the installed bundle.
    EXPECT_EQ(installedVersion(), QStringLiteral("1.0.0"));
    EXPECT_EQ(pluginFolder(), QStringList{"BelvineSupport.bundle"});
}

TEST_F(PluginInstallTest, ArchiveMembersOutsideTheFolderAreRefused)
{
    // Three ways out of the target folder: straight up, up again from inside the bundle, and an
    // absolute path. Each archive also holds the valid plug-in members, so the missing bundle
    // below shows that one bad member rejects the whole archive.
    for (const char *member : {"../escaped.txt", "BelvineSupport.bundle/../../escaped.txt", "/tmp/qv-phone-absolute.txt"}) {
        SCOPED_TRACE(member);
        QDir(dataHome).removeRecursively();
        makeArchive(QStringLiteral("2.0.2"), QString::fromLatin1(member));
        EXPECT_EQ(KBDYDynelInit(), 0);
        EXPECT_EQ(KBDYErrorDomain(), QStringLiteral("com.kobrant.dynel.unzipFailed"));
        EXPECT_FALSE(QFile::exists(bundle()));
        EXPECT_FALSE(QFile::exists(dataHome + QStringLiteral("/Quavix Studio/escaped.txt")));
        EXPECT_FALSE(QFile::exists(dataHome + QStringLiteral("/escaped.txt")));
        EXPECT_FALSE(QFile::exists(QStringLiteral("/tmp/qv-phone-absolute.txt")));
    }
}

TEST_F(PluginInstallTest, MissingUnzipOrArchiveLeavesTheReasonInTheDomain)
{
    makeArchive(QStringLiteral("2.0.2"));
    // Nothing was created under base/no, so this path can't exist, while the archive itself is in
    // order.
    KBDYSetUnzipPath(base + QStringLiteral("/no/unzip"));
    EXPECT_EQ(KBDYDynelInit(), 0);
    EXPECT_EQ(KBDYErrorDomain(), QStringLiteral("com.kobrant.dynel.unzipNotFound"));
    EXPECT_FALSE(QFile::exists(bundle()));

    // The default unzip is restored before the archive is deleted, so the second failure has just
    // one possible cause.
    KBDYSetUnzipPath({});
    QFile::remove(archive());
    EXPECT_EQ(KBDYDynelInit(), 0);
    EXPECT_EQ(KBDYErrorDomain(), QStringLiteral("com.kobrant.dynel.noPathFilePath"));

    // Errors of later operations carry the domain the installer left.
    KBDYErrorSet(7, "KBDYPhoneInternal", 3);
    // The domain is passed in from KBDYErrorDomain(), which still holds the reason of the last
    // failed KBDYDynelInit.
    EXPECT_EQ(KBDYErrorObject(KBDYErrorDomain()).domain, QStringLiteral("com.kobrant.dynel.noPathFilePath"));
    // Drops the error set above so that it doesn't carry over into later tests.
    KBDYErrorClear();
}

TEST_F(PluginInstallTest, StartUpNeedsTheConnectCall)
{
    makeArchive(QStringLiteral("2.0.2"));
    // The archive is valid, so the 0 below can be put down to the unbound connect call alone.
    simulator->setConnectBound(false);
    EXPECT_EQ(KBDYDynelInit(), 0);
    EXPECT_FALSE(QFile::exists(bundle())) << "nothing installed without a phone library";
    simulator->setConnectBound(true);
    // The same archive is still waiting to be installed, which makes the missing bundle a real
    // check that the light start-up leaves it alone.
    EXPECT_EQ(KBDYDynelInitLight(), 1);
    EXPECT_EQ(KBDYDynelIsValid(), 1);
    EXPECT_FALSE(QFile::exists(bundle())) << "the light start-up installs nothing";
    EXPECT_EQ(KBDYDeviceCurrentBackend(), simulator);
}

TEST(PhoneLibraryBackend, WithoutUsbmuxdReportsNoDevice)
{
    auto backend = KBDYIMobileDeviceBackendLoad();
    ASSERT_TRUE(backend) << "libimobiledevice is installed (scripts/install-deps)";
    EXPECT_TRUE(backend->isConnectBound());
    // Static because the callback is passed with no captures and a null user pointer, so it can't
    // reach an ordinary local variable.
    static int reported = 0;
    AMDHandle *handle = nullptr;
    int32_t status = backend->subscribe([](const AMDeviceNotificationInfo *, void *) { ++reported; }, nullptr, &handle);
    // Whether or not the subscription starts, no device is reported.
    plat::test::runFor(std::chrono::milliseconds(300));
    EXPECT_EQ(reported, 0);
    // There is a subscription to shut down only when subscribe succeeded; handle may still be null
    // otherwise.
    if (status == kAMDSuccess)
        AMDShutdownNotificationProxy(handle);
}

TEST(PhoneUUID, TwelveHexDigits)
{
    const QString a = KBDYGenerateUUIDString(), b = KBDYGenerateUUIDString();
    EXPECT_EQ(a.size(), 12);
    EXPECT_NE(a, b);
    // Only upper-case letters pass, so a lower-case hex string would fail here.
    for (QChar c : a)
        EXPECT_TRUE(c.isDigit() || (c >= u'A' && c <= u'F'));
}
