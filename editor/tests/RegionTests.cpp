/*
 * Checks the region class through tables of small cases: how extents change, how regions order and
 * combine, which fades they give, and what copies and stored dictionaries keep. A region is a
 * first frame and a length, while its end is the last frame it includes, so R(0, 9) has 10 frames.
 * Later tests send dictionaries through property lists, including one read by Python, and rebuild
 * regions from them. Numbers at the edges of the 64-bit range recur because clamping and overflow
 * are the main risks.
 */
#include "OVLAudioMarker.h"
#include "OVLAudioRegion.h"
#include "PropertyList.h"
#include "TestSupport.h"

#include <QProcess>

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace {

using R = OVLAudioRegion;

// Lets the tables list an extent in braces and compare it in one step. The second number is a
// length, not an end, unlike the arguments of R(index, end).
struct Extent {
    int64_t index, length;
};

Extent extent(const R &r) { return {r.index(), r.length()}; }
bool operator==(Extent a, Extent b) { return a.index == b.index && a.length == b.length; }
// Makes a failed expectation readable: 10+20 is the region of frames 10 to 29.
std::ostream &operator<<(std::ostream &o, Extent e) { return o << e.index << "+" << e.length; }

// A view's own region class: the receiver's class must survive copies and set operations.
class TaggedRegion : public OVLAudioRegion {
public:
    // Gives the casts in OrderingAndSetOperations a class to look for: a result made as a plain
    // region would fail them.
    Ptr newInstance() const override { return std::make_shared<TaggedRegion>(); }
};

} // namespace

TEST(AudioRegion, ExtentChanges)
{
    struct Case {
        const char *what;
        Extent start;
        std::function<void(R &)> change;
        Extent expected;
    };
    // Moving the index holds the end still, so the length changes. 10+20 ends at 29: index 20
    // leaves 10 frames, index 5 gives 25, and index 40 lies past the end and leaves none. Moving
    // the end holds the index still: end 12 leaves frames 10, 11 and 12.
    const Case cases[] = {
        {"end before index", {10, 0}, [](R &r) { r.initWithIndex(10, 9); }, {10, 0}},
        {"negative end ignored", {10, 20}, [](R &r) { r.setEnd(-1); }, {10, 20}},
        {"negative length", {10, 20}, [](R &r) { r.setLength(-5); }, {10, 0}},
        {"index forward keeps end", {10, 20}, [](R &r) { r.setIndex(20); }, {20, 10}},
        {"index back keeps end", {10, 20}, [](R &r) { r.setIndex(5); }, {5, 25}},
        {"index past end", {10, 20}, [](R &r) { r.setIndex(40); }, {40, 0}},
        {"index on empty region at 0", {0, 0}, [](R &r) { r.setIndex(7); }, {7, 0}},
        {"end", {10, 20}, [](R &r) { r.setEnd(12); }, {10, 3}},
        {"by length", {0, 0}, [](R &r) { r.initWithIndexAndLength(-3, 4); }, {-3, 4}},
        {"huge length saturates", {0, 0},
         [](R &r) { r.initWithIndexAndLength(std::numeric_limits<int64_t>::max(), std::numeric_limits<int64_t>::max()); },
         {std::numeric_limits<int64_t>::max(), 1}},
    };
    for (const Case &c : cases) {
        // A fresh region for each row, so one change can't affect the next.
        auto r = R::regionAtIndexWithLength(c.start.index, c.start.length);
        c.change(*r);
        EXPECT_EQ(extent(*r), c.expected) << c.what;
        // The end is inclusive, so an empty region at 10 ends at 9. Subtracting 1 from the length
        // first matters: at the largest index with length 1, adding the length first would
        // overflow.
        EXPECT_EQ(r->end(), r->index() + (r->length() - 1)) << c.what; // no overflow at the largest index
    }

    R f(0, 9);
    f.setFadeLength(-3);
    EXPECT_EQ(f.fadeLength(), 0);
    // The midpoint rounds toward zero: frames 10 to 13 give 11.5 and so 11, while frames -3 to 0
    // give -1.5 and so -1, where rounding down would give -2.
    EXPECT_EQ(R(10, 13).midPoint(), 11);
    EXPECT_EQ(R::regionAtIndexWithLength(-3, 4)->midPoint(), -1);
    EXPECT_EQ(R(0, 0).midPoint(), 0);
}

