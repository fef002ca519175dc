/*
 * Object graphs go through KeyedArchiver and KeyedUnarchiver and must come back with the same
 * values and the same sharing, in binary and in XML. The suite set-up registers encodeNode and
 * decodeNode under class names, and the tests depend on that to turn a C++ type into a class
 * record and back. Valid bytes come from the archiver, mostly fed by graph(); broken ones come
 * from archive(), which lays out the object table by hand so that a chosen reference, class or
 * value can be wrong. Python's plistlib acts as an independent reader of the layout.
 */
#include "KeyedArchiver.h"
#include "TestSupport.h"

#include <QFile>
#include <QProcess>
#include <QUrl>

#include <gtest/gtest.h>

using namespace plat;

namespace {

// Children and buddy are shared pointers, so several nodes can hold one instance and the tests can
// compare identity by pointer. A node that reaches itself this way keeps itself alive until
// someone breaks the loop.
struct Node {
    QString name;
    int32_t count = 0;
    double weight = 0;
    bool flag = false;
    QVariantMap info;
    std::vector<std::shared_ptr<Node>> children;
    std::shared_ptr<Node> buddy;
};

// Adds no fields, but being its own C++ type it gets its own registration and can be told apart
// from Node when decoding.
struct Packaged : Node {};

void encodeNode(const Node &n, KeyedArchiver &c)
{
    c.encodeString("name", n.name);
    c.encodeInt("count", n.count);
    c.encodeDouble("weight", n.weight);
    c.encodeBool("$flag", n.flag); // keys starting with "$" are escaped
    c.encodeObject("info", n.info);
    QVariantList kids;
    // Each child is wrapped so that it can travel inside a QVariantList and still be encoded as an
    // object of its own.
    for (const auto &k : n.children)
        kids.push_back(KeyedObject::wrap(k));
    c.encodeObject("children", kids);
    c.encodeObject("buddy", n.buddy);
}

// Must use the same keys and types as encodeNode. Keys that are absent leave empty or zero values,
// so a hand-made record may give just the field it is about.
std::shared_ptr<Node> decodeNode(KeyedUnarchiver &c)
{
    auto n = std::make_shared<Node>();
    n->name = c.decodeString("name");
    n->count = c.decodeInt("count");
    n->weight = c.decodeDouble("weight");
    n->flag = c.decodeBool("$flag");
    n->info = c.decodeObject("info").toMap();
    for (const QVariant &k : c.decodeObject("children").toList())
        n->children.push_back(KeyedObject::from<Node>(k));
    n->buddy = c.decodeObject<Node>("buddy");
    if (n->name == "refuse me")
        return nullptr; // a class may decline an object without failing the archive
    return n;
}

class KeyedArchive : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        KeyedArchiver::registerClass<Node>("TestNode", encodeNode, decodeNode);
        // Packaged reuses the Node functions. It passes an explicit list of further class names,
        // whereas TestNode passes none and its class record still ends in NSObject, as the Python
        // test checks.
        KeyedArchiver::registerClass<Packaged>(
            "TestPackaged", [](const Packaged &p, KeyedArchiver &c) { encodeNode(p, c); },
            [](KeyedUnarchiver &c) -> std::shared_ptr<Packaged> {
                auto n = decodeNode(c);
                auto p = std::make_shared<Packaged>();
                // decodeNode makes a plain Node, so its fields are copied into the Node part of a
                // new Packaged.
                static_cast<Node &>(*p) = *n;
                return p;
            },
            {"TestNode", "NSObject"});
    }

    // root -> a, b; a.buddy = b; a and b both hold c; c holds a date, data and nested maps.
    static std::shared_ptr<Node> graph()
    {
        auto c = std::make_shared<Node>();
        c->name = "c";
        c->count = -7;
        // The values are picked for their edges: a date with 250 ms, bytes that start with NUL and
        // so need an explicit length of 3, a null inside a list, and 2^50, which does not fit 32
        // bits. "$dollar" is an entry of the map and not an encoder key, so it is stored without
        // the extra "$" that "$flag" gets.
        c->info = {{"when", QDateTime(QDate(2020, 2, 29), QTime(12, 0, 0, 250), Qt::UTC)},
                   {"bytes", QByteArray("\0\1\2", 3)},
                   {"$dollar", "escaped key"},
                   {"nested", QVariantMap{{"list", QVariantList{1, 2.5, true, QString("s"), QVariant()}}}},
                   {"big", qint64(1) << 50}};
        auto a = std::make_shared<Node>();
        a->name = "a";
        a->children = {c};
        auto b = std::make_shared<Node>();
        b->name = "b";
        b->weight = 0.125;
        b->flag = true;
        // The same pointer twice in one list, on top of a's reference to it, gives three
        // references that must all lead to one decoded object.
        b->children = {c, c};
        a->buddy = b;
        auto root = std::make_shared<Node>();
        root->name = "root";
        root->count = 3;
        root->children = {a, b};
        return root;
    }

    // A hand-made archive around the given objects (element 0 "$null" is added) and root UID.
    static QByteArray archive(const QVariantList &objects, QVariant root = QVariant::fromValue(PlistUID{1}))
    {
        // "$null" takes index 0, so the first object passed in is UID 1, which is the default
        // root, and the second is UID 2, where many cases below put their class record.
        QVariantList all{QString("$null")};
        all += objects;
        QVariantMap top{{"root", root}};
        return dataFromPropertyList(QVariantMap{{"$archiver", "NSKeyedArchiver"},
                                                {"$version", 100000},
                                                {"$objects", all},
                                                {"$top", top}},
                                    PlistFormat::Binary);
    }
    // uid(0) refers to "$null" and therefore stands for a null reference.
    static QVariant uid(quint64 v) { return QVariant::fromValue(PlistUID{v}); }
    static QVariantMap classRecord(const QString &name)
    {
        return {{"$classname", name}, {"$classes", QStringList{name, "NSObject"}}};
    }
};

} // namespace

