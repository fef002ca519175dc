// Lines of FTP servers' listings: what names an item, what kind it is, and what is skipped.
#include "OVLFTPConnection.h"

#include <gtest/gtest.h>

namespace {

using Kind = OVLFTPConnection::ItemKind;

// Runs OVLFTPConnection's parsers and its reply mapping on literal text, with no server involved.
// The two line tests fill these rows and hand each to check(), whose flag picks the MLSD or the
// LIST parser. A row with listed false gives a name and kind that are not compared. The last two
// tests call the class directly, for the longest name taken and for turning a reply into an errno
// value.
struct Case {
    const char *line;
    bool listed;
    const char *name;
    Kind kind;
};

void check(const Case &tc, bool mlsd)
{
    SCOPED_TRACE(tc.line);
    OVLFTPConnection::Item item;
    const QByteArray line(tc.line);
    const bool listed = mlsd ? OVLFTPConnection::parseMLSDLine(line, &item) : OVLFTPConnection::parseListLine(line, &item);
    // A failed ASSERT returns from check() alone, so the caller's loop still goes on to the next
    // row.
    ASSERT_EQ(listed, tc.listed);
    if (listed) {
        EXPECT_EQ(item.name, QString::fromUtf8(tc.name));
        EXPECT_EQ(item.kind, tc.kind);
    }
}

TEST(FTPListing, MLSDLines)
{
    // One space ends the facts and the rest is the name, so a second space belongs to the name.
    const Case cases[] = {
        {"type=file;size=17;modify=20261215120000; take 1.bin", true, "take 1.bin", Kind::File},
        {"Type=DIR;perm=el;  leading space", true, " leading space", Kind::Directory},
        {"modify=1;type=OS.unix=slink:/target; link", true, "link", Kind::Link},
        {"type=OS.unix=symlink; link", true, "link", Kind::Link},
        {"type=OS.unix=chr-13/29; device", true, "device", Kind::File},
        {"type=cdir;perm=el; /home/ann", false, "", Kind::File},
        {"type=pdir; ..", false, "", Kind::File},
        {"size=3; untyped", false, "", Kind::File},
        {"type=file; a/b", false, "", Kind::File},
        {"type=file; with\rbreak", false, "", Kind::File},
        {"type=file;", false, "", Kind::File},
        {"type=file; ", false, "", Kind::File},
        {"type=file; caf\xc3\xa9", true, "caf\xc3\xa9", Kind::File},
    };
    for (const Case &tc : cases)
        check(tc, true);
}

TEST(FTPListing, ListLines)
{
    // Inner spaces of a name are kept, while a link's name ends before the arrow: "to kept ->
    // kept" gives "to kept".
    const Case cases[] = {
        {"drwxr-xr-x   2 ann  ann  4096 Dec 15 12:00 kept", true, "kept", Kind::Directory},
        {"-rw-r--r--   1 ann  ann    17 Dec 15  2025 take  1.bin", true, "take  1.bin", Kind::File},
        {"lrwxrwxrwx   1 ann  ann     4 Dec 15 12:00 to kept -> kept", true, "to kept", Kind::Link},
        {"total 8", false, "", Kind::File},
        {"drwxr-xr-x   2 ann  ann  4096 Dec 15 12:00 ..", false, "", Kind::File},
        {"-rw-r--r--   1 ann  ann    17 Dec 15", false, "", Kind::File},
        {"", false, "", Kind::File},
    };
    for (const Case &tc : cases)
        check(tc, false);
}

TEST(FTPListing, NamesLongerThanAnyFileSystemsAreNoEntries)
{
    // Both parsers share the limit: a name of 1000 bytes is listed, one of 1001 is not.
    for (const auto &[length, listed] : {std::pair{1000, true}, {1001, false}, {5000, false}}) {
        const QByteArray name(length, 'n');
        OVLFTPConnection::Item item;
        EXPECT_EQ(OVLFTPConnection::parseMLSDLine("type=file;size=1; " + name, &item), listed) << length;
        EXPECT_EQ(OVLFTPConnection::parseListLine("-rw-r--r-- 1 ann ann 1 Dec 15  2025 " + name, &item), listed) << length;
    }
}

TEST(FTPListing, RepliesToReasons)
{
    // Code 550 stands for more than one reason, so the text has to decide between ENOENT and
    // EACCES.
    const struct {
        long code;
        const char *text;
        int err;
    } cases[] = {
        {530, "530 Login incorrect.", EACCES},
        {550, "550 No such file or directory.", ENOENT},
        {550, "550 Permission denied.", EACCES},
        {452, "452 Insufficient storage.", ENOSPC},
        {552, "552 Exceeded storage allocation.", ENOSPC},
        {421, "421 Service not available.", ECONNRESET},
        {451, "451 Local error.", EIO},
    };
    for (const auto &tc : cases)
        EXPECT_EQ(OVLFTPConnection::errnoForReply(tc.code, tc.text), tc.err) << tc.text;
}

} // namespace
