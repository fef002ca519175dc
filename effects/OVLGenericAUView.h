#pragma once
// The editor of a unit that brings none of its own: one row per global parameter (an LV2 plug-in's
// control input ports) with a slider and the value. Main thread only; the unit must outlive the
// view (the graph view drops the view before the node goes).
#include "AudioUnit.h"

#include <QWidget>

#include <vector>

class QLabel;
class QSlider;

class OVLGenericAUView : public QWidget {
    Q_OBJECT
public:
    static constexpr int kSliderSteps = 1000;

    explicit OVLGenericAUView(AudioUnit unit, QWidget *parent = nullptr);

    int parameterCount() const { return int(mRows.size()); }
    // Row i's parameter: its identifier and its slider (for tests and scripting).
    AudioUnitParameterID parameterAt(int row) const { return mRows.at(size_t(row)).id; }
    QSlider *sliderAt(int row) const { return mRows.at(size_t(row)).slider; }
    // Re-reads every value from the unit (after a preset or undo).
    void refresh();

private:
    struct Row {
        AudioUnitParameterID id = 0;
        AudioUnitParameterInfo info{};
        QSlider *slider = nullptr;
        QLabel *value = nullptr;
    };
    void sliderMoved(size_t row, int position);
    void showValue(const Row &row, float value);

    AudioUnit mUnit;
    std::vector<Row> mRows;
};
