// The parts of the SSH transports that need no server: `ls -l` lines and mode strings, the names
// a listing may hold, the translation of socket failures, the timed connect, and recording a host
// key in known_hosts.
#include "OVLSCPConnection.h"
#include "OVLSFTPConnection.h"
#include "OVLSSHSession.h"

#include "TestSupport.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <ctime>
#include <functional>
#include <thread>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// One mode string and the full st_mode value it must give, file type bits included.
struct ModeCase {
    const char *text;
    int expected; // -1: refused
};

TEST(SSHListing, ModeStringsGiveTypeAndPermissionBits)
{
    // A lower-case s or t means the special bit plus execute, an upper-case one the special bit
    // alone. So "-rwSr--r--" keeps 0644 under set-user-ID, while "-rwsr-xr-x" gives 0755.
    const ModeCase cases[] = {
        {"-rw-r--r--", S_IFREG | 0644},
        {"drwxr-xr-x", S_IFDIR | 0755},
        {"lrwxrwxrwx", S_IFLNK | 0777},
        {"-rwsr-xr-x", S_IFREG | S_ISUID | 0755},
        {"-rwSr--r--", S_IFREG | S_ISUID | 0644},
        {"-rwxr-sr-x", S_IFREG | S_ISGID | 0755},
        {"-rw-r-Sr--", S_IFREG | S_ISGID | 0644},
        {"drwxrwxrwt", S_IFDIR | S_ISVTX | 0777},
        {"drwxrwxrwT", S_IFDIR | S_ISVTX | 0776},
        {"crw-rw----", S_IFCHR | 0660},
        {"brw-rw----", S_IFBLK | 0660},
        {"prw-------", S_IFIFO | 0600},
        {"srwxrwxrwx", S_IFSOCK | 0777},
        {"?rw-r--r--", -1},
        {"-rw-r--r-", -1},       // too short
        {"-rwtr-xr-x", -1},      // sticky only in the others' place
        {"-rws--x--s", -1},      // set-group-ID letter in the others' place
        {"-rw-q--r--", -1},
        {"l?????????", -1},
    };
    for (const ModeCase &c : cases) {
        // Starts with every bit set, so a parser that reports success without storing a mode, or
        // only adds bits to it, fails the comparison.
        uint16_t mode = 0xffff;
        const int result = OVLSCPConnection::_getMode(&mode, QByteArray(c.text));
        if (c.expected < 0) {
            EXPECT_EQ(result, -1) << c.text;
        } else {
            EXPECT_EQ(result, 0) << c.text;
            EXPECT_EQ(mode, c.expected) << c.text;
        }
    }
}

// A result of 0 means an entry was parsed, 1 a line to pass over, such as an empty one or the
// total, and -1 a line that is refused. The remaining fields are compared only for 0.
struct LineCase {
    const char *line;
    int result;
    const char *name;
    const char *target;
    const char *group;
    uint64_t size;
};

