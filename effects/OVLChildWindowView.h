#pragma once
// The area that hosts the selected unit's editor: either a plain editor view inside the area's
// scroll view, or a separate window kept over the parent window. Main thread only. The area owns
// its editor view; a hosted window stays its creator's.
#include <QPointer>
#include <QScrollArea>

class OVLChildWindowView : public QScrollArea {
    Q_OBJECT
public:
    explicit OVLChildWindowView(QWidget *parent = nullptr);

    void setMinSize(const QSize &size);
    QSize minSize() const { return mMinSize; }

    // Null removes the hosted window (hiding it first).
    void setChildWindow(QWidget *window);
    QWidget *childWindow() const { return mChildWindow; }
    // With a hosted window: shows it over the parent window (YES) or hides it; else nothing.
    void setWindowVisible(bool visible);
    // The smallest parent size that still shows the editor whole.
    QSize minParentSize() const;

    // The area takes ownership of the view and deletes the one it replaces.
    void setEffectView(QWidget *view);
    QWidget *effectView() const { return widget(); }
    // Drops the editor view, leaving only the two scroll bars.
    void removeEffectView();
    // The scroll bars plus the editor view when there is one.
    int subviewCount() const { return widget() ? 3 : 2; }

private:
    QSize mMinSize;
    QPointer<QWidget> mChildWindow;
};
