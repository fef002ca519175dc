// The ringtone list: reading the phone's list (written here by python3's plistlib), building the
// list to write with generated names and companions, the firmware order check and its fix, and
// the firmware-order dictionary.
#include "KBDYDictionary.h"
#include "KBDYRingtoneManagerInternal.h"
#include "KBRFakeDict.h"
#include "PhoneFixture.h"
#include "PropertyList.h"

#include <QRegularExpression>

namespace {

// This is a path on the phone. writeLocal takes it as it stands, while python3 runs on the host
// and needs the path that local() gives for it.
const QString kListPath = QStringLiteral("/iTunes_Control/iTunes/Ringtones.plist");

// Writes the phone's list with python3's plistlib from a Python literal.
void writeListWithPython(const QString &path, const QString &pythonValue)
{
    // The Python literal is pasted into the script as source, so Python booleans, quotes and
    // nesting work as written. With "-c" as argv[0], the path passed after the script arrives as
    // argv[1].
    const QString script = QStringLiteral("import plistlib,sys\nwith open(sys.argv[1],'wb') as f: plistlib.dump(%1, f)\n")
                               .arg(pythonValue);
    QByteArray out;
    // A gtest ASSERT leaves only the function it stands in. A failed python3 run is reported here,
    // but the calling test still goes on to its next line.
    ASSERT_TRUE(plat::test::runTool(QStringLiteral("python3"), {QStringLiteral("-c"), script, path}, &out));
}

// The list as python3's plistlib reads it back, as JSON.
QByteArray readWithPython(const QByteArray &plist, const QString &scratch)
{
    QFile f(scratch);
    f.open(QIODevice::WriteOnly | QIODevice::Truncate);
    f.write(plist);
    // The file must be closed before python3 starts, because QFile buffers its writes and the tool
    // would otherwise read a short or empty plist.
    f.close();
    QByteArray out;
    plat::test::runTool(QStringLiteral("python3"),
                        {QStringLiteral("-c"),
                         QStringLiteral("import plistlib,json,sys\nprint(json.dumps(plistlib.load(open(sys.argv[1],'rb')), sort_keys=True))"),
                         scratch},
                        &out);
    // print ends its output with a newline, which is cut off here. sort_keys fixes the order of
    // keys within each dictionary, so a test can search for an exact piece such as {"GUID": "G9",
    // "Name": "New"}.
    return out.trimmed();
}

// Builds a ringtone as the client side hands it to GeneratePList: marked as needing a sync and
// without a remote path. Tests that want it to stand for a file already on the phone add
// KBDYRemotePath themselves. The local path is the name with no extension, so the type comes from
// kKBDYFileTypeKey alone.
QVariantMap clientEntry(const QString &name, const QString &guid, const QString &type)
{
    return {{KBDYRingtoneName, name},       {KBDYFileKey, guid},          {KBDYLocalPath, "/home/kim/" + name},
            {KBDYFileSize, 1234},           {kKBDYFileTypeKey, type},     {kKBDYNeedsSyncKey, true}};
}

// gtest builds a new fixture object for each test, so the manager pointer and whatever SetUp
// prepares belong to one test body. A test that needs a certain firmware calls setFirmware before
// it generates a list.
class RingtoneListTest : public PhoneFixture {
protected:
    void SetUp() override
    {
        PhoneFixture::SetUp();
        makePhone();
        // The manager is taken from the phone, so makePhone has to come first, and the base SetUp
        // before that.
        manager = KBDYPhoneGetRingtoneManager(phone);
    }
    void setFirmware(const QString &version)
    {
        // The device value is changed first and the phone is then told to update its information.
        // In the other order the phone would have read the earlier version, and the companion and
        // order rules under test would follow that one.
        device->setValue({}, QStringLiteral("ProductVersion"), version);
        ASSERT_EQ(KBDYPhoneUpdateInformation(phone), 1);
    }
    KBDYRingtoneManagerRecord *manager = nullptr;
};

} // namespace

