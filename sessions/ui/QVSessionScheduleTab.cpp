// The SCHEDULE tab: the first start's day and clock times and the recurrence, written back as the
// session's first start, first end and rule string.
#include "QVSessionScheduleTab.h"

#include "QVSchedule.h"
#include "QVTimeField.h"

#include "Clock.h"

#include <QButtonGroup>
#include <QCheckBox>
#include <QComboBox>
#include <QDateEdit>
#include <QFormLayout>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QIntValidator>
#include <QLabel>
#include <QLineEdit>
#include <QRadioButton>
#include <QStackedWidget>
#include <QTimeEdit>
#include <QVBoxLayout>

namespace {

// Sunday comes first, so an index into this list is also the column weekdayColumn returns, the
// position of a box in mWeeklyDaysOfTheWeekMatrix and the index of an entry in mMonthlyDayPopUp.
// Reordering one of them means reordering all.
const QStringList kDayCodes = {QStringLiteral("SU"), QStringLiteral("MO"), QStringLiteral("TU"),
                               QStringLiteral("WE"), QStringLiteral("TH"), QStringLiteral("FR"),
                               QStringLiteral("SA")};

// Column of a date's weekday: 0 Sunday ... 6 Saturday.
int weekdayColumn(const QDate &date)
{
    // Qt numbers Monday 1 to Sunday 7, so the remainder turns Sunday into 0 and leaves the other
    // days alone. An invalid date has weekday 0 and would pass for Sunday, which is why callers
    // test the date first.
    return date.dayOfWeek() % 7;
}

// The interval fields are written as the integer value of their text: 0 when it is not a number.
int intValue(const QLineEdit *field)
{
    return QVSchedule::intValue(field->text());
}

// Brings a rule value to one shape: a list stays a list and a single value becomes a list of one.
// A missing key gives an empty list, which callers read as "not stated in the rule".
QStringList listValue(const QVariant &v)
{
    if (v.typeId() == QMetaType::QStringList)
        return v.toStringList();
    if (v.typeId() == QMetaType::QVariantList) {
        QStringList out;
        for (const QVariant &x : v.toList())
            out.append(x.toString());
        return out;
    }
    return v.isValid() ? QStringList{v.toString()} : QStringList();
}

} // namespace

