/*
 * Property lists are written and read back in XML and binary, exchanged with Python's plistlib,
 * and refused when damaged or not representable. sampleTree() supplies one tree that covers the
 * value types for the round trips. bplist() and arrayOf() assemble binary files byte by byte,
 * which allows references and nesting that the writer would not produce. The file tests add error
 * domains and replacement of existing files.
 */
#include "PropertyList.h"
#include "TestSupport.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTimeZone>
#include <QUrl>

#include <gtest/gtest.h>

using namespace plat;

namespace {

QVariantMap sampleTree()
{
    QVariantMap inner{{"uid", QVariant::fromValue(PlistUID{42})},
                      {"empty list", QVariantList{}},
                      {"empty map", QVariantMap{}}};
    // Several entries sit on a boundary: the smallest 64-bit integer, a date before 2001, which
    // binary stores as negative seconds, and data containing a NUL, whose length of 8 must be
    // given because the literal would otherwise end at once.
    return {
        {"string", QString::fromUtf8("h\xc3\xa9llo <&> \xe2\x82\xac")},
        {"empty string", QString()},
        {"int", 7},
        {"negative", -123456},
        {"big", qint64(1) << 40},
        {"most negative", std::numeric_limits<qint64>::min()},
        {"real", 3.25},
        {"yes", true},
        {"no", false},
        {"data", QByteArray("\x00\x01\xff zero", 8)},
        {"date", QDateTime(QDate(2021, 3, 4), QTime(5, 6, 7), Qt::UTC)},
        {"old date", QDateTime(QDate(1990, 12, 31), QTime(23, 59, 59), Qt::UTC)},
        {"list", QVariantList{1, QString("two"), QVariantList{3.5}, inner}},
        {"map", inner},
    };
}

// A binary property list made of the given encoded objects (one-byte references).
QByteArray bplist(const QList<QByteArray> &objects, quint64 top = 0)
{
    // The layout is the 8-byte header, the objects, the offset table and a 32-byte trailer. With
    // one empty array, the object is at offset 8, the table at 9, and the file is 8 + 1 + 4 + 32 =
    // 45 bytes long.
    QByteArray out("bplist00");
    QList<quint64> offsets;
    for (const QByteArray &o : objects) {
        offsets.push_back(quint64(out.size()));
        out += o;
    }
    const quint64 table = quint64(out.size());
    for (quint64 off : offsets) {
        for (int i = 3; i >= 0; --i)
            out.append(char((off >> (8 * i)) & 0xFF));
    }
    QByteArray trailer(32, '\0');
    trailer[6] = 4; // offset size
    // Must match arrayOf, which writes each reference as two bytes. One byte could not number the
    // 601 objects of the deep case.
    trailer[7] = 2; // reference size
    auto put64 = [&](int at, quint64 v) {
        for (int i = 0; i < 8; ++i)
            trailer[at + i] = char((v >> (8 * (7 - i))) & 0xFF);
    };
    // The trailer holds three big-endian 64-bit numbers: the object count, the index of the top
    // object and the offset of the table. The top index is not checked here, so a test can point
    // it past the end.
    put64(8, quint64(objects.size()));
    put64(16, top);
    put64(24, table);
    return out + trailer;
}

QByteArray arrayOf(const QList<int> &refs)
{
    QByteArray o;
    // The low four bits hold the count, and 15 is reserved for longer arrays, so at most 14
    // references fit. arrayOf({7}) gives A1 00 07.
    o.append(char(0xA0 | refs.size()));
    for (int r : refs) {
        o.append(char(r >> 8));
        o.append(char(r & 0xFF));
    }
    return o;
}

} // namespace

TEST(PropertyList, RoundTripsEveryValueTypeInBothFormats)
{
    const QVariantMap tree = sampleTree();
    for (PlistFormat f : {PlistFormat::XML, PlistFormat::Binary}) {
        Error e;
        const QByteArray bytes = dataFromPropertyList(tree, f, &e);
        ASSERT_FALSE(bytes.isEmpty()) << e.localizedDescription().toStdString();
        // Starts out as a value the reader has to overwrite; the check against f below shows that
        // it recognised the format from the bytes alone.
        PlistFormat detected{};
        const QVariant back = propertyListFromData(bytes, &e, &detected);
        ASSERT_TRUE(back.isValid()) << e.localizedDescription().toStdString();
        EXPECT_EQ(detected, f);
        EXPECT_EQ(back.toMap(), tree) << bytes.toStdString();
        EXPECT_EQ(back.toMap().value("big").toLongLong(), qint64(1) << 40);
        EXPECT_EQ(back.toMap().value("map").toMap().value("uid").value<PlistUID>().value, 42u);
    }
}