TEST_F(RingtoneListTest, PhoneWithoutListLoadsEmptyAndListWithoutRingtonesFails)
{
    auto list = KBDYRingtoneManagerLoadCurrentRingtoneList(manager);
    // No list on the phone is a normal state: the result is present but empty, and no error is
    // recorded. The checks further down show the other outcome, a result that is absent
    // altogether.
    ASSERT_TRUE(list);
    EXPECT_TRUE(list->isEmpty());
    EXPECT_EQ(KBDYError(), 0);

    // This is a well-formed plist, so the failure comes from the absent Ringtones key and not from
    // parsing.
    writeListWithPython(local(kListPath), QStringLiteral("{'Other': {}}"));
    EXPECT_FALSE(KBDYRingtoneManagerLoadCurrentRingtoneList(manager));
    EXPECT_EQ(KBDYErrorGetCode(), 4);
    EXPECT_STREQ(KBDYErrorGetFile(), "KBDYRingtoneManagerInternal");

    EXPECT_FALSE(device->isConnected());

    // With the connection itself refused, the load must also return no list, since an empty one
    // would look like a phone without ringtones.
    device->failCall(QStringLiteral("connect"), kAMDNotConnectedError);
    EXPECT_FALSE(KBDYRingtoneManagerLoadCurrentRingtoneList(manager));
}

TEST_F(RingtoneListTest, AListThatCannotBeReadFailsTheLoadInsteadOfLoadingEmpty)
{
    // An empty list would make the next sync delete every ringtone file as a stray.
    const QByteArray whole = plat::dataFromPropertyList(
        QVariantMap{{KBDYRingtoneKeyName,
                     QVariantMap{{"ABCD.m4r", QVariantMap{{KBDYRingtoneName, "Bells"}, {KBDYFileKey, "G1"}, {"Total Time", 1}}},
                                 {"EFGH.m4r", QVariantMap{{KBDYRingtoneName, "Chimes"}, {KBDYFileKey, "G2"}, {"Total Time", 2}}}}}},
        plat::PlistFormat::XML);
    // The binary form is made by parsing the XML back, so both hold the same two entries and the
    // cases differ only in format and damage.
    const QByteArray binary = plat::dataFromPropertyList(plat::propertyListFromData(whole), plat::PlistFormat::Binary);
    ASSERT_FALSE(binary.isEmpty());
    // Both listed files exist, so neither entry can drop out for a missing file and the load has
    // real files to ask the device about.
    writeLocal(QStringLiteral("/iTunes_Control/Ringtones/ABCD.m4r"), "x");
    writeLocal(QStringLiteral("/iTunes_Control/Ringtones/EFGH.m4r"), "y");
    struct Case {
        QString what;
        QByteArray list;
        // Runs after the list is written and just before the load, to arm a device failure. It is
        // left empty where the damage lies in the bytes themselves.
        std::function<void()> arrange;
        int32_t code; // 0: the device's own status
    };
    // A binary plist ends in a 32-byte trailer that a reader needs to find its objects, so losing
    // the last 9 bytes spoils it. In the two fileInfo cases the list is intact: the first fails
    // the query for the list itself, while the extra argument 1 lets that one pass so that the
    // failure meets a ringtone file.
    std::vector<Case> cases{
        {"an empty file", QByteArray(), {}, kKBDYRingtoneListDamaged},
        {"not a property list", "not a property list", {}, kKBDYRingtoneListDamaged},
        {"a binary list cut short", binary.left(binary.size() - 9), {}, kKBDYRingtoneListDamaged},
        {"the list's size cannot be read", whole, [this] { device->failCall("fileInfo", kAFCIOError); }, kAFCIOError},
        {"the list cannot be read", whole, [this] { device->failCall("fileRead", kAFCIOError); }, kAFCIOError},
        {"a listed file cannot be checked", whole, [this] { device->failCall("fileInfo", kAFCIOError, 1); }, kAFCIOError},
    };
    // Every cut short of the closing tags of the top dictionary.
    for (qsizetype cut : {qsizetype(1), whole.indexOf("<dict>") + 6, whole.indexOf("EFGH"), whole.lastIndexOf("</dict>") - 1})
        cases.push_back({QStringLiteral("an XML list cut after %1 of %2 bytes").arg(cut).arg(whole.size()), whole.left(cut), {},
                         kKBDYRingtoneListDamaged});
    // Among the XML cuts, the one at "EFGH" matters most: the entry for ABCD.m4r is complete by
    // then, so a lenient reader could hand back one ringtone of the two. The last cut has both
    // entries whole and lacks only the end of the top dictionary, and it must fail too.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what.toStdString());
        writeLocal(kListPath, c.list);
        if (c.arrange)
            c.arrange();
        EXPECT_FALSE(KBDYRingtoneManagerLoadCurrentRingtoneList(manager));
        EXPECT_EQ(KBDYErrorGetCode(), c.code);
        EXPECT_FALSE(device->isConnected());
        // Failures armed by one case must not reach the next, or a later case could fail for the
        // wrong reason.
        device->clearFailures();
    }
    // The same bytes, uncut and with no failure armed, load both entries. This shows that the
    // cases above failed through their damage and not through the list's content.
    writeLocal(kListPath, whole);
    const auto list = KBDYRingtoneManagerLoadCurrentRingtoneList(manager);
    ASSERT_TRUE(list);
    EXPECT_EQ(list->keys(), (QStringList{"ABCD.m4r", "EFGH.m4r"}));
}

