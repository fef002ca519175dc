#pragma once
// The effects-chain list: one row per unit of a graph, in chain order, with its bypass box. The
// selected row's editor is shown in the unit editor area. Main thread only. The view shares the
// graph; its delegate is not owned and is cleared by its owner.
#include "OVLAudioGraph.h"
#include "OVLAudioUnitWindowController.h"

#include <QTableWidget>

#include <memory>

class OVLAudioGraphView;
class OVLChildWindowView;

class OVLAudioGraphViewDelegate {
public:
    virtual ~OVLAudioGraphViewDelegate() = default;
    virtual void selectedAudioUnitChanged(OVLAudioGraphView *) {}
    // The selected unit's own editor asks for this size (pane size plus one each way).
    virtual void audioUnitEditorWillResize(OVLAudioGraphView *, const QSize &) {}
};

class OVLAudioGraphView : public QTableWidget, public OVLAudioUnitWindowControllerDelegate {
    Q_OBJECT
public:
    explicit OVLAudioGraphView(QWidget *parent = nullptr);
    ~OVLAudioGraphView() override;

    void setAudioGraph(std::shared_ptr<OVLAudioGraph> graph);
    std::shared_ptr<OVLAudioGraph> audioGraph() const { return mGraph; }
    void setDelegate(OVLAudioGraphViewDelegate *delegate) { mDelegate = delegate; }
    // The area where the selected unit's editor goes; not owned.
    void setAUView(OVLChildWindowView *view) { mAUView = view; }
    OVLChildWindowView *auView() const { return mAUView; }

    // Re-reads the graph's units; keeps the selection when the row still exists.
    void reloadData();
    int numberOfRows() const { return rowCount(); }
    // Selects the row when 0 <= row < number of rows; else nothing.
    void setSelectedRow(int row);
    int selectedRow() const;
    std::shared_ptr<OVLAudioGraphNode> selectedNode() const;
    // Rebuilds the editor for the selected unit (its own UI where it has one, else the generic
    // one of a control per parameter), or drops it when no row is selected, then tells the
    // delegate.
    void selectedRowChanged();
    void killAUWindowController();
    // Removes the selected unit from the graph.
    void removeSelectedNode();
    OVLAudioUnitWindowController *auWindowController() const { return mAUWindowController.get(); }

    void audioUnitWindowWillResizeToSize(QWidget *window, const QSize &size) override;
    void audioUnitEditorClosed(OVLAudioUnitWindowController *controller) override;

private:
    std::shared_ptr<OVLAudioGraph> mGraph;
    OVLAudioGraph::NodeList mNodes;
    OVLAudioGraphViewDelegate *mDelegate = nullptr;
    OVLChildWindowView *mAUView = nullptr;
    bool mReloading = false;
    std::unique_ptr<OVLAudioUnitWindowController> mAUWindowController;
};
