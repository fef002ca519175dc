/*
 * Arranges a tool bar from an ordered list of identifiers and lets the user edit that list in a
 * dialog. Lists from the settings, from callers and from the dialog pass through kept(), and
 * place() then refills the bar; setItemIdentifiers() also saves, while restore() just reads.
 * setItems() has to come first, because kept() drops what is not allowed and an empty allowed list
 * would leave the bar empty. The dialog works on its own rows and hands them back on Done.
 */
#include "QVToolbarCustomizer.h"

#include <QAction>
#include <QDialog>
#include <QDialogButtonBox>
#include <QHBoxLayout>
#include <QListWidget>
#include <QPushButton>
#include <QToolBar>
#include <QVBoxLayout>

namespace {

// These names and the prefix in configurationKey() have the form AppKit uses for a toolbar's saved
// configuration. Changing them would orphan the stored arrangements.
const QString kIdentifiersKey = QStringLiteral("TB Item Identifiers");
const QString kShownKey = QStringLiteral("TB Is Shown");

// Separators and spaces have no action to take a name from, so they are answered first. An item
// without a text falls back to its identifier, which avoids a blank row.
QString paletteLabel(const QString &identifier, const QAction *item)
{
    if (identifier == QVToolbarCustomizer::kSeparatorItem)
        return QObject::tr("Separator");
    if (identifier == QVToolbarCustomizer::kSpaceItem)
        return QObject::tr("Space");
    if (identifier == QVToolbarCustomizer::kFlexibleSpaceItem)
        return QObject::tr("Flexible Space");
    if (item && !item->iconText().isEmpty())
        return item->iconText();
    return identifier;
}

// One row per identifier, carrying it; an item's icon where it has one.
void fillPaletteList(QListWidget *list, const QStringList &ids, const QHash<QString, QAction *> &items)
{
    list->clear();
    for (const QString &id : ids) {
        // Passing the list to the constructor appends the row.
        auto *row = new QListWidgetItem(paletteLabel(id, items.value(id)), list);
        row->setData(Qt::UserRole, id);
        if (QAction *item = items.value(id))
            row->setIcon(item->icon());
    }
}

// Reads the identifiers in row order from the user data, as the visible labels are translated and
// cannot be mapped back.
QStringList listedIdentifiers(const QListWidget &list)
{
    QStringList ids;
    for (int i = 0; i < list.count(); ++i)
        ids << list.item(i)->data(Qt::UserRole).toString();
    return ids;
}

// The allowed row chosen goes after the current row chosen (at the end when none is).
void addChosenItem(const QListWidget &allowed, QListWidget &current)
{
    const QListWidgetItem *row = allowed.currentItem();
    if (!row)
        return;
    const QString id = row->data(Qt::UserRole).toString();
    for (int i = 0; i < current.count(); ++i) {
        if (!QVToolbarCustomizer::isSpaceOrSeparator(id) && current.item(i)->data(Qt::UserRole).toString() == id)
            return; // an item appears once
    }
    // The copy carries the identifier along and belongs to no list yet, which insertItem()
    // requires.
    auto *copy = new QListWidgetItem(*row);
    const int at = current.currentRow() >= 0 ? current.currentRow() + 1 : current.count();
    current.insertItem(at, copy);
    // Choosing the new row makes the next addition land behind it, so several additions keep their
    // order.
    current.setCurrentRow(at);
}

void moveChosenItem(QListWidget &current, int by)
{
    const int row = current.currentRow();
    // Covers no chosen row (-1) and moves past either end.
    if (row < 0 || row + by < 0 || row + by >= current.count())
        return;
    // takeItem() hands the row over without deleting it, and the later rows close up. Moving B
    // down in A, B, C leaves A, C, and inserting at 2 gives A, C, B.
    QListWidgetItem *item = current.takeItem(row);
    current.insertItem(row + by, item);
    current.setCurrentRow(row + by);
}

QPushButton *paletteButton(QDialog *palette, const QString &text, const char *name)
{
    auto *b = new QPushButton(text, palette);
    b->setObjectName(QLatin1String(name));
    return b;
}

// The allowed items, the buttons and the current items side by side above Done and Cancel.
void layOutPalette(QDialog &palette, QListWidget *allowed, std::initializer_list<QPushButton *> buttons,
                   QListWidget *current, QDialogButtonBox *box)
{
    auto *column = new QVBoxLayout;
    for (QPushButton *b : buttons)
        column->addWidget(b);
    column->addStretch();
    auto *lists = new QHBoxLayout;
    lists->addWidget(allowed);
    lists->addLayout(column);
    lists->addWidget(current);
    auto *layout = new QVBoxLayout(&palette);
    layout->addLayout(lists);
    layout->addWidget(box);
}

} // namespace