TEST(SSHListing, ListingLinesGiveNameTargetGroupAndSize)
{
    // The group column may be absent, which gives "-1"; the parser must then not take the size for
    // a group. Spaces inside a name survive, but the one at the end of the line is dropped. A "+",
    // "@" or "." after the mode is accepted. In a line of question marks the name is still used,
    // with an empty group and size 0.
    const LineCase cases[] = {
        {"drwxr-xr-x 2 ann staff 4096 Mar  3  2021 Folder with  spaces ", 0, "Folder with  spaces ", "", "staff", 4096},
        {"-rw-r--r-- 1 ann 1234 Jan 05  2019 no-group", 0, "no-group", "", "-1", 1234},
        {"lrwxrwxrwx 1 ann staff 6 Feb  1  2020 up -> ../a b", 0, "up", "../a b", "staff", 6},
        {"-rw-r--r--+ 1 ann staff 7 Feb  1  2020 acl", 0, "acl", "", "staff", 7},
        {"-rw-r--r--@ 1 ann staff 7 Feb  1  2020 xattr", 0, "xattr", "", "staff", 7},
        {"-rw-r--r--. 1 ann staff 7 Feb  1  2020 context", 0, "context", "", "staff", 7},
        {"l????????? ? ?    ?       ?            ? dangling", 0, "dangling", "", "", 0},
        {"", 1, "", "", "", 0},
        {"total 48", 1, "", "", "", 0},
        {"ls: cannot access 'x': No such file or directory", -1, "", "", "", 0},
        {"ftpd: trouble", -1, "", "", "", 0},
        {"/srv/x unreadable", -1, "", "", "", 0},
        {"-rw-r--r-- 1 ann staff 7 Foo  1  2020 bad-month", -1, "", "", "", 0},
        {"-rw-r--r-- 1 ann staff 7 Feb", -1, "", "", "", 0},
        {"-rw-r--r-- 1 ann staff 7 Feb  1  2020", -1, "", "", "", 0},
        {"-rw-r--r-- 1", -1, "", "", "", 0},
    };
    // One record serves all lines, so values left from an earlier line would show: "acl" must not
    // inherit the link target of "up", nor "dangling" the group of the line before it.
    auto info = std::make_unique<OVLSCPFileInfo>();
    for (const LineCase &c : cases) {
        ASSERT_EQ(OVLSCPConnection::_getFileInfo(info.get(), QByteArray(c.line)), c.result) << c.line;
        if (c.result != 0)
            continue;
        EXPECT_STREQ(info->name, c.name) << c.line;
        EXPECT_STREQ(info->linkTarget, c.target) << c.line;
        EXPECT_STREQ(info->ftpstat.group, c.group) << c.line;
        EXPECT_EQ(info->ftpstat.size, c.size) << c.line;
    }
    // The explicit length keeps the embedded NUL. Built from the pointer alone, the array would
    // end at "nul" and pass as a valid line.
    static const char withNul[] = "-rw-r--r-- 1 ann staff 7 Feb  1  2020 nul\0byte";
    EXPECT_EQ(OVLSCPConnection::_getFileInfo(info.get(), QByteArray(withNul, sizeof withNul - 1)), -1);
}

TEST(SSHListing, DevicesCarryMajorAndMinorWithOrWithoutGroup)
{
    auto info = std::make_unique<OVLSCPFileInfo>();
    // Devices have "major, minor" where other entries have their size. The major number goes into
    // the top eight bits: "3, 2" gives 0x03000002.
    ASSERT_EQ(OVLSCPConnection::_getFileInfo(info.get(), "crw-r--r-- 1 root 3, 2 Dec 15  2020 ttyp2"), 0);
    EXPECT_EQ(info->ftpstat.device, (3u << 24) | 2u);
    EXPECT_STREQ(info->ftpstat.group, "-1");
    EXPECT_STREQ(info->name, "ttyp2");
    // The same with a group column, so the parser cannot rely on a fixed number of fields: "8, 1"
    // gives 0x08000001.
    ASSERT_EQ(OVLSCPConnection::_getFileInfo(info.get(), "brw-rw---- 1 root disk 8, 1 Dec 15  2020 sda1"), 0);
    EXPECT_EQ(info->ftpstat.device, (8u << 24) | 1u);
    EXPECT_STREQ(info->ftpstat.group, "disk");
    EXPECT_EQ(info->ftpstat.mode & S_IFMT, S_IFBLK);
}