// The tab keeps the function, not a session, and asks it anew each time, so it follows the sheet
// when another session is put in.
QVSessionScheduleTab::QVSessionScheduleTab(std::function<QVSession::Ptr()> session, QWidget *parent)
    : QWidget(parent), mSession(std::move(session))
{
    QWidget *page = this;
    auto *v = new QVBoxLayout(page);
    // A session records at its dates only while it is enabled; ticking it without dates plants
    // the next full hour, which the pickers then show.
    mEnabledCheckbox = new QCheckBox(tr("Record at the scheduled time"), page);
    mEnabledCheckbox->setObjectName(QStringLiteral("enabled"));
    // clicked comes from the user alone, so the setChecked in updateSettings does not switch the
    // session on or off.
    connect(mEnabledCheckbox, &QCheckBox::clicked, this, [this](bool on) {
        const QVSession::Ptr session = mSession();
        if (!session)
            return;
        session->setEnabled(on);
        emit changed();
    });
    v->addWidget(mEnabledCheckbox);
    auto *form = new QFormLayout;
    mStartDatePicker = new QDateEdit(page);
    mStartDatePicker->setObjectName(QStringLiteral("mStartDatePicker"));
    mStartDatePicker->setCalendarPopup(true);
    mStartTimeDatePicker = new QVTimeField(page);
    mStartTimeDatePicker->setObjectName(QStringLiteral("mStartTimeDatePicker"));
    mStartTimeDatePicker->setDisplayFormat(QStringLiteral("HH:mm:ss"));
    mEndTimeDatePicker = new QVTimeField(page);
    mEndTimeDatePicker->setObjectName(QStringLiteral("mEndTimeDatePicker"));
    mEndTimeDatePicker->setDisplayFormat(QStringLiteral("HH:mm:ss"));
    mRecurrencePopUp = new QComboBox(page);
    mRecurrencePopUp->setObjectName(QStringLiteral("mRecurrencePopUp"));
    mRecurrencePopUp->addItems({tr("None"), tr("Daily"), tr("Weekly"), tr("Monthly")});
    form->addRow(tr("Date:"), mStartDatePicker);
    form->addRow(tr("Start:"), mStartTimeDatePicker);
    form->addRow(tr("End:"), mEndTimeDatePicker);
    form->addRow(tr("Repeat:"), mRecurrencePopUp);
    mNextStartLabel = new QLabel(page);
    mNextStartLabel->setObjectName(QStringLiteral("nextStartDateDescription"));
    form->addRow(tr("Next start:"), mNextStartLabel);
    v->addLayout(form);

    // Has to run before the connections below: it creates the monthly pop-ups and the button group
    // they use.
    buildRecurrenceOptions();
    v->addWidget(mScheduleOptionsAccessoryView, 1);

    // editingFinished comes with Return or when the field loses focus, so a half-typed time is not
    // written into the session.
    for (QDateTimeEdit *picker : {static_cast<QDateTimeEdit *>(mStartDatePicker),
                                  static_cast<QDateTimeEdit *>(mStartTimeDatePicker),
                                  static_cast<QDateTimeEdit *>(mEndTimeDatePicker)})
        connect(picker, &QDateTimeEdit::editingFinished, this, &QVSessionScheduleTab::scheduleChanged);
    // activated reports only the user's choice; the setCurrentIndex calls of the update methods do
    // not come back through here as edits.
    for (QComboBox *popUp : {mRecurrencePopUp, mMonthlyWeekPopUp, mMonthlyDayPopUp})
        connect(popUp, &QComboBox::activated, this, &QVSessionScheduleTab::scheduleChanged);
    connect(mMonthlyModeMatrix, &QButtonGroup::idClicked, this, &QVSessionScheduleTab::scheduleChanged);
}

// The pages are added in the order of mRecurrencePopUp's entries, so an index from 0 to 3 means
// the same recurrence in the pop-up, in the stack and in updateSettings.
void QVSessionScheduleTab::buildRecurrenceOptions()
{
    mScheduleOptionsAccessoryView = new QStackedWidget(this);
    mScheduleOptionsAccessoryView->setObjectName(QStringLiteral("mScheduleOptionsAccessoryView"));
    // Builds one interval row for any pane. The field is passed by reference so that the new line
    // edit lands in the caller's member; the returned layout belongs to nobody until the caller
    // adds it to the pane's own layout.
    const IntervalRow intervalRow = [this](QWidget *pane, QLineEdit *&field, const QString &name, const QString &unit) {
        auto *h = new QHBoxLayout;
        h->addWidget(new QLabel(tr("Every"), pane));
        field = new QLineEdit(pane);
        field->setObjectName(name);
        field->setMaximumWidth(60);
        h->addWidget(field);
        h->addWidget(new QLabel(unit, pane));
        h->addStretch(1);
        connect(field, &QLineEdit::editingFinished, this, &QVSessionScheduleTab::scheduleChanged);
        return h;
    };
    mScheduleOptionsAccessoryView->addWidget(new QWidget); // no recurrence

    auto *daily = new QWidget;
    auto *dv = new QVBoxLayout(daily);
    dv->addLayout(intervalRow(daily, mDailyIntervalField, QStringLiteral("mDailyIntervalField"), tr("day(s)")));
    dv->addStretch(1);
    mScheduleOptionsAccessoryView->addWidget(daily);

    auto *weekly = new QWidget;
    auto *wv = new QVBoxLayout(weekly);
    wv->addLayout(intervalRow(weekly, mWeeklyIntervalField, QStringLiteral("mWeeklyIntervalField"), tr("week(s) on:")));
    auto *days = new QGridLayout;
    const QStringList dayTitles = {tr("Sun"), tr("Mon"), tr("Tue"), tr("Wed"), tr("Thu"), tr("Fri"), tr("Sat")};
    // The boxes are appended Sunday to Saturday, so position c in the matrix goes with
    // kDayCodes[c].
    for (int c = 0; c < 7; ++c) {
        auto *box = new QCheckBox(dayTitles[c], weekly);
        box->setObjectName(QStringLiteral("weekday%1").arg(c));
        days->addWidget(box, 0, c);
        mWeeklyDaysOfTheWeekMatrix.append(box);
        connect(box, &QCheckBox::clicked, this, &QVSessionScheduleTab::scheduleChanged);
    }
    wv->addLayout(days);
    wv->addStretch(1);
    mScheduleOptionsAccessoryView->addWidget(weekly);

    mScheduleOptionsAccessoryView->addWidget(buildMonthlyOptions(intervalRow));
}

