#pragma once
// The session sheet's SCHEDULE tab: the first start's day and clock times, whether the session
// records at them, and the recurrence with its daily, weekly and monthly options. Edits go
// straight into the sheet's session; the sheet sizes itself to the recurrence shown.
#include "QVSession.h"

#include <QWidget>

#include <functional>

class QButtonGroup;
class QCheckBox;
class QComboBox;
class QDateEdit;
class QLabel;
class QLayout;
class QLineEdit;
class QStackedWidget;
class QTimeEdit;

class QVSessionScheduleTab : public QWidget {
    Q_OBJECT
public:
    // session: the sheet's session of the moment (may be null).
    QVSessionScheduleTab(std::function<QVSession::Ptr()> session, QWidget *parent);

    // The controls from the session; a session without dates shows the next full hour.
    void updateSettings();
    void updateDailyOptions();
    void updateWeeklyOptions();
    void updateMonthlyOptions();
    // The controls written into the session.
    void scheduleChanged();
    QString dailyRecurrenceString() const;
    QString weeklyRecurrenceString() const;
    QString monthlyRecurrenceString() const;
    // While set, the controls' own changes are not written back.
    void setUpdating(bool updating) { mUpdating = updating; }
    bool isUpdating() const { return mUpdating; }
    // The pane of the recurrence's options (none, daily, weekly, monthly).
    QStackedWidget *optionsView() const { return mScheduleOptionsAccessoryView; }
    void showNextStart(const QString &text);

signals:
    // The session's schedule changed here.
    void changed();

private:
    // A row "Every [field] unit" on a pane, the field written into the session when edited.
    using IntervalRow = std::function<QLayout *(QWidget *pane, QLineEdit *&field, const QString &name, const QString &unit)>;
    void buildRecurrenceOptions();
    QWidget *buildMonthlyOptions(const IntervalRow &intervalRow);

    std::function<QVSession::Ptr()> mSession;
    bool mUpdating = false;
    QStackedWidget *mScheduleOptionsAccessoryView = nullptr;
    QDateEdit *mStartDatePicker = nullptr;
    QTimeEdit *mStartTimeDatePicker = nullptr;
    QTimeEdit *mEndTimeDatePicker = nullptr;
    QCheckBox *mEnabledCheckbox = nullptr;
    QComboBox *mRecurrencePopUp = nullptr;
    QLineEdit *mDailyIntervalField = nullptr;
    QLineEdit *mWeeklyIntervalField = nullptr;
    QList<QCheckBox *> mWeeklyDaysOfTheWeekMatrix;
    QLineEdit *mMonthlyIntervalField = nullptr;
    QList<QCheckBox *> mMonthlyDaysOfTheMonthMatrix;
    QButtonGroup *mMonthlyModeMatrix = nullptr;
    QComboBox *mMonthlyWeekPopUp = nullptr;
    QComboBox *mMonthlyDayPopUp = nullptr;
    QLabel *mNextStartLabel = nullptr;
};
