// The library window's toolbar, its split view and the sizing rules that keep the export bar
// whole, and what the first showing of the window sets up.
#include "QVLibrary.h"

#include "QVImages.h"
#include "QVLibrarySplitView.h"
#include "QVToolbarCustomizer.h"
#include "QVUtils.h"

#include "Defaults.h"
#include "LocalizedString.h"

#include <QAction>
#include <QApplication>
#include <QLineEdit>
#include <QMainWindow>
#include <QMenu>
#include <QMenuBar>
#include <QPixmap>
#include <QScreen>
#include <QToolBar>
#include <QVBoxLayout>
#include <QWidgetAction>

#include <algorithm>

namespace {

QString localized(const char *text) { return plat::localizedString(QString::fromUtf8(text), QStringLiteral("Library")); }

const QString kPlaybackControls = QStringLiteral("playback_controls");
const QString kEdit = QStringLiteral("toolbar_edit");
const QString kRemove = QStringLiteral("toolbar_remove");
const QString kShare = QStringLiteral("toolbar_share");
const QString kSearch = QStringLiteral("search");

constexpr int kGroupsMinWidth = 125;
constexpr int kGroupsMaxWidth = 300;

// A view item: the toolbar shows the widget itself, within the given sizes.
QWidgetAction *viewItem(const QString &identifier, QWidget *view, QSize minimum, QSize maximum, QObject *parent)
{
    auto *item = new QWidgetAction(parent);
    item->setObjectName(identifier);
    view->setMinimumSize(minimum);
    view->setMaximumSize(maximum);
    item->setDefaultWidget(view);
    return item;
}

} // namespace

// ---- layout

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
    loadToolbarMenu();
    loadSaveOriginalMenu();
    connect(this, &QVLibrary::trackSelectionChanged, this, &QVLibrary::validateToolbarItems);
}

