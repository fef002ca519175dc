#include "QVControllerReadouts.h"
#include "QVController.h"

#include "OVLAudioInput.h"
#include "OVLFormatters.h"
#include "QVLabeledProgressView.h"
#include "QVMeters.h"
#include "QVScrollingTextView.h"

#include <QLabel>
#include <QTimer>

#include <algorithm>
#include <utility>

QVControllerReadouts::QVControllerReadouts(QVController &window)
    : d(window), mDurationFormatter(std::make_unique<OVLDurationFormatter>())
{
    mDurationFormatter->setIncludeHours(true);
    mDurationFormatter->setIncludeMinutes(true);
    mDurationFormatter->setIncludeMilliseconds(false);
}

QVControllerReadouts::~QVControllerReadouts() = default;

void QVControllerReadouts::startLevelUpdates()
{
    if (!mLevelsTimer) {
        mLevelsTimer = new QTimer(&d);
        QObject::connect(mLevelsTimer, &QTimer::timeout, &d, &QVController::updateLevels);
        mLevelsTimer->start(100);
    }
    if (d.isRecording() && !mDockIconAnimationTimer) {
        mDockIconAnimationTimer = new QTimer(&d);
        QObject::connect(mDockIconAnimationTimer, &QTimer::timeout, &d, &QVController::animateDockIcon);
        mDockIconAnimationTimer->start(1000);
    }
}

void QVControllerReadouts::stopLevelUpdates()
{
    delete std::exchange(mLevelsTimer, nullptr);
    delete std::exchange(mDockIconAnimationTimer, nullptr);
    if (d.mLeftChannelLevel) {
        d.mLeftChannelLevel->setFloatValue(0);
        d.mRightChannelLevel->setFloatValue(0);
    }
}

void QVControllerReadouts::updateLevels()
{
    OVLAudioInput *input = d.mRecorder ? d.mRecorder->audioInput() : nullptr;
    if (!input || !d.mLeftChannelLevel)
        return;
    d.mLeftChannelLevel->setFloatValue(input->leftOutputLevel());
    d.mRightChannelLevel->setFloatValue(input->rightOutputLevel());
}

void QVControllerReadouts::animateDockIcon()
{
    d.setApplicationIcon(mTickCount % 2 == 0 ? QStringLiteral("QVS-OnAir-On") : QStringLiteral("QVS-OnAir-Off"));
    ++mTickCount;
}

void QVControllerReadouts::startStatusUpdates()
{
    delete std::exchange(mStatusUpdateTimer, nullptr);
    mStatusUpdateTimer = new QTimer(&d);
    QObject::connect(mStatusUpdateTimer, &QTimer::timeout, &d, &QVController::updateStatus);
    mStatusUpdateTimer->start(1000);
    if (d.mSizeField) {
        d.mSizeField->setText(OVLByteCountFormatter().stringForObjectValue(qint64(0)));
        d.mDurationField->setText(mDurationFormatter->stringForObjectValue(0.0));
    }
    d.setApplicationIcon(QStringLiteral("QVP-icon"));
    mTickCount = 0;
}

void QVControllerReadouts::stopStatusUpdates()
{
    delete std::exchange(mStatusUpdateTimer, nullptr);
    d.setApplicationIcon(QStringLiteral("QVP-icon"));
}

void QVControllerReadouts::updateStatus()
{
    if (!d.mRecorder || !d.mDurationField)
        return;
    d.mDurationField->setText(mDurationFormatter->stringForObjectValue(d.mRecorder->recordingTime()));
    d.mSizeField->setText(OVLByteCountFormatter().stringForObjectValue(std::max<qint64>(d.mRecorder->amountWritten(), 1024)));
    if (d.mProgressView && !d.mProgressView->isHidden()) {
        const uint32_t total = d.mFinishAmount;
        const uint32_t left = d.mRecorder->amountLeftToEncode();
        // Nothing to wait for, or more left than there was: the bar stays full or empty.
        d.mProgressView->setFloatValue(total == 0 ? 1.0f : left >= total ? 0.0f : float(total - left) / float(total));
    }
}

void QVControllerReadouts::resetStatus()
{
    if (!d.mDurationField)
        return;
    d.mDurationField->setText(QStringLiteral("00:00:00"));
    d.mSizeField->setText(QStringLiteral("0 KB"));
    for (QLabel *l : {d.mDurationField, d.mSizeField}) {
        QPalette p = l->palette();
        p.setColor(QPalette::WindowText, d.mDisabledLCDColor);
        l->setPalette(p);
    }
}

void QVControllerReadouts::showProgressBar(float value)
{
    if (!d.mProgressView)
        return;
    d.mProgressView->setFloatValue(value);
    if (d.mProgressView->isHidden()) {
        d.mScrollingTextView->hide();
        d.mProgressView->show();
    }
}

void QVControllerReadouts::showTicker()
{
    if (!d.mProgressView || !d.mScrollingTextView->isHidden())
        return;
    d.mProgressView->hide();
    d.mScrollingTextView->show();
}
