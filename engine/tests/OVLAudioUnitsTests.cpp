// The unit catalogue: names and groups, filtering, the catalogue file and the launch set-up.
#include "OVLAudioUnits.h"

#include "FourCC.h"
#include "LV2Catalog.h"
#include "NotificationCenter.h"
#include "PropertyList.h"
#include "QVIdentity.h"
#include "RegularFile.h"
#include "TestSupport.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <gtest/gtest.h>

#include <csignal>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

const uint32_t kAcme = plat::fourcc("Acme");

void registerTestUnits()
{
    static const bool once = [] {
        for (auto [subtype, name] :
             {std::pair{plat::fourcc("tdly"), "Acme: Delay"}, std::pair{plat::fourcc("talf"), "Acme: alpha"},
              std::pair{plat::fourcc("thid"), "Acme: Hidden"}, std::pair{plat::fourcc("tnoc"), "Nocolon"}})
            plat::AudioComponentRegister({kAudioUnitType_Effect, subtype, kAcme, 0, 0},
                                         QString::fromUtf8(name), 1, nullptr);
        return true;
    }();
    (void)once;
}

QVariantMap codes(uint32_t type, uint32_t subtype, uint32_t maker)
{
    return {{"componentType", qint64(type)},
            {"componentSubType", qint64(subtype)},
            {"componentManufacturer", qint64(maker)}};
}

QStringList names(const QVariantList &list)
{
    QStringList out;
    for (const QVariant &v : list)
        out << v.toMap().value("name").toString();
    return out;
}

// The rebuild scans every installed plug-in: with every core busy that alone has taken 30 s.
constexpr std::chrono::seconds kRebuildWait{180};

// Hears the catalogue's notice, which a rebuild posts once it has written its file.
struct UpdatedNotice {
    std::atomic<bool> posted{false};
    plat::ObserverGuard guard{plat::NotificationCenter::defaultCenter(),
                              plat::NotificationCenter::defaultCenter().addObserver(
                                  kOVLAUEffectsUpdatedNotification, nullptr,
                                  [this](const plat::Notification &) { posted = true; })};
    bool wait() { return plat::test::runUntil([&] { return posted.load(); }, kRebuildWait); }
};

// Rebuilds and waits for the notification.
bool rebuild(OVLAudioUnits &catalogue)
{
    UpdatedNotice notice;
    catalogue.reloadThreaded();
    return notice.wait();
}

} // namespace

TEST(OVLAudioUnits, RebuildGroupsByMakerFiltersAndWritesTheFile)
{
    registerTestUnits();
    auto catalogue = std::make_shared<OVLAudioUnits>();
    const QString path = plat::test::scratchDir() + "/cache.plist";
    catalogue->setAutosavePath(path); // no file yet: nothing loaded
    EXPECT_FALSE(catalogue->isLoaded());
    QVariantMap incomplete = codes(kAudioUnitType_Effect, plat::fourcc("tdly"), kAcme);
    incomplete.remove("componentManufacturer");
    catalogue->setFilteredUnits(QVariantList{codes(kAudioUnitType_Effect, plat::fourcc("thid"), kAcme),
                                             QVariantMap{{"componentType", 0},
                                                         {"componentSubType", 0},
                                                         {"componentManufacturer", 0}},
                                             incomplete});
    EXPECT_EQ(catalogue->filteredUnits().size(), 2);
    catalogue->setFilteredUnits(std::nullopt); // ignored
    EXPECT_EQ(catalogue->filteredUnits().size(), 2);

    ASSERT_TRUE(rebuild(*catalogue));
    EXPECT_TRUE(catalogue->isLoaded());
    EXPECT_FALSE(catalogue->isLoading());

    const QVariantMap groups = catalogue->hierarchicalUnits();
    EXPECT_EQ(names(groups.value("Acme").toList()), (QStringList{" alpha", " Delay"}));
    EXPECT_EQ(names(groups.value("Unknown Manufacturer").toList()), QStringList{"Nocolon"});
    const QVariantMap delay = groups.value("Acme").toList()[1].toMap();
    EXPECT_EQ(delay.value("componentName").toString(), "Acme: Delay");
    EXPECT_EQ(delay.value("componentSubType").toLongLong(), qint64(plat::fourcc("tdly")));
    EXPECT_TRUE(names(groups.value("Steve Harris").toList()).contains(" Simple amplifier"));
    EXPECT_TRUE(names(groups.value("System").toList()).contains(" Varispeed")); // an 'aufc'
    EXPECT_FALSE(groups.contains("Generic Output")); // output units are not effects

    const QStringList flat = names(catalogue->flatUnits());
    EXPECT_TRUE(flat.contains("Acme: Delay"));
    EXPECT_TRUE(flat.contains("Nocolon"));
    EXPECT_FALSE(flat.contains("Acme: Hidden"));
    EXPECT_GE(flat.size(), 100); // the swh plug-ins
    for (int i = 1; i < flat.size(); ++i)
        ASSERT_LE(QString::compare(flat[i - 1], flat[i], Qt::CaseInsensitive), 0) << i;

    EXPECT_EQ(plat::readPropertyListFile(path).toMap(), groups);
}

