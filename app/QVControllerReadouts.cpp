/*
 * Shows a recorder's state by polling: one timer reads the input levels ten times a second, a
 * second blinks the icon, and a third refreshes time, size and the saving bar once a second. Each
 * tick asks the owner for the recorder afresh, so one that was replaced or is gone between ticks
 * is met by a null test. buildFields has to run before styleFields, and buildProgressView needs a
 * ticker that already has its geometry. When a recording stops, beginFinishing stores the total
 * left to encode, and later status ticks measure the remaining work against it.
 */
#include "QVControllerReadouts.h"

#include "OVLAudioInput.h"
#include "OVLFormatters.h"
#include "QVLabeledProgressView.h"
#include "QVMeters.h"
#include "QVScrollingTextView.h"
#include "QVSessionRecorder.h"

#include <QLabel>
#include <QTimer>

#include <algorithm>
#include <utility>

namespace {

const QColor kDisabledLCDColor = QColor::fromRgbF(0.1510f, 0.1490f, 0.1373f, 1.0f);

void paintIdle(QLabel *label)
{
    QPalette p = label->palette();
    p.setColor(QPalette::WindowText, kDisabledLCDColor);
    label->setPalette(p);
}

} // namespace

QVControllerReadouts::QVControllerReadouts(QObject &parent, Owner owner)
    : mParent(parent), mOwner(std::move(owner)), mDurationFormatter(std::make_unique<OVLDurationFormatter>())
{
    mDurationFormatter->setIncludeHours(true);
    mDurationFormatter->setIncludeMinutes(true);
    mDurationFormatter->setIncludeMilliseconds(false);
}

// Defaulted here because the header only forward-declares OVLDurationFormatter, and the unique_ptr
// needs the complete type to delete it.
QVControllerReadouts::~QVControllerReadouts() = default;

void QVControllerReadouts::buildFields(QWidget *screen)
{
    mDurationField = new QLabel(screen);
    mDurationField->setObjectName(QStringLiteral("mDurationField"));
    mDurationField->setGeometry(4, 2, 100, 22);
    mSizeField = new QLabel(screen);
    mSizeField->setObjectName(QStringLiteral("mSizeField"));
    mSizeField->setGeometry(104, 8, 50, 14);
    mSizeField->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    mLeftChannelLevel = new QVLineMeter(QRect(4, 26, 149, 4), screen);
    mLeftChannelLevel->setObjectName(QStringLiteral("mLeftChannelLevel"));
    mRightChannelLevel = new QVLineMeter(QRect(4, 32, 149, 4), screen);
    mRightChannelLevel->setObjectName(QStringLiteral("mRightChannelLevel"));
}

void QVControllerReadouts::styleFields(const QFont &durationFont, const QFont &sizeFont, const QColor &meterBackground)
{
    // Readouts in the idle colour.
    for (auto [label, font] : {std::pair{mDurationField, &durationFont}, std::pair{mSizeField, &sizeFont}}) {
        label->setFont(*font);
        paintIdle(label);
    }
    mDurationField->setText(QStringLiteral("00:00:00"));
    mSizeField->setText(QStringLiteral("0 KB"));
    mLeftChannelLevel->setBackgroundColor(meterBackground);
    mRightChannelLevel->setBackgroundColor(meterBackground);
}

void QVControllerReadouts::buildProgressView(QWidget *screen, QVScrollingTextView *ticker, const QString &message,
                                             const QColor &background)
{
    mScrollingTextView = ticker;
    mProgressView = new QVLabeledProgressView(screen);
    mProgressView->setObjectName(QStringLiteral("mProgressView"));
    // For a ticker at y 40 with height 20, the bar starts at 40 + 20 - 2 - 10 = 48 and ends at 58.
    // The width gives up the 2 points by which the left edge moves in, so both right edges stay in
    // line.
    const QRect band = ticker->geometry();
    // Design geometry is bottom-up: the bar's bottom edge lies 2 points above the ticker's.
    mProgressView->setGeometry(band.x() + 2, band.y() + band.height() - 2 - 10, band.width() - 2, 10);
    mProgressView->setMessage(message);
    mProgressView->setFloatValue(0);
    mProgressView->setBackgroundColor(background);
    mProgressView->hide();
}

bool QVControllerReadouts::isRecording() const
{
    QVSessionRecorder *recorder = mOwner.recorder();
    return recorder && recorder->isRecording();
}

// Can be called again while the meters run: the level timer is kept, and the blink timer is added
// if recording has begun since. Whether it records is checked here, not on later ticks.
void QVControllerReadouts::startLevelUpdates()
{
    if (!mLevelsTimer) {
        mLevelsTimer = new QTimer(&mParent);
        QObject::connect(mLevelsTimer, &QTimer::timeout, &mParent, [this] { updateLevels(); });
        mLevelsTimer->start(100);
    }
    if (isRecording() && !mDockIconAnimationTimer) {
        mDockIconAnimationTimer = new QTimer(&mParent);
        QObject::connect(mDockIconAnimationTimer, &QTimer::timeout, &mParent, [this] { animateDockIcon(); });
        mDockIconAnimationTimer->start(1000);
    }
}

