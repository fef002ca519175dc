// User presets of effect units over a real swh amp, in private data folders: what is saved on
// disk (read back with Python's plistlib), which folder wins, and hostile folders and files.
#include "LV2Catalog.h"
#include "OVLAudioUnitPresetsManager.h"
#include "PropertyList.h"
#include "QVIdentity.h"
#include "TestFiles.h"
#include "TestSupport.h"

#include <QDir>
#include <QFile>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// The tests find the unit by this URI and also expect it as the "uri" entry of a saved preset
// file.
const QString kAmpURI = QStringLiteral("http://plugin.org.uk/swh-plugins/amp");
constexpr AudioUnitParameterID kAmpGain = 0;

// Walks the registered effect components and returns the first whose plugin URI matches. A null
// result means the plugin isn't installed, which SetUp turns into a failed assertion.
AudioComponent componentFor(const QString &uri)
{
    plat::LV2RegisterAudioUnits();
    // Zero in subtype, maker and flags matches anything, so only the effect type narrows the
    // search.
    const AudioComponentDescription any{kAudioUnitType_Effect, 0, 0, 0, 0};
    for (AudioComponent c = plat::AudioComponentFindNext(nullptr, &any); c;
         c = plat::AudioComponentFindNext(c, &any))
        if (plat::LV2PluginURI(c) == uri)
            return c;
    return nullptr;
}

// The property's value is passed as a QVariantMap object, so the size given is that of the object,
// not of its contents.
QVariantMap classInfo(AudioUnit u)
{
    QVariantMap info;
    uint32_t size = sizeof(info);
    plat::AudioUnitGetProperty(u, kAudioUnitProperty_ClassInfo, kAudioUnitScope_Global, 0, &info, &size);
    return info;
}

using plat::test::writeFile;

// Fresh user, computer and bundled folders for each test; the amp as the unit.
class AudioUnitPresets : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Each test works in a folder named after itself, so no test sees files that another one
        // made.
        mRoot = QDir(plat::test::scratchDir()).filePath(
            QString::fromUtf8(::testing::UnitTest::GetInstance()->current_test_info()->name()));
        // Clears what an earlier run may have left; a stale preset there would be indexed along
        // with the test's own.
        QDir(mRoot).removeRecursively();
        QDir().mkpath(mRoot);
        mOldHome = qgetenv("XDG_DATA_HOME");
        mOldDirs = qgetenv("XDG_DATA_DIRS");
        // The manager's folders must be redirected before a test constructs its manager, which is
        // why this is done here and not in the test bodies.
        qputenv("XDG_DATA_HOME", (mRoot + "/home").toUtf8());
        qputenv("XDG_DATA_DIRS", (mRoot + "/system").toUtf8());
        mOldBundled = OVLAudioUnitPresetsManager::bundledPresetsPath();
        OVLAudioUnitPresetsManager::setBundledPresetsPath(mRoot + "/bundled");
        AudioComponent c = componentFor(kAmpURI);
        ASSERT_NE(c, nullptr) << "swh-lv2 is installed by scripts/install-deps";
        ASSERT_EQ(plat::AudioComponentInstanceNew(c, &mAmp), 0);
        const QVariantMap info = classInfo(mAmp);
        // The codes are unsigned 32-bit numbers. Reading them through a 64-bit integer covers the
        // full range, including values above 2147483647.
        mMaker = uint32_t(info.value(kAUPresetManufacturerKey).toLongLong());
        mType = uint32_t(info.value(kAUPresetTypeKey).toLongLong());
        mSubtype = uint32_t(info.value(kAUPresetSubtypeKey).toLongLong());
    }
    void TearDown() override
    {
        plat::AudioComponentInstanceDispose(mAmp);
        qputenv("XDG_DATA_HOME", mOldHome);
        qputenv("XDG_DATA_DIRS", mOldDirs);
        // The bundled path is a static setting that outlives the fixture, so it goes back to what
        // SetUp found.
        OVLAudioUnitPresetsManager::setBundledPresetsPath(mOldBundled);
    }
    // Where saving puts the amp's presets: below the user's data folder, one folder for the maker
    // and one inside it for the unit.
    QString userUnitFolder() const { return mRoot + "/home/Quavix Studio/Audio/Presets/Steve Harris/Simple amplifier"; }
    // A preset file of the amp with the given name and gain.
    QByteArray presetBytes(const QString &name, double gain = 0)
    {
        // This moves the gain of the shared amp and leaves it there: after presetBytes("Loud", 20)
        // the unit itself stands at 20. A test that depends on the live gain must set it after its
        // last call here.
        plat::AudioUnitSetParameter(mAmp, kAmpGain, kAudioUnitScope_Global, 0, float(gain), 0);
        QVariantMap info = classInfo(mAmp);
        info.insert(kAUPresetNameKey, name);
        return plat::dataFromPropertyList(info, plat::PlistFormat::XML);
    }
    // The manager answers by maker, type and subtype, with presets keyed by name. No entry for the
    // amp becomes an empty map, so a contains() check reads the same in both cases.
    QVariantMap ampPresets(const OVLAudioUnitPresetsManager &m) const
    {
        return m.savedPresetsForCompany(mMaker, mType, mSubtype).value_or(QVariantMap());
    }
    // An indexed preset carries a nested map with its file path and whether it may be deleted. If
    // that map is absent, the lookups give an empty path and false.
    static QVariantMap infoOf(const QVariant &preset)
    {
        return preset.toMap().value(OVLAudioUnitPresetsManager::kPresetInfoKey).toMap();
    }

    QString mRoot, mOldBundled;
    QByteArray mOldHome, mOldDirs;
    AudioUnit mAmp = nullptr;
    uint32_t mMaker = 0, mType = 0, mSubtype = 0;
};