TEST_F(KeyedArchive, RoundTripsGraphsKeepingSharedObjectsShared)
{
    for (PlistFormat f : {PlistFormat::Binary, PlistFormat::XML}) {
        Error e;
        const QByteArray bytes = KeyedArchiver::archivedData(KeyedObject::wrap(graph()), &e, f);
        ASSERT_FALSE(bytes.isEmpty()) << e.localizedDescription().toStdString();
        auto root = KeyedUnarchiver::unarchivedObject<Node>(bytes, &e);
        ASSERT_TRUE(root) << e.localizedDescription().toStdString();
        // A second call builds separate nodes with equal values. It serves for comparing contents;
        // identity is checked just among the decoded nodes.
        const auto expected = graph();
        EXPECT_EQ(root->name, "root");
        EXPECT_EQ(root->count, 3);
        ASSERT_EQ(root->children.size(), 2u);
        auto a = root->children[0], b = root->children[1];
        // Compares pointers, not fields: two equal copies of b would fail here.
        EXPECT_EQ(a->buddy, b); // one instance for every reference
        ASSERT_EQ(b->children.size(), 2u);
        EXPECT_EQ(a->children.at(0), b->children[0]);
        EXPECT_EQ(b->children[0], b->children[1]);
        EXPECT_EQ(b->weight, 0.125);
        EXPECT_TRUE(b->flag);
        const auto c = b->children[0];
        EXPECT_EQ(c->count, -7);
        // children[1] is b and its first child is c, so this compares c's whole map by value.
        EXPECT_EQ(c->info, expected->children[1]->children[0]->info);
        // The milliseconds survive in XML too, although a property list date there has whole
        // seconds, because the archive stores a date as a number of seconds under NS.time.
        EXPECT_EQ(c->info.value("when").toDateTime().time().msec(), 250);
    }
}

TEST_F(KeyedArchive, TopLevelKeysScalarsAndClassNameMapping)
{
    KeyedArchiver a;
    auto p = std::make_shared<Packaged>();
    p->name = "packaged";
    // Encoding directly on the archiver, outside an object's encode function, puts the keys at the
    // top level, where the unarchiver reads them by the same names.
    a.encodeObject("session", p);
    a.encodeInt("version", 3);
    // This is -2^40, so a value cut to 32 bits would not compare equal.
    a.encodeInt64("large", qint64(-1) << 40);
    a.encodeFloat("gain", 0.5f);
    a.encodeObject("nothing", QVariant());
    a.encodeData("data", QByteArray("xyz"));
    const QByteArray bytes = a.encodedData();
    ASSERT_FALSE(bytes.isEmpty());

    KeyedUnarchiver plain(bytes);
    EXPECT_EQ(plain.decodeObject<Packaged>("session")->name, "packaged");
    EXPECT_EQ(plain.decodeInt("version"), 3);
    EXPECT_EQ(plain.decodeInt64("large"), qint64(-1) << 40);
    EXPECT_EQ(plain.decodeFloat("gain"), 0.5f);
    // A null object still writes its key. That is how "nothing" differs from "absent", although
    // neither yields a value.
    EXPECT_TRUE(plain.containsValueForKey("nothing"));
    EXPECT_FALSE(plain.decodeObject("nothing").isValid());
    EXPECT_FALSE(plain.containsValueForKey("absent"));
    EXPECT_EQ(plain.decodeInt("absent"), 0);
    EXPECT_EQ(plain.decodeData("data"), "xyz");
    // Checked after all the reads above, which shows that neither the null object nor the absent
    // key, which reads as 0, counts as a failure.
    EXPECT_FALSE(plain.failed());

    KeyedUnarchiver mapped(bytes);
    // The archived name comes first, then the registered name to use instead, so the TestPackaged
    // record is built by the TestNode decoder and yields a Node.
    mapped.setClassName("TestPackaged", "TestNode");
    auto n = mapped.decodeObject<Node>("session");
    ASSERT_TRUE(n);
    EXPECT_EQ(n->name, "packaged");
    // Asking for the wrong C++ type returns null and also marks the unarchiver as failed, unlike
    // asking for an absent key.
    EXPECT_FALSE(mapped.decodeObject<Packaged>("session")); // it is a Node now
    EXPECT_TRUE(mapped.failed());
}

