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

const QString kIdentifiersKey = QStringLiteral("TB Item Identifiers");
const QString kShownKey = QStringLiteral("TB Is Shown");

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

} // namespace

bool QVToolbarCustomizer::isSpaceOrSeparator(const QString &identifier)
{
    return identifier == kSeparatorItem || identifier == kSpaceItem || identifier == kFlexibleSpaceItem;
}

QVToolbarCustomizer::QVToolbarCustomizer(QToolBar *toolbar, plat::Defaults &defaults, QObject *parent)
    : QObject(parent), mToolbar(toolbar), mDefaultsStore(defaults)
{
}

QVToolbarCustomizer::~QVToolbarCustomizer() { delete mPalette.data(); }

QString QVToolbarCustomizer::configurationKey() const
{
    return QStringLiteral("NSToolbar Configuration ") + (mToolbar ? mToolbar->objectName() : QString());
}

void QVToolbarCustomizer::setItems(const QHash<QString, QAction *> &items, const QStringList &allowed,
                                   const QStringList &defaults)
{
    mItems = items;
    mAllowed = allowed;
    mDefaults = defaults;
}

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
    if (stored.typeId() == QMetaType::QVariantList || stored.typeId() == QMetaType::QStringList)
        identifiers = stored.toStringList();
    const QVariant shown = saved.value(kShownKey);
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
    save();
}

void QVToolbarCustomizer::place()
{
    if (!mToolbar)
        return;
    mToolbar->clear();
    qDeleteAll(mPlacedExtras);
    mPlacedExtras.clear();
    for (const QString &id : mItemIdentifiers) {
        if (id == kSeparatorItem) {
            mPlacedExtras << mToolbar->addSeparator();
        } else if (id == kSpaceItem || id == kFlexibleSpaceItem) {
            auto *space = new QWidget(mToolbar);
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
    mDefaultsStore.setValue(configurationKey(), QVariantMap{{kIdentifiersKey, mItemIdentifiers},
                                                            {kShownKey, mToolbar && !mToolbar->isHidden()}});
}

void QVToolbarCustomizer::runCustomizationPalette(QWidget *parent)
{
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
    auto fill = [this](QListWidget *list, const QStringList &ids) {
        list->clear();
        for (const QString &id : ids) {
            auto *row = new QListWidgetItem(paletteLabel(id, mItems.value(id)), list);
            row->setData(Qt::UserRole, id);
            if (QAction *item = mItems.value(id))
                row->setIcon(item->icon());
        }
    };
    fill(allowed, mAllowed);
    fill(current, mItemIdentifiers);
    auto button = [palette](const QString &text, const char *name) {
        auto *b = new QPushButton(text, palette);
        b->setObjectName(QLatin1String(name));
        return b;
    };
    QPushButton *add = button(tr("Add"), "addItem");
    QPushButton *remove = button(tr("Remove"), "removeItem");
    QPushButton *up = button(tr("Move Up"), "moveUp");
    QPushButton *down = button(tr("Move Down"), "moveDown");
    QPushButton *defaults = button(tr("Default Set"), "defaultSet");
    connect(add, &QPushButton::clicked, palette, [allowed, current] {
        const QListWidgetItem *row = allowed->currentItem();
        if (!row)
            return;
        const QString id = row->data(Qt::UserRole).toString();
        for (int i = 0; i < current->count(); ++i) {
            if (!isSpaceOrSeparator(id) && current->item(i)->data(Qt::UserRole).toString() == id)
                return; // an item appears once
        }
        auto *copy = new QListWidgetItem(*row);
        const int at = current->currentRow() >= 0 ? current->currentRow() + 1 : current->count();
        current->insertItem(at, copy);
        current->setCurrentRow(at);
    });
    connect(remove, &QPushButton::clicked, palette, [current] { delete current->takeItem(current->currentRow()); });
    auto move = [current](int by) {
        const int row = current->currentRow();
        if (row < 0 || row + by < 0 || row + by >= current->count())
            return;
        QListWidgetItem *item = current->takeItem(row);
        current->insertItem(row + by, item);
        current->setCurrentRow(row + by);
    };
    connect(up, &QPushButton::clicked, palette, [move] { move(-1); });
    connect(down, &QPushButton::clicked, palette, [move] { move(1); });
    connect(defaults, &QPushButton::clicked, palette, [this, fill, current] { fill(current, mDefaults); });
    auto *box = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, palette);
    box->button(QDialogButtonBox::Ok)->setText(tr("Done"));
    connect(box, &QDialogButtonBox::accepted, palette, [this, palette, current] {
        QStringList ids;
        for (int i = 0; i < current->count(); ++i)
            ids << current->item(i)->data(Qt::UserRole).toString();
        setItemIdentifiers(ids);
        palette->accept();
    });
    connect(box, &QDialogButtonBox::rejected, palette, &QDialog::reject);
    auto *buttons = new QVBoxLayout;
    for (QPushButton *b : {add, remove, up, down, defaults})
        buttons->addWidget(b);
    buttons->addStretch();
    auto *lists = new QHBoxLayout;
    lists->addWidget(allowed);
    lists->addLayout(buttons);
    lists->addWidget(current);
    auto *layout = new QVBoxLayout(palette);
    layout->addLayout(lists);
    layout->addWidget(box);
    mPalette = palette;
    palette->open();
}
