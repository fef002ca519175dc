#include "FileManagerAdditions.h"
#include "TestSupport.h"

#include <QDir>
#include <QFile>

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace {

QString freshFolder(const QString &name)
{
    const QString dir = plat::test::scratchDir() + "/" + name;
    QDir().mkpath(dir);
    return dir;
}

} // namespace

TEST(EnumeratedName, TakesTheFirstFreeNameAndLeavesExistingFilesAlone)
{
    const QString dir = freshFolder("enumerated");
    QFile taken(dir + "/Take.aif");
    ASSERT_TRUE(taken.open(QIODevice::WriteOnly));
    taken.write("keep");
    taken.close();
    EXPECT_EQ(plat::enumeratedName("Take.aif", dir, 5), "Take 2.aif");
    EXPECT_EQ(plat::enumeratedName("Take.aif", dir, 5), "Take 3.aif");
    EXPECT_EQ(plat::enumeratedName("Notes", dir, 5), "Notes");
    EXPECT_EQ(plat::enumeratedName("Notes", dir, 5), "Notes 2");
    ASSERT_TRUE(taken.open(QIODevice::ReadOnly));
    EXPECT_EQ(taken.readAll(), "keep");
    EXPECT_TRUE(QFile::exists(dir + "/Take 3.aif"));

    // Every try taken, names that would leave the folder, and a folder that is not there.
    EXPECT_TRUE(plat::enumeratedName("Take.aif", dir, 1).isNull());
    const auto escape = [](const QString &, int attempt) { return attempt == 0 ? QString("../out") : QString(".."); };
    EXPECT_TRUE(plat::enumeratedName("x", dir, 2, escape).isNull());
    EXPECT_FALSE(QFile::exists(plat::test::scratchDir() + "/out"));
    EXPECT_TRUE(plat::enumeratedName("x", dir + "/missing", 3).isNull());
}

TEST(EnumeratedName, WritersAskingAtOnceGetFilesOfTheirOwn)
{
    const QString dir = freshFolder("race");
    constexpr int kThreads = 8, kEach = 25;
    std::vector<std::vector<QString>> got(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < kEach; ++i)
                got[t].push_back(plat::enumeratedName("Piece.aiff", dir, 1000));
        });
    for (auto &th : threads)
        th.join();
    QStringList all;
    for (const auto &names : got)
        for (const QString &n : names) {
            EXPECT_FALSE(n.isNull());
            all << n;
        }
    all.removeDuplicates();
    EXPECT_EQ(all.size(), kThreads * kEach);
    EXPECT_EQ(QDir(dir).entryList(QDir::Files).size(), kThreads * kEach);
}

TEST(CreateDirectory, MakesEveryMissingFolder)
{
    const QString deep = plat::test::scratchDir() + "/a/b/c";
    EXPECT_EQ(plat::createDirectoryWithIntermediates(deep), deep);
    EXPECT_TRUE(QFileInfo(deep).isDir());
    EXPECT_EQ(plat::createDirectoryWithIntermediates(deep), deep); // already there
    QFile file(plat::test::scratchDir() + "/plain");
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.close();
    EXPECT_TRUE(plat::createDirectoryWithIntermediates(file.fileName() + "/sub").isEmpty());
    EXPECT_TRUE(plat::createDirectoryWithIntermediates("").isEmpty());
}