TEST_F(RingtoneListTest, TwoRingtonesWithOneNameBothLoadUnderTheirFiles)
{
    for (const char *name : {"ABCD.m4r", "EFGH.m4r", "IJKL.m4r"})
        writeLocal(QStringLiteral("/iTunes_Control/Ringtones/") + QLatin1String(name), "12345");
    // Two entries share the name "Ring" but differ in file and GUID. If the load were keyed by
    // name, one would overwrite the other and two keys would come back instead of three.
    writeListWithPython(local(kListPath), QStringLiteral(R"({'Ringtones': {
        'ABCD.m4r': {'Name': 'Ring', 'GUID': 'G1', 'Total Time': 1000},
        'EFGH.m4r': {'Name': 'Ring', 'GUID': 'G2', 'Total Time': 2000},
        'IJKL.m4r': {'Name': 'Other', 'GUID': 'G3', 'Total Time': 3000}}})"));
    const auto list = KBDYRingtoneManagerLoadCurrentRingtoneList(manager);
    ASSERT_TRUE(list);
    ASSERT_EQ(list->keys(), (QStringList{"ABCD.m4r", "EFGH.m4r", "IJKL.m4r"}));
    EXPECT_EQ(list->value("ABCD.m4r").toMap().value(KBDYFileKey).toString(), QStringLiteral("G1"));
    EXPECT_EQ(list->value("EFGH.m4r").toMap().value(KBDYFileKey).toString(), QStringLiteral("G2"));

    // Both stay in the list a sync writes.
    QVariantMap result, renames;
    // The loaded list goes in as the fourth argument, the ringtones that stay as they are. Its
    // entries carry their remote path, and from that they keep their file names.
    ASSERT_EQ(KBDYRingtoneManagerGeneratePList(manager, {}, {}, *list, &result, &renames), 1);
    EXPECT_EQ(result.keys(), list->keys());
}

