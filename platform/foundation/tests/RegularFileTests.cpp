// Files that are not what they seem: a FIFO, a link to an endless device, a folder and a file
// past the limit are refused at once with an error, by the raw reader and by the readers built
// on it (property lists, the settings list); the writer replaces only what is missing or a
// regular file. Every call runs under a watchdog that releases a reader stuck on a FIFO, so
// that a regression fails instead of hanging the suite.
#include "Defaults.h"
#include "FileManagerAdditions.h"
#include "FileSyncJournal.h"
#include "PropertyList.h"
#include "RegularFile.h"
#include "TestSupport.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <gtest/gtest.h>

#include <cerrno>
#include <functional>
#include <cstring>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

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
// answers at once. Writing refuses a FIFO, and a link to one, with an error and leaves them as
// they are; a link to a regular file (a settings file kept elsewhere) is written through and
// stays a link. The link to /dev/zero is only read: a writer that replaced it would, as root,
// replace the machine's /dev/zero.
TEST(RegularFile, ASettingsListThatIsNoFileIsPassedOverAndNeverReplaced)
{
    for (const char *kind : {"fifo", "zero", "link-fifo", "link"}) {
        SCOPED_TRACE(kind);
        const QByteArray what(kind);
        const QString config = freshDir(QStringLiteral("settings-") + kind);
        qputenv("XDG_CONFIG_HOME", QFile::encodeName(config));
        const QString path = config + "/com.example.odd.plist";
        const QString elsewhere = freshDir(QStringLiteral("settings-target-") + kind) + "/kept.plist";
        QString fifo = path;
        if (what == "fifo") {
            ASSERT_TRUE(test::makeFifo(path));
        } else if (what == "zero") {
            ASSERT_TRUE(QFile::link("/dev/zero", path));
        } else if (what == "link-fifo") {
            ASSERT_TRUE(test::makeFifo(elsewhere));
            ASSERT_TRUE(QFile::link(elsewhere, path));
            fifo = elsewhere;
        } else {
            ASSERT_TRUE(writePropertyListFile(elsewhere, QVariantMap{{"Name", "old"}}, PlistFormat::XML));
            ASSERT_TRUE(QFile::link(elsewhere, path));
        }
        bool written = false;
        QVariant value;
        Error error;
        ASSERT_TRUE(test::returnsWithoutWaitingOnFifo(fifo, [&] {
            Defaults d("com.example.odd");
            value = d.value("Name");
            if (what != "zero")
                written = d.setValue("Name", "stored", &error);
        }));
        if (what == "link") {
            EXPECT_EQ(value, "old");
            EXPECT_TRUE(written);
            EXPECT_TRUE(QFileInfo(path).isSymLink());
            EXPECT_EQ(readPropertyListFile(elsewhere).toMap().value("Name"), "stored");
            continue;
        }
        EXPECT_FALSE(value.isValid());
        if (what == "zero") {
            EXPECT_EQ(QFileInfo(path).symLinkTarget(), "/dev/zero");
            continue;
        }
        EXPECT_FALSE(written);
        EXPECT_EQ(error.code, EINVAL);
        EXPECT_TRUE(error.localizedDescription().contains("not a regular file"))
            << error.localizedDescription().toStdString();
        struct stat st {};
        ASSERT_EQ(::stat(QFile::encodeName(fifo).constData(), &st), 0);
        EXPECT_TRUE(S_ISFIFO(st.st_mode)) << "the FIFO was replaced";
        EXPECT_EQ(QFileInfo(path).isSymLink(), what == "link-fifo");
    }
    qunsetenv("XDG_CONFIG_HOME");
}

namespace {

// What lies at a path, without following a link: "file:<contents>:<mode>", "link>", "fifo",
// "socket", "folder" or "none".
QString lookAt(const QString &path)
{
    struct stat st {};
    if (::lstat(QFile::encodeName(path).constData(), &st) != 0)
        return "none";
    if (S_ISLNK(st.st_mode))
        return "link>" + QFileInfo(path).symLinkTarget();
    if (S_ISFIFO(st.st_mode))
        return "fifo";
    if (S_ISSOCK(st.st_mode))
        return "socket";
    if (S_ISDIR(st.st_mode))
        return "folder";
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly))
        return "unreadable";
    return "file:" + QString::fromUtf8(f.readAll()) + ":" + QString::number(st.st_mode & 07777, 8);
}