TEST_F(AudioUnitPresets, SavingWritesTheUnitsStateUnderMakerAndUnitFolders)
{
    OVLAudioUnitPresetsManager m;
    // A gain of -6 gives the saved state a value that the later change to 3 clearly departs from.
    ASSERT_EQ(plat::AudioUnitSetParameter(mAmp, kAmpGain, kAudioUnitScope_Global, 0, -6.0f, 0), 0);
    ASSERT_EQ(m.savePresetForUnit(mAmp, QStringLiteral("Warm"), false), 0);

    const QString path = userUnitFolder() + "/Warm.aupreset";
    ASSERT_TRUE(QFileInfo(path).isFile()) << path.toStdString();
    QByteArray out;
    // An independent reader checks the file, so a mistake shared by the program's own property
    // list writer and reader can't hide. The last value printed is False when the file has no
    // entry under the application's identifier.
    ASSERT_TRUE(plat::test::runTool(
        "python3",
        {"-c", "import plistlib,sys; d=plistlib.load(open(sys.argv[1],'rb'));"
               "print(d['name'], d['manufacturer'], d['type'], d['subtype'], type(d['data']).__name__,"
               " d['uri'], '" QV_APP_ID "' in d)",
         path},
        &out));
    EXPECT_EQ(out.trimmed().toStdString(),
              QString("Warm %1 %2 %3 bytes %4 False").arg(mMaker).arg(mType).arg(mSubtype).arg(kAmpURI).toStdString());

    // Indexed at once, as the user's; the state matches whatever name it carries.
    const QVariantMap saved = ampPresets(m);
    ASSERT_TRUE(saved.contains("Warm"));
    EXPECT_TRUE(infoOf(saved.value("Warm")).value(OVLAudioUnitPresetsManager::kDeletableKey).toBool());
    QVariantMap state = classInfo(mAmp);
    state.insert(kAUPresetNameKey, QStringLiteral("Something else"));
    EXPECT_TRUE(m.dictionaryIsPreset(state, mAmp));
    // The only preset saved here holds a gain of -6, so at 3 the unit's state equals none and the
    // next check must be false.
    plat::AudioUnitSetParameter(mAmp, kAmpGain, kAudioUnitScope_Global, 0, 3.0f, 0);
    EXPECT_FALSE(m.dictionaryIsPreset(classInfo(mAmp), mAmp));

    // A new manager finds it on disk; deleting removes the file and reloads.
    OVLAudioUnitPresetsManager again;
    ASSERT_TRUE(ampPresets(again).contains("Warm"));
    EXPECT_EQ(again.deletePreset(ampPresets(again).value("Warm").toMap()), 0);
    EXPECT_FALSE(QFile::exists(path));
    EXPECT_FALSE(ampPresets(again).contains("Warm"));
}