// The monthly pane has two modes, told apart by the button ids: 0 repeats on the ticked days of
// the month, 1 on an ordinal weekday such as the second Tuesday. monthlyRecurrenceString branches
// on these ids.
QWidget *QVSessionScheduleTab::buildMonthlyOptions(const IntervalRow &intervalRow)
{
    auto *monthly = new QWidget;
    auto *mv = new QVBoxLayout(monthly);
    mv->addLayout(intervalRow(monthly, mMonthlyIntervalField, QStringLiteral("mMonthlyIntervalField"), tr("month(s)")));
    mMonthlyModeMatrix = new QButtonGroup(monthly);
    auto *byDay = new QRadioButton(tr("Each"), monthly);
    byDay->setObjectName(QStringLiteral("monthlyByDay"));
    auto *byWeekday = new QRadioButton(tr("On the"), monthly);
    byWeekday->setObjectName(QStringLiteral("monthlyByWeekday"));
    mMonthlyModeMatrix->addButton(byDay, 0);
    mMonthlyModeMatrix->addButton(byWeekday, 1);
    mv->addWidget(byDay);
    auto *grid = new QGridLayout;
    // Seven boxes to a row: day 8 goes to row 1, column 0, and day 31 to row 4, column 2. The list
    // is indexed by day - 1.
    for (int d = 1; d <= 31; ++d) {
        auto *box = new QCheckBox(QString::number(d), monthly);
        box->setObjectName(QStringLiteral("monthday%1").arg(d));
        grid->addWidget(box, (d - 1) / 7, (d - 1) % 7);
        mMonthlyDaysOfTheMonthMatrix.append(box);
        connect(box, &QCheckBox::clicked, this, &QVSessionScheduleTab::scheduleChanged);
    }
    mv->addLayout(grid);
    auto *weekdayRow = new QHBoxLayout;
    weekdayRow->addWidget(byWeekday);
    mMonthlyWeekPopUp = new QComboBox(monthly);
    mMonthlyWeekPopUp->setObjectName(QStringLiteral("mMonthlyWeekPopUp"));
    // Entries 0 to 3 stand for the ordinals 1 to 4, while entry 4, "last", is written as -1 in the
    // rule.
    mMonthlyWeekPopUp->addItems({tr("first"), tr("second"), tr("third"), tr("fourth"), tr("last")});
    mMonthlyDayPopUp = new QComboBox(monthly);
    mMonthlyDayPopUp->setObjectName(QStringLiteral("mMonthlyDayPopUp"));
    mMonthlyDayPopUp->addItems({tr("Sunday"), tr("Monday"), tr("Tuesday"), tr("Wednesday"), tr("Thursday"),
                                tr("Friday"), tr("Saturday")});
    weekdayRow->addWidget(mMonthlyWeekPopUp);
    weekdayRow->addWidget(mMonthlyDayPopUp);
    weekdayRow->addStretch(1);
    mv->addLayout(weekdayRow);
    mv->addStretch(1);
    return monthly;
}