// Python's plistlib reads what we write, and we read what it writes back.
TEST(PropertyList, InteroperatesWithPythonPlistlib)
{
    const QString dir = test::scratchDir();
    const QVariantMap tree = sampleTree();
    for (PlistFormat f : {PlistFormat::XML, PlistFormat::Binary}) {
        const QString ours = dir + (f == PlistFormat::XML ? "/ours.xml.plist" : "/ours.bin.plist");
        // Python always writes this file in binary, even when ours is XML.
        const QString theirs = ours + ".py";
        ASSERT_TRUE(writePropertyListFile(ours, tree, f));
        QProcess py;
        // From XML, plistlib may hand the UID over as a dictionary with the key CF$UID and write
        // it out as such. The final comparison with tree then also needs our reader to turn that
        // dictionary back into a PlistUID.
        py.start("python3", {"-c",
                             "import plistlib,sys\n"
                             "v=plistlib.load(open(sys.argv[1],'rb'))\n"
                             "assert v['string']=='h\\u00e9llo <&> \\u20ac', v['string']\n"
                             "assert v['most negative']==-2**63 and v['big']==2**40\n"
                             "assert v['map']['uid'] in (plistlib.UID(42), {'CF$UID': 42})\n"
                             "assert v['data']==b'\\x00\\x01\\xff zero'\n"
                             "plistlib.dump(v,open(sys.argv[2],'wb'),fmt=plistlib.FMT_BINARY)\n",
                             ours, theirs});
        ASSERT_TRUE(py.waitForFinished(120000));
        ASSERT_EQ(py.exitCode(), 0) << py.readAllStandardError().toStdString();
        Error e;
        const QVariant back = readPropertyListFile(theirs, &e);
        ASSERT_TRUE(back.isValid()) << e.localizedDescription().toStdString();
        EXPECT_EQ(back.toMap(), tree);
    }
}

TEST(PropertyList, RefusesHostileOrDamagedInput)
{
    QList<QByteArray> deep;
    // Object i refers to object i + 1, so 600 arrays plus the empty one nest 601 levels deep.
    for (int i = 0; i < 600; ++i)
        deep.push_back(arrayOf({i + 1}));
    deep.push_back(arrayOf({}));
    QList<QByteArray> bomb; // each level holds ten references to the next: 10^40 nodes expanded
    // Each array takes just 21 bytes and the nesting is 41 levels, so the input stays tiny while a
    // reader that copies every reference would never finish.
    for (int i = 0; i < 40; ++i)
        bomb.push_back(arrayOf(QList<int>(10, i + 1)));
    bomb.push_back(arrayOf({}));
    const QByteArray deepXml = "<plist>" + QByteArray("<array>").repeated(100000) + "</plist>";
    QByteArray truncated = bplist({arrayOf({1}), arrayOf({})});
    // Cuts into the trailer, whose position is counted from the end of the file.
    truncated.chop(5);

    // In the dictionary cases, D1 00 01 00 02 is one pair with its key at object 1 and its value
    // at object 2. The key 10 05 is the integer 5, and 52 'x' 00 is a two-character string ending
    // in NUL.
    const struct {
        const char *name;
        QByteArray bytes;
    } cases[] = {
        {"empty", {}},
        {"garbage", "not a property list at all"},
        {"bad magic only", "bplist00"},
        {"truncated", truncated},
        {"reference out of range", bplist({arrayOf({7})})},
        {"top out of range", bplist({arrayOf({})}, 5)},
        {"self cycle", bplist({arrayOf({0})})},
        {"longer cycle", bplist({arrayOf({1}), arrayOf({2}), arrayOf({0})})},
        {"number as dictionary key",
         bplist({QByteArray("\xD1\x00\x01\x00\x02", 5), QByteArray("\x10\x05", 2), QByteArray("\x51x", 2)})},
        {"NUL in dictionary key",
         bplist({QByteArray("\xD1\x00\x01\x00\x02", 5), QByteArray("\x52x\0", 3), QByteArray("\x51x", 2)})},
        {"NUL reference in XML key", "<plist><dict><key>a&#x000;b</key><true/></dict></plist>"},
        {"deep binary", bplist(deep)},
        {"expansion bomb", bplist(bomb)},
        {"deep xml", deepXml},
        {"unterminated xml", "<?xml version=\"1.0\"?><plist><dict><key>a</key><string>"},
    };
    for (const auto &c : cases) {
        Error e;
        EXPECT_FALSE(propertyListFromData(c.bytes, &e).isValid()) << c.name;
        EXPECT_EQ(e.domain, kCocoaErrorDomain) << c.name;
        EXPECT_EQ(e.code, kPropertyListReadCorruptError) << c.name;
    }
    // Nesting just inside the limit still reads.
    QList<QByteArray> ok;
    // These arrays plus the empty one appended below make exactly kPropertyListMaxDepth levels.
    for (int i = 0; i < kPropertyListMaxDepth - 1; ++i)
        ok.push_back(arrayOf({i + 1}));
    ok.push_back(arrayOf({}));
    EXPECT_TRUE(propertyListFromData(bplist(ok)).isValid());
}