// Python's plistlib reads our archives as property lists with the keyed-archive layout.
TEST_F(KeyedArchive, PythonSeesTheKeyedArchiveLayout)
{
    const QString dir = test::scratchDir();
    // The formats differ in how references look to Python: plistlib.UID objects in binary,
    // dictionaries with the single key CF$UID in XML. The script's uid and isuid accept both.
    for (PlistFormat f : {PlistFormat::Binary, PlistFormat::XML}) {
        const QString path = dir + (f == PlistFormat::XML ? "/a.xml" : "/a.bin");
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(KeyedArchiver::archivedData(KeyedObject::wrap(graph()), nullptr, f));
        // Closing writes out the buffered bytes before Python opens the file.
        file.close();
        QProcess py;
        // The script follows references from $top through $objects. The date it expects is counted
        // in seconds from 1 January 2001: 6998 days up to 29 February 2020 are 604627200 s, and 12
        // hours add 43200 s, which gives 604670400, plus the .25 from the 250 ms. "$$flag" is the
        // escaped form of the key "$flag".
        py.start("python3", {"-c", R"PY(
import plistlib, sys
d = plistlib.load(open(sys.argv[1], 'rb'))
uid = lambda x: x.data if isinstance(x, plistlib.UID) else x['CF$UID']
isuid = lambda x: isinstance(x, plistlib.UID) or (isinstance(x, dict) and list(x) == ['CF$UID'])
assert d['$archiver'] == 'NSKeyedArchiver' and d['$version'] == 100000
objs = d['$objects']
assert objs[0] == '$null'
def check(v):
    if isuid(v): assert 0 <= uid(v) < len(objs), v
    elif isinstance(v, dict): [check(x) for x in v.values()]
    elif isinstance(v, list): [check(x) for x in v]
check(objs); check(d['$top'])
cls = lambda o: objs[uid(o['$class'])]
root = objs[uid(d['$top']['root'])]
assert cls(root) == {'$classname': 'TestNode', '$classes': ['TestNode', 'NSObject']}
assert objs[uid(root['name'])] == 'root' and root['count'] == 3
kids = objs[uid(root['children'])]
assert cls(kids)['$classname'] == 'NSArray' and len(kids['NS.objects']) == 2
nodes = [o for o in objs if isinstance(o, dict) and '$class' in o and cls(o)['$classname'] == 'TestNode']
assert len(nodes) == 4, objs  # root, a, b, c: shared ones written once
dates = [o for o in objs if isinstance(o, dict) and '$class' in o and cls(o)['$classname'] == 'NSDate']
assert len(dates) == 1 and abs(dates[0]['NS.time'] - 604670400.25) < 1e-6, dates
infos = [o for o in objs if isinstance(o, dict) and '$class' in o and cls(o)['$classname'] == 'NSDictionary']
assert any('$dollar' in [objs[uid(k)] for k in i['NS.keys']] for i in infos)
assert '$$flag' in root and '$flag' not in root
)PY", path});
        ASSERT_TRUE(py.waitForFinished(120000));
        // A failed Python assert ends the script with a nonzero exit code, and its traceback
        // becomes the test message.
        EXPECT_EQ(py.exitCode(), 0) << py.readAllStandardError().toStdString();
    }
}

TEST_F(KeyedArchive, DamagedOrHostileArchivesFailCleanly)
{
    const QVariantMap nodeRecord = classRecord("TestNode");
    QVariantList deep; // 1000 arrays, each holding the next
    // Array i sits at index i and points to i + 1; the last one points to "$null". The 1000 arrays
    // fill indexes 1 to 1000, so the class record appended after them is the UID 1001 they all
    // name.
    for (int i = 1; i <= 1000; ++i)
        deep.push_back(QVariantMap{{"NS.objects", QVariantList{uid(i < 1000 ? i + 1 : 0)}}, {"$class", uid(1001)}});
    deep.push_back(classRecord("NSArray"));

    // Apart from the garbage, each input is a readable property list, so the refusal has to come
    // from the archive layer. For example, in "number key" UID 3 is the integer 5, used as both
    // key and value, and a dictionary key must be a string.
    const struct {
        const char *name;
        QByteArray bytes;
    } cases[] = {
        {"garbage", "definitely not an archive"},
        {"plain property list", dataFromPropertyList(QVariantMap{{"a", 1}}, PlistFormat::Binary)},
        {"root reference out of range", archive({QString("x")}, uid(99))},
        {"member reference out of range",
         archive({QVariantMap{{"NS.objects", QVariantList{uid(77)}}, {"$class", uid(2)}}, classRecord("NSArray")})},
        {"array holding itself",
         archive({QVariantMap{{"NS.objects", QVariantList{uid(1)}}, {"$class", uid(2)}}, classRecord("NSArray")})},
        {"object that is its own buddy",
         archive({QVariantMap{{"buddy", uid(1)}, {"$class", uid(2)}}, nodeRecord})},
        {"unknown class", archive({QVariantMap{{"$class", uid(2)}}, classRecord("EvilThing")})},
        {"class reference to a string", archive({QVariantMap{{"$class", uid(2)}}, QString("TestNode")})},
        {"object without class", archive({QVariantMap{{"name", uid(0)}}})},
        {"members not a list", archive({QVariantMap{{"NS.objects", 5}, {"$class", uid(2)}}, classRecord("NSArray")})},
        {"number key",
         archive({QVariantMap{{"NS.keys", QVariantList{uid(3)}}, {"NS.objects", QVariantList{uid(3)}}, {"$class", uid(2)}},
                  classRecord("NSDictionary"), 5})},
        {"string where an int belongs",
         archive({QVariantMap{{"count", "many"}, {"$class", uid(2)}}, nodeRecord})},
        {"int too large for 32 bits",
         archive({QVariantMap{{"count", qint64(1) << 40}, {"$class", uid(2)}}, nodeRecord})},
        {"number where a string belongs",
         archive({QVariantMap{{"name", uid(3)}, {"$class", uid(2)}}, nodeRecord, 5})},
        {"inline value where a reference belongs",
         archive({QVariantMap{{"info", "inline"}, {"$class", uid(2)}}, nodeRecord})},
        {"array inside $objects", archive(QVariantList{QVariant(QVariantList{1, 2})})},
        {"too deep", archive(deep)},
    };
    for (const auto &c : cases) {
        // A fresh Error for each case keeps a code left by an earlier one from satisfying the
        // checks.
        Error e;
        EXPECT_FALSE(KeyedUnarchiver::unarchivedObject(c.bytes, &e).isValid()) << c.name;
        EXPECT_EQ(e.domain, kCocoaErrorDomain) << c.name;
        EXPECT_EQ(e.code, kCoderReadCorruptError) << c.name;
    }
    // A root that is not the class asked for.
    Error e;
    // The archive itself is sound and its root is a string; the refusal comes from asking for a
    // Node.
    EXPECT_FALSE(KeyedUnarchiver::unarchivedObject<Node>(archive({QString("text")}), &e));
    EXPECT_EQ(e.code, kCoderReadCorruptError);
}

TEST_F(KeyedArchive, DeclinedObjectsBecomeNullAndBadValuesAreNotArchived)
{
    auto refused = std::make_shared<Node>();
    // This name makes decodeNode return null. Encoding does not look at it, so the object is
    // written like any other.
    refused->name = "refuse me";
    auto holder = std::make_shared<Node>();
    holder->buddy = refused;
    Error e;
    auto back = KeyedUnarchiver::unarchivedObject<Node>(KeyedArchiver::archivedData(KeyedObject::wrap(holder)), &e);
    // The holder must survive: the declined object turns into a null buddy instead of failing the
    // whole archive.
    ASSERT_TRUE(back);
    EXPECT_FALSE(back->buddy);

    // Never passed to registerClass, so the archiver has no class name or encode function for it.
    struct Unregistered {};
    auto selfish = std::make_shared<Node>();
    selfish->buddy = selfish;
    const QVariant bad[] = {
        KeyedObject::wrap(std::make_shared<Unregistered>()),
        QVariantList{QUrl("file:///x")},
        QDateTime(),
        KeyedObject::wrap(selfish), // a cycle could not be read back
    };
    for (const QVariant &v : bad) {
        Error err;
        // One value that cannot be archived empties the whole result, even when it sits inside a
        // list as the URL does.
        EXPECT_TRUE(KeyedArchiver::archivedData(v, &err).isEmpty());
        EXPECT_EQ(err.code, kCoderInvalidValueError);
    }
    // The node owns itself through buddy, so without this reset it would never be freed. It has to
    // wait until the loop has archived the cycle.
    selfish->buddy.reset();
}