TEST(OVLAudioUnits, CatalogueFileIsReadWhenThePathIsSetUntilSomethingIsLoaded)
{
    const QString dir = plat::test::scratchDir();
    const QVariantMap stored{
        {"Zed", QVariantList{QVariantMap{{"componentName", "Zed: beta"}, {"name", " beta"},
                                         {"componentType", qint64(kAudioUnitType_Effect)}}}},
        {"Acme", QVariantList{QVariantMap{{"componentName", "Acme: Gamma"}, {"name", " Gamma"}},
                              QVariantMap{{"name", "Alpha without full name"}}}}};
    ASSERT_TRUE(plat::writePropertyListFile(dir + "/a.plist", stored, plat::PlistFormat::XML));
    ASSERT_TRUE(plat::writePropertyListFile(dir + "/b.plist", QVariantMap{{"Other", QVariantList{}}},
                                            plat::PlistFormat::Binary));
    QFile junk(dir + "/junk.plist");
    ASSERT_TRUE(junk.open(QIODevice::WriteOnly));
    junk.write("not a property list");
    junk.close();

    auto catalogue = std::make_shared<OVLAudioUnits>();
    for (const char *unreadable : {"/missing.plist", "/junk.plist"}) {
        catalogue->setAutosavePath(dir + unreadable);
        EXPECT_FALSE(catalogue->isLoaded()) << unreadable;
        EXPECT_TRUE(catalogue->flatUnits().isEmpty());
    }
    catalogue->setAutosavePath(dir + "/a.plist");
    ASSERT_TRUE(catalogue->isLoaded());
    EXPECT_EQ(catalogue->hierarchicalUnits(), stored);
    EXPECT_EQ(names(catalogue->flatUnits()),
              (QStringList{"Acme: Gamma", "Alpha without full name", "Zed: beta"}));

    catalogue->setAutosavePath(dir + "/b.plist"); // already loaded: the file is not read
    EXPECT_EQ(catalogue->hierarchicalUnits(), stored);
    EXPECT_EQ(catalogue->autosavePath(), dir + "/b.plist");
}

