// The library window's toolbar: its items (the playback strip, Edit, Remove, Share and the
// search field), their commands and states, and the View menu that shows, hides and customises
// it.
#include "QVLibraryToolbar.h"
#include "QVLibrary.h"

#include "QVImages.h"
#include "QVToolbarCustomizer.h"

#include "LocalizedString.h"

#include <QAction>
#include <QLineEdit>
#include <QMainWindow>
#include <QMenu>
#include <QMenuBar>
#include <QPixmap>
#include <QToolBar>
#include <QVBoxLayout>
#include <QWidgetAction>

namespace {

// Looks the text up in the "Library" table. The three button labels don't come through here; they
// are looked up by their identifier alone.
QString localized(const char *text) { return plat::localizedString(QString::fromUtf8(text), QStringLiteral("Library")); }

// Each identifier serves as the item's object name and as its key in mToolbarItems. For Edit,
// Remove and Share it is also the string key of the label and the name of the picture, so changing
// one of those three needs a matching string and image.
const QString kPlaybackControls = QStringLiteral("playback_controls");
const QString kEdit = QStringLiteral("toolbar_edit");
const QString kRemove = QStringLiteral("toolbar_remove");
const QString kShare = QStringLiteral("toolbar_share");
const QString kSearch = QStringLiteral("search");

// A view item: the toolbar shows the widget itself, within the given sizes.
QWidgetAction *viewItem(const QString &identifier, QWidget *view, QSize minimum, QSize maximum, QObject *parent)
{
    auto *item = new QWidgetAction(parent);
    item->setObjectName(identifier);
    view->setMinimumSize(minimum);
    view->setMaximumSize(maximum);
    // The action takes ownership of its default widget here, so the view is destroyed with the
    // item.
    item->setDefaultWidget(view);
    return item;
}

} // namespace

void QVLibraryToolbar::setupToolbar(plat::Defaults &defaults)
{
    QMainWindow *window = d.libraryWindow();
    // A second call does nothing while the toolbar exists. Without a window or a playback nothing
    // is built, and the call can be made again later.
    if (mToolbar || !window || !d.playback())
        return;
    // The playback strip without its search field, which is an item of its own.
    mPlaybackControlsView = d.playback()->controlsView();
    // The field is found by its object name. If the strip has no such child, mSearchFieldView
    // stays null and no search item is made.
    QLineEdit *search = mPlaybackControlsView->findChild<QLineEdit *>(QStringLiteral("mSearchField"));
    if (search) {
        if (QLayout *row = mPlaybackControlsView->layout())
            row->removeWidget(search);
        mSearchFieldView = new QWidget;
        mSearchFieldView->setObjectName(QStringLiteral("mSearchFieldView"));
        auto *box = new QVBoxLayout(mSearchFieldView);
        box->setContentsMargins(4, 0, 4, 0);
        search->setParent(mSearchFieldView);
        // Lifts any width limit the field had in the strip; from here on the sizes given to
        // viewItem bound the container instead.
        search->setMaximumWidth(QWIDGETSIZE_MAX);
        box->addWidget(search);
        mSearchFieldView->resize(180, search->sizeHint().height());
    }
    // Must follow the removal of the search field: the strip shrinks to what is left in it, and
    // that size is then used as both minimum and maximum of its item.
    mPlaybackControlsView->adjustSize();

    QWidgetAction *controls = viewItem(kPlaybackControls, mPlaybackControlsView, mPlaybackControlsView->size(),
                                       mPlaybackControlsView->size(), &d);
    // No label in the toolbar; the customisation dialog names it.
    controls->setIconText(localized("Playback Controls"));
    mToolbarItems.insert(kPlaybackControls, controls);
    // Makes an ordinary command item. The handler captures the identifier by value, as the
    // lambda's parameter is gone by the time the item is triggered.
    const auto button = [this](const QString &identifier, const QString &tooltip) {
        auto *item = new QAction(plat::localizedString(identifier), &d);
        item->setObjectName(identifier);
        item->setIconText(item->text());
        item->setToolTip(tooltip);
        const QImage picture = QVImages::imageNamed(identifier);
        // Without a picture the item keeps its text and has no icon.
        if (!picture.isNull())
            item->setIcon(QIcon(QPixmap::fromImage(picture)));
        QObject::connect(item, &QAction::triggered, &d, [this, identifier] { action(identifier); });
        mToolbarItems.insert(identifier, item);
    };
    button(kEdit, localized("Edit selected recording(s)."));
    button(kRemove, localized("Remove selected recording(s)."));
    button(kShare, localized("Share selected recording with others for editing."));
    if (mSearchFieldView) {
        const QSize frame = mSearchFieldView->size();
        // The field may be squeezed to half its width but not in height: a frame 180 wide gives a
        // range of 90 to 180.
        QWidgetAction *item = viewItem(kSearch, mSearchFieldView, QSize(frame.width() / 2, frame.height()), frame, &d);
        item->setText(localized("Search"));
        item->setIconText(item->text());
        mToolbarItems.insert(kSearch, item);
    }
    // Share is left out of the default arrangement, though allowedItemIdentifiers offers it for
    // customising.
    mDefaultToolbarItems = {kPlaybackControls, QVToolbarCustomizer::kFlexibleSpaceItem, kEdit, kRemove, kSearch};

    mToolbar = new QToolBar(window);
    mToolbar->setObjectName(QVLibrary::kToolbarIdentifier);
    mToolbar->setToolButtonStyle(Qt::ToolButtonTextUnderIcon);
    mToolbar->setMovable(false);
    mToolbar->setFloatable(false);
    // Takes the toolbar out of the main window's own context menu, so that showing and hiding goes
    // through the customizer.
    mToolbar->toggleViewAction()->setVisible(false);
    window->addToolBar(Qt::TopToolBarArea, mToolbar);
    mToolbarCustomizer = new QVToolbarCustomizer(mToolbar, defaults, &d);
    // Connected before setItems and restore, so that items placed by either of them get their
    // enabled state at once.
    QObject::connect(mToolbarCustomizer, &QVToolbarCustomizer::itemsPlaced, &d, [this] { validateItems(); });
    mToolbarCustomizer->setItems(mToolbarItems, allowedItemIdentifiers(), mDefaultToolbarItems);
    mToolbarCustomizer->restore();
}