TEST(SSHListing, DatesTakeTheirYearOrTheLastYearTheMonthCameRound)
{
    // The expected years depend on the current date, because a listing line with a time of day
    // carries no year.
    const time_t now = ::time(nullptr);
    struct tm today{};
    ::localtime_r(&now, &today);
    static const char *const months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                         "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    auto info = std::make_unique<OVLSCPFileInfo>();
    // Parses one line and returns its time broken down in local time. It uses EXPECT_EQ because
    // the ASSERT macros cannot be used in a function that returns a value.
    auto yearOf = [&](const QByteArray &line) {
        EXPECT_EQ(OVLSCPConnection::_getFileInfo(info.get(), line), 0) << line.constData();
        const time_t t = info->ftpstat.modificationTime;
        struct tm stamp{};
        ::localtime_r(&t, &stamp);
        return stamp;
    };
    // The current month counts as this year.
    const struct tm sameMonth =
        yearOf(QByteArray("-rw-r--r-- 1 a b 1 ") + months[today.tm_mon] + " 1 07:09 f");
    EXPECT_EQ(sameMonth.tm_year, today.tm_year);
    EXPECT_EQ(sameMonth.tm_hour, 7);
    EXPECT_EQ(sameMonth.tm_min, 9);
    // In December there is no following month within the year, and the index would run past the
    // table.
    if (today.tm_mon < 11) {
        // Next month has not come round yet this year, so it means last year: read in March, "Apr
        // 1" is April of the year before.
        const struct tm later = yearOf(QByteArray("-rw-r--r-- 1 a b 1 ") + months[today.tm_mon + 1] + " 1 12:00 f");
        EXPECT_EQ(later.tm_year, today.tm_year - 1);
    }
    const struct tm dated = yearOf("-rw-r--r-- 1 a b 1 Jul 14  2003 f");
    // tm_year counts from 1900 and tm_mon from 0, so July 2003 is 103 and 6.
    EXPECT_EQ(dated.tm_year, 103);
    EXPECT_EQ(dated.tm_mon, 6);
    EXPECT_EQ(dated.tm_mday, 14);
}

TEST(SSHListing, LongFieldsAreCutToFit)
{
    auto info = std::make_unique<OVLSCPFileInfo>();
    // Longer than the name buffer. Overlong fields are shortened and the line is still accepted,
    // not refused.
    const QByteArray name(2000, 'n');
    ASSERT_EQ(OVLSCPConnection::_getFileInfo(info.get(), "-rw-r--r-- 1 averyveryverylongowner agrouplongerthan8 1 Jan 1 2000 " + name), 0);
    EXPECT_EQ(qstrlen(info->name), sizeof info->name - 1);
    // Fifteen characters and the terminating NUL are kept of the owner, seven and the NUL of the
    // group.
    EXPECT_STREQ(info->ftpstat.owner, "averyveryverylo");
    EXPECT_STREQ(info->ftpstat.group, "agroupl");
}

TEST(SSHListing, LinkTargetsAreAbsoluteOrBelowTheFolder)
{
    auto info = std::make_unique<OVLSCPFileInfo>();
    ASSERT_EQ(OVLSCPConnection::_getFileInfo(info.get(), "lrwxrwxrwx 1 a b 1 Jan 1 2000 l -> /abs/t"), 0);
    // An absolute target ignores the folder passed in.
    EXPECT_EQ(OVLSCPConnection::_targetOfLink(*info, QStringLiteral("/home/a")), QStringLiteral("/abs/t"));
    ASSERT_EQ(OVLSCPConnection::_getFileInfo(info.get(), "lrwxrwxrwx 1 a b 1 Jan 1 2000 l -> rel/t"), 0);
    EXPECT_EQ(OVLSCPConnection::_targetOfLink(*info, QStringLiteral("/home/a")), QStringLiteral("/home/a/rel/t"));
    // The root folder already ends in a slash, so joining must not give "//rel/t".
    EXPECT_EQ(OVLSCPConnection::_targetOfLink(*info, QStringLiteral("/")), QStringLiteral("/rel/t"));
}

