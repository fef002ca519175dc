#include "QVLibrarySplitView.h"

#include "Defaults.h"

#include <QPainter>
#include <QResizeEvent>
#include <QSplitterHandle>

#include <algorithm>

namespace {

class DividerHandle : public QSplitterHandle {
public:
    DividerHandle(Qt::Orientation orientation, QVLibrarySplitView *parent) : QSplitterHandle(orientation, parent), mView(parent) {}

protected:
    void paintEvent(QPaintEvent *) override
    {
        QPainter painter(this);
        painter.fillRect(rect(), mView->bgColor());
    }

private:
    QVLibrarySplitView *mView;
};

} // namespace

QVLibrarySplitView::QVLibrarySplitView(QWidget *parent) : QSplitter(Qt::Horizontal, parent)
{
    setObjectName(kAutosaveName);
    setHandleWidth(kDividerThickness);
    setChildrenCollapsible(false);
    connect(this, &QSplitter::splitterMoved, this, [this] {
        if (!mRestoring)
            saveDividerPositions();
    });
}

QSplitterHandle *QVLibrarySplitView::createHandle() { return new DividerHandle(orientation(), this); }

void QVLibrarySplitView::awakeFromNib(plat::Defaults *defaults)
{
    mBGColor = QColor(Qt::lightGray);
    mDefaults = defaults;
    if (!mDefaults)
        return;
    // Widths of the panes; anything else (a damaged or foreign value) is ignored.
    const QVariantList saved = mDefaults->value(kAutosaveName).toList();
    if (saved.size() != count())
        return;
    QList<int> sizes;
    for (const QVariant &v : saved) {
        bool ok = false;
        const int width = v.toInt(&ok);
        if (!ok || width <= 0 || width > 100000)
            return;
        sizes << width;
    }
    mRestoring = true;
    setSizes(sizes);
    mRestoring = false;
}

void QVLibrarySplitView::saveDividerPositions()
{
    if (!mDefaults)
        return;
    QVariantList list;
    for (int width : sizes())
        list << width;
    mDefaults->setValue(kAutosaveName, list);
}

void QVLibrarySplitView::setConstraints(Constraint constrainMin, Constraint constrainMax)
{
    mConstrainMin = std::move(constrainMin);
    mConstrainMax = std::move(constrainMax);
    adjustSubviews();
}

void QVLibrarySplitView::lockSubviewAtIndexDuringResize(int index)
{
    for (int i = 0; i < count(); ++i)
        setStretchFactor(i, i == index ? 0 : 1);
}

void QVLibrarySplitView::adjustSubviews()
{
    // The first divider's bounds become the first pane's size limits, which QSplitter keeps
    // while the user drags and while the window resizes.
    QWidget *first = widget(0);
    if (!first || count() < 2)
        return;
    const int total = width();
    const int low = mConstrainMin ? mConstrainMin(0, 0) : 0;
    const int high = mConstrainMax ? mConstrainMax(total, 0) : total;
    first->setMinimumWidth(std::max(0, low));
    first->setMaximumWidth(std::max(std::max(0, low), high));
    refresh();
}

void QVLibrarySplitView::moveDivider(int position)
{
    const int low = mConstrainMin ? mConstrainMin(0, 0) : 0;
    const int high = mConstrainMax ? mConstrainMax(width(), 0) : width();
    moveSplitter(std::clamp(position, low, std::max(low, high)), 1);
}

int QVLibrarySplitView::dividerPosition() const
{
    return count() > 1 ? sizes().value(0) : 0;
}

void QVLibrarySplitView::resizeEvent(QResizeEvent *event)
{
    QSplitter::resizeEvent(event);
    if (event->size().width() != event->oldSize().width())
        adjustSubviews();
}