TEST_F(AudioUnitPresets, UserPresetReplacesBundledAndComputerOnesAndDeletingRevealsThem)
{
    ASSERT_TRUE(writeFile(mRoot + "/bundled/Steve Harris/Simple amplifier/Loud.aupreset", presetBytes("Loud", 10)));
    // The folder "x" names neither maker nor unit. The preset is still found for the amp, because
    // indexing goes by the codes stored inside the file.
    ASSERT_TRUE(writeFile(mRoot + "/system/Quavix Studio/Audio/Presets/x/Loud.aupreset", presetBytes("Loud", 12)));
    ASSERT_TRUE(writeFile(userUnitFolder() + "/Loud.aupreset", presetBytes("Loud", 20)));
    OVLAudioUnitPresetsManager m;
    QVariantMap loud = ampPresets(m).value("Loud").toMap();
    EXPECT_TRUE(infoOf(loud).value(OVLAudioUnitPresetsManager::kDeletableKey).toBool());
    EXPECT_EQ(infoOf(loud).value(OVLAudioUnitPresetsManager::kPathKey).toString(), userUnitFolder() + "/Loud.aupreset");

    ASSERT_EQ(m.deletePreset(loud), 0);
    // The map held so far is a copy of the deleted entry, so the preset has to be looked up again.
    // With the user's file gone, the computer-wide copy must win over the bundled one, and it
    // isn't the user's to delete.
    loud = ampPresets(m).value("Loud").toMap();
    EXPECT_FALSE(infoOf(loud).value(OVLAudioUnitPresetsManager::kDeletableKey).toBool());
    EXPECT_TRUE(infoOf(loud).value(OVLAudioUnitPresetsManager::kPathKey).toString().contains("/system/"));
}

TEST_F(AudioUnitPresets, IndexesNestedPresetFilesOnlyAndSkipsHostileEntries)
{
    const QString user = mRoot + "/home/Quavix Studio/Audio/Presets";
    ASSERT_TRUE(writeFile(user + "/a/b/c/d/Deep.aupreset", presetBytes("Deep")));
    ASSERT_TRUE(writeFile(user + "/Plain.plist", presetBytes("Plain")));           // wrong extension
    ASSERT_TRUE(writeFile(user + "/Garbage.aupreset", "not a property list\n"));
    ASSERT_TRUE(writeFile(user + "/Array.aupreset",
                          plat::dataFromPropertyList(QVariantList{1, 2}, plat::PlistFormat::XML)));
    // Starts from a valid preset and spoils one field, so nothing else can be the reason it is
    // skipped. A subtype of -1 doesn't fit an unsigned 32-bit code.
    QVariantMap badCode = plat::propertyListFromData(presetBytes("Negative")).toMap();
    badCode.insert(kAUPresetSubtypeKey, -1);
    ASSERT_TRUE(writeFile(user + "/Negative.aupreset", plat::dataFromPropertyList(badCode, plat::PlistFormat::XML)));
    // Here the spoiled field is the name, a number where a string belongs.
    QVariantMap noName = plat::propertyListFromData(presetBytes("x")).toMap();
    noName.insert(kAUPresetNameKey, 5);
    ASSERT_TRUE(writeFile(user + "/NumberName.aupreset", plat::dataFromPropertyList(noName, plat::PlistFormat::XML)));
    // Larger than any preset may be: a sparse file, never read.
    ASSERT_TRUE(writeFile(user + "/Huge.aupreset", presetBytes("Huge")));
    // Extends a valid preset to one byte over the limit, so only its size can rule it out.
    ASSERT_EQ(::truncate(QFile::encodeName(user + "/Huge.aupreset").constData(),
                         OVLAudioUnitPresetsManager::kMaxPresetFileBytes + 1), 0);
    // A pipe named like a preset would block a reader that opened it.
    ASSERT_EQ(::mkfifo(QFile::encodeName(user + "/Pipe.aupreset").constData(), 0600), 0);
    // A folder named like a preset, a link loop, and a second link to a folder already walked.
    ASSERT_TRUE(writeFile(user + "/Folder.aupreset/Inner.aupreset", presetBytes("Inner")));
    // "a/loop" leads back to the presets folder, so a walk that followed links without remembering
    // where it had been would go round a/loop/a/loop without end.
    ASSERT_EQ(::symlink("..", QFile::encodeName(user + "/a/loop").constData()), 0);
    ASSERT_EQ(::symlink(QFile::encodeName(user + "/a").constData(), QFile::encodeName(user + "/again").constData()), 0);

    OVLAudioUnitPresetsManager m;
    const QVariantMap presets = ampPresets(m);
    // The whole key list is compared, so one extra entry fails the test. QMap returns keys sorted,
    // which makes the order dependable. "Inner" shows that a folder ending in .aupreset is walked
    // like any other.
    EXPECT_EQ(presets.keys(), QStringList({"Deep", "Inner"}));
    // The result tells whether the file could be read as a preset, not whether it was indexed: 1
    // for the files refused here, 0 for the negative subtype below.
    EXPECT_EQ(m.addPresetFromPath(user + "/Plain.plist", true), 1);
    EXPECT_EQ(m.addPresetFromPath(user + "/Garbage.aupreset", true), 1);
    EXPECT_EQ(m.addPresetFromPath(user + "/Huge.aupreset", true), 1);
    EXPECT_EQ(m.addPresetFromPath(user + "/Pipe.aupreset", true), 1);
    EXPECT_EQ(m.addPresetFromPath(user + "/Negative.aupreset", true), 0) << "readable, just not indexed";
}