TEST_F(RingtoneListTest, LoadingKeepsRealEntriesAndLeavesOutCompanionsMissingFilesAndPathNames)
{
    for (const char *name : {"ABCD.mp3", "ABCD.m4r", "EFGH.m4r", "Long Name Tone.m4r", "NONM.m4r"})
        writeLocal(QStringLiteral("/iTunes_Control/Ringtones/") + QLatin1String(name), "12345");
    // This file really exists beside the list, so the entry that reaches it through "../" cannot
    // be dropped for a missing file. Only a check of the name itself can reject it.
    writeLocal(QStringLiteral("/iTunes_Control/iTunes/Other.plist"), "keep");
    // Three of the nine entries survive. ABCD.m4r repeats the name and GUID of ABCD.mp3 and is its
    // companion, GONE.m4r has no file, NONM.m4r has no name, two keys are paths and not plain
    // names, and the value of Bad.m4r is no dictionary. EFGH.m4r has an extra key, so it is not
    // taken for a companion.
    writeListWithPython(local(kListPath), QStringLiteral(R"({'Ringtones': {
        'ABCD.mp3': {'Name': 'Song', 'GUID': 'G1', 'LocalPath': '/home/kim/Song.mp3'},
        'ABCD.m4r': {'Name': 'Song', 'GUID': 'G1'},
        'EFGH.m4r': {'Name': 'Tone', 'GUID': 'G2', 'Extra': 1},
        'Long Name Tone.m4r': {'Name': 'Long', 'GUID': 'G3', 'Total Time': 3000},
        'GONE.m4r': {'Name': 'Gone', 'GUID': 'G4'},
        'NONM.m4r': {'GUID': 'G5', 'X': 1},
        '../iTunes/Other.plist': {'Name': 'Evil', 'GUID': 'G6', 'X': 1},
        '..': {'Name': 'Dots', 'GUID': 'G7', 'X': 1},
        'Bad.m4r': 'not an entry'}})"));
    auto list = KBDYRingtoneManagerLoadCurrentRingtoneList(manager);
    ASSERT_TRUE(list);
    EXPECT_EQ(list->keys(), QStringList({"ABCD.mp3", "EFGH.m4r", "Long Name Tone.m4r"}));
    const QVariantMap song = list->value("ABCD.mp3").toMap();
    EXPECT_EQ(song.value(KBDYRingtoneName).toString(), QStringLiteral("Song"));
    // The list on the phone holds no type, remote path or size. The load fills them in: the type
    // from the extension, the path from the ringtone folder and the key, and the size from the
    // file, here the 5 bytes of "12345".
    EXPECT_EQ(song.value(kKBDYFileTypeKey).toString(), QStringLiteral("mp3"));
    EXPECT_EQ(song.value(KBDYRemotePath).toString(), QStringLiteral("/iTunes_Control/Ringtones/ABCD.mp3"));
    EXPECT_EQ(song.value(KBDYFileSize).toInt(), 5);
    EXPECT_EQ(song.value(KBDYFileKey).toString(), QStringLiteral("G1"));
    EXPECT_EQ(song.value(KBDYLocalPath).toString(), QStringLiteral("/home/kim/Song.mp3"));
    EXPECT_EQ(list->value("Long Name Tone.m4r").toMap().value(QStringLiteral("Total Time")).toInt(), 3000);
    EXPECT_EQ(KBDYError(), 0) << "a missing ringtone file is no failure of the load";
    EXPECT_FALSE(device->isConnected());

    // A sync built from this list never names a file outside the ringtone folder.
    QVariantMap result, renames;
    ASSERT_EQ(KBDYRingtoneManagerGeneratePList(manager, {}, {}, *list, &result, &renames), 1);
    for (const QString &fileName : result.keys())
        EXPECT_TRUE(KBDYRingtoneFileNameIsPlain(fileName)) << fileName.toStdString();
    EXPECT_EQ(readLocal(QStringLiteral("/iTunes_Control/iTunes/Other.plist")), "keep");
}