// Names a server lists: what names an item of the folder, and what would lead out of it.
TEST(SSHListing, ListedNamesNeverLeadOutOfTheirFolder)
{
    // The two transports differ in two places. The SCP listing drops "." and "..", which SFTP
    // keeps, and SFTP refuses a name of 1024 bytes that SCP still lists.
    const struct {
        QByteArray name;
        bool sftp; // listed by SFTP, which keeps "." and ".." as the server sends them
        bool scp;
    } cases[] = {
        {"take.wav", true, true},
        {"x -> y", true, true},
        {"line\nbreak", true, true},
        {"-rf", true, true},
        {".hidden", true, true},
        {".", true, false},
        {"..", true, false},
        {"../../etc", false, false},
        {"a/b", false, false},
        {"/abs", false, false},
        {"", false, false},
        {QByteArray("nul\0byte", 8), false, false},
        {QByteArray(1023, 'n'), true, true},
        {QByteArray(1024, 'n'), false, true},
    };
    // Collects the names as the listing script would send them: a type letter, the name, then a
    // NUL. The whole stream is parsed once after the loop.
    QByteArray records;
    QStringList expected;
    for (const auto &c : cases) {
        // Shortened so that a failure with one of the long names stays readable.
        const std::string shown = c.name.left(40).toStdString();
        // The length is passed along with the pointer, so a NUL inside the name is seen and not
        // taken for its end.
        EXPECT_EQ(OVLSFTPConnection::_isListableName(c.name.constData(), int(c.name.size())), c.sftp) << shown;
        const auto entry = OVLSFTPConnection::_entryForListedName(c.name.constData(), int(c.name.size()), S_IFDIR | 0755);
        EXPECT_EQ(entry != nullptr, c.sftp) << shown;
        if (entry) {
            // The name must come back as the same bytes after its conversion to a QString.
            EXPECT_EQ(entry->name().toUtf8(), c.name) << shown;
            EXPECT_TRUE(entry->isDirectory()) << shown;
        }
        // NUL ends a record: no name the script writes holds one.
        if (!c.name.contains('\0'))
            records += 'f' + c.name + '\0';
        if (c.scp)
            expected << QString::fromUtf8(c.name);
    }
    // The length counts the final NUL: one type letter, six letters of the name and the terminator
    // make 8.
    records += QByteArray("dFolder\0", 8);
    expected << QStringLiteral("Folder/");
    // The stream still contains names such as "a/b" and "..". They are left out one by one and do
    // not make the whole listing fail.
    const auto listing = OVLSCPConnection::_listingFromRecords(records);
    ASSERT_TRUE(listing);
    QStringList listed;
    // A slash marks folders, so one comparison checks names, types and order together.
    for (const auto &e : *listing)
        listed << e->name() + (e->isDirectory() ? QStringLiteral("/") : QString());
    EXPECT_EQ(listed, expected);

    // Output that is not the script's is no listing; no output is an empty folder.
    for (const QByteArray &bad : {QByteArray("xname\0", 6), QByteArray("dno end"), QByteArray("\0", 1),
                                  QByteArray("-rw-r--r-- 1 a b 1 Jan 1 2000 f\n")})
        EXPECT_FALSE(OVLSCPConnection::_listingFromRecords(bad)) << bad.constData();
    // An empty folder gives a listing with no entries, which callers can tell from the false value
    // for bad output.
    ASSERT_TRUE(OVLSCPConnection::_listingFromRecords(QByteArray()));
    EXPECT_TRUE(OVLSCPConnection::_listingFromRecords(QByteArray())->isEmpty());
}

TEST(SSHSession, SocketErrorsMapBySymbolicNumber)
{
    const std::pair<int, int> cases[] = {
        {EACCES, kOVLExportErrorIO},          {EADDRINUSE, kOVLExportErrorIO},
        {ENETUNREACH, kOVLExportErrorIO},     {ETIMEDOUT, kOVLExportErrorTimedOut},
        {ECONNREFUSED, kOVLExportErrorConnectionRefused}, {EHOSTUNREACH, kOVLExportErrorUnknown},
    };
    for (const auto &[err, code] : cases)
        EXPECT_EQ(OVLSSHSocketError(err, false), code) << err;
    // With the second argument true the error number no longer decides: ECONNREFUSED, a refused
    // connection in the table above, becomes a failed host lookup.
    EXPECT_EQ(OVLSSHSocketError(ECONNREFUSED, true), kOVLExportErrorHostLookup);
    // With nothing to ask for details, the result falls back to the unknown error.
    EXPECT_EQ(OVLSSHLastError(nullptr, nullptr, nullptr), kOVLExportErrorUnknown);
}