TEST(OVLAudioUnits, LaunchSetUpCombinesFilterListsAndUsesTheConfigurationFolder)
{
    const QString config = plat::test::scratchDir();
    qputenv("XDG_CONFIG_HOME", config.toUtf8());
    EXPECT_EQ(OVLAudioUnits::filteredUnitsPath(),
              config + "/" QV_APP_ID ".au_filtered.plist");
    EXPECT_EQ(OVLAudioUnits::cachePath(), config + "/" QV_APP_ID ".au_cache.plist");

    // The application's list hides the amp; the user's file does not exist yet.
    plat::LV2RegisterAudioUnits();
    QVariantMap amp;
    const AudioComponentDescription any{kAudioUnitType_Effect, 0, 0, 0, 0};
    for (AudioComponent c = plat::AudioComponentFindNext(nullptr, &any); c;
         c = plat::AudioComponentFindNext(c, &any)) {
        if (plat::LV2PluginURI(c) == "http://plugin.org.uk/swh-plugins/amp") {
            AudioComponentDescription d{};
            plat::AudioComponentGetDescription(c, &d);
            amp = {{"componentType", qint64(d.componentType)},
                   {"componentSubType", qint64(d.componentSubType)},
                   {"componentManufacturer", qint64(d.componentManufacturer)}};
        }
    }
    ASSERT_FALSE(amp.isEmpty());
    const QString resource = plat::test::scratchDir() + "/DefaultFilteredAUs.plist";
    ASSERT_TRUE(plat::writePropertyListFile(resource, QVariantList{amp}, plat::PlistFormat::XML));

    auto catalogue = std::make_shared<OVLAudioUnits>();
    UpdatedNotice notice;
    OVLAudioUnits::finishLaunching(*catalogue, resource);
    const QVariantList userFile = plat::readPropertyListFile(OVLAudioUnits::filteredUnitsPath()).toList();
    ASSERT_EQ(userFile.size(), 1);
    EXPECT_EQ(userFile[0].toMap().value("componentType").toLongLong(), 0);
    EXPECT_EQ(catalogue->filteredUnits().size(), 2);
    EXPECT_EQ(catalogue->autosavePath(), OVLAudioUnits::cachePath());
    ASSERT_TRUE(notice.wait());

    const QStringList flat = names(catalogue->flatUnits());
    EXPECT_FALSE(flat.contains("Steve Harris: Simple amplifier"));
    EXPECT_TRUE(flat.contains("Steve Harris: Hard Limiter"));
    EXPECT_TRUE(QFile::exists(OVLAudioUnits::cachePath()));
    qunsetenv("XDG_CONFIG_HOME");
}

// The scan of every plug-in costs seconds: a launch keeps the catalogue file built from the same
// bundles and filter list, and rebuilds it once a bundle folder changes.
TEST(OVLAudioUnits, LaunchKeepsTheCatalogueFileUntilABundleFolderChanges)
{
    const QString config = plat::test::scratchDir() + "/config";
    const QString plugins = plat::test::scratchDir() + "/lv2";
    ASSERT_TRUE(QDir().mkpath(config));
    ASSERT_TRUE(QDir().mkpath(plugins + "/first.lv2"));
    qputenv("XDG_CONFIG_HOME", config.toUtf8());
    qputenv("LV2_PATH", plugins.toUtf8());
    const QString resource = plat::test::scratchDir() + "/DefaultFilteredAUs.plist";
    ASSERT_TRUE(plat::writePropertyListFile(resource, QVariantList{}, plat::PlistFormat::XML));

    // Launches a fresh catalogue and waits for its notice, which a rebuild posts once it has
    // written its file.
    const auto launch = [&] {
        auto catalogue = std::make_shared<OVLAudioUnits>();
        UpdatedNotice notice;
        OVLAudioUnits::finishLaunching(*catalogue, resource);
        EXPECT_TRUE(notice.wait());
        EXPECT_TRUE(catalogue->isLoaded());
    };
    // A group no rebuild would make: it stays as long as the file is kept.
    const auto markFile = [] {
        QVariantMap file = plat::readPropertyListFile(OVLAudioUnits::cachePath()).toMap();
        file.insert("Kept Maker", QVariantList{});
        ASSERT_TRUE(plat::writePropertyListFile(OVLAudioUnits::cachePath(), file, plat::PlistFormat::XML));
    };
    const auto marked = [] {
        return plat::readPropertyListFile(OVLAudioUnits::cachePath()).toMap().contains("Kept Maker");
    };

    launch();
    ASSERT_TRUE(QFile::exists(OVLAudioUnits::cachePath()));
    ASSERT_TRUE(QFile::exists(OVLAudioUnits::cacheSourcesPath()));
    markFile();
    launch();
    EXPECT_TRUE(marked()) << "same bundles, same filter list: the file is kept";

    // A new bundle, then a changed manifest in one, each make the next launch rebuild.
    ASSERT_TRUE(QDir().mkpath(plugins + "/second.lv2"));
    launch();
    EXPECT_FALSE(marked()) << "a new bundle";
    markFile();
    launch();
    EXPECT_TRUE(marked());
    QFile manifest(plugins + "/second.lv2/manifest.ttl");
    ASSERT_TRUE(manifest.open(QIODevice::WriteOnly));
    manifest.write("# changed\n");
    manifest.close();
    launch();
    EXPECT_FALSE(marked()) << "a changed manifest";

    // A changed filter list rebuilds too.
    markFile();
    ASSERT_TRUE(plat::writePropertyListFile(resource, QVariantList{codes(kAudioUnitType_Effect, 1, 2)},
                                            plat::PlistFormat::XML));
    launch();
    EXPECT_FALSE(marked()) << "a changed filter list";
    qunsetenv("LV2_PATH");
    qunsetenv("XDG_CONFIG_HOME");
}

