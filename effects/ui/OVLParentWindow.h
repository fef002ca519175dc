#pragma once
// A top-level window that hosts unit editors: it keeps the first minimum size it is given, the
// floor the graph controller grows it from. Main thread only.
#include <QWidget>

class OVLParentWindow : public QWidget {
    Q_OBJECT
public:
    explicit OVLParentWindow(QWidget *parent = nullptr);

    // Every call sets the minimum size; the first one is also kept.
    void setMinSize(const QSize &size);
    QSize cachedMinSize() const { return mCachedMinimumSize; }
    bool canBecomeKeyWindow() const { return true; }
    bool canBecomeMainWindow() const { return true; }

private:
    bool mCachedSizeSaved = false;
    QSize mCachedMinimumSize;
};
