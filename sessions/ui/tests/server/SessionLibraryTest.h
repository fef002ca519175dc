// What the session server tests share: private XDG folders, the session's application half, a
// folder library and a stand-in application that notes what it is asked to open.
#pragma once

#include "OVLFolderLibraryDouble.h"
#include "QVSessionAppExtensions.h"
#include "QVSessionApplication.h"
#include "StandInApplication.h"
#include "TestSupport.h"

#include <QStringList>
#include <gtest/gtest.h>

#include <memory>

class SessionLibraryTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        const QString root = plat::test::scratchDir();
        qputenv("XDG_CONFIG_HOME", (root + "/config").toUtf8());
        qputenv("XDG_DATA_HOME", (root + "/data").toUtf8());
        qputenv("XDG_DATA_DIRS", (root + "/none").toUtf8());
        QVSessionAppExtensions::install();
    }
    void SetUp() override
    {
        mRoot = plat::test::scratchDir();
        mLibraryPath = mRoot + "/Library";
        mLibrary = OVLFolderLibraryDouble::create(mLibraryPath);
        ASSERT_TRUE(mLibrary);
        OVLLibrary::setSharedLibrary(mLibrary);
        QVSessionApplication::setShared(&mApp);
    }
    void TearDown() override
    {
        OVLLibrary::setSharedLibrary(nullptr);
        QVSessionApplication::setShared(nullptr);
    }

    QString mRoot, mLibraryPath;
    std::shared_ptr<OVLFolderLibraryDouble> mLibrary;
    StandInApplication mApp;
};
