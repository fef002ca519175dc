// What the recorder window tests share: private XDG folders, the session's application half, a
// folder library, a stand-in application and a controller whose alerts, modal panels and
// modifier keys the test decides.
#pragma once

#include "Defaults.h"
#include "OVLFolderLibraryDouble.h"
#include "QVController.h"
#include "QVSessionAppExtensions.h"
#include "QVSessionApplication.h"
#include "QVTimedRecordingController.h"
#include "StandInApplication.h"
#include "TestSupport.h"

#include <QDir>
#include <QFile>
#include <QStringList>
#include <QWidget>

#include <gtest/gtest.h>

#include <functional>
#include <memory>

// Alerts are noted, not shown; the timed-recording panel answers what the test says.
class TestController : public QVController {
public:
    using QVController::QVController;
    // Two separate key states: this one answers currentModifiers(), heldModifiers answers
    // queryModifiers(). Keeping them apart lets a test prove which of the two a code path asks.
    Qt::KeyboardModifiers modifiers = Qt::NoModifier;
    Qt::KeyboardModifiers heldModifiers = Qt::NoModifier;
    QStringList alerts;
    // Stands in for running the panel modally. The default returns 0, a cancel, so a test that
    // opens the panel by accident changes nothing; a test returns 1 to accept what it has set on
    // the panel.
    std::function<int(QVTimedRecordingController &)> timedPanel = [](QVTimedRecordingController &) { return 0; };
    std::function<std::shared_ptr<QVSessionRecorder>(const QVSession::Ptr &, const QDateTime &, const QDateTime &, bool)>
        recorderMaker;

protected:
    Qt::KeyboardModifiers currentModifiers() const override { return modifiers; }
    Qt::KeyboardModifiers queryModifiers() const override { return heldModifiers; }
    // Joins both texts into one entry, so a test can count alerts by list size. An alert without
    // informative text is stored bare, without the " | ".
    void runAlert(const QString &message, const QString &informative) override
    {
        alerts << (informative.isEmpty() ? message : message + " | " + informative);
    }
    int runTimedRecordingPanel(QVTimedRecordingController &panel) override { return timedPanel(panel); }
    std::shared_ptr<QVSessionRecorder> makeRecorder(const QVSession::Ptr &session, const QDateTime &start,
                                                    const QDateTime &end, bool runProcessors) override
    {
        // An empty recorderMaker falls through to the real recorder, so a test can set a failing
        // maker and later assign nullptr to get working recorders back.
        if (recorderMaker)
            return recorderMaker(session, start, end, runProcessors);
        return QVController::makeRecorder(session, start, end, runProcessors);
    }
};

inline plat::Defaults &appDefaults() { return plat::Defaults::standard(kQVApplicationDefaultsDomain); }

class RecorderWindowTest : public ::testing::Test {
protected:
    // Runs once, before the first SetUp(), so the private folders are in the environment before a
    // test touches defaults or data.
    static void SetUpTestSuite()
    {
        const QString root = plat::test::scratchDir();
        qputenv("XDG_CONFIG_HOME", (root + "/config").toUtf8());
        qputenv("XDG_DATA_HOME", (root + "/data").toUtf8());
        qputenv("XDG_DATA_DIRS", (root + "/none").toUtf8());
        QDir().mkpath(root + "/data"); // the Trash lives there
        QVSessionAppExtensions::install();
    }
    void SetUp() override
    {
        // The defaults outlive a single test. Removing these keys gives each test the first-launch
        // state, whatever the one before it stored.
        for (const char *key : {"floatWindow", "AnimateStatus", "NSWindow Frame Controller", "UserSelectedSources",
                                "CustomPresets"})
            appDefaults().remove(QString::fromLatin1(key));
        mRoot = plat::test::scratchDir();
        mLibraryPath = mRoot + "/Library";
        mLibrary = OVLFolderLibraryDouble::create(mLibraryPath);
        ASSERT_TRUE(mLibrary);
        OVLLibrary::setSharedLibrary(mLibrary);
        QVSessionApplication::setShared(&mApp);
    }
    // Both registrations point at things this fixture owns, and mApp is a plain member. They are
    // withdrawn here, before the fixture is destroyed, so that no global pointer is left dangling.
    void TearDown() override
    {
        OVLLibrary::setSharedLibrary(nullptr);
        QVSessionApplication::setShared(nullptr);
    }

    // A session recording into the library folder.
    QVSession::Ptr session(const QVariantList &sources)
    {
        auto s = QVSession::create();
        // Drops whatever sources a new session starts with, so it holds exactly those passed in,
        // in their order.
        s->clearSources();
        for (const QVariant &v : sources)
            s->addSource(v.toMap());
        s->setRecordLosslessBacking(false);
        s->setOpenFile(false);
        s->setPrefix("Take");
        s->setIncludePrefix(true);
        return s;
    }
    static QVariantMap device(const QString &uid, const QString &name = {}, const QVariantMap &options = {})
    {
        QVariantMap m{{"InputType", "Device"}, {"AudioDeviceUID", uid}, {"AudioDeviceSourceID", 0}};
        if (!name.isEmpty())
            m.insert("AudioDeviceName", name);
        if (!options.isEmpty())
            m.insert("Options", options);
        return m;
    }
    // The variant's type picks the key: an int such as 4242 becomes a PID entry, while "AllAudio"
    // becomes a BundleID entry.
    static QVariantMap application(const QVariant &bundleOrPid)
    {
        if (bundleOrPid.metaType().id() == QMetaType::Int)
            return {{"InputType", "KEXT"}, {"PID", bundleOrPid}};
        return {{"InputType", "KEXT"}, {"BundleID", bundleOrPid}};
    }

    static void screenshot(QWidget *window, const QString &name)
    {
#ifdef QV_SCREENSHOT_DIR
        // The paths are built by joining string literals, so QV_SCREENSHOT_DIR must be defined as
        // a quoted string.
        QDir().mkpath(QV_SCREENSHOT_DIR "/../recorder-window");
        window->grab().save(QStringLiteral(QV_SCREENSHOT_DIR "/../recorder-window/%1.png").arg(name));
#else
        (void)window;
        (void)name;
#endif
    }

    QString mRoot, mLibraryPath;
    std::shared_ptr<OVLFolderLibraryDouble> mLibrary;
    StandInApplication mApp;
};
