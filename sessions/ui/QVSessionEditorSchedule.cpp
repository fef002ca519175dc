// The SCHEDULE tab's place in the sheet: the tab is a widget of its own; the sheet sizes itself to
// the recurrence the tab shows and announces the next start.
#include "QVSessionEditorController.h"
#include "QVSessionScheduleTab.h"

#include "QVSchedule.h"

#include <QStackedWidget>
#include <QVBoxLayout>

// The getter reads mCurSession each time the tab calls it, so the tab follows a change of session
// without being built again.
void QVSessionEditorController::buildScheduleTab(QWidget *page)
{
    auto *v = new QVBoxLayout(page);
    v->setContentsMargins(0, 0, 0, 0);
    mScheduleTab = new QVSessionScheduleTab([this] { return mCurSession; }, page);
    v->addWidget(mScheduleTab);
    connect(mScheduleTab, &QVSessionScheduleTab::changed, this, [this] { updateScheduleTab(true); });
    connect(this, &QVSessionEditorController::valueChanged, mScheduleTab, [this](const QString &key) {
        if (key == QLatin1String("nextStartDateDescription") || key == QLatin1String("session"))
            mScheduleTab->showNextStart(nextStartDateDescription());
    });
}

void QVSessionEditorController::updateScheduleTab(bool animate)
{
    (void)animate;
    if (!mWindow || !mCurSession || !mScheduleTab)
        return;
    // The tab's changed signal leads back here. While an outer call has the flag set, a nested one
    // returns at once instead of resizing the window again.
    if (mScheduleTab->isUpdating())
        return;
    mScheduleTab->setUpdating(true);
    updateScheduleSettings();
    const int type = QVSchedule::recurrenceTypeFromString(mCurSession->recurrence());
    // Heights leave out the title bar, which is added only for a window not yet visible: type 2
    // asks for 415 on a visible sheet, and 415 plus the bar on a hidden one.
    int height = 320;
    if (type == 1)
        height = 378;
    else if (type == 2)
        height = 415;
    else if (type == 3)
        height = 552;
    if (!mWindow->isVisible())
        height += titleBarHeight();
    QStackedWidget *options = mScheduleTab->optionsView();
    // Page 0 stands in during the resize; the recurrence's own page follows once the window has
    // its new height.
    options->setCurrentIndex(0);
    setWindowSize(int(tabViewWidth()), height);
    // A type outside 0 to 3 falls back to page 0 and, like type 0, hides the options.
    options->setCurrentIndex(type >= 0 && type <= 3 ? type : 0);
    options->setVisible(type >= 1 && type <= 3);
    mScheduleTab->setUpdating(false);
}

QString QVSessionEditorController::nextStartDateDescription() const
{
    if (!mCurSession)
        return QString();
    // A start date that is not valid reads the same as no session: an empty text.
    const QDateTime start = mCurSession->startDate();
    return start.isValid() ? start.toString(Qt::TextDate) : QString();
}

void QVSessionEditorController::updateScheduleSettings()
{
    mScheduleTab->updateSettings();
    announce({QStringLiteral("nextStartDateDescription")});
}

// The forwards from here on use mScheduleTab without a test, so buildScheduleTab must have run
// first.
void QVSessionEditorController::updateDailyRecurrenceOptions() { mScheduleTab->updateDailyOptions(); }

void QVSessionEditorController::updateWeeklyRecurrenceOptions() { mScheduleTab->updateWeeklyOptions(); }

void QVSessionEditorController::updateMonthlyRecurrenceOptions() { mScheduleTab->updateMonthlyOptions(); }

void QVSessionEditorController::scheduleChanged() { mScheduleTab->scheduleChanged(); }

QString QVSessionEditorController::dailyRecurrenceString() const { return mScheduleTab->dailyRecurrenceString(); }

QString QVSessionEditorController::weeklyRecurrenceString() const { return mScheduleTab->weeklyRecurrenceString(); }

QString QVSessionEditorController::monthlyRecurrenceString() const { return mScheduleTab->monthlyRecurrenceString(); }
