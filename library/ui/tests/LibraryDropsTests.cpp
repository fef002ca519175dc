// What the library window's lists take from a drag: the private list of library tracks decoded
// from arbitrary bytes, and the operation each list answers for a table of drags.
#include "QVLibraryDrops.h"

#include "PropertyList.h"
#include "TestSupport.h"

#include <QDir>
#include <QFile>
#include <QMimeData>
#include <QUrl>

#include <gtest/gtest.h>

#include <sys/xattr.h>

namespace {

using namespace QVLibraryDrops;

namespace {

// A binary property list of one array holding one string of three UTF-16 units (the form that
// can carry a NUL).
QByteArray binaryListOfOne(const QString &text)
{
    QByteArray b("bplist00");
    b += QByteArray("\xA1\x01", 2); // object 0 at 8: an array of one, object 1
    b += '\x63';                      // object 1 at 10: a UTF-16 string of three units
    for (QChar c : text.left(3))
        b += char(c.unicode() >> 8), b += char(c.unicode() & 0xff);
    b += QByteArray("\x08\x0A", 2);   // the offset table at 17
    b += QByteArray(6, '\0') + "\x01\x01"; // offsets and references one byte each
    for (quint64 v : {quint64(2), quint64(0), quint64(17)})
        for (int i = 7; i >= 0; --i)
            b += char((v >> (8 * i)) & 0xff);
    return b;
}

} // namespace

TEST(LibraryDrops, PrivateListDecodesOnlyArraysOfPaths)
{
    const QByteArray binary = plat::dataFromPropertyList(QVariantList{"/a/b.m4a"}, plat::PlistFormat::Binary);
    struct Case {
        const char *what;
        QByteArray data;
        std::optional<QStringList> paths;
    } cases[] = {
        {"two paths", encodeLibraryFilePaths({"/l/One.original.aif", "/l/G/Two.original.m4a"}),
         QStringList{"/l/One.original.aif", "/l/G/Two.original.m4a"}},
        {"binary form", binary, QStringList{"/a/b.m4a"}},
        {"empty array", encodeLibraryFilePaths({}), QStringList{}},
        {"no property list", "not a plist", std::nullopt},
        {"empty bytes", QByteArray(), std::nullopt},
        {"a dictionary", plat::dataFromPropertyList(QVariantMap{{"a", "b"}}, plat::PlistFormat::XML), std::nullopt},
        {"a number in the array", plat::dataFromPropertyList(QVariantList{"/a", 3}, plat::PlistFormat::XML), std::nullopt},
        {"an empty path", plat::dataFromPropertyList(QVariantList{"/a", ""}, plat::PlistFormat::XML), std::nullopt},
        {"a nested array", plat::dataFromPropertyList(QVariantList{QVariantList{"/a"}}, plat::PlistFormat::XML), std::nullopt},
        {"cut short", encodeLibraryFilePaths({"/a/b"}).left(40), std::nullopt},
        {"a handmade binary list", binaryListOfOne("a/b"), QStringList{"a/b"}},
        {"a path holding a NUL", binaryListOfOne(QString("a") + QChar(0) + "b"), std::nullopt},
    };
    for (const Case &c : cases)
        EXPECT_EQ(decodeLibraryFilePaths(c.data), c.paths) << c.what;
}

TEST(LibraryDrops, DraggedPathsPreferThePrivateList)
{
    QMimeData both;
    both.setUrls({QUrl::fromLocalFile("/outside/a.wav"), QUrl("https://example.org/b.wav")});
    bool fromLibrary = true;
    EXPECT_EQ(draggedPaths(&both, &fromLibrary), QStringList{"/outside/a.wav"});
    EXPECT_FALSE(fromLibrary);
    both.setData(kQVLocalLibraryFilePathsType, encodeLibraryFilePaths({"/lib/a.original.aif"}));
    EXPECT_EQ(draggedPaths(&both, &fromLibrary), QStringList{"/lib/a.original.aif"});
    EXPECT_TRUE(fromLibrary);
    // A damaged private list is an empty drag, not the outside files.
    both.setData(kQVLocalLibraryFilePathsType, "garbage");
    EXPECT_TRUE(draggedPaths(&both, &fromLibrary).isEmpty());
    EXPECT_TRUE(fromLibrary);
}

TEST(LibraryDrops, OutlineAnswersCopyMoveOrNone)
{
    // The library holds /lib; group "G" is row 1, its track may move onto any other row.
    OutlineDropQuestions ask;
    ask.isOpenable = [](const QString &p) { return isOpenableType(p, {"m4a", "aif", "'AIFF'"}, nullptr); };
    ask.containsFile = [](const QString &p) { return p.startsWith("/lib/"); };
    ask.acceptOnRow = [](const QString &p, int row) { return !(p.startsWith("/lib/G/") && row == 1); };
    struct Case {
        const char *what;
        QStringList paths;
        int row;
        Qt::DropAction operation;
    } cases[] = {
        {"outside audio", {"/home/u/a.m4a", "/home/u/B.AIF"}, 0, Qt::CopyAction},
        {"outside, one not openable", {"/home/u/a.m4a", "/home/u/notes.txt"}, 0, Qt::IgnoreAction},
        {"library track onto another group", {"/lib/G/t.original.aif"}, 0, Qt::MoveAction},
        {"library track onto its own group", {"/lib/G/t.original.aif"}, 1, Qt::IgnoreAction},
        {"mixed library and outside", {"/lib/t.original.aif", "/home/u/a.m4a"}, 1, Qt::IgnoreAction},
        {"nothing", {}, 1, Qt::IgnoreAction},
        {"no row under the pointer", {"/home/u/a.m4a"}, -1, Qt::IgnoreAction},
    };
    for (const Case &c : cases)
        EXPECT_EQ(outlineDropOperation(c.paths, c.row, ask), c.operation) << c.what;
}

TEST(LibraryDrops, TrackListTakesAudioPackagedTracksAndOnePackage)
{
    const QString dir = plat::test::scratchDir();
    QDir().mkpath(dir + "/One.qvpl");
    QDir().mkpath(dir + "/Two.qvpl");
    QDir().mkpath(dir + "/Share.qvpt");
    const auto openable = [](const QString &p) { return isOpenableType(p, {"m4a", "wav", "'AIFF'"}); };
    struct Case {
        const char *what;
        QStringList paths;
        Qt::DropAction operation;
    } cases[] = {
        {"one package", {dir + "/One.qvpl"}, Qt::CopyAction},
        {"two packages", {dir + "/One.qvpl", dir + "/Two.qvpl"}, Qt::IgnoreAction},
        {"a package with audio", {dir + "/One.qvpl", dir + "/a.m4a"}, Qt::IgnoreAction},
        {"packaged track and audio", {dir + "/Share.qvpt", dir + "/a.M4A", dir + "/b.wav"}, Qt::CopyAction},
        {"one file of another kind", {dir + "/a.m4a", dir + "/notes.txt"}, Qt::IgnoreAction},
        {"nothing", {}, Qt::IgnoreAction},
    };
    for (const Case &c : cases)
        EXPECT_EQ(trackListDropOperation(c.paths, QString(), openable), c.operation) << c.what;

    // A file without an extension counts by its stored type code.
    const QString typed = dir + "/Recording";
    QFile f(typed);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.close();
    if (::setxattr(qPrintable(typed), "user.com.vevozeder.type", "AIFF", 4, 0) != 0)
        GTEST_SKIP() << "the scratch file system keeps no user attributes";
    EXPECT_EQ(quotedTypeCode(typed), "'AIFF'");
    EXPECT_EQ(trackListDropOperation({typed}, QString(), openable), Qt::CopyAction);
    ASSERT_EQ(::setxattr(qPrintable(typed), "user.com.vevozeder.type", "TEXT", 4, 0), 0);
    EXPECT_EQ(trackListDropOperation({typed}, QString(), openable), Qt::IgnoreAction);
}

} // namespace
