/*
 * Checks the list helpers and the file name formatter on small literal inputs, without touching
 * the disk. The list cases centre on the edges: empty lists, ties, positions past the end, equal
 * but distinct objects, and argument lists of the wrong length. The formatter cases compare whole
 * paths, then measure an overlong name in encoded bytes.
 */
#include "OVLArray.h"
#include "OVLFileNameFormatter.h"

#include <QFile>

#include <gtest/gtest.h>

using namespace OVLArray;

TEST(OVLArray, FirstRestAndPrefix)
{
    EXPECT_FALSE(car(QList<int>{}));
    EXPECT_EQ(*car(QList<int>{4, 5}), 4);
    EXPECT_FALSE(cdr(QList<int>{}));
    // One element leaves an empty list, which is a value; only an empty input gives none.
    EXPECT_EQ(*cdr(QList<int>{1}), QList<int>{});
    EXPECT_EQ(*cdr(QList<int>{1, 2, 3}), (QList<int>{2, 3}));
    EXPECT_EQ(reverseArray(QList<int>{1, 2, 3}), (QList<int>{3, 2, 1}));
    QList<int> r{1, 2, 3, 4};
    reverse(r);
    EXPECT_EQ(r, (QList<int>{4, 3, 2, 1}));

    EXPECT_TRUE(hasPrefix(QList<int>{1, 2}, QList<int>{}));
    EXPECT_TRUE(hasPrefix(QList<int>{1, 2}, QList<int>{1}));
    EXPECT_FALSE(hasPrefix(QList<int>{1, 2}, QList<int>{2}));
    EXPECT_FALSE(hasPrefix(QList<int>{1}, QList<int>{1, 2}));

    uint32_t u[] = {7, 0xFFFFFFFFu};
    QVariantList nums = arrayWithUInt32Values(u, 2);
    // The largest 32-bit value must stay 4294967295 and not turn into -1.
    EXPECT_EQ(nums.at(1).toULongLong(), 0xFFFFFFFFull);
    float f[] = {0.5f};
    EXPECT_EQ(arrayWithFloat32Values(f, 1).at(0).toDouble(), 0.5);
}

TEST(OVLArray, ClosestNumber)
{
    QVariantList rates{22050, 44100, 48000};
    // 48000 is 1000 away and 44100 is 2900 away.
    EXPECT_EQ(closestNumberToNumber(rates, 47000)->toInt(), 48000);
    EXPECT_EQ(closestNumberToNumber(QVariantList{10, 20}, 15)->toInt(), 10); // tie: the earlier
    EXPECT_FALSE(closestNumberToNumber(QVariantList{}, 1));
    EXPECT_FALSE(closestNumberToNumber(QVariantList{5e10}, 0)); // 4294967295 or more away
}

TEST(OVLArray, CollectResults)
{
    QList<int> values{1, 2, 3};
    // Elements that do not answer (nullopt) are left out; null answers stay as null markers.
    auto odd = makeObjectsPerformSelectorWithResults(values, [](int v) -> std::optional<QVariant> {
        if (v == 2)
            return std::nullopt;
        return v == 3 ? QVariant() : QVariant(v * 10);
    });
    // 1 gives 10, 2 is left out, and 3 stays as a null, so two results remain.
    ASSERT_EQ(odd.size(), 2);
    EXPECT_EQ(odd[0].toInt(), 10);
    EXPECT_TRUE(odd[1].isNull());

    auto withArg = makeObjectsPerformSelectorWithResults(values, [](int v, int a) { return v + a; }, 100);
    EXPECT_EQ(withArg, (QList<int>{101, 102, 103}));
    auto paired = makeObjectsPerformSelectorWithResultsWithObjects(
        values, [](int v, int a) { return v * a; }, QList<int>{1, 10, 100});
    EXPECT_EQ(paired, (QList<int>{1, 20, 300}));
    // Caught by hand because both name() and what() are checked, which EXPECT_THROW alone would
    // not do.
    try {
        makeObjectsPerformSelectorWithResultsWithObjects(values, [](int v, int a) { return v * a; },
                                                         QList<int>{1});
        ADD_FAILURE() << "no exception";
    } catch (const OVLArrayException &e) {
        EXPECT_STREQ(e.name(), "OVLArrayCountsDontMatch");
        EXPECT_STREQ(e.what(), "Number of argument objects doesn't match count of this array.");
    }
}

