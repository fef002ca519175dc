#pragma once
// The panel that asks for a one-off recording's start and end (each a time of day or a
// duration) and an optional custom name. It only collects and checks the values; the caller makes
// the recorder from startDate(), endDate() and customName(). Main thread only.
#include <QDialog>
#include <QDateTime>

#include <functional>

class QCheckBox;
class QComboBox;
class QLineEdit;
class QPushButton;
class QVTimeView;

class QVTimedRecordingController : public QDialog {
    Q_OBJECT
public:
    explicit QVTimedRecordingController(QWidget *parent = nullptr);

    // Application-modal run with the defaults (start now, end in 600 s; start delay 0, length
    // 300 s); 1 for OK, 0 for Cancel.
    int runModal();
    // A window-modal sheet on the window, showing what it showed last; the callback gets 1 for
    // OK and 0 for Cancel.
    void beginSheetForWindow(QWidget *window, std::function<void(int)> didEnd);

    void updateStartDate();
    QDateTime startDate() const { return mStartDate; }
    // Computed afresh; an end not after the start lies on the next day.
    QDateTime endDate() const;

    bool useCustomName() const { return mUseCustomName; }
    void setUseCustomName(bool on);
    void setCustomName(const QString &name);
    // The typed name while the switch is on, else none.
    QString customName() const;

    // Pop-up item tags: 1 time of day, 0 duration; other tags change nothing.
    void changeStartType(int tag);
    void changeEndType(int tag);
    void okay();
    void cancel();

    QVTimeView *startTimeView() const { return mStartTimeView; }
    QVTimeView *endTimeView() const { return mEndTimeView; }

private:
    bool mUseCustomName = false;
    QString mRecordingName;
    QVTimeView *mStartTimeView = nullptr;
    QVTimeView *mEndTimeView = nullptr;
    QPushButton *mOkayButton = nullptr;
    QLineEdit *mCustomNameTextField = nullptr;
    QCheckBox *mCustomNameSwitch = nullptr;
    QComboBox *mStartType = nullptr;
    QComboBox *mEndType = nullptr;
    QDateTime mStartDate;
    std::function<void(int)> mDidEnd;
};