// The catalogue's files lie in the user's configuration folder, where anything may take their
// place. A FIFO, or a link to /dev/zero, where the list of what the catalogue was built from is
// kept, lets the launch go on at once and the catalogue is built again; a link to a FIFO where
// the catalogue goes is left as it is, not replaced by the rebuild's file.
TEST(OVLAudioUnits, LaunchPassesOverCatalogueFilesThatAreNoFiles)
{
    const QString plugins = plat::test::scratchDir() + "/lv2";
    ASSERT_TRUE(QDir().mkpath(plugins));
    qputenv("LV2_PATH", plugins.toUtf8());
    const QString resource = plat::test::scratchDir() + "/DefaultFilteredAUs.plist";
    ASSERT_TRUE(plat::writePropertyListFile(resource, QVariantList{}, plat::PlistFormat::XML));
    enum Kind { SourcesFifo, SourcesZero, CatalogueLinkToFifo };
    for (const Kind kind : {SourcesFifo, SourcesZero, CatalogueLinkToFifo}) {
        SCOPED_TRACE(int(kind));
        const QString config = plat::test::scratchDir();
        qputenv("XDG_CONFIG_HOME", config.toUtf8());
        const QString fifo = kind == SourcesFifo ? OVLAudioUnits::cacheSourcesPath() : plat::test::scratchDir() + "/fifo";
        if (kind == CatalogueLinkToFifo) {
            ASSERT_TRUE(plat::test::makeFifo(fifo));
            ASSERT_TRUE(QFile::link(fifo, OVLAudioUnits::cachePath()));
        } else {
            ASSERT_TRUE(plat::writePropertyListFile(OVLAudioUnits::cachePath(), QVariantMap{{"Kept Maker", QVariantList{}}},
                                                    plat::PlistFormat::XML));
            if (kind == SourcesFifo)
                ASSERT_TRUE(plat::test::makeFifo(fifo));
            else
                ASSERT_TRUE(QFile::link("/dev/zero", OVLAudioUnits::cacheSourcesPath()));
        }

        auto catalogue = std::make_shared<OVLAudioUnits>();
        UpdatedNotice notice;
        ASSERT_TRUE(plat::test::returnsWithoutWaitingOnFifo(fifo, [&] { OVLAudioUnits::finishLaunching(*catalogue, resource); }));
        ASSERT_TRUE(notice.wait());
        const QFileInfo sources(OVLAudioUnits::cacheSourcesPath());
        if (kind == CatalogueLinkToFifo) {
            struct stat st {};
            ASSERT_EQ(::stat(QFile::encodeName(fifo).constData(), &st), 0);
            EXPECT_TRUE(S_ISFIFO(st.st_mode)) << "the FIFO was replaced";
            EXPECT_TRUE(QFileInfo(OVLAudioUnits::cachePath()).isSymLink());
            EXPECT_FALSE(sources.exists());
        } else {
            EXPECT_FALSE(plat::readPropertyListFile(OVLAudioUnits::cachePath()).toMap().contains("Kept Maker"))
                << "built again";
            EXPECT_TRUE(sources.isFile() && !sources.isSymLink());
        }
    }
    qunsetenv("LV2_PATH");
    qunsetenv("XDG_CONFIG_HOME");
}