// Fills the controls from the session without writing anything back. There must be a session,
// since the pointer is used unchecked here and in the three option methods. The options page
// itself is not switched here.
void QVSessionScheduleTab::updateSettings()
{
    const QVSession::Ptr session = mSession();
    const QDateTime now = plat::Clock::now();
    // The picker holds its date at or above this minimum, so a stored start that lies before today
    // is shown as today.
    mStartDatePicker->setMinimumDate(now.date());
    QDateTime start = session->scheduledDate(), end = session->scheduledEndDate();
    if (!start.isValid()) {
        // A proposal only: nothing is stored until the user changes a control.
        const QTime t = now.time();
        // Adds what is left of the current hour: at 14:20:30 that is 3600 - 1200 - 30 = 2370
        // seconds, giving 15:00:00. If less than five minutes remain, one more hour is added, so
        // 14:57 proposes 16:00 to 17:00.
        start = now.addSecs(3600 - t.minute() * 60 - t.second()).addMSecs(-t.msec());
        if (now.secsTo(start) < 300)
            start = start.addSecs(3600);
        end = start.addSecs(3600);
    }
    {
        QSignalBlocker b1(mStartDatePicker), b2(mStartTimeDatePicker), b3(mEndTimeDatePicker);
        mStartDatePicker->setDate(start.date());
        mStartTimeDatePicker->setTime(start.time());
        mEndTimeDatePicker->setTime(end.time());
    }
    mEnabledCheckbox->setChecked(session->enabled());
    const QString rule = session->recurrence();
    const int type = QVSchedule::recurrenceTypeFromString(rule);
    // A type outside 0 to 3, for a rule the pop-up has no entry for, is shown as "None".
    mRecurrencePopUp->setCurrentIndex(type >= 0 && type <= 3 ? type : 0);
    // All three fields start at 1, so a recurrence the user switches to begins with "every 1"; the
    // method for the current type then overwrites its own field.
    for (QLineEdit *f : {mDailyIntervalField, mWeeklyIntervalField, mMonthlyIntervalField})
        f->setText(QStringLiteral("1"));
    if (type == 1)
        updateDailyOptions();
    else if (type == 2)
        updateWeeklyOptions();
    else if (type == 3)
        updateMonthlyOptions();
}

void QVSessionScheduleTab::updateDailyOptions()
{
    const QVSession::Ptr session = mSession();
    const QVariantMap rule = QVSchedule::dictionaryFromiCalString(session->recurrence());
    // The number passes through the same conversion as on the way out, so the field shows the
    // interval that dailyRecurrenceString would write back.
    mDailyIntervalField->setText(QString::number(QVSchedule::intValue(rule.value(QStringLiteral("INTERVAL")).toString())));
}

void QVSessionScheduleTab::updateWeeklyOptions()
{
    const QVSession::Ptr session = mSession();
    const QVariantMap rule = QVSchedule::dictionaryFromiCalString(session->recurrence());
    mWeeklyIntervalField->setText(QString::number(QVSchedule::intValue(rule.value(QStringLiteral("INTERVAL")).toString())));
    // The counterpart of weeklyRecurrenceString, which leaves BYDAY out when only the first
    // start's weekday is ticked. With no BYDAY, that weekday is ticked here instead.
    QStringList days = listValue(rule.value(QStringLiteral("BYDAY")));
    if (days.isEmpty() && session->scheduledDate().isValid())
        days = {kDayCodes[weekdayColumn(session->scheduledDate().date())]};
    // Each box is set either way, so ticks from an earlier session do not linger.
    for (int c = 0; c < 7; ++c)
        mWeeklyDaysOfTheWeekMatrix[c]->setChecked(days.contains(kDayCodes[c]));
}

