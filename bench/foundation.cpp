// Keyed-archive encoding and decoding of a 10,000-object graph, and reading a 5 MB binary
// property list.
#include "BenchHelp.h"
#include "KeyedArchiver.h"
#include "PropertyList.h"

#include <benchmark/benchmark.h>

#include <memory>
#include <vector>

namespace {

// Times two kinds of serialization on input made in memory. The archive half builds one graph of
// nodes joined by shared pointers; registerNode() has to run before that graph is archived or read
// back, since it supplies the pair of functions that turn a node into keyed values and back.
// Encoding is timed on a graph built beforehand and decoding on an archive made beforehand, so
// neither figure holds the other's work. The property-list half enlarges a list of records until
// its binary form is big enough, then times parsing it.
struct Node {
    QString name;
    int32_t index = 0;
    double weight = 0;
    QVariantMap info;
    std::vector<std::shared_ptr<Node>> children;
    std::shared_ptr<Node> sibling; // shared: written once, decoded to one instance
};

void registerNode()
{
    // The static's initializer runs once per process, so the second archive benchmark does not
    // register the class again.
    static const bool done = [] {
        plat::KeyedArchiver::registerClass<Node>(
            "BenchNode",
            [](const Node &n, plat::KeyedArchiver &c) {
                // The keys here must match those in the decoder below; a key changed on one side
                // alone loses that field.
                c.encodeString("name", n.name);
                c.encodeInt("index", n.index);
                c.encodeDouble("weight", n.weight);
                c.encodeObject("info", n.info);
                QVariantList kids;
                kids.reserve(qsizetype(n.children.size()));
                for (const auto &k : n.children)
                    kids.push_back(plat::KeyedObject::wrap(k));
                c.encodeObject("children", kids);
                // Null for 201 of the 10,000 nodes: the root, the 100 branches and the first leaf
                // of each branch.
                c.encodeObject("sibling", n.sibling);
            },
            [](plat::KeyedUnarchiver &c) -> std::shared_ptr<Node> {
                auto n = std::make_shared<Node>();
                n->name = c.decodeString("name");
                n->index = c.decodeInt("index");
                n->weight = c.decodeDouble("weight");
                n->info = c.decodeObject("info").toMap();
                for (const QVariant &k : c.decodeObject("children").toList())
                    n->children.push_back(plat::KeyedObject::from<Node>(k));
                n->sibling = c.decodeObject<Node>("sibling");
                return n;
            });
        return true;
    }();
    (void)done;
}

// 1 root, 100 branches of 99 leaves each: 10,000 nodes; each leaf refers to its branch's first leaf.
std::shared_ptr<Node> makeGraph()
{
    // Shared by all calls of make, so indexes follow creation order: root 0, first branch 1, its
    // leaves 2 to 100, second branch 101.
    int index = 0;
    auto make = [&](const QString &prefix) {
        auto n = std::make_shared<Node>();
        n->index = index++;
        n->name = prefix + QString::number(n->index);
        n->weight = n->index * 0.5;
        n->info = {{"kind", prefix}, {"flag", n->index % 2 == 0}};
        return n;
    };
    auto root = make("root");
    for (int b = 0; b < 100; ++b) {
        auto branch = make("branch");
        for (int l = 0; l < 99; ++l) {
            auto leaf = make("leaf");
            // Checked before the leaf is added, so the first leaf does not refer to itself, which
            // would be a cycle of shared pointers that is not freed.
            if (!branch->children.empty())
                leaf->sibling = branch->children.front();
            branch->children.push_back(leaf);
        }
        root->children.push_back(branch);
    }
    return root;
}

void BM_KeyedArchiveEncode(benchmark::State &state)
{
    registerNode();
    const QVariant root = plat::KeyedObject::wrap(makeGraph());
    size_t bytes = 0;
    for (auto _ : state) {
        const QByteArray data = plat::KeyedArchiver::archivedData(root);
        // The same graph is archived in each pass, so the last size stands for them all.
        bytes = size_t(data.size());
        benchmark::DoNotOptimize(data.constData());
    }
    state.counters["archive_bytes"] = double(bytes);
    // An iteration handles the whole graph; kIsRate divides the total by the measured time.
    state.counters["objects_per_s"] = benchmark::Counter(10000.0 * double(state.iterations()),
                                                         benchmark::Counter::kIsRate);
}
BENCHMARK(BM_KeyedArchiveEncode)->Unit(benchmark::kMillisecond);

void BM_KeyedArchiveDecode(benchmark::State &state)
{
    registerNode();
    const QByteArray data = plat::KeyedArchiver::archivedData(plat::KeyedObject::wrap(makeGraph()));
    for (auto _ : state) {
        plat::Error e;
        auto root = plat::KeyedUnarchiver::unarchivedObject<Node>(data, &e);
        // A cheap check of the top level: the 100 branches must be there, while their leaves are
        // not counted.
        if (!root || root->children.size() != 100) {
            state.SkipWithError("decoding failed");
            // SkipWithError does not leave the loop by itself.
            break;
        }
        // root goes out of scope inside the pass, so letting go of the decoded graph is timed too.
        benchmark::DoNotOptimize(root.get());
    }
    state.counters["objects_per_s"] = benchmark::Counter(10000.0 * double(state.iterations()),
                                                         benchmark::Counter::kIsRate);
}
BENCHMARK(BM_KeyedArchiveDecode)->Unit(benchmark::kMillisecond);

// About 5 MB: records with strings, numbers, data and nested arrays.
QByteArray makeBinaryPlist()
{
    QByteArray blob(64, 'x');
    auto records = [&](int count) {
        QVariantList list;
        for (int i = 0; i < count; ++i)
            list.push_back(QVariantMap{{"name", QStringLiteral("record %1").arg(i)},
                                       {"index", i},
                                       {"ratio", i / 7.0},
                                       {"blob", blob},
                                       {"tags", QVariantList{i % 3, QStringLiteral("t%1").arg(i % 11)}}});
        return plat::dataFromPropertyList(list, plat::PlistFormat::Binary);
    };
    int count = 10000;
    QByteArray out = records(count);
    while (out.size() < 5000000) { // strings and numbers are shared, so the size is not linear
        // Scales the count towards 5.1 million bytes, 2% over the goal, so that few rounds are
        // needed: if 10,000 records gave 1,500,000 bytes, the next try would have 34,000.
        count = int(double(count) * 5100000.0 / double(out.size()));
        out = records(count);
    }
    return out;
}

void BM_PropertyListReadBinary5MB(benchmark::State &state)
{
    const QByteArray data = makeBinaryPlist();
    for (auto _ : state) {
        const QVariant v = plat::propertyListFromData(data);
        if (!v.isValid()) {
            state.SkipWithError("reading failed");
            break;
        }
        benchmark::DoNotOptimize(v.constData());
    }
    // Counts the encoded size once per pass, which gives the speed in bytes of file read.
    state.SetBytesProcessed(int64_t(state.iterations()) * data.size());
    state.counters["file_bytes"] = double(data.size());
}
BENCHMARK(BM_PropertyListReadBinary5MB)->Unit(benchmark::kMillisecond);

} // namespace

constexpr const char kUsage[] =
    "Usage: bench_foundation [options]\n"
    "Keyed-archive encoding and decoding of a 10,000-object graph, and reading a 5 MB binary\n"
    "property list.\n";

QV_BENCHMARK_MAIN(kUsage)
