/*
 * Lays out the timed recording panel and turns its two time views into a start and an end date.
 * Each view shows either a time of day or a duration, switched by the pop-up beside it. okay()
 * fixes the start with updateStartDate(), derives the end from it and closes the panel only if
 * both pass its checks. Every ending goes through the dialog's finished signal, which hands the
 * result to the sheet's callback. The start date keeps its value between OK clicks, whereas
 * endDate() is worked out again on each call.
 */
#include "QVTimedRecordingController.h"

#include "QVUtils.h"

#include "Clock.h"
#include "QVTimeView.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDialogButtonBox>
#include <QFormLayout>
#include <QGuiApplication>
#include <QLineEdit>
#include <QPushButton>
#include <QScreen>
#include <QVBoxLayout>

namespace {

// Shorter recordings, or ones ending this soon, keep the panel open.
constexpr qint64 kMinimumMSecs = 30000;

QComboBox *typePopUp(QWidget *parent, const QString &name, const QString &timeText, const QString &durationText)
{
    auto *popUp = new QComboBox(parent);
    popUp->setObjectName(name);
    // The tag travels as item data, so the handlers do not depend on the item order. The duration
    // comes first and is thus what a new pop-up shows.
    popUp->addItem(durationText, 0);
    popUp->addItem(timeText, 1);
    return popUp;
}

} // namespace

QVTimedRecordingController::QVTimedRecordingController(QWidget *parent) : QDialog(parent)
{
    setObjectName(QStringLiteral("TimedRecording"));
    setWindowTitle(tr("Timed Recording"));

    mStartTimeView = new QVTimeView(this);
    mStartTimeView->setObjectName(QStringLiteral("mStartTimeView"));
    mStartTimeView->setMinStepperValue(0);
    mEndTimeView = new QVTimeView(this);
    mEndTimeView->setObjectName(QStringLiteral("mEndTimeView"));
    mEndTimeView->setMinStepperValue(1);

    mStartType = typePopUp(this, QStringLiteral("startType"), tr("At"), tr("In"));
    mEndType = typePopUp(this, QStringLiteral("endType"), tr("At"), tr("After"));
    // activated fires only for the user's choice, so setCurrentIndex() in changeStartType() does
    // not call back into it.
    connect(mStartType, &QComboBox::activated, this,
            [this](int index) { changeStartType(mStartType->itemData(index).toInt()); });
    connect(mEndType, &QComboBox::activated, this,
            [this](int index) { changeEndType(mEndType->itemData(index).toInt()); });

    mCustomNameSwitch = new QCheckBox(tr("Use custom name:"), this);
    mCustomNameSwitch->setObjectName(QStringLiteral("useCustomName"));
    mCustomNameTextField = new QLineEdit(this);
    mCustomNameTextField->setObjectName(QStringLiteral("mCustomNameTextField"));
    mCustomNameTextField->setEnabled(false);
    // toggled also fires for setChecked(), and setUseCustomName() stops that loop by comparing
    // first. textEdited below fires for typing only, not for setText().
    connect(mCustomNameSwitch, &QCheckBox::toggled, this, &QVTimedRecordingController::setUseCustomName);
    connect(mCustomNameTextField, &QLineEdit::textEdited, this, &QVTimedRecordingController::setCustomName);

    auto *buttons = new QDialogButtonBox(this);
    mOkayButton = buttons->addButton(QDialogButtonBox::Ok);
    mOkayButton->setObjectName(QStringLiteral("mOkayButton"));
    QPushButton *cancelButton = buttons->addButton(QDialogButtonBox::Cancel);
    cancelButton->setObjectName(QStringLiteral("cancelButton"));
    // OK is checked before the panel ends, so it is not wired to accept().
    connect(mOkayButton, &QPushButton::clicked, this, &QVTimedRecordingController::okay);
    connect(cancelButton, &QPushButton::clicked, this, &QVTimedRecordingController::cancel);

    auto *form = new QFormLayout;
    auto *startRow = new QHBoxLayout;
    startRow->addWidget(mStartType);
    startRow->addWidget(mStartTimeView);
    auto *endRow = new QHBoxLayout;
    endRow->addWidget(mEndType);
    endRow->addWidget(mEndTimeView);
    form->addRow(tr("Start:"), startRow);
    form->addRow(tr("End:"), endRow);
    form->addRow(mCustomNameSwitch, mCustomNameTextField);
    auto *layout = new QVBoxLayout(this);
    layout->addLayout(form);
    layout->addWidget(buttons);

    // The callback is taken out before it is called, so it runs once and may itself open the sheet
    // again with a new one. Escape arrives here as well, with code 0. After runModal() there is
    // normally no callback and nothing is called.
    connect(this, &QDialog::finished, this, [this](int code) {
        if (auto didEnd = std::exchange(mDidEnd, nullptr))
            didEnd(code);
    });
}

