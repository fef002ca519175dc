#pragma once
// The editor of a unit that brings none of its own: one row per global parameter (an LV2 plug-in's
// control input ports): a check box for an on/off parameter, a slider of whole steps for a
// whole-number one, else a slider over its range, and the value. Kept current by a parameter
// listener; moving a control announces the change to the unit's other listeners. Main thread
// only; the unit must outlive the view (the graph view drops the view before the node goes).
#include "AUParameterListener.h"
#include "AudioUnit.h"

#include <QWidget>

#include <vector>

class QAbstractButton;
class QLabel;
class QSlider;

class OVLGenericAUView : public QWidget {
    Q_OBJECT
public:
    static constexpr int kSliderSteps = 1000;

    explicit OVLGenericAUView(AudioUnit unit, QWidget *parent = nullptr);
    ~OVLGenericAUView() override;

    int parameterCount() const { return int(mRows.size()); }
    // Row i's parameter: its identifier and its slider (for tests and scripting).
    AudioUnitParameterID parameterAt(int row) const { return mRows.at(size_t(row)).id; }
    // Null for an on/off parameter, which has a check box instead.
    QSlider *sliderAt(int row) const { return mRows.at(size_t(row)).slider; }
    QAbstractButton *checkBoxAt(int row) const { return mRows.at(size_t(row)).toggle; }
    // Re-reads every value from the unit (after a preset or undo).
    void refresh();

private:
    struct Row {
        AudioUnitParameterID id = 0;
        AudioUnitParameterInfo info{};
        QSlider *slider = nullptr;
        QAbstractButton *toggle = nullptr;
        bool integer = false; // the slider's positions are the values
        QLabel *value = nullptr;
    };
    void sliderMoved(size_t row, int position);
    void setValue(size_t row, float value);
    void showValue(const Row &row, float value);
    void refreshRow(const Row &row);
    static void parameterChanged(void *refCon, void *object, const AudioUnitParameter *parameter,
                                 AudioUnitParameterValue value);

    AudioUnit mUnit;
    std::vector<Row> mRows;
    AUParameterListenerRef mListener = nullptr;
};
