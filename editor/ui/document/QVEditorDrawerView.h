#pragma once
// The background of the editor window's drawer: its own background image, framed by a top and a
// bottom edge image stretched to the view's width. Main thread only.
#include "OVLImagePanel.h"

#include <QImage>

class QVEditorDrawerView : public OVLLightweightImageView {
    Q_OBJECT
public:
    explicit QVEditorDrawerView(QWidget *parent = nullptr);

    QImage edgeTop() const { return mEdge_Top; }
    QImage edgeBottom() const { return mEdge_Bottom; }

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    QImage mEdge_Top;
    QImage mEdge_Bottom;
};