namespace {

QByteArray pluginData(const QString &uri, const QString &name)
{
    return QString("@prefix lv2: <http://lv2plug.in/ns/lv2core#> .\n"
                   "@prefix doap: <http://usefulinc.com/ns/doap#> .\n"
                   "@prefix foaf: <http://xmlns.com/foaf/0.1/> .\n"
                   "<%1> a lv2:Plugin ; doap:name \"%2\" ;\n"
                   "  doap:maintainer [ foaf:name \"Quavix Test\" ] ;\n"
                   "  lv2:port [ a lv2:AudioPort, lv2:InputPort ; lv2:index 0 ; lv2:symbol \"in\" ; lv2:name \"In\" ] ,\n"
                   "           [ a lv2:AudioPort, lv2:OutputPort ; lv2:index 1 ; lv2:symbol \"out\" ; lv2:name \"Out\" ] .\n")
        .arg(uri, name)
        .toUtf8();
}

// A plug-in bundle "<id>.lv2": a manifest naming the plug-in and its data file "<id>.ttl", which
// holds its name and an audio input and output. With slowData the data file is a FIFO: reading
// the plug-in waits until someone writes it.
void writePluginBundle(const QString &folder, const QString &id, const QString &uri, const QString &name,
                       bool slowData)
{
    const QString bundle = folder + "/" + id + ".lv2";
    ASSERT_TRUE(QDir().mkpath(bundle));
    QFile manifest(bundle + "/manifest.ttl");
    ASSERT_TRUE(manifest.open(QIODevice::WriteOnly));
    manifest.write(QString("@prefix lv2: <http://lv2plug.in/ns/lv2core#> .\n"
                           "@prefix rdfs: <http://www.w3.org/2000/01/rdf-schema#> .\n"
                           "<%1> a lv2:Plugin ; lv2:binary <%2.so> ; rdfs:seeAlso <%2.ttl> .\n")
                       .arg(uri, id)
                       .toUtf8());
    manifest.close();
    if (slowData) {
        ASSERT_TRUE(plat::test::makeFifo(bundle + "/" + id + ".ttl"));
        return;
    }
    QFile data(bundle + "/" + id + ".ttl");
    ASSERT_TRUE(data.open(QIODevice::WriteOnly));
    data.write(pluginData(uri, name));
}

// Once a reader waits on the FIFO: opened for writing (without writing) it keeps the reader
// waiting until the descriptor is written or closed. -1 until then.
int openWhenRead(const QString &fifo)
{
    int fd = -1;
    plat::test::runUntil([&] {
        fd = ::open(QFile::encodeName(fifo).constData(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        return fd >= 0;
    }, kRebuildWait);
    return fd;
}

// The bundles the plug-in cache list holds, by folder name.
QStringList listedBundles()
{
    QStringList names;
    const QByteArray list = plat::readRegularFile(OVLAudioUnits::cacheSourcesPath(), 1 << 20).value_or(QByteArray());
    for (const QByteArray &line : list.split('\n'))
        if (line.startsWith("bundle\t"))
            names << QFileInfo(QString::fromUtf8(QByteArray::fromPercentEncoding(line.split('\t').value(1)))).fileName();
    return names;
}

const QStringList kScanBundles{"alpha", "beta", "slow", "delta"};

// Set by the test that starts this process again to scan until it is killed or quits.
const char kScanEndVariable[] = "QV_TEST_SCAN_END";

} // namespace

// Run by ScanEndedEarlyResumesWithoutReadingWhatItKept in a process of its own: a launch's
// scan reaches the slow plug-in, then the process is killed or quits without waiting for it.
TEST(OVLAudioUnitsScan, DISABLED_ScansUntilTheProcessEnds)
{
    const QByteArray end = qgetenv(kScanEndVariable);
    ASSERT_FALSE(end.isEmpty());
    auto catalogue = std::make_shared<OVLAudioUnits>();
    OVLAudioUnits::finishLaunching(*catalogue, qEnvironmentVariable("QV_TEST_SCAN_RESOURCE"));
    const int fd = openWhenRead(qEnvironmentVariable("LV2_PATH") + "/slow.lv2/slow.ttl");
    ASSERT_GE(fd, 0) << "the scan never reached the slow plug-in";
    if (end == "kill")
        ::kill(::getpid(), SIGKILL);
    // A quit: the application object goes with the scan still inside the slow plug-in's file.
}

// A first scan ended early, by a killed process or a quit while it reads a plug-in that takes
// long to load, keeps the bundles it had read: the next launch takes them from the plug-in cache
// list (their plug-ins' files, changed in place since, are not read again) and reads the rest.
TEST(OVLAudioUnits, ScanEndedEarlyResumesWithoutReadingWhatItKept)
{
    for (const char *end : {"kill", "quit"}) {
        SCOPED_TRACE(end);
        const QString config = plat::test::scratchDir() + "/config";
        const QString plugins = plat::test::scratchDir() + "/lv2";
        ASSERT_TRUE(QDir().mkpath(config));
        qputenv("XDG_CONFIG_HOME", config.toUtf8());
        qputenv("LV2_PATH", plugins.toUtf8());
        const QString resource = plat::test::scratchDir() + "/DefaultFilteredAUs.plist";
        ASSERT_TRUE(plat::writePropertyListFile(resource, QVariantList{}, plat::PlistFormat::XML));
        // Names and URIs of this round's own: the plug-ins of the last round stay registered.
        const auto uri = [&](const QString &id) { return QString("urn:quavix-test:%1-%2").arg(end, id); };
        const auto name = [&](const QString &id) { return QString("%1 %2").arg(end, id); };
        for (const QString &id : kScanBundles)
            writePluginBundle(plugins, id, uri(id), name(id), id == "slow");

        qputenv(kScanEndVariable, end);
        qputenv("QV_TEST_SCAN_RESOURCE", resource.toUtf8());
        const bool exited = plat::test::runTool(QCoreApplication::applicationFilePath(),
                                                {"--gtest_filter=OVLAudioUnitsScan.*", "--gtest_also_run_disabled_tests"},
                                                nullptr, 120000);
        qunsetenv(kScanEndVariable);
        EXPECT_EQ(exited, QByteArray(end) == "quit") << "a quit ends the process by itself, at once";
        const QStringList kept = listedBundles();
        ASSERT_TRUE(kept.contains("alpha.lv2")) << kept.join(", ").toStdString();
        EXPECT_FALSE(kept.contains("slow.lv2"));

        // Every plug-in's name changes in its file, which stays in place; the slow one's file is
        // whole now.
        for (const QString &id : kScanBundles) {
            const QString data = plugins + "/" + id + ".lv2/" + id + ".ttl";
            if (id == "slow") {
                ASSERT_TRUE(QFile::remove(data));
            }
            QFile f(data);
            ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
            f.write(pluginData(uri(id), name(id) + " Changed"));
        }
        auto catalogue = std::make_shared<OVLAudioUnits>();
        UpdatedNotice notice;
        OVLAudioUnits::finishLaunching(*catalogue, resource);
        ASSERT_TRUE(notice.wait());
        const QStringList flat = names(catalogue->flatUnits());
        for (const QString &id : kScanBundles) {
            const QString full = "Quavix Test: " + name(id);
            if (kept.contains(id + ".lv2"))
                EXPECT_TRUE(flat.contains(full)) << "kept: " << full.toStdString();
            else
                EXPECT_TRUE(flat.contains(full + " Changed")) << "read now: " << full.toStdString();
        }
        EXPECT_EQ(listedBundles(), (QStringList{"alpha.lv2", "beta.lv2", "delta.lv2", "slow.lv2"}));
        EXPECT_TRUE(plat::readRegularFile(OVLAudioUnits::cacheSourcesPath(), 1 << 20).value_or("").contains("\ncomplete\t"));
        QDir(plugins).removeRecursively();
    }
    qunsetenv("LV2_PATH");
    qunsetenv("XDG_CONFIG_HOME");
}