void QVLibrary::firstShowing()
{
    mSplitView->lockSubviewAtIndexDuringResize(0);
    mSplitView->adjustSubviews();
    updateDeleteGroupButton();
    if (!mToolbar)
        setupToolbar();
    updateTracks();
    updateSelectionDescription();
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

// ---- toolbar

void QVLibrary::setupToolbar()
{
    if (mToolbar || !mMainWindow || !mPlayback)
        return;
    // The playback strip without its search field, which is an item of its own.
    mPlaybackControlsView = mPlayback->controlsView();
    QLineEdit *search = mPlaybackControlsView->findChild<QLineEdit *>(QStringLiteral("mSearchField"));
    if (search) {
        if (QLayout *row = mPlaybackControlsView->layout())
            row->removeWidget(search);
        mSearchFieldView = new QWidget;
        mSearchFieldView->setObjectName(QStringLiteral("mSearchFieldView"));
        auto *box = new QVBoxLayout(mSearchFieldView);
        box->setContentsMargins(4, 0, 4, 0);
        search->setParent(mSearchFieldView);
        search->setMaximumWidth(QWIDGETSIZE_MAX);
        box->addWidget(search);
        mSearchFieldView->resize(180, search->sizeHint().height());
    }
    mPlaybackControlsView->adjustSize();

    QWidgetAction *controls = viewItem(kPlaybackControls, mPlaybackControlsView, mPlaybackControlsView->size(),
                                       mPlaybackControlsView->size(), this);
    // No label in the toolbar; the customisation dialog names it.
    controls->setIconText(localized("Playback Controls"));
    mToolbarItems.insert(kPlaybackControls, controls);
    const auto button = [this](const QString &identifier, const QString &tooltip) {
        auto *item = new QAction(plat::localizedString(identifier), this);
        item->setObjectName(identifier);
        item->setIconText(item->text());
        item->setToolTip(tooltip);
        const QImage picture = QVImages::imageNamed(identifier);
        if (!picture.isNull())
            item->setIcon(QIcon(QPixmap::fromImage(picture)));
        connect(item, &QAction::triggered, this, [this, identifier] { toolbarAction(identifier); });
        mToolbarItems.insert(identifier, item);
    };
    button(kEdit, localized("Edit selected recording(s)."));
    button(kRemove, localized("Remove selected recording(s)."));
    button(kShare, localized("Share selected recording with others for editing."));
    if (mSearchFieldView) {
        const QSize frame = mSearchFieldView->size();
        QWidgetAction *item = viewItem(kSearch, mSearchFieldView, QSize(frame.width() / 2, frame.height()), frame, this);
        item->setText(localized("Search"));
        item->setIconText(item->text());
        mToolbarItems.insert(kSearch, item);
    }
    mDefaultToolbarItems = {kPlaybackControls, QVToolbarCustomizer::kFlexibleSpaceItem, kEdit, kRemove, kSearch};

    mToolbar = new QToolBar(mMainWindow);
    mToolbar->setObjectName(kToolbarIdentifier);
    mToolbar->setToolButtonStyle(Qt::ToolButtonTextUnderIcon);
    mToolbar->setMovable(false);
    mToolbar->setFloatable(false);
    mToolbar->toggleViewAction()->setVisible(false);
    mMainWindow->addToolBar(Qt::TopToolBarArea, mToolbar);
    mToolbarCustomizer = new QVToolbarCustomizer(mToolbar, *mDefaults, this);
    connect(mToolbarCustomizer, &QVToolbarCustomizer::itemsPlaced, this, &QVLibrary::validateToolbarItems);
    mToolbarCustomizer->setItems(mToolbarItems, toolbarAllowedItemIdentifiers(), mDefaultToolbarItems);
    mToolbarCustomizer->restore();
}

QStringList QVLibrary::toolbarAllowedItemIdentifiers() const
{
    QStringList allowed;
    for (const QString &identifier : {kPlaybackControls, kEdit, kRemove, kShare, kSearch})
        if (mToolbarItems.contains(identifier))
            allowed << identifier;
    allowed << QVToolbarCustomizer::kFlexibleSpaceItem;
    return allowed;
}

void QVLibrary::toolbarAction(const QString &identifier)
{
    if (identifier == kRemove) {
        deleteTracks();
    } else if (identifier == kEdit) {
        if (mOpener)
            mOpener->editTracks(selectedTracks());
    } else if (identifier == kShare) {
        const QList<QVariantMap> tracks = selectedTracks();
        if (tracks.size() == 1)
            shareTrack(tracks.first());
    }
}

bool QVLibrary::validateToolbarItem(const QAction *item) const
{
    const QString identifier = item ? item->objectName() : QString();
    const qsizetype selected = selectedTracks().size();
    if (identifier == kRemove || identifier == kEdit)
        return selected > 0;
    if (identifier == kShare)
        return selected == 1;
    return true;
}

void QVLibrary::validateToolbarItems()
{
    for (QAction *item : std::as_const(mToolbarItems))
        if (!qobject_cast<QWidgetAction *>(item))
            item->setEnabled(validateToolbarItem(item));
}

void QVLibrary::loadToolbarMenu()
{
    QMenu *view = mMainWindow->menuBar()->addMenu(localized("View"));
    view->setObjectName(QStringLiteral("viewMenu"));
    QAction *toggle = view->addAction(localized("Hide Toolbar"));
    toggle->setObjectName(QStringLiteral("toggleToolbarShown"));
    connect(toggle, &QAction::triggered, this, [this] {
        if (mToolbarCustomizer)
            mToolbarCustomizer->setShown(mToolbar->isHidden());
    });
    QAction *customize = view->addAction(localized("Customize Toolbar..."));
    customize->setObjectName(QStringLiteral("runToolbarCustomizationPalette"));
    connect(customize, &QAction::triggered, this, [this] {
        if (mToolbarCustomizer && mMainWindow->isVisible())
            mToolbarCustomizer->runCustomizationPalette(mMainWindow);
    });
    connect(view, &QMenu::aboutToShow, this, [this, toggle, customize] {
        toggle->setEnabled(mToolbar != nullptr);
        customize->setEnabled(mToolbar != nullptr);
        toggle->setText(mToolbar && !mToolbar->isHidden() ? localized("Hide Toolbar") : localized("Show Toolbar"));
    });
}