bool QVToolbarCustomizer::isSpaceOrSeparator(const QString &identifier)
{
    return identifier == kSeparatorItem || identifier == kSpaceItem || identifier == kFlexibleSpaceItem;
}

QVToolbarCustomizer::QVToolbarCustomizer(QToolBar *toolbar, plat::Defaults &defaults, QObject *parent)
    : QObject(parent), mToolbar(toolbar), mDefaultsStore(defaults)
{
}

// A palette still open goes too, since its buttons call back into this object.
QVToolbarCustomizer::~QVToolbarCustomizer() { delete mPalette.data(); }

// The key contains the bar's object name, so the name must be set before restoring or saving and
// stay the same between runs.
QString QVToolbarCustomizer::configurationKey() const
{
    return QStringLiteral("NSToolbar Configuration ") + (mToolbar ? mToolbar->objectName() : QString());
}

// Stores the sets without touching the bar; they take effect at the next restore() or
// setItemIdentifiers().
void QVToolbarCustomizer::setItems(const QHash<QString, QAction *> &items, const QStringList &allowed,
                                   const QStringList &defaults)
{
    mItems = items;
    mAllowed = allowed;
    mDefaults = defaults;
}

// Keeps the order and the first of any repeated item, while separators and spaces may repeat. With
// A and the space allowed, the list A, space, A, X, space becomes A, space, space.
QStringList QVToolbarCustomizer::kept(const QStringList &identifiers) const
{
    QStringList kept;
    for (const QString &id : identifiers) {
        if (mAllowed.contains(id) && (isSpaceOrSeparator(id) || !kept.contains(id)))
            kept << id;
    }
    return kept;
}

void QVToolbarCustomizer::restore()
{
    const QVariantMap saved = mDefaultsStore.dictionaryValue(configurationKey());
    QStringList identifiers = mDefaults;
    const QVariant stored = saved.value(kIdentifiersKey);
    // A missing or differently typed entry means the defaults, but a stored empty list is honoured
    // and gives an empty bar.
    if (stored.typeId() == QMetaType::QVariantList || stored.typeId() == QMetaType::QStringList)
        identifiers = stored.toStringList();
    const QVariant shown = saved.value(kShownKey);
    // Hidden just for a stored boolean false; a missing value or another type shows the bar.
    if (mToolbar)
        mToolbar->setVisible(shown.typeId() != QMetaType::Bool || shown.toBool());
    mItemIdentifiers = kept(identifiers);
    place();
}

void QVToolbarCustomizer::setItemIdentifiers(const QStringList &identifiers)
{
    mItemIdentifiers = kept(identifiers);
    place();
    save();
}

void QVToolbarCustomizer::setShown(bool shown)
{
    if (mToolbar)
        mToolbar->setVisible(shown);
    // Comes after the visibility change because save() reads the state from the bar itself.
    save();
}