TEST_F(RingtoneListTest, OldFirmwareGetsCompanionsAndNewFirmwareNone)
{
    // One ringtone of each kind. On old firmware the mp3 takes two entries, itself and an m4r
    // companion, while the other two take one each: 2 + 1 + 1 = 4. On newer firmware there are
    // three.
    const QVariantMap added{{"New", clientEntry("New", "G9", "mp3")},
                            {"Own", clientEntry("Own", "G8", "blvn")},
                            {"Tone", clientEntry("Tone", "G7", "m4r")}};
    // Generated names are four letters from A to R plus an extension. As only mp3 and m4r are
    // allowed here, the "blvn" ringtone has to appear under one of them too.
    const QRegularExpression generated(QStringLiteral("^[A-R]{4}\\.(mp3|m4r)$"));

    setFirmware(QStringLiteral("1.1.1"));
    QVariantMap result, renames;
    ASSERT_EQ(KBDYRingtoneManagerGeneratePList(manager, added, {}, {}, &result, &renames), 1);
    ASSERT_EQ(result.size(), 4);
    QString mp3;
    for (auto it = result.begin(); it != result.end(); ++it) {
        EXPECT_TRUE(generated.match(it.key()).hasMatch()) << it.key().toStdString();
        const QVariantMap entry = it.value().toMap();
        // These keys serve the program's own bookkeeping and must not reach the phone's list.
        for (const QString &hidden : {kKBDYFileTypeKey, KBDYFileSize, KBDYRemotePath, kKBDYNeedsSyncKey})
            EXPECT_FALSE(entry.contains(hidden));
        if (it.key().endsWith(QStringLiteral(".mp3")))
            mp3 = it.key();
    }
    ASSERT_FALSE(mp3.isEmpty());
    // left(4) gives the base because generated names have exactly four letters. The phone pairs a
    // ringtone with its companion by this shared base.
    const QString companion = mp3.left(4) + QStringLiteral(".m4r");
    // The whole map is compared, so a companion may hold the name and the GUID and nothing else.
    EXPECT_EQ(result.value(companion).toMap(), (QVariantMap{{KBDYRingtoneName, "New"}, {KBDYFileKey, "G9"}}));
    EXPECT_EQ(result.value(mp3).toMap().value(KBDYLocalPath).toString(), QStringLiteral("/home/kim/New"));
    EXPECT_FALSE(KBDYRingtoneManagerIsValidFor111(result)) << "the order fix leaves no bad names";

    // The written list as another reader sees it.
    QVariantMap file{{KBDYRingtoneKeyName, result}};
    const QByteArray json = readWithPython(plat::dataFromPropertyList(file, plat::PlistFormat::XML),
                                           root + QStringLiteral("/written.plist"));
    EXPECT_TRUE(json.contains(QStringLiteral("\"%1\": {\"GUID\": \"G9\", \"Name\": \"New\"}").arg(companion).toUtf8())) << json.constData();

    // The phone's list after such a sync loads without the companion.
    for (auto it = result.begin(); it != result.end(); ++it)
        writeLocal(QStringLiteral("/iTunes_Control/Ringtones/") + it.key(), "x");
    writeLocal(kListPath, plat::dataFromPropertyList(file, plat::PlistFormat::XML));
    auto loaded = KBDYRingtoneManagerLoadCurrentRingtoneList(manager);
    ASSERT_TRUE(loaded);
    // Of the four written files, three come back. If the companion were loaded as a ringtone,
    // "New" would appear twice in the names below.
    QStringList files = result.keys();
    files.removeOne(companion);
    EXPECT_EQ(loaded->keys(), files);
    QStringList names;
    for (const QVariant &entry : *loaded)
        names << entry.toMap().value(KBDYRingtoneName).toString();
    names.sort();
    EXPECT_EQ(names, QStringList({"New", "Own", "Tone"}));

    setFirmware(QStringLiteral("1.1.3"));
    // result still holds the four entries from the 1.1.1 run, so a size of 3 also shows that the
    // call replaces the content of its output and does not add to it.
    ASSERT_EQ(KBDYRingtoneManagerGeneratePList(manager, added, {}, {}, &result, &renames), 1);
    EXPECT_EQ(result.size(), 3);
    for (const QString &name : result.keys())
        EXPECT_TRUE(generated.match(name).hasMatch()) << name.toStdString();
    // Exactly one mp3 means that "New" kept its type while both "Own" and "Tone" got the m4r
    // extension.
    EXPECT_EQ(result.keys().filter(QStringLiteral(".mp3")).size(), 1);
    EXPECT_TRUE(renames.isEmpty());
}

TEST_F(RingtoneListTest, SameInputGivesSameNames)
{
    QVariantMap added;
    for (int i = 0; i < 20; ++i)
        added.insert(QStringLiteral("Tone %1").arg(i), clientEntry(QStringLiteral("Tone %1").arg(i), QStringLiteral("G%1").arg(i), "m4r"));
    QVariantMap first, second, renames;
    ASSERT_EQ(KBDYRingtoneManagerGeneratePList(manager, added, {}, {}, &first, &renames), 1);
    ASSERT_EQ(KBDYRingtoneManagerGeneratePList(manager, added, {}, {}, &second, &renames), 1);
    EXPECT_EQ(first.keys(), second.keys());
    EXPECT_EQ(first.size(), 20) << "every name distinct";

    // Each call works on the state it is given, so two untouched states must yield the same first
    // name, while a different seed must yield another. That is what makes the two runs above
    // agree.
    KBDYGeneratorState a, b, zero, one;
    one.seed = 1;
    const QString fromA = KBDYRingtoneManagerGenerateHash(a);
    EXPECT_EQ(fromA, KBDYRingtoneManagerGenerateHash(b));
    EXPECT_NE(KBDYRingtoneManagerGenerateHash(zero), KBDYRingtoneManagerGenerateHash(one));
}

