#pragma once
// The window of a plug-in's own editor: a plain widget named "EditWindow" holding a native pane
// that the plug-in's UI window is a child of. The window clips the pane; scrolling moves the pane
// inside it. The window owns the UI host, and ends the UI before its pane goes away.
// Main thread only.
#include "LV2UIHost.h"

#include <QWidget>

#include <memory>

class OVLAudioUnitEditorWindow : public QWidget, public plat::LV2UIHostDelegate {
    Q_OBJECT
public:
    explicit OVLAudioUnitEditorWindow(QWidget *parent = nullptr);
    ~OVLAudioUnitEditorWindow() override;

    // The native pane the UI is made in.
    QWidget *pane() const { return mPane; }
    QSize paneSize() const { return mPane->size(); }
    void setPaneSize(const QSize &size);
    // Loads the unit's own UI into the pane; false when it has none or it fails.
    bool openEditor(AudioUnit unit);
    plat::LV2UIHost *host() const { return mHost.get(); }

    // Window size over pane size, each way.
    double widthProportion() const;
    double heightProportion() const;
    // Fractions 0 ... 1 of the way the pane can scroll (to 10 points past its edge).
    void setScrollAmount(double x, double y);

signals:
    // The UI asked for this size of pane (its own window already has it).
    void editorResizeRequested(int width, int height);
    // The UI closed its window or asked to be closed.
    void editorClosed();

private:
    void uiRequestedSize(int width, int height) override;
    void uiClosed() override;

    QWidget *mPane;
    std::unique_ptr<plat::LV2UIHost> mHost;
};
