// The library window's split view and the sizing rules that keep the export bar whole, and
// what the first showing of the window sets up.
#include "QVLibrary.h"

#include "QVLibrarySplitView.h"
#include "QVUtils.h"

#include <QMainWindow>
#include <QScreen>
#include <QVBoxLayout>

#include <algorithm>

namespace {

constexpr int kGroupsMinWidth = 125;
constexpr int kGroupsMaxWidth = 300;

} // namespace

void QVLibrary::loadLayout()
{
    // The track list shares its pane with the description bar and the export bar, so that the
    // bar's width follows the list's.
    mTracksPane = new QWidget;
    mTracksPane->setObjectName(QStringLiteral("mTracksPane"));
    auto *column = new QVBoxLayout(mTracksPane);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    mSplitView->replaceWidget(1, mTracksPane);
    for (QWidget *view : {static_cast<QWidget *>(tracksTable()), static_cast<QWidget *>(mTracks->descriptionBar()),
                          static_cast<QWidget *>(exportBar())}) {
        if (!view)
            continue;
        if (QLayout *old = mMainWindow->centralWidget()->layout())
            old->removeWidget(view);
        column->addWidget(view, view == tracksTable() ? 1 : 0);
    }
    mTracksPane->setMinimumWidth(exportBar() ? exportBar()->minPreferredWidth() : 0);
    mSplitView->awakeFromNib(mDefaults);
    mSplitView->setConstraints([this](int proposed, int divider) { return splitViewConstrainMinCoordinate(proposed, divider); },
                               [this](int proposed, int divider) { return splitViewConstrainMaxCoordinate(proposed, divider); });
    connect(mSplitView, &QSplitter::splitterMoved, this, [this] {
        mMainWindow->setMinimumWidth(windowWillResize(QSize(0, 0)).width());
    });
    // The bar's preferred width follows its destinations.
    if (exportBar())
        connect(exportBar(), &OVLExportBar::buttonsChanged, this, [this] {
            mTracksPane->setMinimumWidth(exportBar()->minPreferredWidth());
            mMainWindow->setMinimumWidth(windowWillResize(QSize(0, 0)).width());
            mSplitView->adjustSubviews();
        });
    // The controls move into the toolbar on the first showing.
    mControlsArea->hide();
    mToolbar->loadViewMenu();
    loadSaveOriginalMenu();
    connect(this, &QVLibrary::trackSelectionChanged, this, [this] { mToolbar->validateItems(); });
}

void QVLibrary::firstShowing()
{
    mSplitView->lockSubviewAtIndexDuringResize(0);
    mSplitView->adjustSubviews();
    mTracks->updateDeleteGroupButton();
    if (!toolbar())
        mToolbar->setupToolbar(*mDefaults);
    mTracks->updateTracks();
    mTracks->updateSelectionDescription();
    if (mOpensAtDefaultFrame && exportBar()) {
        // At the first start the window is made wide enough for the groups pane's usual width
        // beside the bar's preferred width (known once its destinations are in), so that neither
        // starts cut short, while leaving a margin of the screen around it.
        const int besides = mSplitView->dividerThickness() + exportBar()->minPreferredWidth();
        int width = std::max(mMainWindow->width(), std::max(mSplitView->dividerPosition(), kGroupsDefaultWidth) + besides);
        if (const QScreen *screen = mMainWindow->screen())
            width = std::min(width, screen->availableGeometry().width() * 9 / 10);
        if (width > mMainWindow->width()) {
            const int groups = std::clamp(width - besides, kGroupsMinWidth, kGroupsDefaultWidth);
            mMainWindow->setMinimumWidth(0);
            mMainWindow->resize(width, mMainWindow->height());
            mSplitView->setSizes({groups, width - groups - mSplitView->dividerThickness()});
            QVUtils::centreOnScreen(mMainWindow);
        }
    }
    fitWindowToMinimumWidth();
}

void QVLibrary::fitWindowToMinimumWidth()
{
    // Twice, as the first pass may move the divider that the second one measures: a window saved
    // narrower than the minimum opens at the minimum.
    for (int pass = 0; pass < 2; ++pass) {
        const QSize size = windowWillResize(mMainWindow->size());
        mMainWindow->setMinimumWidth(windowWillResize(QSize(0, 0)).width());
        mMainWindow->resize(size);
        mSplitView->adjustSubviews();
    }
}

QSize QVLibrary::windowWillResize(const QSize &proposed) const
{
    if (!mSplitView || !exportBar())
        return proposed;
    const int minimum = mSplitView->dividerPosition() + mSplitView->dividerThickness() + exportBar()->minPreferredWidth();
    return QSize(std::max(proposed.width(), minimum), proposed.height());
}

int QVLibrary::splitViewConstrainMinCoordinate(int proposed, int divider) const
{
    return divider == 0 ? kGroupsMinWidth : proposed;
}

int QVLibrary::splitViewConstrainMaxCoordinate(int proposed, int divider) const
{
    if (divider != 0 || !mSplitView)
        return proposed;
    const int bar = exportBar() ? exportBar()->minPreferredWidth() : 0;
    return std::min(kGroupsMaxWidth, mSplitView->width() - bar);
}
