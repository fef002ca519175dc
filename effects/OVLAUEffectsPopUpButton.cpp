/*
 * Builds a menu of installed audio components and emits the description of the chosen one. Setting
 * the types rebuilds the whole menu, one sorted group per type, and each action carries its
 * dictionary twice: as data, read by effectDictionaries, and in its triggered handler.
 */
#include "OVLAUEffectsPopUpButton.h"

#include "AudioUnit.h"
#include "LV2Catalog.h"

#include <QMenu>

#include <algorithm>

OVLAUEffectsPopUpButton::OVLAUEffectsPopUpButton(QWidget *parent) : QPushButton(parent)
{
    setText(tr("Add Effect"));
    setMenu(new QMenu(this));
}

void OVLAUEffectsPopUpButton::setAudioUnitTypes(const QVariantList &types)
{
    mTypes = types;
    rebuildMenu();
}

void OVLAUEffectsPopUpButton::rebuildMenu()
{
    // Comes before the search, so that units registered here can be listed.
    plat::LV2RegisterAudioUnits();
    QMenu *m = menu();
    m->clear();
    for (const QVariant &typeValue : mTypes) {
        AudioComponentDescription d{};
        // A value that is no number converts to 0 and is skipped, because a zero field in a search
        // description matches anything. Subtype and manufacturer stay 0 for that very reason.
        d.componentType = typeValue.toUInt();
        if (!d.componentType)
            continue;
        QList<QVariantMap> entries;
        for (AudioComponent c = plat::AudioComponentFindNext(nullptr, &d); c;
             c = plat::AudioComponentFindNext(c, &d)) {
            AudioComponentDescription found{};
            QString name;
            if (plat::AudioComponentGetDescription(c, &found) != 0
                || plat::AudioComponentCopyName(c, &name) != 0)
                continue;
            entries.append({{QStringLiteral("componentType"), found.componentType},
                            {QStringLiteral("componentSubType"), found.componentSubType},
                            {QStringLiteral("componentManufacturer"), found.componentManufacturer},
                            {QStringLiteral("componentName"), name}});
        }
        // Sorting covers one type at a time, so the groups follow the order of mTypes.
        std::sort(entries.begin(), entries.end(), [](const QVariantMap &a, const QVariantMap &b) {
            return QString::localeAwareCompare(a.value(QStringLiteral("componentName")).toString(),
                                               b.value(QStringLiteral("componentName")).toString())
                 < 0;
        });
        // A separator goes only between two groups that have entries, so a type without units
        // leaves no stray line.
        if (!m->isEmpty() && !entries.isEmpty())
            m->addSeparator();
        for (const QVariantMap &e : entries) {
            QAction *a = m->addAction(e.value(QStringLiteral("componentName")).toString());
            a->setData(e);
            connect(a, &QAction::triggered, this, [this, e] { emit effectChosen(e); });
        }
    }
    setEnabled(!m->isEmpty());
}

QList<QVariantMap> OVLAUEffectsPopUpButton::effectDictionaries() const
{
    QList<QVariantMap> out;
    for (QAction *a : menu()->actions())
        if (!a->isSeparator())
            out.append(a->data().toMap());
    return out;
}