// Everything is cleared and disabled first, then only the controls of the rule's mode are enabled.
// The other mode's controls get values taken from the first start, so that changing mode begins
// with something sensible.
void QVSessionScheduleTab::updateMonthlyOptions()
{
    const QVSession::Ptr session = mSession();
    const QVariantMap rule = QVSchedule::dictionaryFromiCalString(session->recurrence());
    const QDate first = session->scheduledDate().date();
    QStringList monthDays = listValue(rule.value(QStringLiteral("BYMONTHDAY")));
    // A monthly rule without BYMONTHDAY repeats on the first start's day, which is how
    // monthlyRecurrenceString writes that case.
    if (monthDays.isEmpty() && first.isValid())
        monthDays = {QString::number(first.day())};
    for (QCheckBox *box : mMonthlyDaysOfTheMonthMatrix) {
        box->setChecked(false);
        box->setEnabled(false);
    }
    for (QComboBox *p : {mMonthlyWeekPopUp, mMonthlyDayPopUp}) {
        p->setCurrentIndex(0);
        p->setEnabled(false);
    }
    mMonthlyIntervalField->setText(QString::number(QVSchedule::intValue(rule.value(QStringLiteral("INTERVAL")).toString())));
    const QStringList byDay = listValue(rule.value(QStringLiteral("BYDAY")));
    if (!byDay.isEmpty()) {
        // One value such as 2TU or -1FR: the ordinal, then the day code.
        const QString value = byDay.first();
        // "2TU" gives 2 and entry 1, "second"; "-1FR" gives -1 and entry 4, "last". A bare "TU"
        // has no number, gives 0 and is clamped to entry 0.
        const int ordinal = value.left(value.size() - 2).toInt();
        mMonthlyWeekPopUp->setEnabled(true);
        mMonthlyWeekPopUp->setCurrentIndex(ordinal == -1 ? 4 : std::clamp(ordinal - 1, 0, 4));
        // The box is disabled in this mode, but its tick is what monthlyRecurrenceString finds if
        // the user then clicks "Each".
        if (first.isValid())
            mMonthlyDaysOfTheMonthMatrix[first.day() - 1]->setChecked(true);
        mMonthlyDayPopUp->setEnabled(true);
        // An unknown day code is not found, gives -1 and is raised to 0, Sunday.
        mMonthlyDayPopUp->setCurrentIndex(std::max(0, int(kDayCodes.indexOf(value.right(2)))));
        mMonthlyModeMatrix->button(1)->setChecked(true);
        return;
    }
    for (QCheckBox *box : mMonthlyDaysOfTheMonthMatrix)
        box->setEnabled(true);
    // Values that are not a day from 1 to 31, text included, are skipped, which keeps the index
    // inside the list.
    for (const QString &d : monthDays) {
        const int day = d.toInt();
        if (day >= 1 && day <= 31)
            mMonthlyDaysOfTheMonthMatrix[day - 1]->setChecked(true);
    }
    mMonthlyModeMatrix->button(0)->setChecked(true);
    // Presets the disabled pop-ups with the first start's own place in its month: day 17 gives 16
    // / 7 = 2, "third", and days 29 to 31 give 4, "last".
    if (first.isValid()) {
        mMonthlyWeekPopUp->setCurrentIndex(std::min(4, (first.day() - 1) / 7));
        mMonthlyDayPopUp->setCurrentIndex(weekdayColumn(first));
    }
}

// The one slot behind the date, time and recurrence controls. Whichever was edited, it rewrites
// start, end and rule together from what the controls show. It does nothing without a session or
// while the sheet has set mUpdating.
void QVSessionScheduleTab::scheduleChanged()
{
    const QVSession::Ptr session = mSession();
    if (!session || mUpdating)
        return;
    const QDate day = mStartDatePicker->date();
    // Whole seconds: fractions never reach the session.
    const QTime startTime = mStartTimeDatePicker->time(), endTime = mEndTimeDatePicker->time();
    const QDateTime start(day, QTime(startTime.hour(), startTime.minute(), startTime.second()), Qt::LocalTime);
    // The end is first placed on the start's day. From 23:00 to 01:00 it would lie before the
    // start, so it moves one day on; equal times stay on the same day.
    QDateTime end(day, QTime(endTime.hour(), endTime.minute(), endTime.second()), Qt::LocalTime);
    // A session may run past midnight.
    if (end < start)
        end = end.addDays(1);
    // The dates go in before the rule is built, because the weekly and monthly strings read
    // scheduledDate back from the session to decide which days need naming.
    session->setScheduledDate(start);
    session->setScheduledEndDate(end);
    // Stays empty for "None", which stores a session without recurrence.
    QString rule;
    switch (mRecurrencePopUp->currentIndex()) {
    case 1: rule = dailyRecurrenceString(); break;
    case 2: rule = weeklyRecurrenceString(); break;
    case 3: rule = monthlyRecurrenceString(); break;
    default: break;
    }
    session->setRecurrence(rule);
    // Sent once start, end and rule are all in place, so a listener does not read a new date with
    // the old rule.
    emit changed();
}