TEST(SSHSession, TimedConnectRestoresTheSocketFlags)
{
    const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    // The port stays zero, so the kernel picks a free one at bind. getsockname then writes it into
    // the same structure, which both connects below use.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr *>(&address), sizeof address), 0);
    socklen_t length = sizeof address;
    ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr *>(&address), &length), 0);
    // Once the socket listens, the kernel completes connections by itself, so the connect succeeds
    // without an accept here.
    ASSERT_EQ(::listen(listener, 4), 0);

    const int client = ::socket(AF_INET, SOCK_STREAM, 0);
    // Taken before the connect, to notice a changed mode such as O_NONBLOCK left on. Later reads
    // on such a socket would return early and not wait for data.
    const int flags = ::fcntl(client, F_GETFL);
    EXPECT_EQ(OVLConnectWithTimeout(client, reinterpret_cast<sockaddr *>(&address), timeval{10, 0}), 0);
    EXPECT_EQ(::fcntl(client, F_GETFL), flags);
    ::close(client);

    // The port closed: refused at once, flags as they were.
    ::close(listener);
    // A fresh socket, aimed at the address that still holds the port just closed.
    const int refused = ::socket(AF_INET, SOCK_STREAM, 0);
    const int refusedFlags = ::fcntl(refused, F_GETFL);
    // Cleared so that the value checked below must come from this connect and not from an earlier
    // call.
    errno = 0;
    EXPECT_EQ(OVLConnectWithTimeout(refused, reinterpret_cast<sockaddr *>(&address), timeval{10, 0}), -1);
    EXPECT_EQ(errno, ECONNREFUSED);
    EXPECT_EQ(::fcntl(refused, F_GETFL), refusedFlags);
    EXPECT_EQ(OVLSSHSocketError(errno, false), kOVLExportErrorConnectionRefused);
    ::close(refused);
}

// A loopback listener of one address family only, which takes connections and hangs up at once.
class OneFamilyListener {
public:
    // Binds, listens and starts the accepting thread. If any step fails, port stays 0 and no
    // thread runs; the caller must check port before using the object.
    explicit OneFamilyListener(int family) : mFd(::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0))
    {
        // Large enough and suitably aligned for an address of either family.
        sockaddr_storage address{};
        socklen_t length;
        if (family == AF_INET6) {
            // Must come before bind, as Linux refuses this option on a socket that is already
            // bound.
            const int only = 1;
            ::setsockopt(mFd, IPPROTO_IPV6, IPV6_V6ONLY, &only, sizeof only);
            auto *a = reinterpret_cast<sockaddr_in6 *>(&address);
            a->sin6_family = AF_INET6;
            a->sin6_addr = in6addr_loopback;
            length = sizeof *a;
        } else {
            auto *a = reinterpret_cast<sockaddr_in *>(&address);
            a->sin_family = AF_INET;
            a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            length = sizeof *a;
        }
        auto *any = reinterpret_cast<sockaddr *>(&address);
        // The descriptor is tested first, so a failed socket call never reaches bind. The last
        // call fills in the port the kernel chose.
        if (mFd < 0 || ::bind(mFd, any, length) != 0 || ::listen(mFd, 4) != 0 || ::getsockname(mFd, any, &length) != 0)
            return;
        port = ntohs(family == AF_INET6 ? reinterpret_cast<sockaddr_in6 *>(&address)->sin6_port
                                        : reinterpret_cast<sockaddr_in *>(&address)->sin_port);
        mThread = std::thread([this] {
            pollfd p{mFd, POLLIN, 0};
            // The 50 ms limit lets the loop look at mStop regularly, so the destructor waits only
            // briefly even if nobody connects.
            while (!mStop && ::poll(&p, 1, 50) >= 0) {
                // After a timeout poll has cleared revents, and the loop goes back to test mStop.
                if (!(p.revents & POLLIN))
                    continue;
                const int peer = ::accept(mFd, nullptr, nullptr);
                if (peer >= 0) {
                    // Counted before the close. A client that has seen the hang-up therefore finds
                    // its connection already in the count.
                    ++accepted;
                    ::close(peer);
                }
            }
        });
    }
    ~OneFamilyListener()
    {
        // The order matters: the thread must have ended before the descriptor is closed, or it
        // could poll and accept on a number that has since been given to another file.
        mStop = true;
        // False when the constructor gave up early, and joining then would throw.
        if (mThread.joinable())
            mThread.join();
        if (mFd >= 0)
            ::close(mFd);
    }
    uint16_t port = 0;
    // Atomic because the thread raises it while the test reads it.
    std::atomic<int> accepted{0};

