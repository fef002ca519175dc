#pragma once
// The "Add Effect" button: a menu of the installed units of the chosen component types, read
// afresh from the unit catalogue at every update, flat or grouped by maker (grouped whenever the
// catalogue holds more than one maker). Until the catalogue has loaded the button reads
// "Loading..." and lists nothing; it rebuilds when the catalogue announces a reload. Choosing a
// unit emits its component dictionary {"componentManufacturer", "componentType",
// "componentSubType"}, the form a graph's addNodeWithDictionary takes.
// Main thread only.
#include "NotificationCenter.h"

#include <QPushButton>
#include <QVariantList>
#include <QVariantMap>

class OVLAudioUnits;

class OVLAUEffectsPopUpButton : public QPushButton {
    Q_OBJECT
public:
    explicit OVLAUEffectsPopUpButton(QWidget *parent = nullptr);
    ~OVLAUEffectsPopUpButton() override;

    // Four-character component types as numbers ('aufx', 'aufc', 'aumf' at first); updates.
    void setAudioUnitTypes(const QVariantList &types);
    QVariantList audioUnitTypes() const { return mAudioUnitTypes; }
    // Component dictionaries left out from the next update on.
    void setFilteredUnits(const QVariantList &units);
    QVariantList filteredUnits() const { return mFilteredUnits; }
    void setHierarchical(bool hierarchical) { mHierarchical = hierarchical; }
    bool isHierarchical() const { return mHierarchical; }
    // A pull-down button shows its first item as its title only; otherwise the menu starts with
    // it and a separator.
    void setPullsDown(bool pullsDown);
    bool pullsDown() const { return mPullsDown; }
    // The catalogue read; null for the shared one. Not owned.
    void setCatalogue(OVLAudioUnits *catalogue);

    // Rebuilds the menu from the catalogue.
    void update();
    // The component dictionaries of the menu's units, in menu order (submenus included).
    QList<QVariantMap> effectDictionaries() const;
    // The unit items (submenus included), in menu order.
    QList<QAction *> unitActions() const;

signals:
    void effectChosen(const QVariantMap &componentDictionary);

private:
    OVLAudioUnits &catalogue() const;
    // The component dictionary of a catalogue entry of a listed type that is not filtered out;
    // empty otherwise.
    QVariantMap listedComponent(const QVariant &entry) const;
    void addUnitItem(class QMenu *menu, const QVariantMap &entry, const QVariantMap &component);

    QVariantList mFilteredUnits;
    QVariantList mAudioUnitTypes;
    bool mHierarchical = false;
    bool mPullsDown = true;
    OVLAudioUnits *mCatalogue = nullptr;
    plat::ObserverGuard mCatalogueObserver;
};