TEST(AudioRegion, OrderingAndSetOperations)
{
    struct Case {
        Extent a, b;
        int compare;
        bool intersects, adjoining, aSuperset, aSubset;
    };
    // Order goes by index, then by length: 0+10 comes before 0+12, and 0+20 before 5+5 although it
    // is longer. Adjoining means touching without sharing a frame: 0+10 ends at 9, so 10+10
    // adjoins it, 9+11 intersects it, and 11+5 leaves frame 10 between them. Equal regions are
    // both superset and subset of each other.
    const Case cases[] = {
        {{0, 10}, {10, 10}, -1, false, true, false, false},
        {{10, 10}, {0, 10}, 1, false, true, false, false},
        {{0, 10}, {9, 11}, -1, true, false, false, false},
        {{0, 10}, {0, 12}, -1, true, false, false, true},
        {{0, 20}, {5, 5}, -1, true, false, true, false},
        {{5, 5}, {5, 5}, 0, true, false, true, true},
        {{0, 10}, {11, 5}, -1, false, false, false, false},
        // An empty region contains no frame, yet meets a region holding its index.
        {{4, 0}, {0, 10}, 1, true, false, false, true},
    };
    for (const Case &c : cases) {
        const auto a = R::regionAtIndexWithLength(c.a.index, c.a.length);
        const auto b = R::regionAtIndexWithLength(c.b.index, c.b.length);
        SCOPED_TRACE(testing::Message() << extent(*a) << " vs " << extent(*b));
        EXPECT_EQ(a->compare(*b), c.compare);
        // Swapping the two must flip the sign, or sorting a list of regions would depend on their
        // starting order.
        EXPECT_EQ(b->compare(*a), -c.compare);
        EXPECT_EQ(a->intersects(*b), c.intersects);
        EXPECT_EQ(b->intersects(*a), c.intersects);
        EXPECT_EQ(a->isAdjoiningWithRegion(*b), c.adjoining);
        EXPECT_EQ(a->isSuperSetOfRegion(*b), c.aSuperset);
        EXPECT_EQ(a->isSubsetOfRegion(*b), c.aSubset);
    }
    // Length 0 holds no frame, not even its own index, while R(4, 4) is one frame long.
    EXPECT_FALSE(R::regionAtIndexWithLength(4, 0)->containsLocation(4));
    EXPECT_TRUE(R(4, 4).containsLocation(4));

    // The two share just frame 9, so the union is 20 frames long and the intersection one. The
    // fields set on the first region differ from the defaults, so any that leaked into a result
    // would show.
    R a(0, 9), b(9, 19);
    a.setType(R::kTypeSilenced);
    a.setFadeType(R::kFadeSquare);
    a.setEndRegion(true);
    const auto u = a.regionByUnionWith(b);
    EXPECT_EQ(extent(*u), (Extent{0, 20}));
    const auto i = a.regionByIntersectionWith(b);
    // Must stop here on null, since the next lines dereference the result.
    ASSERT_TRUE(i);
    EXPECT_EQ(extent(*i), (Extent{9, 1}));
    // Results are plain regions: nothing but the extent carries over.
    for (const auto &r : {u, i}) {
        EXPECT_EQ(r->type(), R::kTypeRemoved);
        EXPECT_EQ(r->fadeType(), R::kFadeLogarithmic);
        EXPECT_TRUE(r->enabled());
        EXPECT_TRUE(r->fadeEnabled());
        EXPECT_FALSE(r->endRegion());
    }
    // Adjoining regions share no frame, and the answer is a null pointer rather than an empty
    // region, so callers have to test for it.
    EXPECT_FALSE(R(0, 9).regionByIntersectionWith(R(10, 19)));

    TaggedRegion t;
    t.initWithIndex(0, 9);
    EXPECT_TRUE(std::dynamic_pointer_cast<TaggedRegion>(t.regionByUnionWith(b)));
    EXPECT_TRUE(std::dynamic_pointer_cast<TaggedRegion>(t.regionByIntersectionWith(b)));
    EXPECT_TRUE(std::dynamic_pointer_cast<TaggedRegion>(t.copy()));
    // Fade regions are the exception: they come out as plain regions even from a subclass.
    EXPECT_FALSE(std::dynamic_pointer_cast<TaggedRegion>(t.leftFadeRegion()));
    EXPECT_TRUE(std::dynamic_pointer_cast<TaggedRegion>(
        R::regionAtIndex(0, 1, [] { return std::make_shared<TaggedRegion>(); })));
}

