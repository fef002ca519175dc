#pragma once
// The recorder window's readouts while it records and finishes: the level meters (and the
// application icon's on-air blink while recording), the duration and size fields, the saving
// progress bar in the ticker's place, and the ticker back when the files are done. Owned by the
// window, which places the fields on its screen and forwards here. Main thread only.
#include <QString>

#include <cstdint>
#include <functional>
#include <memory>

class OVLDurationFormatter;
class QColor;
class QFont;
class QLabel;
class QObject;
class QRect;
class QTimer;
class QVLabeledProgressView;
class QVLineMeter;
class QVScrollingTextView;
class QVSessionRecorder;
class QWidget;

class QVControllerReadouts {
public:
    // What the readouts need of the window: its recorder (null after a failed replacement) and
    // the application's icon.
    struct Owner {
        std::function<QVSessionRecorder *()> recorder;
        std::function<void(const QString &name)> setApplicationIcon;
    };

    // parent: owns the timers, whose handlers end with it.
    QVControllerReadouts(QObject &parent, Owner owner);
    ~QVControllerReadouts();
    QVControllerReadouts(const QVControllerReadouts &) = delete;
    QVControllerReadouts &operator=(const QVControllerReadouts &) = delete;

    // The duration and size fields and the meters, on the window's screen.
    void buildFields(QWidget *screen);
    void styleFields(const QFont &durationFont, const QFont &sizeFont, const QColor &meterBackground);
    // The saving bar over the ticker's bottom edge, hidden until the recording stops.
    void buildProgressView(QWidget *screen, QVScrollingTextView *ticker, const QString &message,
                           const QColor &background);

    void startLevelUpdates();
    void stopLevelUpdates();
    void updateLevels();
    void animateDockIcon();
    void startStatusUpdates();
    void stopStatusUpdates();
    void updateStatus();
    // The fields back at zero in the idle colour.
    void resetStatus();
    // The recording stopped with that much left to encode: the bar shows how much is done.
    void beginFinishing(uint32_t amountLeft);
    void showProgressBar(float value);
    void showTicker();
    bool levelUpdatesRunning() const { return mLevelsTimer != nullptr; }
    bool statusUpdatesRunning() const { return mStatusUpdateTimer != nullptr; }
    uint32_t finishAmount() const { return mFinishAmount; }
    QVLabeledProgressView *progressView() const { return mProgressView; }

private:
    bool isRecording() const;

    QObject &mParent;
    Owner mOwner;
    QLabel *mDurationField = nullptr;
    QLabel *mSizeField = nullptr;
    QVLineMeter *mLeftChannelLevel = nullptr;
    QVLineMeter *mRightChannelLevel = nullptr;
    QVLabeledProgressView *mProgressView = nullptr;
    QVScrollingTextView *mScrollingTextView = nullptr;
    QTimer *mLevelsTimer = nullptr;
    QTimer *mDockIconAnimationTimer = nullptr;
    QTimer *mStatusUpdateTimer = nullptr;
    uint32_t mTickCount = 0;
    uint32_t mFinishAmount = 0;
    std::unique_ptr<OVLDurationFormatter> mDurationFormatter;
};
