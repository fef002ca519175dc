#pragma once
// The editor document's drawer: the tab row's choice of pane (the format's, the tags', or none for
// the waveform only) and the panes sliding in from the right over the editor view's container.
// Owned by the document; main thread only.
#include "QVSmallViews.h"

#include <QPointer>
#include <QRectF>

struct QVEditorDocumentOutlets;
class QWidget;

class QVEditorDocumentDrawer : public QVAnimationDelegate {
public:
    // The tab row, the panes and the container come from ui once the window is built.
    explicit QVEditorDocumentDrawer(QVEditorDocumentOutlets &ui) : ui(ui) {}

    // The checked tab (the waveform's without a tab row).
    int selectedTab() const;
    // Checks the tab's button and shows its pane (none for the waveform tab), sliding when
    // animate is set and no other pane is in the drawer.
    void showPane(int tab, bool animate);
    // A stored tab, shown without sliding: any number but the format's and the tags' is the
    // waveform's.
    void selectStoredTab(int tab);
    // The pane standing beside the container; none while one slides.
    QWidget *paneInPlace() const;

    void animationDidTick(QVAnimation *animation) override;

private:
    void showAccessoryView(QWidget *view, bool animate);
    void removeAccessoryView(QWidget *view, bool animate);
    // Slides view from one frame to another, returning when it is there.
    void slide(QWidget *view, const QRectF &from, const QRectF &to);
    void animationDidEnd();

    QVEditorDocumentOutlets &ui;
    bool mIsAnimatingView = false;
    QPointer<QWidget> mAnimatingView;
    QRectF mStartFrame, mEndFrame;
};