bool makeSocket(const QString &path)
{
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address {};
    address.sun_family = AF_UNIX;
    const QByteArray native = QFile::encodeName(path);
    if (fd < 0 || size_t(native.size()) >= sizeof address.sun_path)
        return false;
    std::memcpy(address.sun_path, native.constData(), size_t(native.size()));
    const bool bound = ::bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0;
    ::close(fd);
    return bound;
}

} // namespace

// The writer replaces what is missing or a regular file, and follows a link only to a regular
// file, whose contents it then replaces while the link stays. Whatever else is there is refused,
// with an error, left as it was and never opened; no private file stays behind either way.
TEST(RegularFile, OnlyMissingAndRegularFilesAreWritten)
{
    const mode_t mask = ::umask(0);
    ::umask(mask);
    const QString newMode = QString::number(0666 & ~mask, 8);
    struct Case {
        const char *name;
        int err; // 0: written
        const char *target; // what the path leads to, below the other folder; "" for itself
    } cases[] = {
        {"missing", 0, ""},           {"regular", 0, ""},           {"link", 0, "target"},
        {"chain", 0, "target"},       {"fifo", EINVAL, ""},         {"link-fifo", EINVAL, "fifo"},
        {"socket", EINVAL, ""},       {"folder", EISDIR, ""},       {"link-folder", EISDIR, "folder"},
        {"dangling", ENOENT, "none"}, {"loop", ELOOP, ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const QByteArray name(c.name);
        const QString dir = freshDir(QStringLiteral("write-") + c.name);
        const QString other = freshDir(QStringLiteral("write-other-") + c.name);
        const QString path = dir + "/settings.plist";
        const QString target = *c.target ? other + "/" + c.target : path;
        if (name == "regular" || name == "link" || name == "chain") {
            QFile f(target);
            ASSERT_TRUE(f.open(QIODevice::WriteOnly));
            f.write("old");
            f.close();
            ASSERT_TRUE(f.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ReadGroup));
        }
        if (name == "fifo" || name == "link-fifo") {
            ASSERT_TRUE(test::makeFifo(target));
        } else if (name == "socket") {
            ASSERT_TRUE(makeSocket(path));
        } else if (name == "folder" || name == "link-folder") {
            ASSERT_TRUE(QDir().mkpath(target));
        }
        if (name == "chain") {
            ASSERT_TRUE(QFile::link(target, other + "/middle"));
            ASSERT_TRUE(QFile::link(other + "/middle", path));
        } else if (name == "loop") {
            ASSERT_TRUE(QFile::link(path, path));
        } else if (target != path) {
            ASSERT_TRUE(QFile::link(target, path));
        }
        const QString pathBefore = lookAt(path), targetBefore = lookAt(target);

        bool ok = false;
        Error error;
        ASSERT_TRUE(test::returnsWithoutWaitingOnFifo(target, [&] { ok = writeRegularFile(path, "new", &error); }));
        EXPECT_EQ(ok, c.err == 0);
        if (c.err) {
            EXPECT_EQ(error.domain, kPOSIXErrorDomain);
            EXPECT_EQ(error.code, c.err);
            EXPECT_EQ(error.userInfo.value(kFilePathErrorKey).toString(), path);
            EXPECT_FALSE(error.localizedDescription().isEmpty());
            EXPECT_EQ(lookAt(path), pathBefore);
            EXPECT_EQ(lookAt(target), targetBefore);
        } else if (target == path) {
            EXPECT_EQ(lookAt(path), "file:new:" + (name == "missing" ? newMode : QString("640")));
        } else {
            EXPECT_EQ(lookAt(path), pathBefore) << "the link stays";
            EXPECT_EQ(lookAt(target), "file:new:640");
        }
        for (const QString &folder : {dir, other})
            for (const QString &entry : QDir(folder).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot))
                EXPECT_FALSE(entry.startsWith(".")) << qPrintable(entry);
    }
    // What a folder or a file in the way refuses, the write's own failure reports.
    Error error;
    EXPECT_FALSE(writeRegularFile(freshDir("write-nowhere") + "/missing/settings.plist", "new", &error));
    EXPECT_EQ(error.code, ENOENT);
    EXPECT_FALSE(writeRegularFile(QString(), "new", &error));
}