TEST(AudioRegion, FadeFamiliesAndEdgeFades)
{
    struct Case {
        int32_t family, left, right, next;
    };
    // Stepping goes 0, 7, 4, 1 and back to 0, while 10 also leads to 0. A number that isn't a
    // family, such as 2, -1 or 11, gives type 0 on both sides and steps to 0. Family 10 uses the
    // same type for both edges.
    const Case cases[] = {
        {0, 0, 0, 7}, {1, 3, 2, 0}, {4, 6, 5, 1}, {7, 9, 8, 4}, {10, 10, 10, 0},
        {2, 0, 0, 0}, {-1, 0, 0, 0}, {11, 0, 0, 0},
    };
    for (const Case &c : cases) {
        R r(100, 199);
        r.setFadeType(c.family);
        r.setFadeLength(30);
        EXPECT_EQ(r.leftFadeType(), c.left) << c.family;
        EXPECT_EQ(r.rightFadeType(), c.right) << c.family;
        // Each fade region runs outward from an edge and includes the edge frame, hence 31 frames
        // for a fade of 30. The left one covers 70 to 100, the right one 199 to 229.
        const auto left = r.leftFadeRegion(), right = r.rightFadeRegion();
        EXPECT_EQ(extent(*left), (Extent{70, 31})) << c.family;
        EXPECT_EQ(left->fadeType(), c.left);
        EXPECT_EQ(extent(*right), (Extent{199, 31})) << c.family;
        EXPECT_EQ(right->fadeType(), c.right);
        // Comes last because it overwrites the fade type that the checks above rely on.
        r.setNextFadeType();
        EXPECT_EQ(r.fadeType(), c.next) << c.family;
    }
}

TEST(AudioRegion, CopiesAndEquality)
{
    R a(100, 199);
    a.setType(R::kTypeSilenced);
    a.setFadeType(R::kFadeConstantGain);
    a.setFadeLength(12);
    a.setFadeEnabled(false);
    a.setFadeParameter(0.25f);
    a.setVisible(true);
    a.setShowBoth(true);
    a.setEndRegion(true);
    a.setEnabled(false);
    a.setConsolidateWithPrevRegion(true);
    a.setConsolidateWithNextRegion(true);

    // The copy compares equal although it is enabled again and has lost both consolidate flags, so
    // isEqualtoRegion ignores those fields. Code that needs them on a copy must set them itself.
    const auto c = a.copy();
    EXPECT_TRUE(c->isEqualtoRegion(a));
    EXPECT_EQ(c->asDictionary(), a.asDictionary());
    EXPECT_TRUE(c->showBoth());
    EXPECT_TRUE(c->enabled());
    EXPECT_FALSE(c->consolidateWithPrevRegion());
    EXPECT_FALSE(c->consolidateWithNextRegion());

    // takeValuesFrom moves the extent and the stored fields only.
    R t(5, 6);
    // Set on the receiver beforehand to prove that taking values leaves its own flags alone. It
    // likewise stays enabled although the source is disabled.
    t.setConsolidateWithNextRegion(true);
    t.takeValuesFrom(a);
    EXPECT_EQ(extent(t), (Extent{100, 100}));
    EXPECT_TRUE(t.isEqualtoRegion(a));
    EXPECT_TRUE(t.enabled());
    EXPECT_TRUE(t.consolidateWithNextRegion());

    const R plain(100, 199);
    // The looser isEqual is satisfied by a matching extent, whatever the type and fade settings.
    // One frame less in length is enough to break it.
    EXPECT_TRUE(plain.isEqual(a));
    EXPECT_FALSE(plain.isEqualtoRegion(a));
    EXPECT_FALSE(R(100, 198).isEqual(a));
    EXPECT_FALSE(a.description().isEmpty());
}

