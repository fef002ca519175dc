// A click on a pop-up opens its list and leaves it open, however late its release comes; a press
// dragged onto another item and released there chooses that item.
#include "QVPopUpClickFilter.h"

#include "TestSupport.h"

#include <QAbstractItemView>
#include <QComboBox>
#include <QGuiApplication>
#include <QStyleHints>
#include <QTest>

#include <gtest/gtest.h>

#include <chrono>

namespace {

using namespace std::chrono_literals;

TEST(PopUpClick, AClickLeavesTheListOpenAndADragChooses)
{
    // The list ignores an opening click's release for this long after the press: a release that
    // comes later is what a busy machine delivers.
    QStyleHints *hints = QGuiApplication::styleHints();
    const int interval = hints->mouseDoubleClickInterval();
    hints->setMouseDoubleClickInterval(1);
    const struct {
        const char *what;
        bool drag;
        bool open;
        int chosen;
    } cases[] = {
        {"a click", false, true, 1},
        {"a drag onto the last item", true, false, 2},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        QComboBox popUp;
        popUp.addItems({"One", "Two", "Three"});
        popUp.setCurrentIndex(1);
        popUp.setGeometry(200, 200, 120, 22);
        QVPopUpClickFilter::install(&popUp);
        popUp.show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&popUp));
        const QPoint pressed = popUp.rect().center();
        QTest::mousePress(&popUp, Qt::LeftButton, {}, pressed);
        QAbstractItemView *list = popUp.view();
        ASSERT_TRUE(plat::test::runUntil([&] { return list->isVisible(); }, 10000ms));
        QTest::qWait(20); // past the interval
        QPoint at = list->viewport()->mapFromGlobal(popUp.mapToGlobal(pressed));
        if (c.drag) {
            at = list->visualRect(list->model()->index(2, 0)).center();
            QTest::mouseMove(list->viewport(), at);
        }
        ASSERT_TRUE(list->viewport()->rect().contains(at)) << "the list lies over the pop-up";
        QTest::mouseRelease(list->viewport(), Qt::LeftButton, {}, at);
        plat::test::processPendingEvents();
        EXPECT_EQ(list->isVisible(), c.open);
        EXPECT_EQ(popUp.currentIndex(), c.chosen);
        popUp.hidePopup();
    }
    hints->setMouseDoubleClickInterval(interval);
}

} // namespace
