#pragma once
// The recorder window's readouts while it records and finishes: the level meters (and the
// application icon's on-air blink while recording), the duration and size fields, the saving
// progress bar in the ticker's place, and the ticker back when the files are done. Owned by the
// window, which builds the fields and forwards here; the timers' handlers hold the window.
// Main thread only.
#include <cstdint>
#include <memory>

class OVLDurationFormatter;
class QTimer;
class QVController;

class QVControllerReadouts {
public:
    explicit QVControllerReadouts(QVController &window);
    ~QVControllerReadouts();
    QVControllerReadouts(const QVControllerReadouts &) = delete;
    QVControllerReadouts &operator=(const QVControllerReadouts &) = delete;

    void startLevelUpdates();
    void stopLevelUpdates();
    void updateLevels();
    void animateDockIcon();
    void startStatusUpdates();
    void stopStatusUpdates();
    void updateStatus();
    // The fields back at zero in the idle colour.
    void resetStatus();
    void showProgressBar(float value);
    void showTicker();
    bool levelUpdatesRunning() const { return mLevelsTimer != nullptr; }
    bool statusUpdatesRunning() const { return mStatusUpdateTimer != nullptr; }

private:
    QVController &d;
    QTimer *mLevelsTimer = nullptr;
    QTimer *mDockIconAnimationTimer = nullptr;
    QTimer *mStatusUpdateTimer = nullptr;
    uint32_t mTickCount = 0;
    std::unique_ptr<OVLDurationFormatter> mDurationFormatter;
};
