// The recorder window offscreen against the private sound server: building the window, its
// preferences, sources, format menu, record button and the timed recording.
#include "RecorderWindowFixture.h"

#include "QVDrawerHandle.h"
#include "QVLabeledProgressView.h"
#include "QVScrollingTextView.h"
#include "QVUtils.h"

#include <QGuiApplication>
#include <QScreen>

namespace {

using RecorderWindow = RecorderWindowTest;

TEST_F(RecorderWindow, FirstLoadStoresItsPreferencesAndBringsAnOffScreenFrameBack)
{
    appDefaults().setValue("NSWindow Frame Controller", "-30000 -30000 177 171");
    auto s = session({device("Default Device")});
    TestController c(nullptr, s);
    EXPECT_TRUE(appDefaults().contains("floatWindow"));
    EXPECT_TRUE(appDefaults().boolValue("floatWindow"));
    EXPECT_TRUE(appDefaults().boolValue("AnimateStatus"));
    EXPECT_TRUE(c.scrollingTextView()->animates());

    QVImageWindow *w = c.window();
    ASSERT_TRUE(w);
    EXPECT_EQ(w->maximumSize(), QSize(177, 171));
    EXPECT_EQ(w->minimumSize(), QSize(177, QVUtils::imageNamed("background").height() + 13));
    const QRect visible = QGuiApplication::primaryScreen()->availableGeometry();
    EXPECT_EQ(w->geometry().topLeft(), visible.topLeft() + QPoint(25, 25));
    EXPECT_EQ(w->size(), QSize(177, 171)) << "the stored size is kept";
    ASSERT_TRUE(c.sessionRecorder());
    EXPECT_EQ(c.sessionRecorder()->session(), s) << "the recorder records the session itself, not a copy";
    EXPECT_EQ(c.recordingSession(), s);
    EXPECT_EQ(c.applicationIconName(), "QVP-icon");

    c.showWindow();
    EXPECT_TRUE(w->isVisible());
    screenshot(w, "recorder-idle");
    c.hide();
    EXPECT_FALSE(w->isVisible());
    EXPECT_EQ(appDefaults().stringValue("NSWindow Frame Controller"),
              QString("%1 %2 177 171").arg(visible.x() + 25).arg(visible.y() + 25));
}

} // namespace