// A name the program owns is replaced as an entry, whatever is there but a folder: a link is
// replaced, not followed, and a FIFO is replaced without being opened.
TEST(RegularFile, AnOwnNameIsReplacedAsAnEntry)
{
    const struct {
        const char *name;
        int err;
        const char *after; // what the path holds after
    } cases[] = {
        {"missing", 0, "file:new"}, {"regular", 0, "file:new"}, {"link", 0, "file:new"},
        {"fifo", 0, "file:new"},    {"folder", EISDIR, "folder"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const QString dir = freshDir(QStringLiteral("own-") + c.name);
        const QString path = dir + "/entry.desktop";
        const QByteArray name(c.name);
        ASSERT_TRUE(writeRegularFile(dir + "/target", "kept"));
        if (name == "regular")
            ASSERT_TRUE(writeRegularFile(path, "old"));
        else if (name == "link")
            ASSERT_TRUE(QFile::link(dir + "/target", path));
        else if (name == "fifo")
            ASSERT_TRUE(test::makeFifo(path));
        else if (name == "folder")
            ASSERT_TRUE(QDir().mkpath(path));
        bool ok = false;
        Error error;
        ASSERT_TRUE(test::returnsWithoutWaitingOnFifo(path, [&] { ok = writeRegularFile(path, "new", &error, true); }));
        EXPECT_EQ(ok, c.err == 0);
        if (c.err)
            EXPECT_EQ(error.code, c.err);
        EXPECT_TRUE(lookAt(path).startsWith(QString::fromLatin1(c.after))) << qPrintable(lookAt(path));
        EXPECT_EQ(lookAt(dir + "/target").section(':', 0, 1), "file:kept");
    }
}

// A copy takes every byte however the reads are cut, and says why it stopped when it cannot.
TEST(RegularFile, ADescriptorCopyTakesEveryByteOrSaysWhyNot)
{
    const QString dir = freshDir(QStringLiteral("copy"));
    QByteArray bytes(300 * 1024 + 17, Qt::Uninitialized);
    for (qsizetype i = 0; i < bytes.size(); ++i)
        bytes[i] = char(i * 7 + i / 251);
    const QString source = dir + QStringLiteral("/source");
    ASSERT_TRUE(writeRegularFile(source, bytes));

    const int in = ::open(QFile::encodeName(source).constData(), O_RDONLY | O_CLOEXEC);
    const int out = ::open(QFile::encodeName(dir + QStringLiteral("/copy")).constData(),
                           O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    ASSERT_GE(in, 0);
    ASSERT_GE(out, 0);
    EXPECT_TRUE(copyDescriptor(in, out));
    ::close(out);
    EXPECT_EQ(readRegularFile(dir + QStringLiteral("/copy"), bytes.size() + 1), std::optional(bytes));

    ASSERT_EQ(::lseek(in, 0, SEEK_SET), 0);
    const int full = ::open("/dev/full", O_WRONLY | O_CLOEXEC);
    ASSERT_GE(full, 0);
    errno = 0;
    EXPECT_FALSE(copyDescriptor(in, full));
    EXPECT_EQ(errno, ENOSPC);
    ::close(full);
    ::close(in);

    errno = 0;
    EXPECT_FALSE(copyDescriptor(-1, STDOUT_FILENO));
    EXPECT_EQ(errno, EBADF);
}

// A file replaced by a rename is whole on disk before its name moves, and the folder's new entry
// is on disk after: a power loss leaves the old file or the new one, never an empty one. Every
// writer of the foundation that renames into place does so.
TEST(RegularFile, ReplacementsLastAPowerLoss)
{
    const QString dir = freshDir(QStringLiteral("durable"));
    ASSERT_TRUE(writeRegularFile(dir + "/old", "old"));
    ASSERT_TRUE(writeRegularFile(dir + "/target", "old"));
    ASSERT_TRUE(QFile::link(dir + "/target", dir + "/link"));
    ASSERT_TRUE(QDir().mkpath(dir + "/tree/sub"));
    ASSERT_TRUE(writeRegularFile(dir + "/tree/sub/file", "tree"));
    const struct {
        const char *name;
        std::function<bool()> write;
        const char *destination; // what the rename must name
    } cases[] = {
        {"new file", [&] { return writeRegularFile(dir + "/new", "new"); }, "new"},
        {"replaced file", [&] { return writeRegularFile(dir + "/old", "new"); }, "old"},
        {"file behind a link", [&] { return writeRegularFile(dir + "/link", "new"); }, "target"},
        {"copied file", [&] { return copyItem(dir + "/old", dir + "/copy"); }, "copy"},
        {"copied tree", [&] { return copyItem(dir + "/tree", dir + "/tree copy"); }, "tree copy"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        test::FileSyncJournal journal;
        ASSERT_TRUE(c.write());
        QString why;
        EXPECT_TRUE(journal.replacedDurably(dir + "/" + c.destination, &why)) << qPrintable(why);
    }
}