private:
    int mFd;
    std::atomic<bool> mStop{false};
    std::thread mThread;
};

// Lists the address families the resolver gives for a host, in its order. A failed lookup gives an
// empty list, which makes the caller pass over the case.
QList<int> familiesOf(const char *host)
{
    addrinfo hints{};
    // Without a socket type the resolver would return each address several times, once per type.
    hints.ai_socktype = SOCK_STREAM;
    addrinfo *found = nullptr;
    QList<int> families;
    if (::getaddrinfo(host, nullptr, &hints, &found) != 0)
        return families;
    for (const addrinfo *a = found; a; a = a->ai_next)
        families << a->ai_family;
    ::freeaddrinfo(found);
    return families;
}

// A name or address reaches the server through whichever of its addresses answers: an IPv6
// literal, and "localhost" with its server on only one of its two addresses, whichever the
// resolver gives first. Past the TCP connect the SSH greeting fails (the listener hangs up): the
// error is that, never "refused" or "no such host".
TEST(SSHSession, ConnectsThroughEveryAddressOfTheHost)
{
    struct Case {
        const char *host;
        int family;
    } cases[] = {{"::1", AF_INET6}, {"localhost", AF_INET}, {"localhost", AF_INET6}};
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.host) + (c.family == AF_INET6 ? " on IPv6" : " on IPv4"));
        const QList<int> families = familiesOf(c.host);
        const bool both = families.contains(AF_INET) && families.contains(AF_INET6);
        // The literal needs only its own family. "localhost" needs both, because with a single
        // address there would be no silent one to get past.
        if (!families.contains(c.family) || (QByteArray(c.host) == "localhost" && !both)) {
            std::printf("%s has no address of both families here\n", c.host);
            // Moves on to the next case; GTEST_SKIP would leave the whole test.
            continue;
        }
        OneFamilyListener listener(c.family);
        ASSERT_NE(listener.port, 0);
        auto connection = std::make_shared<OVLSFTPConnection>(QString::fromLatin1(c.host), listener.port,
                                                              QStringLiteral("u"), QStringLiteral("p"), false);
        EXPECT_FALSE(connection->connect());
        // Exactly one connection: the attempt on the other family reaches nobody, and the failed
        // greeting must not lead to a second try.
        EXPECT_EQ(listener.accepted.load(), 1);
        const int code = connection->lastError().code();
        EXPECT_NE(code, kOVLExportErrorConnectionRefused);
        EXPECT_NE(code, kOVLExportErrorHostLookup);
    }
}

// Points HOME at a scratch folder, so that recording keys does not touch the known_hosts of
// whoever runs the tests.
class KnownHostsFile : public ::testing::Test {
protected:
    void SetUp() override
    {
        mOldHome = qgetenv("HOME");
        mHome = plat::test::scratchDir();
        ::setenv("HOME", QFile::encodeName(mHome).constData(), 1);
    }
    // The environment belongs to the whole process, so the old value is put back for later tests.
    // This runs even when a test stopped at a failed assertion.
    void TearDown() override { ::setenv("HOME", mOldHome.constData(), 1); }
    QByteArray mOldHome;
    QString mHome;
};