TEST_F(RingtoneListTest, EntriesOnThePhoneKeepTheirNamesAndMissingOnesAreDropped)
{
    writeLocal(QStringLiteral("/iTunes_Control/Ringtones/KEEP.m4r"), "x");
    QVariantMap kept = clientEntry("Kept", "GK", "m4r");
    kept.insert(KBDYRemotePath, QStringLiteral("/iTunes_Control/Ringtones/KEEP.m4r"));
    QVariantMap gone = clientEntry("Gone", "GG", "m4r");
    gone.insert(KBDYRemotePath, QStringLiteral("/iTunes_Control/Ringtones/GONE.m4r"));
    QVariantMap sneaky = clientEntry("Sneaky", "GS", "m4r");
    // The path ".." names a folder that does exist, so asking whether it exists would not be
    // enough to drop this entry. The name has to be checked as well.
    sneaky.insert(KBDYRemotePath, QStringLiteral("/iTunes_Control/Ringtones/.."));
    QVariantMap result, renames;
    ASSERT_EQ(KBDYRingtoneManagerGeneratePList(manager, {}, {}, {{"Kept", kept}, {"Gone", gone}, {"Sneaky", sneaky}},
                                               &result, &renames), 1);
    // "Kept" stays under KEEP.m4r and gets no generated name, even though its entry is marked as
    // needing a sync.
    EXPECT_EQ(result.keys(), QStringList({"KEEP.m4r"}));
    EXPECT_EQ(KBDYError(), 0);
}

TEST_F(RingtoneListTest, OrderFixOnOldFirmwareLeavesNoBadNamesAndRenamesFilesOnThePhone)
{
    setFirmware(QStringLiteral("1.0.2"));
    QVariantMap unchanged, added;
    // Ringtones already on the phone, some with names the old firmware rejects.
    for (int i = 0; i < 12; ++i) {
        // Entries 0 to 3 are m4r files with 15-character names such as "Long name 0.m4r". Entries
        // 4 to 11 are short mp3 names from PE.mp3 to PL.mp3.
        const QString fileName = i < 4 ? QStringLiteral("Long name %1.m4r").arg(i) : QStringLiteral("P%1.mp3").arg(char('A' + i));
        writeLocal(QStringLiteral("/iTunes_Control/Ringtones/") + fileName, "x");
        QVariantMap entry = clientEntry(QStringLiteral("Old %1").arg(i), QStringLiteral("OG%1").arg(i), fileName.right(3));
        entry.insert(KBDYRemotePath, QStringLiteral("/iTunes_Control/Ringtones/") + fileName);
        // These files are on the phone already, so they carry a remote path and no sync mark,
        // unlike the new ones below.
        entry.remove(kKBDYNeedsSyncKey);
        unchanged.insert(entry.value(KBDYRingtoneName).toString(), entry);
    }
    for (int i = 0; i < 25; ++i)
        added.insert(QStringLiteral("New %1").arg(i), clientEntry(QStringLiteral("New %1").arg(i), QStringLiteral("NG%1").arg(i), "mp3"));
    QVariantMap result, renames;
    ASSERT_EQ(KBDYRingtoneManagerGeneratePList(manager, added, {}, unchanged, &result, &renames), 1);
    EXPECT_FALSE(KBDYRingtoneManagerIsValidFor111(result));
    // An m4r name of nine characters or more counts as bad. A generated one such as ABCD.m4r has
    // eight and passes, so the four long names are the ones that have to change.
    for (const QString &name : result.keys())
        EXPECT_FALSE(name.size() >= 9 && name.endsWith(QStringLiteral("m4r"))) << name.toStdString();
    // Each ringtone and its companion sit under one base name.
    int real = 0;
    for (auto it = result.begin(); it != result.end(); ++it) {
        if (it.key().endsWith(QStringLiteral(".m4r")))
            continue;
        // Entries ending in m4r were skipped above: they are the companions and the four renamed
        // ringtones, which are m4r files themselves and are not counted as real here.
        ++real;
        const QString companion = it.key().section(u'.', 0, 0) + QStringLiteral(".m4r");
        // If the companion is absent, the lookup gives an empty map and an invalid value, which
        // differs from the ringtone's GUID. The comparison therefore covers a missing companion as
        // well as a mismatched one.
        EXPECT_EQ(result.value(companion).toMap().value(KBDYFileKey), it.value().toMap().value(KBDYFileKey));
    }
    EXPECT_EQ(real, 8 + 25);
    // The long names were on the phone: each is renamed there, under the name it has now.
    for (int i = 0; i < 4; ++i) {
        // Renames are keyed by GUID, which stays the same while the file name changes. The new
        // base and the file type are stored apart and must join into a key of the result.
        const QVariantMap rename = renames.value(QStringLiteral("OG%1").arg(i)).toMap();
        ASSERT_FALSE(rename.isEmpty()) << i;
        EXPECT_TRUE(result.contains(rename.value("new").toString() + u'.' + rename.value("fileType").toString()));
    }
    for (const QString &guid : renames.keys())
        EXPECT_TRUE(guid.startsWith(QStringLiteral("OG"))) << "only files already on the phone are renamed";
}

