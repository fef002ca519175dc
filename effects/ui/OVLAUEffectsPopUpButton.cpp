/*
 * Fills a push button's menu with audio unit items and emits a unit's component dictionary when
 * its item is triggered. Everything runs through update(), which the constructor, several setters
 * and the catalogue's notification call, and which rebuilds the menu from nothing.
 * listedComponent() decides which catalogue entries get an item, and addUnitItem() stores the
 * dictionary on the action. The two query methods read those actions back from the menu instead of
 * keeping a list, so they describe the last rebuild.
 */
#include "OVLAUEffectsPopUpButton.h"

#include "FourCC.h"
#include "LocalizedString.h"
#include "OVLAudioUnits.h"

#include <QMenu>

#include <algorithm>
#include <functional>

namespace {

const QString kTypeKey = QStringLiteral("componentType");
const QString kSubTypeKey = QStringLiteral("componentSubType");
const QString kManufacturerKey = QStringLiteral("componentManufacturer");
const QString kNameKey = QStringLiteral("name");

// Tests the stored type itself, because a QVariant holding the string "12" would also convert to a
// number. A missing key gives an invalid variant and so counts as no number.
bool isNumber(const QVariant &v)
{
    switch (v.typeId()) {
    case QMetaType::Int:
    case QMetaType::UInt:
    case QMetaType::LongLong:
    case QMetaType::ULongLong:
    case QMetaType::Double:
        return true;
    default:
        return false;
    }
}

} // namespace

OVLAUEffectsPopUpButton::OVLAUEffectsPopUpButton(QWidget *parent) : QPushButton(parent)
{
    // The menu and the type list have to be in place before update(), which uses both.
    setMenu(new QMenu(this));
    mAudioUnitTypes = {plat::fourcc("aufx"), plat::fourcc("aufc"), plat::fourcc("aumf")};
    update();
    auto &center = plat::NotificationCenter::defaultCenter();
    mCatalogueObserver = plat::ObserverGuard(
        center, center.addObserver(kOVLAUEffectsUpdatedNotification, nullptr, [this](const plat::Notification &) { update(); }));
}

OVLAUEffectsPopUpButton::~OVLAUEffectsPopUpButton() = default;

OVLAudioUnits &OVLAUEffectsPopUpButton::catalogue() const
{
    return mCatalogue ? *mCatalogue : OVLAudioUnits::sharedAudioUnits();
}

void OVLAUEffectsPopUpButton::setCatalogue(OVLAudioUnits *catalogue)
{
    // The pointer is kept and read at later updates, so the catalogue must outlive the button or
    // be replaced before it goes.
    mCatalogue = catalogue;
    update();
}

void OVLAUEffectsPopUpButton::setAudioUnitTypes(const QVariantList &types)
{
    mAudioUnitTypes = types;
    update();
}

void OVLAUEffectsPopUpButton::setFilteredUnits(const QVariantList &units)
{
    mFilteredUnits = units;
}

void OVLAUEffectsPopUpButton::setPullsDown(bool pullsDown)
{
    mPullsDown = pullsDown;
    update();
}

QVariantMap OVLAUEffectsPopUpButton::listedComponent(const QVariant &value) const
{
    if (value.typeId() != QMetaType::QVariantMap)
        return {};
    const QVariantMap entry = value.toMap();
    for (const QString &key : {kTypeKey, kSubTypeKey, kManufacturerKey})
        if (!isNumber(entry.value(key)))
            return {};
    const qint64 type = entry.value(kTypeKey).toLongLong();
    // An empty type list matches nothing, so the menu then holds no units.
    if (std::none_of(mAudioUnitTypes.cbegin(), mAudioUnitTypes.cend(),
                     [&](const QVariant &t) { return isNumber(t) && t.toLongLong() == type; }))
        return {};
    // The three numbers are stored as qint64 whatever numeric type the catalogue used, so
    // receivers see one form. The name is left out.
    const QVariantMap component{{kManufacturerKey, entry.value(kManufacturerKey).toLongLong()},
                                {kTypeKey, type},
                                {kSubTypeKey, entry.value(kSubTypeKey).toLongLong()}};
    // A unit is dropped only when all three numbers agree. A filter entry that lacks one of them,
    // or is no map at all, matches nothing.
    for (const QVariant &f : mFilteredUnits) {
        const QVariantMap filtered = f.toMap();
        bool same = true;
        for (const QString &key : {kTypeKey, kSubTypeKey, kManufacturerKey})
            same = same && isNumber(filtered.value(key)) && filtered.value(key).toLongLong() == component.value(key).toLongLong();
        if (same)
            return {};
    }
    return component;
}