TEST_F(KnownHostsFile, RecordingMakesAPrivateFileAndAppendsWholeLines)
{
    OVLSSHHostKey key;
    // known_hosts writes a host on a port other than 22 in brackets, with the port after it.
    key.hostEntry = QStringLiteral("[127.0.0.1]:2222");
    key.keyType = QStringLiteral("ssh-ed25519");
    // The SSH wire form: a four-byte length of 11, the type name, a four-byte length of 32, then
    // 32 key bytes. The explicit 19 (4 + 11 + 4) is needed because the text contains NULs.
    key.keyBlob = QByteArray("\0\0\0\x0bssh-ed25519\0\0\0\x20", 19) + QByteArray(32, 'k');
    key.fingerprint = QStringLiteral("SHA256:x");
    // The error must carry the host entry and the key, since addHostKeyOfError gets nothing else
    // to record from.
    const OVLExportError unknown = OVLSSHHostKeyError(key);
    EXPECT_EQ(unknown.code(), kOVLExportErrorLoginRefused);
    EXPECT_TRUE(unknown.localizedDescription().contains(QStringLiteral("SHA256:x")));
    EXPECT_TRUE(unknown.localizedDescription().contains(QStringLiteral("ssh-ed25519")));
    ASSERT_TRUE(OVLSSHKnownHosts::isUnknownHostKeyError(unknown));

    QString failure;
    ASSERT_TRUE(OVLSSHKnownHosts::addHostKeyOfError(unknown, &failure)) << failure.toStdString();
    struct stat st;
    // The test makes neither the folder nor the file itself, so the modes checked here are those
    // the recording gave them. The mask leaves out the file type bits.
    ASSERT_EQ(::stat(QFile::encodeName(mHome + QStringLiteral("/.ssh")).constData(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    ASSERT_EQ(::stat(QFile::encodeName(OVLSSHKnownHosts::path()).constData(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    QFile file(OVLSSHKnownHosts::path());
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    EXPECT_EQ(file.readAll(), "[127.0.0.1]:2222 ssh-ed25519 " + key.keyBlob.toBase64() + "\n");
    file.close();

    // A file whose last line lacks its newline keeps that line whole.
    ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    // Without a newline put in first, the new entry would run on from "# mine" and be read as part
    // of that comment.
    file.write("# mine");
    file.close();
    // The failure text is optional and left out here.
    ASSERT_TRUE(OVLSSHKnownHosts::addHostKeyOfError(unknown));
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    EXPECT_TRUE(file.readAll().startsWith("# mine\n[127.0.0.1]:2222 "));

    // A changed key is never recorded, nor a host entry that would split the line.
    key.changed = true;
    // The changed flag alone makes the difference, as the rest of the key is the one recorded
    // above.
    EXPECT_FALSE(OVLSSHKnownHosts::isUnknownHostKeyError(OVLSSHHostKeyError(key)));
    EXPECT_FALSE(OVLSSHKnownHosts::addHostKeyOfError(OVLSSHHostKeyError(key)));
    // A newline would start a second entry, and a comma separates host names in known_hosts, so
    // "a,b" would give the key to two hosts.
    EXPECT_FALSE(OVLSSHKnownHosts::addHostKey(QStringLiteral("evil\nhost"), key.keyType, key.keyBlob));
    EXPECT_FALSE(OVLSSHKnownHosts::addHostKey(QStringLiteral("a,b"), key.keyType, key.keyBlob));
}

// Recording goes only into a regular file (a link is followed to one); anything else in its
// place is refused at once, never opened for writing (a FIFO's waiting reader would take that for
// a writer) and left as it was. Each step runs under a watchdog, so that one that waits fails.
TEST_F(KnownHostsFile, RecordingWritesOnlyARegularFile)
{
    const QByteArray blob = QByteArray("\0\0\0\x0bssh-ed25519\0\0\0\x20", 19) + QByteArray(32, 'k');
    const QString ssh = mHome + QStringLiteral("/.ssh");
    // Made beforehand because the cases put their obstacles into this folder.
    ASSERT_TRUE(QDir().mkpath(ssh));
    const QString knownHosts = OVLSSHKnownHosts::path();
    const QByteArray path = QFile::encodeName(knownHosts);
    const QString elsewhere = mHome + QStringLiteral("/elsewhere");
    QString failure;
    auto record = [&] {
        return OVLSSHKnownHosts::addHostKey(QStringLiteral("h"), QStringLiteral("ssh-ed25519"), blob, &failure);
    };
    // Uses lstat to see a link itself and not what it points to; 0 means that nothing is there.
    auto type = [&] {
        struct stat st {};
        return ::lstat(path.constData(), &st) == 0 ? int(st.st_mode & S_IFMT) : 0;
    };

    // Each case puts one obstacle in the place of known_hosts and names its file type and the
    // phrase the failure text must contain.
    const struct {
        const char *what;
        std::function<bool()> make;
        int type;
        const char *problem;
        bool ours; // only this test opens it: any write-open seen is the recording's
    } cases[] = {
        {"a FIFO", [&] { return ::mkfifo(path.constData(), 0600) == 0; }, S_IFIFO, "not a regular file", true},
        {"a link to /dev/zero", [&] { return ::symlink("/dev/zero", path.constData()) == 0; }, S_IFLNK,
         "not a regular file", false},
        {"a link to /dev/null", [&] { return ::symlink("/dev/null", path.constData()) == 0; }, S_IFLNK,
         "not a regular file", false},
        {"a folder", [&] { return ::mkdir(path.constData(), 0700) == 0; }, S_IFDIR, "a folder", true},
        // A dangling link makes nothing where it points.
        {"a dangling link", [&] { return ::symlink(QFile::encodeName(elsewhere).constData(), path.constData()) == 0; },
         S_IFLNK, "could not be written", false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        ::unlink(path.constData());
        ::rmdir(path.constData());
        // The two calls above clear what the previous case left: unlink takes files, links and the
        // FIFO, rmdir the folder. The one that does not fit fails, and its result is ignored.
        ASSERT_TRUE(c.make());
        // What opens the place (or where a link leads) for writing shows as a close after writing.
        const int watch = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
        ASSERT_GE(watch, 0);
        // Set after the obstacle exists and before the recording. A watch follows links, so on the
        // device cases it would also report other programs writing to /dev/null; those are not
        // watched.
        const bool watched = c.ours && ::inotify_add_watch(watch, path.constData(), IN_CLOSE_WRITE) >= 0;
        // Starts as true, so a step that never stores its result fails the check below.
        bool recorded = true;
        // Cleared so that the text of the previous case cannot satisfy this one.
        failure.clear();
        ASSERT_TRUE(plat::test::returnsWithoutWaitingOnFifo(knownHosts, [&] { recorded = record(); }));
        EXPECT_FALSE(recorded);
        EXPECT_TRUE(failure.contains(knownHosts) && failure.contains(QLatin1String(c.problem))) << failure.toStdString();
        // The obstacle must still be there and not have been replaced by a new file.
        EXPECT_EQ(type(), c.type);
        char events[4096];
        // The descriptor does not block: with no event waiting, read returns -1 at once, which is
        // the wanted outcome.
        EXPECT_FALSE(watched && ::read(watch, events, sizeof events) > 0) << "opened for writing";
        ::close(watch);
    }
    EXPECT_FALSE(QFileInfo::exists(elsewhere));

    // A link to a regular file (a shared dotfile) is followed; the file is replaced whole beside
    // itself and the link stays.
    QFile target(elsewhere);
    // The dangling link of the last case is still in place, and creating its target here turns it
    // into a link to a regular file. That case must therefore stay last in the table.
    ASSERT_TRUE(target.open(QIODevice::WriteOnly));
    target.write("# shared\n");
    target.close();
    EXPECT_TRUE(record()) << failure.toStdString();
    EXPECT_EQ(type(), S_IFLNK);
    ASSERT_TRUE(target.open(QIODevice::ReadOnly));
    // The old content is kept and the new line follows it, read through the target's own path.
    EXPECT_EQ(target.readAll(), "# shared\nh ssh-ed25519 " + blob.toBase64() + "\n");
}

} // namespace
