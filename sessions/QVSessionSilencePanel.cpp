/*
 * Lets the user pick a silence level and a duration beside two live meters, and hands the result
 * code to a callback. Edits in the fields flow into the stored limits, while the setters push
 * values the other way with the fields' signals blocked. Both buttons share one ending: it commits
 * half-typed text, stops the meters, closes the dialog and then calls back, so the limits are
 * final when the callback reads them.
 */
#include "QVSessionSilencePanel.h"

#include "QVMeters.h"

#include <QDialogButtonBox>
#include <QDoubleSpinBox>
#include <QFormLayout>
#include <QVBoxLayout>

QVSessionSilencePanel::QVSessionSilencePanel(QWidget *parent) : QDialog(parent)
{
    setObjectName(QStringLiteral("QVSessionSilencePanel"));
    setWindowModality(Qt::WindowModal);
    auto *v = new QVBoxLayout(this);
    mLeftVolumeMeter = new QVPrefsGraphMeter(this);
    mLeftVolumeMeter->setObjectName(QStringLiteral("mLeftVolumeMeter"));
    mRightVolumeMeter = new QVPrefsGraphMeter(this);
    mRightVolumeMeter->setObjectName(QStringLiteral("mRightVolumeMeter"));
    for (QVPrefsGraphMeter *m : {mLeftVolumeMeter, mRightVolumeMeter}) {
        m->setMinimumSize(200, 10);
        v->addWidget(m);
    }
    auto *form = new QFormLayout;
    mLevelField = new QDoubleSpinBox(this);
    mLevelField->setRange(0, 1);
    mLevelField->setDecimals(4);
    mLevelField->setSingleStep(0.001);
    mDurationField = new QDoubleSpinBox(this);
    mDurationField->setRange(0, 3600);
    mDurationField->setSuffix(tr(" s"));
    form->addRow(tr("Silence below:"), mLevelField);
    form->addRow(tr("Lasting at least:"), mDurationField);
    v->addLayout(form);
    auto *buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, this);
    v->addWidget(buttons);
    connect(buttons, &QDialogButtonBox::accepted, this, &QVSessionSilencePanel::ok);
    connect(buttons, &QDialogButtonBox::rejected, this, &QVSessionSilencePanel::cancel);
    // Goes through the setter so that the meters' marks follow the field; the duration has no mark
    // and is simply stored.
    connect(mLevelField, &QDoubleSpinBox::valueChanged, this, [this](double v) { setSilenceLimit(float(v)); });
    connect(mDurationField, &QDoubleSpinBox::valueChanged, this, [this](double v) { mDurationLimit = v; });
    setSilenceLimit(mSilenceLimit);
    setDurationLimit(mDurationLimit);
}

void QVSessionSilencePanel::beginSheetForWindow(QWidget *window, std::function<void(int)> didEnd)
{
    mDidEnd = std::move(didEnd);
    // The flags are passed again because the one-argument setParent clears the window type, which
    // would embed the dialog in its parent instead of showing it as a window.
    if (window && parentWidget() != window)
        setParent(window, windowFlags());
    startAnimation();
    open();
}

void QVSessionSilencePanel::ok() { end(1); }
void QVSessionSilencePanel::cancel() { end(0); }

void QVSessionSilencePanel::end(int code)
{
    // A value being typed counts.
    mLevelField->interpretText();
    mDurationField->interpretText();
    stopAnimation();
    done(code);
    // The callback is taken out before it runs, so a second end cannot call it again, and a
    // callback that reopens the sheet does not lose the one it installs.
    if (auto didEnd = std::exchange(mDidEnd, {}))
        didEnd(code);
}

void QVSessionSilencePanel::setSilenceLimit(float level)
{
    mSilenceLimit = level;
    {
        // Without the blocker the field would send back its value rounded to four decimals:
        // 0.00126 would show as 0.0013 and replace the exact limit.
        QSignalBlocker block(mLevelField);
        mLevelField->setValue(level);
    }
    mLeftVolumeMeter->setLowLevel(level);
    mRightVolumeMeter->setLowLevel(level);
}

void QVSessionSilencePanel::setDurationLimit(double seconds)
{
    mDurationLimit = seconds;
    QSignalBlocker block(mDurationField);
    mDurationField->setValue(seconds);
}

void QVSessionSilencePanel::startAnimation()
{
    mLeftVolumeMeter->startAnimation();
    mRightVolumeMeter->startAnimation();
}

void QVSessionSilencePanel::stopAnimation()
{
    mLeftVolumeMeter->stopAnimation();
    mRightVolumeMeter->stopAnimation();
}

void QVSessionSilencePanel::setLeftVolume(float left, float right)
{
    mLeftVolumeMeter->setFloatValue(left);
    mRightVolumeMeter->setFloatValue(right);
}

void QVSessionSilencePanel::setLeftPeak(float left, float right)
{
    mLeftVolumeMeter->setPeakValue(left);
    mRightVolumeMeter->setPeakValue(right);
}
