#pragma once
// Tells when the computer woke from sleep, so that wall-clock timers can be armed again (Qt's
// timers run on the monotonic clock, which stands still while the computer sleeps). Where logind
// serves on the system bus its PrepareForSleep(false) signal is the notice; elsewhere a wall-clock
// jump against the monotonic clock stands for it (a clock set by hand counts too).
// Main thread only.
#include <QElapsedTimer>
#include <QObject>
#include <QString>
#include <QTimer>

#include <cstdint>

namespace plat {

class WakeNotice : public QObject {
    Q_OBJECT
public:
    // busAddress: the bus logind is looked for on; empty means the system bus.
    explicit WakeNotice(QObject *parent = nullptr, const QString &busAddress = {});
    ~WakeNotice() override;

    bool usesLogind() const { return mUsesLogind; }
    // The jump detector's period and the smallest jump it reports (defaults 2 s and 10 s).
    void setClockCheck(int intervalMs, int64_t thresholdMs);

signals:
    void didWake();

private slots:
    void prepareForSleep(bool starting);

private:
    void checkClock();

    QString mConnectionName;
    bool mUsesLogind = false;
    QTimer mClockTimer;
    QElapsedTimer mMonotonic;
    int64_t mLastWallMs = 0;
    int64_t mLastMonotonicMs = 0;
    int64_t mThresholdMs = 10000;
};

} // namespace plat