QString QVSessionScheduleTab::dailyRecurrenceString() const
{
    return QStringLiteral("FREQ=DAILY;") + QStringLiteral("INTERVAL=%1").arg(intValue(mDailyIntervalField));
}

// Names the days only when they say more than the first start does. For a first start on a
// Tuesday, a lone TU adds nothing, TH alone gives BYDAY=TH, and both give BYDAY=TU,TH. With no day
// ticked, BYDAY is left out as well.
QString QVSessionScheduleTab::weeklyRecurrenceString() const
{
    QString rule = QStringLiteral("FREQ=WEEKLY;") + QStringLiteral("INTERVAL=%1").arg(intValue(mWeeklyIntervalField));
    const QVSession::Ptr session = mSession();
    const QDate first = session ? session->scheduledDate().date() : QDate();
    QStringList ticked;
    bool otherThanFirst = false;
    for (int c = 0; c < 7; ++c) {
        if (!mWeeklyDaysOfTheWeekMatrix[c]->isChecked())
            continue;
        ticked.append(kDayCodes[c]);
        // Without a valid first start there is no day to be implied, so any tick has to be written
        // out.
        if (!first.isValid() || c != weekdayColumn(first))
            otherThanFirst = true;
    }
    // WKST=SU makes weeks begin on Sunday, like the row of boxes; this matters once the interval
    // is more than one week.
    if (ticked.size() > 1 || otherThanFirst)
        rule += QStringLiteral(";BYDAY=%1;WKST=SU").arg(ticked.join(QLatin1Char(',')));
    return rule;
}

QString QVSessionScheduleTab::monthlyRecurrenceString() const
{
    QString rule = QStringLiteral("FREQ=MONTHLY;") + QStringLiteral("INTERVAL=%1").arg(intValue(mMonthlyIntervalField));
    if (mMonthlyModeMatrix->checkedId() == 1) {
        const int week = mMonthlyWeekPopUp->currentIndex();
        // Entry 1 with Tuesday gives BYDAY=2TU, and entry 4 with Friday gives BYDAY=-1FR. value()
        // returns an empty code when nothing is selected, where an index operator would run out of
        // range.
        rule += QStringLiteral(";BYDAY=%1%2").arg(week == 4 ? -1 : week + 1).arg(kDayCodes.value(mMonthlyDayPopUp->currentIndex()));
        return rule;
    }
    const QVSession::Ptr session = mSession();
    const QDate first = session ? session->scheduledDate().date() : QDate();
    QStringList days;
    bool otherThanFirst = false;
    // Same rule as for the weekdays: for a first start on the 15th, the 15th alone is left unsaid,
    // while the 1st and 15th give BYMONTHDAY=1,15.
    for (int d = 1; d <= 31; ++d) {
        if (!mMonthlyDaysOfTheMonthMatrix[d - 1]->isChecked())
            continue;
        days.append(QString::number(d));
        if (!first.isValid() || d != first.day())
            otherThanFirst = true;
    }
    if (days.size() > 1 || otherThanFirst)
        rule += QStringLiteral(";BYMONTHDAY=%1").arg(days.join(QLatin1Char(',')));
    return rule;
}

// The text arrives finished from the caller; the tab does not work out the next start itself.
void QVSessionScheduleTab::showNextStart(const QString &text) { mNextStartLabel->setText(text); }
