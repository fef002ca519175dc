#pragma once
// Entry of a time of day or of a duration in whole minutes; one view shows one of the two panels
// at a time. Both read the clock seam (plat::Clock) for "now". Main thread only.
#include <QWidget>

#include <cstdint>

class QSpinBox;
class QTimeEdit;

class QVTimeView : public QWidget {
    Q_OBJECT
public:
    explicit QVTimeView(QWidget *parent = nullptr);

    // Shows the start of the next whole minute after the date (a whole minute advances by one).
    void setDate(const QDateTime &date);
    // Today (by the clock seam) at the shown time of day, local time, even when it has passed.
    QDateTime date() const;
    // Seconds; kept as whole minutes (truncated).
    void setDuration(double seconds);
    double duration() const;
    void setMinStepperValue(unsigned minutes);

    bool isShowingTimeView() const { return mMode; }
    void showTimeView();
    void showDurationView();

    QWidget *durationView() const { return mDurationView; }
    QWidget *timeView() const { return mTimeView; }
    QTimeEdit *datePicker() const { return mDatePicker; }
    // The duration's field and stepper are one spin box: its text is the field, its arrows the
    // stepper, and its value is what counts.
    QSpinBox *durationStepper() const { return mDurationStepper; }

signals:
    // The user edited the duration (typing or the stepper); never for setDuration() or setDate().
    void changed(QVTimeView *view);

private:
    void controlTextDidChange(const QString &text);
    void stepperChanged();

    QWidget *mDurationView = nullptr;
    QWidget *mTimeView = nullptr;
    QTimeEdit *mDatePicker = nullptr;
    QSpinBox *mDurationStepper = nullptr;
    bool mMode = false;
    bool mSetting = false; // a change made by the program, not the user
};