int QVTimedRecordingController::runModal()
{
    const QDateTime now = plat::Clock::now();
    // Dates and durations are both preset, because either kind of view may be showing. With both
    // as times the recording lasts 600 s, with both as durations 300 s.
    mStartTimeView->setDate(now);
    mEndTimeView->setDate(now.addSecs(600));
    mStartTimeView->setDuration(0);
    mEndTimeView->setDuration(300);
    setWindowModality(Qt::ApplicationModal);
    if (const QScreen *screen = QGuiApplication::primaryScreen())
        move(screen->availableGeometry().center() - rect().center());
    return exec() == 1 ? 1 : 0;
}

void QVTimedRecordingController::beginSheetForWindow(QWidget *window, std::function<void(int)> didEnd)
{
    mDidEnd = std::move(didEnd);
    // Gives the dialog its new parent and window type, and hides it until open().
    setParent(window, Qt::Sheet);
    // The size is settled before placeSheet(), so that the placing works with the final one.
    adjustSize();
    QVUtils::placeSheet(this, window);
    setWindowModality(Qt::WindowModal);
    open();
}

// A duration counts from the moment of this call: 1.5 s gives now plus 1500 ms. okay() calls it,
// so a delay runs from the click on OK and not from the panel's opening.
void QVTimedRecordingController::updateStartDate()
{
    mStartDate = mStartTimeView->isShowingTimeView()
        ? mStartTimeView->date()
        : plat::Clock::now().addMSecs(qint64(mStartTimeView->duration() * 1000.0));
}

// A duration counts from the stored start, so updateStartDate() has to run first; without a start,
// a duration gives an invalid end.
QDateTime QVTimedRecordingController::endDate() const
{
    QDateTime end = mEndTimeView->isShowingTimeView()
        ? mEndTimeView->date()
        : mStartDate.addMSecs(qint64(mEndTimeView->duration() * 1000.0));
    // Also true for equal times. With a start at 23:30 and an end of 00:15 on the same date,
    // adding 86400 s gives 00:15 the next day, a recording of 45 minutes.
    if (mStartDate.isValid() && end.msecsTo(mStartDate) >= 0)
        end = end.addSecs(86400);
    return end;
}

void QVTimedRecordingController::setUseCustomName(bool on)
{
    mUseCustomName = on;
    // setChecked() emits toggled and enters this method again; by then the states agree, so it
    // goes no deeper.
    if (mCustomNameSwitch->isChecked() != on)
        mCustomNameSwitch->setChecked(on);
    mCustomNameTextField->setEnabled(on);
    mCustomNameTextField->setReadOnly(!on);
    if (on)
        mCustomNameTextField->setFocus();
}

void QVTimedRecordingController::setCustomName(const QString &name)
{
    mRecordingName = name;
    // Typing arrives here with the field already up to date. Setting the text again would move the
    // cursor to the end.
    if (mCustomNameTextField->text() != name)
        mCustomNameTextField->setText(name);
}

QString QVTimedRecordingController::customName() const
{
    return mUseCustomName ? mRecordingName : QString();
}

void QVTimedRecordingController::changeStartType(int tag)
{
    if (tag == 1)
        mStartTimeView->showTimeView();
    else if (tag == 0)
        mStartTimeView->showDurationView();
    // Keeps the pop-up in step when the change comes from code. findData() gives -1 for an unknown
    // tag, and the pop-up then stays as it is.
    const int index = mStartType->findData(tag);
    if (index >= 0)
        mStartType->setCurrentIndex(index);
}

void QVTimedRecordingController::changeEndType(int tag)
{
    if (tag == 1)
        mEndTimeView->showTimeView();
    else if (tag == 0)
        mEndTimeView->showDurationView();
    const int index = mEndType->findData(tag);
    if (index >= 0)
        mEndType->setCurrentIndex(index);
}

void QVTimedRecordingController::okay()
{
    updateStartDate();
    const QDateTime end = endDate();
    const QDateTime now = plat::Clock::now();
    // Exactly 30 s is still refused, 31 s passes. The second test covers a start in the past: from
    // 10:00 to 10:30 is long enough, but at 10:29:45 only 15 s are left, so the panel stays open.
    // Invalid dates are refused too, as msecsTo() gives 0 for them.
    if (mStartDate.msecsTo(end) <= kMinimumMSecs || now.msecsTo(end) <= kMinimumMSecs)
        return;
    done(1);
}

void QVTimedRecordingController::cancel()
{
    // The start date is left as the last click on OK set it.
    done(0);
}
