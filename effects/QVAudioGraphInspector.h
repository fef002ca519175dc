#pragma once
// The effects inspector: a window with its own chain list, effect menu and unit editor area
// over whichever graph it is given. Main thread only; made on first use and kept for the
// process's life.
#include "OVLAudioGraph.h"

#include <QWidget>

#include <memory>

class QVGraphController;

class QVAudioGraphInspector {
public:
    static QVAudioGraphInspector &sharedInspector();

    QWidget *window() const { return mWindow; }
    void showWindow(const void *sender = nullptr);
    std::shared_ptr<OVLAudioGraph> audioGraph() const;
    void setAudioGraph(std::shared_ptr<OVLAudioGraph> graph);
    QVGraphController *graphController() const { return mController; }

private:
    QVAudioGraphInspector();
    QWidget *mWindow = nullptr;
    QVGraphController *mController = nullptr;
};