TEST(PropertyList, RefusesValuesWithoutPropertyListForm)
{
    // Invalid values are tried at the top and inside containers, since a single one has to make
    // the whole write fail.
    const QVariant cases[] = {
        QVariant(),
        QVariantMap{{"ok", 1}, {"bad", QVariant()}},
        QVariantList{QUrl("file:///x")},
        QDateTime(),
        // Text holding a NUL would be stored cut short.
        QVariantList{QString("a") + QChar(0) + "b"},
        QVariantMap{{QString("a") + QChar(0) + "b", 1}},
    };
    for (const QVariant &v : cases) {
        Error e;
        EXPECT_TRUE(dataFromPropertyList(v, PlistFormat::Binary, &e).isEmpty());
        EXPECT_EQ(e.code, kPropertyListWriteInvalidError);
    }
    QVariant nested = QVariantList{};
    // The starting list counts as a level too, so the result is kPropertyListMaxDepth + 6 deep and
    // the writer must refuse it, just as the reader refuses deep input.
    for (int i = 0; i < kPropertyListMaxDepth + 5; ++i)
        nested = QVariantList{nested};
    EXPECT_TRUE(dataFromPropertyList(nested, PlistFormat::XML).isEmpty());
}

TEST(PropertyList, FilesReportPosixErrorsAndReplaceAtomically)
{
    const QString dir = test::scratchDir();
    Error e;
    EXPECT_FALSE(readPropertyListFile(dir + "/missing.plist", &e).isValid());
    EXPECT_EQ(e.domain, kPOSIXErrorDomain);
    EXPECT_EQ(e.code, ENOENT);
    // The parent directory does not exist, so the file cannot be created and the system's error is
    // reported, not a property list one.
    EXPECT_FALSE(writePropertyListFile(dir + "/no/such/dir/x.plist", QVariantMap{}, PlistFormat::XML, &e));
    EXPECT_EQ(e.domain, kPOSIXErrorDomain);

    const QString path = dir + "/a.plist";
    ASSERT_TRUE(writePropertyListFile(path, QVariantMap{{"v", 1}}, PlistFormat::XML));
    // A failed write leaves the previous contents in place.
    EXPECT_FALSE(writePropertyListFile(path, QVariantMap{{"v", QVariant()}}, PlistFormat::XML));
    EXPECT_EQ(readPropertyListFile(path).toMap().value("v"), 1);
    ASSERT_TRUE(writePropertyListFile(path, QVariantMap{{"v", 2}}, PlistFormat::Binary));
    PlistFormat f{};
    EXPECT_EQ(readPropertyListFile(path, nullptr, &f).toMap().value("v"), 2);
    EXPECT_EQ(f, PlistFormat::Binary);
    // Counts a.plist alone, which relies on scratchDir() giving a directory without other files
    // and on the failed writes leaving nothing.
    EXPECT_EQ(QDir(dir).entryList(QDir::Files).size(), 1); // no temporary files left behind
}