void QVToolbarCustomizer::place()
{
    if (!mToolbar)
        return;
    // clear() takes the items' actions off without deleting them, so they can be placed again. The
    // separators and spaces were made here for the previous arrangement and are deleted next, or
    // they would pile up with each call.
    mToolbar->clear();
    qDeleteAll(mPlacedExtras);
    mPlacedExtras.clear();
    for (const QString &id : mItemIdentifiers) {
        if (id == kSeparatorItem) {
            mPlacedExtras << mToolbar->addSeparator();
        } else if (id == kSpaceItem || id == kFlexibleSpaceItem) {
            auto *space = new QWidget(mToolbar);
            // A plain space is 16 wide; a flexible one takes up the room left over, pushing later
            // items to the far end.
            if (id == kSpaceItem)
                space->setFixedWidth(16);
            else
                space->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
            QAction *placed = mToolbar->addWidget(space);
            placed->setObjectName(id);
            mPlacedExtras << placed;
        } else if (QAction *item = mItems.value(id)) {
            mToolbar->addAction(item);
        }
    }
    emit itemsPlaced();
}

void QVToolbarCustomizer::save()
{
    // isHidden() tells whether the bar itself was hidden. isVisible() would also be false while
    // its window is not shown, and the bar would be saved as hidden.
    mDefaultsStore.setValue(configurationKey(), QVariantMap{{kIdentifiersKey, mItemIdentifiers},
                                                            {kShownKey, mToolbar && !mToolbar->isHidden()}});
}

void QVToolbarCustomizer::runCustomizationPalette(QWidget *parent)
{
    // One palette at a time, so two dialogs cannot overwrite each other's list.
    if (mPalette)
        return;
    auto *palette = new QDialog(parent);
    palette->setObjectName(QStringLiteral("customizeToolbarPalette"));
    palette->setWindowTitle(tr("Customize Toolbar"));
    palette->setAttribute(Qt::WA_DeleteOnClose);
    palette->setWindowModality(Qt::WindowModal);
    auto *allowed = new QListWidget(palette);
    allowed->setObjectName(QStringLiteral("allowedItems"));
    auto *current = new QListWidget(palette);
    current->setObjectName(QStringLiteral("currentItems"));
    fillPaletteList(allowed, mAllowed, mItems);
    fillPaletteList(current, mItemIdentifiers, mItems);
    QPushButton *add = paletteButton(palette, tr("Add"), "addItem");
    QPushButton *remove = paletteButton(palette, tr("Remove"), "removeItem");
    QPushButton *up = paletteButton(palette, tr("Move Up"), "moveUp");
    QPushButton *down = paletteButton(palette, tr("Move Down"), "moveDown");
    QPushButton *defaults = paletteButton(palette, tr("Default Set"), "defaultSet");
    // The dialog is the context object of these connections, so they end when it is deleted.
    connect(add, &QPushButton::clicked, palette, [allowed, current] { addChosenItem(*allowed, *current); });
    // With no row chosen takeItem() returns null, and deleting null does nothing.
    connect(remove, &QPushButton::clicked, palette, [current] { delete current->takeItem(current->currentRow()); });
    connect(up, &QPushButton::clicked, palette, [current] { moveChosenItem(*current, -1); });
    connect(down, &QPushButton::clicked, palette, [current] { moveChosenItem(*current, 1); });
    // Refills the dialog's rows alone; the bar changes on Done, and Cancel still drops it.
    connect(defaults, &QPushButton::clicked, palette, [this, current] { fillPaletteList(current, mDefaults, mItems); });
    auto *box = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, palette);
    box->button(QDialogButtonBox::Ok)->setText(tr("Done"));
    connect(box, &QDialogButtonBox::accepted, palette, [this, palette, current] {
        // The rows are read before accept(), which closes the dialog and so leads to its deletion.
        setItemIdentifiers(listedIdentifiers(*current));
        palette->accept();
    });
    connect(box, &QDialogButtonBox::rejected, palette, &QDialog::reject);
    layOutPalette(*palette, allowed, {add, remove, up, down, defaults}, current, box);
    mPalette = palette;
    // open() returns at once, so the outcome arrives through the connections above.
    palette->open();
}