TEST(AudioRegion, DictionaryFormKeepsStoredFieldsAndDefaults)
{
    R a(4410000000ll, 4410000099ll);
    a.setType(R::kTypeSilenced);
    a.setVisible(true);
    a.setEndRegion(true);
    a.setFadeType(R::kFadeSquare);
    a.setFadeLength(441);
    a.setFadeEnabled(false);
    a.setFadeParameter(0.5f);
    a.setConsolidateWithPrevRegion(true);

    const QVariantMap d = a.asDictionary();
    // Compared as sets, so key order doesn't matter but an extra or missing key fails. The
    // consolidate flag set above must not appear.
    EXPECT_EQ(QSet<QString>(d.keyBegin(), d.keyEnd()),
              (QSet<QString>{"Type", "Index", "Length", "Visible", "FadeType", "FadeLength",
                             "EndRegion", "FadeEnabled", "FadeParameter"}));
    // Through a stored property list and back, as the track's meta data keeps it.
    plat::Error e;
    const QVariant stored = plat::propertyListFromData(
        plat::dataFromPropertyList(d, plat::PlistFormat::Binary, &e), &e);
    ASSERT_TRUE(stored.isValid()) << e.localizedDescription().toStdString();
    const auto b = R::regionWithDictionary(stored.toMap());
    EXPECT_TRUE(b->isEqualtoRegion(a));
    // A region rebuilt from a dictionary starts disabled, unlike a constructed one, and no stored
    // key changes that.
    EXPECT_FALSE(b->enabled());
    EXPECT_FALSE(b->consolidateWithPrevRegion());
    EXPECT_TRUE(b->showBoth()); // end regions show both sides

    // Showing both sides isn't stored but follows from EndRegion on reading, so a value set by
    // hand on any other region is lost after a reload.
    a.setEndRegion(false);
    a.setShowBoth(true);
    EXPECT_FALSE(R::regionWithDictionary(a.asDictionary())->showBoth());

    const auto empty = R::regionWithDictionary({});
    EXPECT_EQ(extent(*empty), (Extent{0, 0}));
    EXPECT_TRUE(empty->fadeEnabled());
    // Missing keys don't give the same region as the constructor, whose fade type is logarithmic.
    EXPECT_EQ(empty->fadeType(), R::kFadeNone);
    EXPECT_FALSE(empty->enabled());
}

