/*
 * Checks which folder is handed out for temporary items and on what terms. A fixture gives each
 * test a scratch root and points the cache variable below it, then the test prepares what already
 * lies there and asks for the path. A usable folder comes back private to its owner, and a refusal
 * comes back as an empty path.
 */
#include "QVIdentity.h"
#include "QVUtils.h"
#include "TestSupport.h"

#include <QDir>
#include <QFile>

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

namespace {

// Points XDG_CACHE_HOME and HOME somewhere private for one test.
class TemporaryItems : public ::testing::Test {
protected:
    // HOME is saved but not changed here; the test that needs another one sets it, and TearDown
    // restores both.
    void SetUp() override
    {
        mOldCache = qgetenv("XDG_CACHE_HOME");
        mOldHome = qgetenv("HOME");
        mRoot = plat::test::scratchDir();
        qputenv("XDG_CACHE_HOME", (mRoot + "/cache").toLocal8Bit());
    }
    void TearDown() override
    {
        qputenv("XDG_CACHE_HOME", mOldCache);
        qputenv("HOME", mOldHome);
    }
    // lstat looks at a link itself, not its target. If it fails, the zeroed st gives mode 0, which
    // matches no expected value.
    static mode_t modeOf(const QString &path)
    {
        struct stat st{};
        lstat(path.toLocal8Bit().constData(), &st);
        return st.st_mode & 07777;
    }
    QByteArray mOldCache, mOldHome;
    QString mRoot;
};

} // namespace

TEST_F(TemporaryItems, CreatedPrivateUnderTheCacheFolder)
{
    const QString path = QVUtils::temporaryItemsPath();
    EXPECT_EQ(path, mRoot + "/cache/" QV_APP_ID);
    EXPECT_TRUE(QFileInfo(path).isDir());
    EXPECT_EQ(modeOf(path), 0700u);
    EXPECT_EQ(QVUtils::temporaryItemsPath(), path); // an existing folder is used as it is
}

TEST_F(TemporaryItems, ExistingWideFolderIsNarrowed)
{
    QDir().mkpath(mRoot + "/cache/" QV_APP_ID);
    // An explicit chmod is not narrowed by the umask, so the folder really starts at 0777.
    chmod((mRoot + "/cache/" QV_APP_ID).toLocal8Bit().constData(), 0777);
    const QString path = QVUtils::temporaryItemsPath();
    ASSERT_FALSE(path.isEmpty());
    EXPECT_EQ(modeOf(path), 0700u);
}

TEST_F(TemporaryItems, SymbolicLinkIsRefused)
{
    QDir().mkpath(mRoot + "/cache");
    QDir().mkpath(mRoot + "/elsewhere");
    // The target is a real folder, so a check that follows links would accept it.
    ASSERT_TRUE(QFile::link(mRoot + "/elsewhere", mRoot + "/cache/" QV_APP_ID));
    EXPECT_TRUE(QVUtils::temporaryItemsPath().isEmpty());
}

TEST_F(TemporaryItems, RelativeCacheVariableFallsBackToHome)
{
    qputenv("XDG_CACHE_HOME", "relative/cache");
    qputenv("HOME", mRoot.toLocal8Bit());
    EXPECT_EQ(QVUtils::temporaryItemsPath(), mRoot + "/.cache/" QV_APP_ID);
    EXPECT_EQ(modeOf(mRoot + "/.cache"), 0700u);
}