void QVControllerReadouts::stopLevelUpdates()
{
    // The member is null before the timer is deleted, and deleting null does nothing, so a second
    // stop is harmless.
    delete std::exchange(mLevelsTimer, nullptr);
    delete std::exchange(mDockIconAnimationTimer, nullptr);
    // buildFields makes both meters together, so testing the left one covers the right one too.
    if (mLeftChannelLevel) {
        mLeftChannelLevel->setFloatValue(0);
        mRightChannelLevel->setFloatValue(0);
    }
}

void QVControllerReadouts::updateLevels()
{
    QVSessionRecorder *recorder = mOwner.recorder();
    OVLAudioInput *input = recorder ? recorder->audioInput() : nullptr;
    if (!input || !mLeftChannelLevel)
        return;
    mLeftChannelLevel->setFloatValue(input->leftOutputLevel());
    mRightChannelLevel->setFloatValue(input->rightOutputLevel());
}

void QVControllerReadouts::animateDockIcon()
{
    // Ticks 0, 2, 4 show the lit icon and 1, 3, 5 the dark one, so a full blink takes two seconds.
    mOwner.setApplicationIcon(mTickCount % 2 == 0 ? QStringLiteral("QVS-OnAir-On") : QStringLiteral("QVS-OnAir-Off"));
    ++mTickCount;
}

void QVControllerReadouts::startStatusUpdates()
{
    // A restart replaces the old timer, so the first tick comes a full second after this call.
    delete std::exchange(mStatusUpdateTimer, nullptr);
    mStatusUpdateTimer = new QTimer(&mParent);
    QObject::connect(mStatusUpdateTimer, &QTimer::timeout, &mParent, [this] { updateStatus(); });
    mStatusUpdateTimer->start(1000);
    if (mSizeField) {
        mSizeField->setText(OVLByteCountFormatter().stringForObjectValue(qint64(0)));
        mDurationField->setText(mDurationFormatter->stringForObjectValue(0.0));
    }
    mOwner.setApplicationIcon(QStringLiteral("QVP-icon"));
    // Makes the next blink begin with the lit icon.
    mTickCount = 0;
}

// This puts the plain icon back, which stopLevelUpdates does not do. The blink timer has to be
// stopped as well, or its next tick would replace the icon again.
void QVControllerReadouts::stopStatusUpdates()
{
    delete std::exchange(mStatusUpdateTimer, nullptr);
    mOwner.setApplicationIcon(QStringLiteral("QVP-icon"));
}

void QVControllerReadouts::updateStatus()
{
    QVSessionRecorder *recorder = mOwner.recorder();
    if (!recorder || !mDurationField)
        return;
    mDurationField->setText(mDurationFormatter->stringForObjectValue(recorder->recordingTime()));
    // Raised to at least 1024 bytes, so a recording that has written little or nothing yet does
    // not show less than that.
    mSizeField->setText(OVLByteCountFormatter().stringForObjectValue(std::max<qint64>(recorder->amountWritten(), 1024)));
    // isHidden reports an explicit hide, so the bar keeps advancing while the window itself is not
    // on screen.
    if (mProgressView && !mProgressView->isHidden()) {
        const uint32_t total = mFinishAmount;
        // With a total of 1000 and 250 left, the bar stands at 750 / 1000 = 0.75. Both amounts are
        // unsigned, so left >= total must be tested before the subtraction, which would otherwise
        // wrap round to a huge number.
        const uint32_t left = recorder->amountLeftToEncode();
        // Nothing to wait for, or more left than there was: the bar stays full or empty.
        mProgressView->setFloatValue(total == 0 ? 1.0f : left >= total ? 0.0f : float(total - left) / float(total));
    }
}

void QVControllerReadouts::resetStatus()
{
    if (!mDurationField)
        return;
    mDurationField->setText(QStringLiteral("00:00:00"));
    mSizeField->setText(QStringLiteral("0 KB"));
    for (QLabel *l : {mDurationField, mSizeField})
        paintIdle(l);
}

// Sets only the starting point. The bar moves on through updateStatus, so status updates have to
// go on after the recording itself has stopped.
void QVControllerReadouts::beginFinishing(uint32_t amountLeft)
{
    mFinishAmount = amountLeft;
    showProgressBar(mFinishAmount == 0 ? 1.0f : 0.0f);
}

void QVControllerReadouts::showProgressBar(float value)
{
    if (!mProgressView)
        return;
    mProgressView->setFloatValue(value);
    // The swap with the ticker is made once; later calls only move the value.
    if (mProgressView->isHidden()) {
        mScrollingTextView->hide();
        mProgressView->show();
    }
}

void QVControllerReadouts::showTicker()
{
    // The ticker is stored together with the progress view, so the first test also guards the
    // second. A ticker that is already showing is left alone.
    if (!mProgressView || !mScrollingTextView->isHidden())
        return;
    mProgressView->hide();
    mScrollingTextView->show();
}