// A pipe can take a preset file's place between a look at the file and its opening: the reader
// never waits on it. The swaps race the reads; a reader stuck on a pipe is released by opening
// every pipe made for writing, and the test fails.
TEST_F(AudioUnitPresets, APresetSwappedForAPipeWhileItIsReadIsNeverWaitedOn)
{
    // This folder lies outside the user, computer and bundled folders, so the manager's own
    // indexing never meets the pipes; only the explicit reads do.
    const QString dir = mRoot + "/swapped";
    ASSERT_TRUE(QDir().mkpath(dir));
    const QString path = dir + "/Swapped.aupreset";
    // Made before the threads start, because building it drives the amp; the swapper then only
    // reads the finished bytes.
    const QByteArray bytes = presetBytes("Swapped");
    // The main thread sets stop to end the swapper, the reader sets done after its last read, and
    // the swapper publishes in pipes how many numbered pipes there may be.
    std::atomic<bool> stop{false}, done{false};
    std::atomic<int> pipes{0};
    std::thread swapper([&] {
        const QByteArray file = QFile::encodeName(dir + "/file"), next = QFile::encodeName(dir + "/next"),
                         target = QFile::encodeName(path);
        // Each round renames a regular file onto the path and then a pipe. A rename replaces its
        // target in one step, so after the first one the path is never missing and a read meets
        // one kind or the other.
        for (int n = 0; !stop.load(); ++n) {
            QFile f(dir + "/file");
            if (f.open(QIODevice::WriteOnly)) {
                f.write(bytes);
                f.close();
                ::rename(file.constData(), target.constData());
            }
            // Each pipe keeps a name of its own besides the one it takes.
            const QByteArray pipe = QFile::encodeName(dir + "/pipe" + QString::number(n));
            // The hard link gives one pipe two names. "next" is moved onto the preset's path and
            // soon replaced there, while the numbered name remains, so a reader stuck on that pipe
            // can still be reached.
            if (::mkfifo(pipe.constData(), 0600) == 0 && ::link(pipe.constData(), next.constData()) == 0) {
                // Counted before the rename exposes the pipe; in the other order a reader could be
                // stuck on one that the release loop doesn't know of yet.
                pipes.store(n + 1);
                ::rename(next.constData(), target.constData());
            }
        }
    });
    OVLAudioUnitPresetsManager m;
    std::thread reader([&] {
        for (int i = 0; i < 3000; ++i)
            m.addPresetFromPath(path, true);
        done.store(true);
    });
    const bool inTime = plat::test::runUntil([&] { return done.load(); }, std::chrono::seconds(60));
    // The swapper may still finish its current round, so the loop below reads the pipe count
    // afresh on each pass until the reader is done.
    stop.store(true);
    while (!done.load())
        for (int n = 0; n < pipes.load(); ++n) {
            // Without O_NONBLOCK this open would itself wait on a pipe that has no reader. With
            // it, such a pipe fails at once, while a pipe with a waiting reader opens and lets
            // that reader go on.
            const int fd = ::open(QFile::encodeName(dir + "/pipe" + QString::number(n)).constData(),
                                  O_WRONLY | O_NONBLOCK | O_CLOEXEC);
            if (fd >= 0)
                ::close(fd);
        }
    // Both threads are joined before the expectations, since destroying a std::thread that is
    // still joinable ends the process.
    reader.join();
    swapper.join();
    EXPECT_TRUE(inTime) << "a read waited on a pipe";
    // If no pipe was ever made, the reads finished without meeting the case under test, and the
    // result would mean nothing.
    EXPECT_GT(pipes.load(), 0);
}

