#pragma once
// The silence sheet: a silence level (linear, 0..1) and a minimum silence duration in seconds,
// with live meters whose low-level mark shows where silence begins. Window-modal on the editor;
// the editor feeds the meters. Main thread only.
#include <QDialog>

#include <functional>

class QDoubleSpinBox;
class QVPrefsGraphMeter;

class QVSessionSilencePanel : public QDialog {
    Q_OBJECT
public:
    explicit QVSessionSilencePanel(QWidget *parent = nullptr);

    void beginSheetForWindow(QWidget *window, std::function<void(int)> didEnd);
    void ok();
    void cancel();
    void setSilenceLimit(float level);
    float silenceLimit() const { return mSilenceLimit; }
    void setDurationLimit(double seconds);
    double durationLimit() const { return mDurationLimit; }
    void startAnimation();
    void stopAnimation();
    void setLeftVolume(float left, float right);
    void setLeftPeak(float left, float right);
    QVPrefsGraphMeter *leftMeter() const { return mLeftVolumeMeter; }
    QVPrefsGraphMeter *rightMeter() const { return mRightVolumeMeter; }
    QDoubleSpinBox *levelField() const { return mLevelField; }
    QDoubleSpinBox *durationField() const { return mDurationField; }

private:
    void end(int code);
    float mSilenceLimit = 0.01f;
    double mDurationLimit = 1.0;
    QVPrefsGraphMeter *mLeftVolumeMeter = nullptr;
    QVPrefsGraphMeter *mRightVolumeMeter = nullptr;
    QDoubleSpinBox *mLevelField = nullptr;
    QDoubleSpinBox *mDurationField = nullptr;
    std::function<void(int)> mDidEnd;
};