TEST(RingtoneOrder, CompanionMustComeBeforeItsRingtone)
{
    // Whichever of the pair the dictionary meets first decides; find both orders among names.
    bool sawGood = false, sawBad = false;
    KBDYGeneratorState state;
    // Stops as soon as both orders have turned up. The bound of 200 only keeps the test from
    // running on if one of them never did.
    for (int i = 0; i < 200 && !(sawGood && sawBad); ++i) {
        const QString base = KBDYRingtoneManagerGenerateHash(state);
        QVariantMap result{{base + ".mp3", QVariantMap{{"Name", "A"}, {"GUID", "G"}}},
                           {base + ".m4r", QVariantMap{{"Name", "A"}, {"GUID", "G"}}}};
        KBDYDictionary *dict = KBDYDictionaryWithCapacity(10);
        // QMap iterates in key order and '4' sorts before 'p', so the m4r always goes in first.
        // Whichever key then comes out first is decided by the hashes, not by the order of
        // insertion.
        for (auto it = result.begin(); it != result.end(); ++it)
            KBDYDictionarySetObjectForKey(dict, &it.value(), &it.key());
        QStringList order;
        KBDYDictionaryGetKeysAndValues(dict, &order, nullptr);
        KBDYDictionaryRelease(dict);
        auto bad = KBDYRingtoneManagerIsValidFor111(result);
        if (order.first().endsWith(".m4r")) {
            sawGood = true;
            EXPECT_FALSE(bad);
        } else {
            sawBad = true;
            ASSERT_TRUE(bad);
            // The ringtone is reported, not its companion, so the mp3 is the name the order fix
            // has to deal with.
            EXPECT_EQ(*bad, QStringList{base + ".mp3"});
        }
    }
    // Without this check the test could pass after seeing just one order, with the other branch
    // never run.
    EXPECT_TRUE(sawGood && sawBad);
}

TEST(FirmwareDictionary, GrowthFollowsTheFirmwareSizes)
{
    struct Case {
        // Buckets are a power of two and the capacity is three quarters of them. A request of 7
        // exceeds the 6 that 8 buckets hold, so it gets 16 buckets with room for 12, while a
        // request of 12 still fits there exactly.
        int32_t request, capacity, buckets;
    } cases[] = {{1, 3, 4}, {3, 3, 4}, {4, 6, 8}, {6, 6, 8}, {7, 12, 16}, {10, 12, 16}, {12, 12, 16}, {13, 24, 32}, {24, 24, 32}, {25, 48, 64}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.request);
        KBDYDictionary *dict = KBDYDictionaryWithCapacity(c.request);
        EXPECT_EQ(dict->capacity, c.capacity);
        EXPECT_EQ(dict->buckets, c.buckets);
        KBDYDictionaryRelease(dict);
    }
    // Insertions grow the table when it is full, keeping every entry.
    KBRFakeDict fake;
    // A new table states a capacity of 3 but has no buckets yet. The fourth insertion goes past 3
    // and moves it to the next size, 6 in 8 buckets.
    EXPECT_EQ(fake.table().buckets, 0);
    EXPECT_EQ(fake.table().capacity, 3);
    for (int i = 0; i < 4; ++i)
        ASSERT_TRUE(fake.setObject(i, QStringLiteral("key%1").arg(i)));
    EXPECT_EQ(fake.table().capacity, 6);
    EXPECT_EQ(fake.table().buckets, 8);
    EXPECT_EQ(fake.table().mutations, 5);
    // Setting a key that is present replaces its value, so the count stays at 4 and the key is
    // listed once.
    ASSERT_TRUE(fake.setObject(99, QStringLiteral("key1")));
    EXPECT_EQ(fake.count(), 4);
    // Enumeration follows the slots and not the insertions, so the keys are sorted before they are
    // compared.
    QStringList sorted = fake.keyEnumerator();
    sorted.sort();
    EXPECT_EQ(sorted, QStringList({"key0", "key1", "key2", "key3"}));
    EXPECT_EQ(fake.description(), fake.keyEnumerator().join(u'\n') + u'\n');
}

