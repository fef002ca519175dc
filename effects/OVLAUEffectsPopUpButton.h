#pragma once
// A button whose menu lists the installed units of the given component types, by name; choosing
// one emits its description dictionary ("componentType", "componentSubType",
// "componentManufacturer", "componentName"), the form a graph's addNodeWithDictionary takes.
// Main thread only.
#include <QPushButton>
#include <QVariantList>
#include <QVariantMap>

class OVLAUEffectsPopUpButton : public QPushButton {
    Q_OBJECT
public:
    explicit OVLAUEffectsPopUpButton(QWidget *parent = nullptr);

    // Four-character component types as numbers ('aufx', 'aumf'); rebuilds the menu.
    void setAudioUnitTypes(const QVariantList &types);
    QVariantList audioUnitTypes() const { return mTypes; }
    // The menu's entries in order, for tests and scripting.
    QList<QVariantMap> effectDictionaries() const;

signals:
    void effectChosen(const QVariantMap &dictionary);

private:
    void rebuildMenu();
    QVariantList mTypes;
};