TEST(OVLArray, InsertMoveRemoveReplace)
{
    struct Insert {
        QList<int> list;
        qsizetype at;
        QList<int> expected;
    } inserts[] = {
        {{}, 5, {8, 9}},
        {{1, 2, 3}, 1, {1, 8, 9, 2, 3}},
        {{1, 2, 3}, 3, {1, 2, 3, 8, 9}},
        {{1, 2, 3}, 7, {1, 2, 3, 8, 9}},
    };
    // Each case is copied, as insertObjects changes the list it is given.
    for (Insert c : inserts) {
        insertObjects(c.list, QList<int>{8, 9}, c.at);
        EXPECT_EQ(c.list, c.expected);
    }

    // Moving one of two equal objects removes both and inserts one.
    QList<int> dup{5, 1, 5, 2};
    // Removing both 5s leaves {1, 2}. The target 2 counts in that shortened list, so it means the
    // end.
    moveObjectAtIndex(dup, 0, 2);
    EXPECT_EQ(dup, (QList<int>{1, 2, 5}));
    QList<int> m{0, 1, 2, 3, 4};
    // Taking out positions 1 and 3 leaves {0, 2, 4}; the two then go in at the front in their old
    // order.
    moveObjectsAtIndexes(m, {1, 3}, 0);
    EXPECT_EQ(m, (QList<int>{1, 3, 0, 2, 4}));
    EXPECT_THROW(moveObjectAtIndex(m, 9, 0), std::out_of_range);
    // The indexes act as a set: {2, 0} still gives the elements in list order.
    EXPECT_EQ(subsetOfArrayAtIndexes(QList<int>{5, 6, 7}, {2, 0}), (QList<int>{5, 7}));

    QList<int> rm{1, 2, 1, 3};
    removeObjects(rm, QList<int>{1, 3});
    EXPECT_EQ(rm, QList<int>{2});

    auto a = std::make_shared<int>(1), b = std::make_shared<int>(1), c = std::make_shared<int>(2);
    QList<std::shared_ptr<int>> objs{a, b, a};
    // a and b point to equal numbers, so the b left in the middle shows that pointers are
    // compared, not values.
    replaceObjectIdenticalTo(objs, a, c);
    EXPECT_EQ(objs, (QList<std::shared_ptr<int>>{c, b, c}));
    QList<int> same{1, 2, 1};
    // The new value equals the old one, so a search begun afresh after each replacement would
    // never end.
    replaceObject(same, 1, 1);
    EXPECT_EQ(same, (QList<int>{1, 2, 1}));
    replaceObject(same, 1, 4);
    EXPECT_EQ(same, (QList<int>{4, 2, 4}));
}

TEST(OVLFileNameFormatter, MakesNamesUsable)
{
    OVLFileNameFormatter f;
    // A null value stays null, whereas an empty string, below, becomes "Untitled".
    EXPECT_TRUE(f.stringObjectForValue(QString()).isNull());
    EXPECT_TRUE(f.stringObjectForValue(QVariant()).isNull());

    QString longStem = QString(300, u'é');
    // Only the last path component changes: leading dots become "_", and tab, newline and NUL each
    // become "-".
    struct Case {
        QString in, out;
    } cases[] = {
        {"/music/Recording 1.m4a", "/music/Recording 1.m4a"}, // usable: unchanged
        {"Take: 12.wav", "Take: 12.wav"},
        {"/music/.hidden.wav", "/music/_hidden.wav"},
        {"/music/..", "/music/__"},
        {QStringLiteral("/m/a\tb\nc") + QChar(0) + "d.wav", "/m/a-b-c-d.wav"},
        {"/music/", "/music/"},
        {"", "Untitled"},
    };
    for (const Case &c : cases)
        EXPECT_EQ(f.stringObjectForValue(c.in), c.out) << qPrintable(c.in);

    QString shortened = f.stringObjectForValue("/music/" + longStem + ".aiff");
    // Skips "/music/", which is seven characters long.
    QString name = shortened.mid(7);
    // Each "é" takes two bytes in UTF-8, so 300 need 600; beside the five bytes of ".aiff" at most
    // 125 fit into 255.
    EXPECT_LE(QFile::encodeName(name).size(), 255);
    EXPECT_TRUE(name.endsWith(".aiff"));
    EXPECT_TRUE(name.startsWith(u'é'));
    EXPECT_FALSE(QFile::encodeName(name).contains('\0'));
    // A cut through the middle of a two-byte character would decode to a replacement character and
    // break this equality.
    EXPECT_EQ(QString::fromUtf8(QFile::encodeName(name)), name); // no character split
}