void OVLAUEffectsPopUpButton::addUnitItem(QMenu *menu, const QVariantMap &entry, const QVariantMap &component)
{
    QAction *item = menu->addAction(entry.value(kNameKey).toString());
    item->setData(component);
    // The dictionary is captured by value because the action lives on after this call, until the
    // menu is next cleared.
    connect(item, &QAction::triggered, this, [this, component] { emit effectChosen(component); });
}

void OVLAUEffectsPopUpButton::update()
{
    QMenu *m = menu();
    m->clear();
    // clear() removes the actions but not the submenus, which are child widgets of the menu.
    // Without this line they would pile up with each update.
    qDeleteAll(m->findChildren<QMenu *>(Qt::FindDirectChildrenOnly));
    OVLAudioUnits &units = catalogue();
    const bool loaded = units.isLoaded();
    QString first;
    if (loaded) {
        // One maker gives a flat list, two or more give submenus. While the catalogue is loading,
        // the previous value stands.
        mHierarchical = units.hierarchicalUnits().size() > 1;
        first = plat::localizedString(QStringLiteral("Add Effect"));
    } else {
        first = plat::localizedString(QStringLiteral("Loading..."));
    }
    setText(first);
    if (!mPullsDown) {
        // The title item carries no data, which is how unitActions() tells it from a unit.
        m->addAction(first)->setEnabled(false);
        m->addSeparator();
    }
    if (!loaded)
        return;
    if (!mHierarchical) {
        for (const QVariant &v : units.flatUnits()) {
            const QVariantMap component = listedComponent(v);
            if (!component.isEmpty())
                addUnitItem(m, v.toMap(), component);
        }
        return;
    }
    const QVariantMap &groups = units.hierarchicalUnits();
    QStringList makers = groups.keys();
    // The map's keys come in case-sensitive order, with "Zed" before "apple"; this puts "apple"
    // first.
    std::sort(makers.begin(), makers.end(),
              [](const QString &a, const QString &b) { return QString::compare(a, b, Qt::CaseInsensitive) < 0; });
    for (const QString &maker : makers) {
        auto *sub = new QMenu(maker, m);
        for (const QVariant &v : groups.value(maker).toList()) {
            const QVariantMap component = listedComponent(v);
            if (!component.isEmpty())
                addUnitItem(sub, v.toMap(), component);
        }
        // A maker whose units were all left out gets no submenu. The empty one is already a child
        // of the main menu, so it is deleted here and not left until the next rebuild.
        if (sub->isEmpty())
            delete sub;
        else
            m->addMenu(sub);
    }
}

QList<QAction *> OVLAUEffectsPopUpButton::unitActions() const
{
    QList<QAction *> out;
    // A std::function, because the lambda calls itself to descend into submenus.
    const std::function<void(QMenu *)> walk = [&](QMenu *m) {
        for (QAction *a : m->actions()) {
            if (a->menu())
                walk(a->menu());
            else if (a->data().typeId() == QMetaType::QVariantMap)
                out.append(a);
        }
    };
    walk(menu());
    return out;
}

QList<QVariantMap> OVLAUEffectsPopUpButton::effectDictionaries() const
{
    QList<QVariantMap> out;
    for (QAction *a : unitActions())
        out.append(a->data().toMap());
    return out;
}
