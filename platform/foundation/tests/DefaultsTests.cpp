/*
 * Exercises a per-domain settings store kept as an XML property list under XDG_CONFIG_HOME. The
 * fixture points that variable at the scratch folder before each test body. Two Defaults objects
 * on one domain stand for two programs: what one writes the other must see, either by reading or
 * through observers that the file watcher calls once the event loop runs. Other tests write from
 * several threads at once, or start from a broken file.
 */
#include "Defaults.h"
#include "PropertyList.h"
#include "TestSupport.h"

#include <QFile>

#include <gtest/gtest.h>

#include <thread>

using namespace plat;

namespace {

class DefaultsTest : public ::testing::Test {
protected:
    // Runs before the test body, so no Defaults is built there while the variable still names the
    // user's own folder.
    void SetUp() override { qputenv("XDG_CONFIG_HOME", QFile::encodeName(test::scratchDir())); }
};

} // namespace

TEST_F(DefaultsTest, StoresXmlPropertyListAndFallsBackToRegisteredValues)
{
    Defaults a("com.example.test");
    // Registered values answer reads but are not stored, which is why contains() stays false
    // below.
    a.registerDefaults({{"ResumeFrames", 0}, {"Name", "fallback"}});
    EXPECT_EQ(a.stringValue("Name"), "fallback");
    EXPECT_FALSE(a.contains("Name"));
    ASSERT_TRUE(a.setValue("Name", "stored"));
    // 5 << 33 is 42949672960, whose low 32 bits are zero: a store that narrowed it to 32 bits
    // would give back 0.
    ASSERT_TRUE(a.setValue("ResumeFrames", qint64(5) << 33));
    ASSERT_TRUE(a.setValue("Nested", QVariantMap{{"list", QVariantList{1, "two"}}}));
    EXPECT_EQ(a.filePath(), qEnvironmentVariable("XDG_CONFIG_HOME") + "/com.example.test.plist");

    // The file is read with no synchronize() call before it: a successful setValue has already
    // written it.
    QFile f(a.filePath());
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    EXPECT_TRUE(f.readAll().startsWith("<?xml"));
    EXPECT_EQ(readPropertyListFile(a.filePath()).toMap().value("Name"), "stored");

    Defaults b("com.example.test"); // as another program would see it
    EXPECT_EQ(b.stringValue("Name"), "stored");
    EXPECT_EQ(b.integerValue("ResumeFrames"), qint64(5) << 33);
    EXPECT_EQ(b.dictionaryValue("Nested").value("list").toList().value(1), "two");

    // With the stored value gone, a falls back to what it registered; b registered nothing, so the
    // key is simply absent there.
    ASSERT_TRUE(a.remove("Name"));
    EXPECT_EQ(a.stringValue("Name"), "fallback");
    EXPECT_FALSE(b.contains("Name"));

    Error e;
    // An invalid QVariant has no property list form. The write must fail as a whole and leave no
    // trace for b to read.
    EXPECT_FALSE(a.setValue("Bad", QVariantList{QVariant()}, &e));
    EXPECT_EQ(e.code, kPropertyListWriteInvalidError);
    EXPECT_FALSE(b.contains("Bad"));

    // A domain never names a file outside the folder.
    Defaults odd("../escape/attempt");
    // The slash becomes an underscore, so the two dots are just the start of a file name.
    EXPECT_TRUE(odd.filePath().startsWith(qEnvironmentVariable("XDG_CONFIG_HOME") + "/.._escape"));
}

TEST_F(DefaultsTest, SeesOtherProgramsChangesAndCallsObservers)
{
    Defaults mine("shared.domain");
    Defaults theirs("shared.domain");
    QStringList seenKey, seenAny;
    QVariant lastValue;
    mine.addObserver("PlayThruDeviceUID", [&](const QString &k, const QVariant &v) {
        seenKey << k;
        lastValue = v;
    });
    // The empty key observes every key.
    auto anyToken = mine.addObserver("", [&](const QString &k, const QVariant &) { seenAny << k; });

    ASSERT_TRUE(theirs.setValue("PlayThruDeviceUID", "sink-1"));
    ASSERT_TRUE(theirs.setValue("Other", 1));
    // The file watcher reports the change without anyone reading.
    ASSERT_TRUE(test::runUntil([&] { return seenAny.size() >= 2; }));
    EXPECT_EQ(seenKey, QStringList{"PlayThruDeviceUID"});
    EXPECT_EQ(lastValue, "sink-1");
    EXPECT_EQ(mine.stringValue("PlayThruDeviceUID"), "sink-1");

    // A local change notifies too; an unchanged value does not.
    ASSERT_TRUE(mine.setValue("PlayThruDeviceUID", "sink-2"));
    // Same value again: seenKey holds two entries, one for sink-1 from theirs and one for the
    // first sink-2.
    ASSERT_TRUE(mine.setValue("PlayThruDeviceUID", "sink-2"));
    EXPECT_EQ(seenKey.size(), 2);
    mine.removeObserver(anyToken);
    const qsizetype anyCount = seenAny.size();
    ASSERT_TRUE(theirs.setValue("Other", 2));
    // Takes in the other instance's change now; without it, an unchanged count could just mean
    // that the change had not been noticed yet.
    mine.synchronize();
    EXPECT_EQ(seenAny.size(), anyCount);
    EXPECT_EQ(theirs.stringValue("PlayThruDeviceUID"), "sink-2");
}

// Writers in separate instances (each with its own lock descriptor, as separate programs have)
// never lose each other's keys.
TEST_F(DefaultsTest, ConcurrentWritersKeepEveryKey)
{
    constexpr int kWriters = 4, kKeys = 25;
    std::vector<std::thread> threads;
    for (int w = 0; w < kWriters; ++w)
        threads.emplace_back([w] {
            Defaults mine("busy.domain");
            for (int k = 0; k < kKeys; ++k)
                mine.setValue(QString("w%1-k%2").arg(w).arg(k), k);
        });
    for (auto &t : threads)
        t.join();
    // 4 writers with 25 keys each make 100. A writer that saved over another's change from a stale
    // read would leave fewer.
    Defaults check("busy.domain");
    EXPECT_EQ(check.dictionaryRepresentation().size(), kWriters * kKeys);
}

TEST_F(DefaultsTest, DamagedFileIsSetAsideNotLost)
{
    Defaults a("damaged.domain");
    {
        QFile f(a.filePath());
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        // Cut off before the value of x, so the file cannot be parsed.
        f.write("<?xml version=\"1.0\"?><plist><dict><key>x</key>");
    }
    EXPECT_FALSE(a.value("x").isValid());
    // This write makes a good file under the normal name; the damaged bytes must survive beside
    // it.
    ASSERT_TRUE(a.setValue("y", true));
    EXPECT_TRUE(Defaults("damaged.domain").boolValue("y"));
    QFile aside(a.filePath() + ".damaged");
    ASSERT_TRUE(aside.open(QIODevice::ReadOnly));
    EXPECT_TRUE(aside.readAll().contains("<key>x</key>"));
}

TEST_F(DefaultsTest, StandardInstanceIsOnePerDomain)
{
    EXPECT_EQ(&Defaults::standard("one.domain"), &Defaults::standard("one.domain"));
    EXPECT_NE(&Defaults::standard("one.domain"), &Defaults::standard("two.domain"));
}
