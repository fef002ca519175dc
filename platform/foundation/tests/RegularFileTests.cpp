// Files that are not what they seem: a FIFO, a link to an endless device, a folder and a file
// past the limit are refused at once with an error, by the raw reader and by the readers built
// on it (property lists, the settings list). Every read runs under a watchdog that releases a
// reader stuck on a FIFO, so that a regression fails instead of hanging the suite.
#include "Defaults.h"
#include "PropertyList.h"
#include "RegularFile.h"
#include "TestSupport.h"

#include <QDir>
#include <QFile>

#include <gtest/gtest.h>

#include <cerrno>

using namespace plat;

namespace {

QString freshDir(const QString &name)
{
    const QString dir = test::scratchDir() + "/" + name;
    EXPECT_TRUE(QDir().mkpath(dir));
    return dir;
}

struct Place {
    const char *name;
    int err; // 0: read
};

QString make(const QString &dir, const char *name)
{
    const QString path = dir + "/" + name;
    const QString what = QString::fromLatin1(name);
    if (what == "fifo")
        EXPECT_TRUE(test::makeFifo(path));
    else if (what == "zero")
        EXPECT_TRUE(QFile::link("/dev/zero", path));
    else if (what == "folder")
        EXPECT_TRUE(QDir().mkpath(path));
    else if (what == "large") {
        QFile f(path);
        EXPECT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(QByteArray(65, 'x'));
    } else if (what == "plist") {
        EXPECT_TRUE(writePropertyListFile(path, QVariantMap{{"a", 1}}, PlistFormat::XML));
    } else if (what == "link") {
        EXPECT_TRUE(writePropertyListFile(dir + "/target", QVariantMap{{"a", 1}}, PlistFormat::XML));
        EXPECT_TRUE(QFile::link(dir + "/target", path));
    }
    return path;
}

const Place kPlaces[] = {{"fifo", EINVAL}, {"zero", EINVAL}, {"folder", EISDIR},
                         {"missing", ENOENT}, {"plist", 0}, {"link", 0}};

} // namespace

TEST(RegularFile, OnlyRegularFilesAreReadAndOnlyUpToTheLimit)
{
    const QString dir = freshDir("raw");
    for (const Place &p : kPlaces) {
        SCOPED_TRACE(p.name);
        const QString path = make(dir, p.name);
        std::optional<QByteArray> got;
        Error error;
        ASSERT_TRUE(test::returnsWithoutWaitingOnFifo(path, [&] { got = readRegularFile(path, 4096, &error); }));
        EXPECT_EQ(got.has_value(), p.err == 0);
        if (p.err) {
            EXPECT_EQ(error.domain, kPOSIXErrorDomain);
            EXPECT_EQ(error.code, p.err);
        }
    }
    const QString large = make(dir, "large");
    Error error;
    EXPECT_FALSE(readRegularFile(large, 64, &error));
    EXPECT_EQ(error.code, EFBIG);
    EXPECT_EQ(readRegularFile(large, 65).value_or(QByteArray()), QByteArray(65, 'x'));
    EXPECT_EQ(readRegularFile(dir + "/plist", 4096).value_or(QByteArray()).left(5), "<?xml");
    // Resources built into the program are read as Qt reads them.
    QFile resource(":/extra/hello.txt");
    ASSERT_TRUE(resource.open(QIODevice::ReadOnly));
    EXPECT_EQ(readRegularFile(":/extra/hello.txt", 4096).value_or(QByteArray("none")), resource.readAll());
    EXPECT_FALSE(readRegularFile(":/extra/hello.txt", 1));
    EXPECT_FALSE(readRegularFile(":/extra/missing.txt", 4096));
}

TEST(RegularFile, PropertyListsAreReadOnlyFromRegularFiles)
{
    const QString dir = freshDir("plists");
    for (const Place &p : kPlaces) {
        SCOPED_TRACE(p.name);
        const QString path = make(dir, p.name);
        QVariant got;
        Error error;
        ASSERT_TRUE(test::returnsWithoutWaitingOnFifo(path, [&] { got = readPropertyListFile(path, &error); }));
        EXPECT_EQ(got.isValid(), p.err == 0);
        if (p.err) {
            EXPECT_EQ(error.code, p.err);
        } else {
            EXPECT_EQ(got.toMap().value("a").toInt(), 1);
        }
    }
}

// A settings list replaced by a FIFO or a link to /dev/zero: reading the settings at start-up
// answers at once. Writing one replaces a FIFO with a property list (a link is written through,
// as for any linked settings file, so the test never writes to the one to /dev/zero).
TEST(RegularFile, ASettingsListThatIsNoFileIsPassedOver)
{
    for (const char *kind : {"fifo", "zero"}) {
        SCOPED_TRACE(kind);
        const bool fifo = QByteArray(kind) == "fifo";
        qputenv("XDG_CONFIG_HOME", QFile::encodeName(freshDir(QStringLiteral("settings-") + kind)));
        const QString path = qEnvironmentVariable("XDG_CONFIG_HOME") + "/com.example.odd.plist";
        if (fifo)
            ASSERT_TRUE(test::makeFifo(path));
        else
            ASSERT_TRUE(QFile::link("/dev/zero", path));
        bool written = false;
        QVariant value;
        ASSERT_TRUE(test::returnsWithoutWaitingOnFifo(path, [&] {
            Defaults d("com.example.odd");
            value = d.value("Name");
            if (fifo)
                written = d.setValue("Name", "stored");
        }));
        EXPECT_FALSE(value.isValid());
        if (fifo) {
            EXPECT_TRUE(written);
            EXPECT_EQ(readPropertyListFile(path).toMap().value("Name"), "stored");
        }
    }
}
