/*
 * Builds one page of controls around an effects graph and hands them to the graph controller,
 * which works them from then on. The constructor makes the widgets first, lays them out from top
 * to bottom, and only then passes them to the controller. The tab does little itself afterwards:
 * it sends the remove button's click to the graph view and can turn the preset controls off. The
 * widgets are children of the tab, so Qt deletes them with it.
 */
#include "QVSessionEffectsTab.h"

#include "OVLAUEffectsPopUpButton.h"
#include "OVLAudioGraphView.h"
#include "OVLChildWindowView.h"
#include "QVGraphController.h"
#include "QVSessionEditorController.h"

#include <QComboBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

QVSessionEffectsTab::QVSessionEffectsTab(QVGraphController *graph, QWidget *parent) : QWidget(parent)
{
    auto *v = new QVBoxLayout(this);
    mGraphView = new OVLAudioGraphView(this);
    mGraphView->setObjectName(QStringLiteral("mGraphView"));
    mAUView = new OVLChildWindowView(this);
    mAUView->setObjectName(QStringLiteral("mAUView"));
    mEffectsPopUpButton = new OVLAUEffectsPopUpButton(this);
    mEffectsPopUpButton->setObjectName(QStringLiteral("mEffectsPopUpButton"));
    auto *remove = new QPushButton(tr("Remove"), this);
    remove->setObjectName(QStringLiteral("removeEffect"));
    auto *presets = new QComboBox(this);
    presets->setObjectName(QStringLiteral("mEffectsPresetPopUp"));
    auto *addPreset = new QPushButton(QStringLiteral("+"), this);
    addPreset->setObjectName(QStringLiteral("mEffectsAddPresetButton"));
    auto *removePreset = new QPushButton(QStringLiteral("-"), this);
    removePreset->setObjectName(QStringLiteral("mEffectsRemovePresetButton"));
    auto *row = new QHBoxLayout;
    row->addWidget(mEffectsPopUpButton);
    row->addWidget(remove);
    row->addStretch(1);
    row->addWidget(new QLabel(tr("Preset:"), this));
    row->addWidget(presets);
    row->addWidget(addPreset);
    row->addWidget(removePreset);
    // The area takes every point the window gains: the graph controller grows the window by
    // what the hosted editor lacks.
    mGraphView->setMaximumHeight(130);
    v->addWidget(mGraphView);
    v->addLayout(row);
    v->addWidget(mAUView, 1);
    graph->setAUView(mAUView);
    graph->setGraphView(mGraphView);
    graph->setEffectsPopUp(mEffectsPopUpButton);
    graph->setPresetControls(presets, addPreset, removePreset);
    // Removal goes straight from the button to the graph view, since what is removed is the node
    // selected there.
    connect(remove, &QPushButton::clicked, mGraphView, &OVLAudioGraphView::removeSelectedNode);
    // Held as plain QWidget pointers, though one is a QComboBox and two are QPushButtons, because
    // disablePresetControls walks them in one braced list, which needs a single type.
    mEffectsPresetPopUp = presets;
    mEffectsAddPresetButton = addPreset;
    mEffectsRemovePresetButton = removePreset;
}

void QVSessionEffectsTab::disablePresetControls()
{
    for (QWidget *w : {mEffectsPresetPopUp, mEffectsAddPresetButton, mEffectsRemovePresetButton})
        w->setEnabled(false);
}
