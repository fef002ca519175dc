/*
 * String lookups run against tables held in Qt resources, and the parser also gets short texts
 * directly. A lookup that finds nothing returns its key, so a missing key, table or registration
 * shows up as the key itself. The deliverable test depends on its order, because registering a
 * prefix changes what later lookups find.
 */
#include "LocalizedString.h"

#include <QFile>

#include <gtest/gtest.h>

using namespace plat;

TEST(LocalizedString, ReadsTablesFromResourcesWithEscapesAndComments)
{
    const struct {
        const char *key;
        QString expected;
    } cases[] = {
        {"Plain", "A plain value"},
        {"Escapes", QString::fromUtf8("quote \" backslash \\ newline\n tab\t euro \xe2\x82\xac")},
        {"Multi\nline key", "value with /* no comment */ inside"},
        {"Bare", "bare key"},
        {"KeyOnly", "KeyOnly"},
        {"Missing key", "Missing key"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(localizedString(c.key, "Test"), c.expected) << c.key;
    EXPECT_EQ(localizedString("Plain", "NoSuchTable"), "Plain");
}

TEST(LocalizedString, DeliverablePrefixesAndResourcePaths)
{
    // Has to run before registerResourcePrefix below, since the same lookup then finds the table.
    EXPECT_EQ(localizedString("Extra", "Extra"), "Extra"); // not registered yet
    EXPECT_EQ(resourcePath("extra", "hello.txt"), ":/extra/hello.txt"); // default prefix
    registerResourcePrefix("tests-deliverable", ":/extra/");
    EXPECT_EQ(localizedString("Extra", "Extra"), QString::fromUtf8("from the deliverable\xc3\xa9")); // UTF-16 file
    // The main table answers first; the deliverable's table fills in what it lacks.
    EXPECT_EQ(localizedString("Shared", "Test"), "from the main table");
    // "Extra" is missing from the main Test table, so the answer comes from the registered prefix.
    EXPECT_EQ(localizedString("Extra", "Test"), QString::fromUtf8("from the deliverable\xc3\xa9"));

    const QString path = resourcePath("tests-deliverable", "hello.txt");
    ASSERT_EQ(path, ":/extra/hello.txt");
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    EXPECT_EQ(f.readAll(), "resource\n");
    EXPECT_TRUE(resourcePath("tests-deliverable", "absent.png").isEmpty());
}

TEST(LocalizedString, SyntaxErrorsKeepEarlierEntries)
{
    const struct {
        const char *text;
        int entriesKept;
    } cases[] = {
        {"\"a\" = \"1\"; \"b\" = \"2\"", 1},     // missing semicolon
        {"\"a\" = \"1\"; \"b\" = \"unterminated", 1},
        {"\"a\" = \"1\"; /* unterminated comment", 1},
        {"\"a\" = ;", 0},
        {"\"a\" = \"\\U\";", 0},
        {"= \"x\";", 0},
    };
    for (const auto &c : cases) {
        QHash<QString, QString> t;
        Error e;
        EXPECT_FALSE(parseStringsTable(c.text, &t, &e)) << c.text;
        EXPECT_EQ(t.size(), c.entriesKept) << c.text;
        EXPECT_TRUE(e.localizedDescription().contains("line 1")) << c.text;
    }
    QHash<QString, QString> t;
    // The escapes D83D and DE00 combine into the one character U+1F600, and the byte order mark
    // must not become part of the key.
    EXPECT_TRUE(parseStringsTable("\xEF\xBB\xBF\"k\" = \"\\UD83D\\UDE00\";", &t)); // UTF-8 BOM, surrogates
    EXPECT_EQ(t.value("k"), QString::fromUtf8("\xF0\x9F\x98\x80"));
}