QStringList QVLibraryToolbar::allowedItemIdentifiers() const
{
    QStringList allowed;
    // Only items that were really made are offered, in this fixed order; the search item, for one,
    // may be missing. The flexible space is not in mToolbarItems and is added without the check.
    for (const QString &identifier : {kPlaybackControls, kEdit, kRemove, kShare, kSearch})
        if (mToolbarItems.contains(identifier))
            allowed << identifier;
    allowed << QVToolbarCustomizer::kFlexibleSpaceItem;
    return allowed;
}

void QVLibraryToolbar::action(const QString &identifier)
{
    if (identifier == kRemove) {
        d.tracks()->deleteTracks();
    } else if (identifier == kEdit) {
        if (d.opener())
            d.opener()->editTracks(d.selectedTracks());
    } else if (identifier == kShare) {
        const QList<QVariantMap> tracks = d.selectedTracks();
        // Checked again here, because action can be called directly and not just from an enabled
        // button. With none or several tracks selected nothing is shared.
        if (tracks.size() == 1)
            d.sheets()->shareTrack(tracks.first());
    }
}

bool QVLibraryToolbar::validateItem(const QAction *item) const
{
    // A null item gets an empty identifier and so falls through to true, as does any item without
    // a rule of its own.
    const QString identifier = item ? item->objectName() : QString();
    const qsizetype selected = d.selectedTracks().size();
    if (identifier == kRemove || identifier == kEdit)
        return selected > 0;
    if (identifier == kShare)
        return selected == 1;
    return true;
}

void QVLibraryToolbar::validateItems()
{
    for (QAction *item : std::as_const(mToolbarItems))
        if (!qobject_cast<QWidgetAction *>(item))
            item->setEnabled(validateItem(item));
}

void QVLibraryToolbar::loadViewMenu()
{
    // The window must exist by now, unlike the toolbar: the menu can be loaded first, since its
    // handlers look at the toolbar when they run.
    QMenu *view = d.libraryWindow()->menuBar()->addMenu(localized("View"));
    view->setObjectName(QStringLiteral("viewMenu"));
    QAction *toggle = view->addAction(localized("Hide Toolbar"));
    toggle->setObjectName(QStringLiteral("toggleToolbarShown"));
    QObject::connect(toggle, &QAction::triggered, &d, [this] {
        // isHidden tells whether the toolbar itself was hidden. It stays false while just the
        // window is not on screen, which isVisible would not.
        if (mToolbarCustomizer)
            mToolbarCustomizer->setShown(mToolbar->isHidden());
    });
    QAction *customize = view->addAction(localized("Customize Toolbar..."));
    customize->setObjectName(QStringLiteral("runToolbarCustomizationPalette"));
    QObject::connect(customize, &QAction::triggered, &d, [this] {
        if (mToolbarCustomizer && d.libraryWindow()->isVisible())
            mToolbarCustomizer->runCustomizationPalette(d.libraryWindow());
    });
    // Title and enabled states are worked out each time the menu opens, so they follow a toolbar
    // that was made, hidden or destroyed since the last time.
    QObject::connect(view, &QMenu::aboutToShow, &d, [this, toggle, customize] {
        QToolBar *toolbar = mToolbar;
        toggle->setEnabled(toolbar != nullptr);
        customize->setEnabled(toolbar != nullptr);
        toggle->setText(toolbar && !toolbar->isHidden() ? localized("Hide Toolbar") : localized("Show Toolbar"));
    });
}