// Dictionaries from files other programs wrote: wrong kinds and unusable numbers count as missing.
TEST(AudioRegion, DamagedDictionariesGetDefaults)
{
    const double nan = std::nan("");
    struct Case {
        QVariantMap dictionary;
        Extent extent;
        uint32_t type;
        int32_t fadeType, fadeLength;
        float fadeParameter;
        bool fadeEnabled, endRegion;
    };
    // Text is not parsed, so "12" counts as missing and "no" leaves FadeEnabled at true, while the
    // number 0 does switch it off. Fractions are cut, so 7.9 becomes 7. The low 32 bits of
    // 0x100000007 are 7, and those of 0x1FFFFFFFF are -1, which as a fade length becomes 0. An
    // unsigned index with all bits set reads as -1.
    const Case cases[] = {
        {{{"Index", "12"}, {"Length", QVariantList{1}}, {"Type", QVariantMap{}}}, {0, 0}, 0, 0, 0, 0, true, false},
        {{{"Index", nan}, {"Length", INFINITY}, {"FadeParameter", nan}}, {0, 0}, 0, 0, 0, 0, true, false},
        {{{"Index", 1e300}, {"Length", -1e300}, {"FadeParameter", 1e300}}, {0, 0}, 0, 0, 0, 0, true, false},
        {{{"Index", 7.9}, {"Length", -5}, {"FadeLength", -9}}, {7, 0}, 0, 0, 0, 0, true, false},
        // Low 32 bits of the fade numbers; a negative fade length is none.
        {{{"FadeType", QVariant::fromValue<qint64>(0x100000007ll)},
          {"FadeLength", QVariant::fromValue<qint64>(0x1FFFFFFFFll)}},
         {0, 0}, 0, 7, 0, 0, true, false},
        {{{"Type", -1}, {"FadeEnabled", "no"}, {"EndRegion", QByteArray("1")}}, {0, 0}, 0xFFFFFFFFu, 0, 0, 0, true, false},
        {{{"FadeEnabled", 0}, {"EndRegion", 1}, {"Visible", QVariant()}}, {0, 0}, 0, 0, 0, 0, false, true},
        {{{"Index", QVariant::fromValue<quint64>(~0ull)}, {"Length", std::numeric_limits<qint64>::max()}},
         {-1, std::numeric_limits<qint64>::max()}, 0, 0, 0, 0, true, false},
        // Ends before frame 0: kept as stored, and copies must not lose the length.
        {{{"Index", -50}, {"Length", 50}}, {-50, 50}, 0, 0, 0, 0, true, false},
    };
    for (const Case &c : cases) {
        const auto r = R::regionWithDictionary(c.dictionary);
        // A map has no string form, so the row number is what identifies the case. It comes from
        // the element's address, which is why the loop must take each row by reference.
        SCOPED_TRACE(QVariant(c.dictionary).toString().toStdString() + std::to_string(&c - cases));
        EXPECT_EQ(extent(*r), c.extent);
        EXPECT_EQ(r->type(), c.type);
        EXPECT_EQ(r->fadeType(), c.fadeType);
        EXPECT_EQ(r->fadeLength(), c.fadeLength);
        EXPECT_EQ(r->fadeParameter(), c.fadeParameter);
        EXPECT_EQ(r->fadeEnabled(), c.fadeEnabled);
        EXPECT_EQ(r->endRegion(), c.endRegion);
        (void)r->end();
        (void)r->midPoint();
        (void)r->rightFadeRegion();
        // The row -50+50 ends at -1, and setEnd ignores negative ends, so a copy that went through
        // the end would lose the length.
        EXPECT_TRUE(r->copy()->isEqualtoRegion(*r));
    }

    // Markers follow the same rule: a number is no name and NaN is no location, yet a real such as
    // 12.0 is accepted as a frame.
    const auto m = OVLAudioMarker::markerWithDictionary({{"Name", 5}, {"Index", nan}});
    EXPECT_TRUE(m->name().isEmpty());
    EXPECT_EQ(m->location(), 0);
    EXPECT_EQ(OVLAudioMarker::markerWithDictionary({{"Index", 12.0}})->location(), 12);
    // A nameless marker still stores its name key.
    EXPECT_EQ(OVLAudioMarker().asDictionary().value("Name").typeId(), QMetaType::QString);
}