TEST_F(AudioUnitPresets, SavingRefusesNamesThatAreNotOnePlainComponent)
{
    OVLAudioUnitPresetsManager m;
    // QStringLiteral keeps the embedded null, so the last name has five characters; as a C path it
    // would end after "nul".
    for (const QString &name : {QString(), QStringLiteral("."), QStringLiteral(".."), QStringLiteral("a/b"),
                                QStringLiteral("../Escaped"), QStringLiteral("/abs"), QStringLiteral("nul\0x")}) {
        SCOPED_TRACE(name.toStdString());
        EXPECT_EQ(m.savePresetForUnit(mAmp, name, false), OVLAudioUnitPresetsManager::kInvalidNameErr);
    }
    // The data folder doesn't exist before the first save, so its absence shows that the name is
    // checked before any folder is created.
    EXPECT_FALSE(QFileInfo::exists(mRoot + "/home")) << "nothing made for a refused name";
    // A name with dots, spaces and colons is still one plain component.
    EXPECT_EQ(m.savePresetForUnit(mAmp, QStringLiteral("..Warm: v1.2"), false), 0);
    EXPECT_TRUE(QFileInfo(userUnitFolder() + "/..Warm: v1.2.aupreset").isFile());
}

TEST_F(AudioUnitPresets, DeletingTheCurrentPresetRemovesOnlyAPlainlyNamedUserFile)
{
    OVLAudioUnitPresetsManager m;
    ASSERT_EQ(m.savePresetForUnit(mAmp, QStringLiteral("Warm"), false), 0);
    QVariantMap info = classInfo(mAmp);
    // A unit whose present name would lead out of its folder deletes nothing.
    ASSERT_TRUE(writeFile(mRoot + "/home/Quavix Studio/Audio/Presets/Steve Harris/Outside.aupreset", presetBytes("x")));
    // From the unit's folder, "../Outside" with the extension added is exactly the file just
    // written, so its survival proves that the name was refused and not merely not found.
    info.insert(kAUPresetNameKey, QStringLiteral("../Outside"));
    ASSERT_EQ(plat::AudioUnitSetProperty(mAmp, kAudioUnitProperty_ClassInfo, kAudioUnitScope_Global, 0, &info, sizeof info), 0);
    EXPECT_EQ(m.deleteCurrentPreset(mAmp), OVLAudioUnitPresetsManager::kInvalidNameErr);
    EXPECT_TRUE(QFile::exists(mRoot + "/home/Quavix Studio/Audio/Presets/Steve Harris/Outside.aupreset"));

    // The same state with a plain name: deletion follows the name the unit carries at that moment.
    info.insert(kAUPresetNameKey, QStringLiteral("Warm"));
    ASSERT_EQ(plat::AudioUnitSetProperty(mAmp, kAudioUnitProperty_ClassInfo, kAudioUnitScope_Global, 0, &info, sizeof info), 0);
    EXPECT_EQ(m.deleteCurrentPreset(mAmp), 0);
    EXPECT_FALSE(QFile::exists(userUnitFolder() + "/Warm.aupreset"));
    EXPECT_FALSE(ampPresets(m).contains("Warm"));
}

TEST_F(AudioUnitPresets, SavingWhereNoFolderCanBeMadeReturnsAnError)
{
    // A regular file takes the place of the "Audio" folder, so nothing can be created beneath it.
    ASSERT_TRUE(writeFile(mRoot + "/home/Quavix Studio/Audio", "a file in the way"));
    OVLAudioUnitPresetsManager m;
    EXPECT_EQ(m.savePresetForUnit(mAmp, QStringLiteral("Warm"), false), OVLAudioUnitPresetsManager::kFolderErr);
    // A failed save must leave the index as it was.
    EXPECT_FALSE(ampPresets(m).contains("Warm"));
}

// Works on strings through a static function, so it needs neither the fixture's folders nor the
// amp.
TEST(AudioUnitPresetFolders, ComponentNamePartsNeverLeaveTheBaseFolder)
{
    // Names are split at each colon, slashes are removed and the parts trimmed; parts that end up
    // empty, "." or ".." are dropped. "..: ../../etc" gives ".." (dropped) and "....etc", while ".
    // : .. : : /" leaves no part at all.
    const struct {
        const char *name;
        QStringList parts;
    } cases[] = {
        {"Maker: Unit", {"Maker", "Unit"}},
        {"  Steve Harris :Simple amplifier \n", {"Steve Harris", "Simple amplifier"}},
        {"..: ../../etc", {"....etc"}}, // "/" removed: one plain folder name
        {"a/b: c/d", {"ab", "cd"}},
        {". : .. : : /", {}},
        {"One:Two:Three", {"One", "Two", "Three"}},
    };
    for (const auto &c : cases)
        EXPECT_EQ(OVLAudioUnitPresetsManager::folderPartsForComponentName(QString::fromUtf8(c.name)), c.parts)
            << c.name;
}

} // namespace