TEST(FirmwareDictionary, KeysSitWhereProbingFromTheirHashFindsThem)
{
    KBDYDictionary *dict = KBDYDictionaryWithCapacity(10);
    QStringList keys;
    for (int i = 0; i < 40; ++i) {
        keys << QStringLiteral("R%1.m4r").arg(i);
        QVariant v(i);
        ASSERT_EQ(KBDYDictionarySetObjectForKey(dict, &v, &keys.last()), 1);
    }
    EXPECT_EQ(KBDYDictionaryGetCount(dict), 40);
    // The mask replaces a remainder and is right only because the bucket count is a power of two.
    // Starting from a capacity of 12, forty keys grow the table to 24 and then 48, which means 64
    // buckets and a mask of 63.
    const uint32_t mask = uint32_t(dict->buckets - 1);
    for (const QString &key : keys) {
        int32_t slot = KBDYDictionaryFB2(dict, key).match;
        ASSERT_GE(slot, 0);
        EXPECT_EQ(dict->values[size_t(slot)].toInt(), keys.indexOf(key));
        // Every slot from the key's start to its own is taken: linear probing by one.
        for (uint32_t i = KBDYDictionaryScramble(KBDYDefaultKeyHash(key)) & mask; i != uint32_t(slot); i = (i + 1) & mask)
            EXPECT_TRUE(KBDYDictionaryHashKeyIsValue(dict, int32_t(i)));
    }
    // The twin starts with the same capacity and takes the same keys in the same order. Both
    // matter, since colliding keys get their slots by who came first and by when the table grew.
    KBRFakeDict fake(10);
    for (int i = 0; i < 40; ++i)
        fake.setObject(i, keys[i]);
    QStringList order;
    KBDYDictionaryGetKeysAndValues(dict, &order, nullptr);
    EXPECT_EQ(fake.keyEnumerator(), order) << "the class twin orders as the C dictionary does";
    KBDYDictionaryRelease(dict);
}

TEST(FirmwareDictionary, NullArgumentsAreRefusedWithTheirCodes)
{
    KBDYDictionary *dict = KBDYDictionaryWithCapacity(3);
    QString key = QStringLiteral("k");
    QVariant value(1);
    struct Case {
        KBDYDictionary *dict;
        const QVariant *value;
        const QString *key;
        int32_t code;
    } cases[] = {{nullptr, &value, &key, 2}, {dict, &value, nullptr, 0}, {dict, nullptr, &key, 1}, {dict, nullptr, nullptr, 0}};
    for (const Case &c : cases) {
        // The code and file outlive a call, so they are cleared first; otherwise a case could pass
        // on what the one before it left behind.
        KBDYErrorClear();
        EXPECT_EQ(KBDYDictionarySetObjectForKey(c.dict, c.value, c.key), 0);
        // The key is tested before the value: with both null the code is 0, the code for a null
        // key. As 0 is a real code here, the file name below is what shows that an error was
        // recorded.
        EXPECT_EQ(KBDYErrorGetCode(), c.code);
        EXPECT_STREQ(KBDYErrorGetFile(), "KBRFDInternal");
    }
    EXPECT_EQ(KBDYDictionaryGetCount(dict), 0);
    KBDYDictionaryRelease(dict);
}

TEST(FirmwareDictionary, ScrambleAndDefaultHashGiveTheDocumentedValues)
{
    // Worked out apart from this code (Python, modulo 2^32).
    struct Case {
        uint32_t h, scrambled;
    } cases[] = {{0u, 0xdbb4ee0fu}, {1u, 0x91c4ec52u}, {0xffffffffu, 0xeb6964a5u}, {0x12345678u, 0x6e20204au}};
    for (const Case &c : cases)
        EXPECT_EQ(KBDYDictionaryScramble(c.h), c.scrambled) << c.h;
    // An empty string runs no hashing step and returns the start value. This and the value for "a"
    // are the 32-bit FNV-1a results. A changed hash would move keys to other slots and so alter
    // the order that the ringtone checks depend on.
    EXPECT_EQ(KBDYDefaultKeyHash(QString()), 2166136261u);
    EXPECT_EQ(KBDYDefaultKeyHash(QStringLiteral("a")), 0xe40c292cu);
}