// A tool we did not write reads the lists with the stored keys with integer, boolean and real kinds.
TEST(AudioRegion, StoredListsReadByPythonPlistlib)
{
    R a(100, 199);
    a.setType(R::kTypeSilenced);
    a.setFadeType(R::kFadeConstantGain);
    a.setFadeParameter(0.25f);
    // A negative fade length is clamped when set, so the script expects 0 in the file.
    a.setFadeLength(-1);
    a.setEndRegion(true);
    // Keeps its default fade type, which the script expects as 1, and has an index too large for
    // 32 bits.
    R b(4410000000ll, 4410000009ll);
    b.setFadeLength(2205);
    b.setFadeEnabled(false);
    const QVariantMap lists{
        {"Regions", QVariantList{a.asDictionary(), b.asDictionary()}},
        {"Markers", QVariantList{OVLAudioMarker("Intro", 500).asDictionary(),
                                 OVLAudioMarker().asDictionary()}},
    };
    const QString path = plat::test::scratchDir() + "/lists.plist";
    ASSERT_TRUE(plat::writePropertyListFile(path, lists, plat::PlistFormat::Binary));

    QProcess py;
    // The path arrives as sys.argv[1]. Kinds are compared with "type(...) is" because Python's
    // bool is a subclass of int and would pass an isinstance check for integers. The dumps call
    // checks that plistlib can also write what it read. A failed assert ends the script with a
    // nonzero exit code and prints the offending record to standard error.
    py.start("python3", {"-c", R"(
import plistlib, sys
v = plistlib.load(open(sys.argv[1], 'rb'))
assert plistlib.dumps(v, fmt=plistlib.FMT_BINARY)
keys = {'Type', 'Index', 'Length', 'Visible', 'FadeType', 'FadeLength', 'EndRegion', 'FadeEnabled', 'FadeParameter'}
ints = ('Type', 'Index', 'Length', 'FadeType', 'FadeLength')
bools = ('Visible', 'EndRegion', 'FadeEnabled')
for r in v['Regions']:
    assert set(r) == keys, r
    for k in ints: assert type(r[k]) is int, (k, r)
    for k in bools: assert type(r[k]) is bool, (k, r)
    assert type(r['FadeParameter']) is float, r
a, b = v['Regions']
assert (a['Type'], a['Index'], a['Length'], a['FadeType'], a['FadeLength']) == (1, 100, 100, 10, 0), a
assert a['FadeParameter'] == 0.25 and a['EndRegion'] and a['FadeEnabled'] and not a['Visible'], a
assert (b['Index'], b['Length'], b['FadeType'], b['FadeLength'], b['FadeEnabled']) == (4410000000, 10, 1, 2205, False), b
assert v['Markers'] == [{'Name': 'Intro', 'Index': 500}, {'Name': '', 'Index': 0}], v['Markers']
)", path});
    // Also false when python3 can't be started, so the test needs it on the path.
    ASSERT_TRUE(py.waitForFinished(60000));
    ASSERT_EQ(py.exitCode(), 0) << py.readAllStandardError().toStdString();

    // Reads the same file with our own reader, so both readers are held to the same bytes.
    const QVariantMap back = plat::readPropertyListFile(path).toMap();
    const QVariantList regions = back.value("Regions").toList();
    // Has to stop the test on a mismatch, because the list is indexed directly below.
    ASSERT_EQ(regions.size(), 2);
    EXPECT_TRUE(R::regionWithDictionary(regions[0].toMap())->isEqualtoRegion(a));
    EXPECT_TRUE(R::regionWithDictionary(regions[1].toMap())->isEqualtoRegion(b));
    const auto marker = OVLAudioMarker::markerWithDictionary(back.value("Markers").toList().value(0).toMap());
    EXPECT_EQ(marker->name(), "Intro");
    EXPECT_EQ(marker->location(), 500);
}

// A stored list reads back as it was written, copies included, even at the edge of the range.
TEST(AudioRegion, StoredRegionsAtTheEdgeOfTheRangeRoundTrip)
{
    constexpr int64_t max = std::numeric_limits<int64_t>::max();
    struct Case {
        int64_t index, length;
        Extent want;
    };
    // The last frame can't pass the largest integer, so the length gives way and the index stays:
    // from max - 9 a length of 100 shrinks to 10. From index 1 the length max ends exactly at max
    // and is kept whole.
    const Case cases[] = {
        {max, max, {max, 1}},
        {max - 9, 100, {max - 9, 10}},
        {1, max, {1, max}},
        {0, max, {0, max}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::to_string(c.index) + " " + std::to_string(c.length));
        const auto r = R::regionWithDictionary({{"Index", QVariant::fromValue<qint64>(c.index)},
                                                {"Length", QVariant::fromValue<qint64>(c.length)}});
        EXPECT_EQ(extent(*r), c.want);
        EXPECT_EQ(extent(*r->copy()), extent(*r));
        // Compared with the region's own dictionary, not the input, since the length may have been
        // clamped on the first read. A second read must change nothing more.
        EXPECT_EQ(R::regionWithDictionary(r->asDictionary())->asDictionary(), r->asDictionary());
    }
}
