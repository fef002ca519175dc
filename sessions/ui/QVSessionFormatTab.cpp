/*
 * Lays out the format controls and connects them to their two drivers: the presets controller gets
 * the pop-up, the description and the two preset buttons, while the editor answers for the
 * settings view, the details button and the size text. The widgets are made first and handed over
 * at the end, so neither driver sees a half-built page. After that the tab only offers its
 * settings view, button and box through getters.
 */
#include "QVSessionFormatTab.h"

#include "QVSessionEditorController.h"

#include "OVLAudioSettingsView.h"
#include "QVFormatPresetsController.h"

#include <QComboBox>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QToolButton>
#include <QVBoxLayout>

QVSessionFormatTab::QVSessionFormatTab(QVSessionEditorController *editor, QVFormatPresetsController *presets,
                                       QWidget *parent)
    : QWidget(parent)
{
    auto *v = new QVBoxLayout(this);
    auto *popUp = new QComboBox(this);
    popUp->setObjectName(QStringLiteral("formatPresetsPopUp"));
    auto *description = new QLabel(this);
    description->setObjectName(QStringLiteral("formatPresetDescription"));
    description->setWordWrap(true);
    auto *savePreset = new QPushButton(QStringLiteral("+"), this);
    savePreset->setObjectName(QStringLiteral("mSavePresetButton"));
    auto *deletePreset = new QPushButton(QStringLiteral("-"), this);
    deletePreset->setObjectName(QStringLiteral("mDeletePresetButton"));
    auto *row = new QHBoxLayout;
    row->addWidget(new QLabel(tr("Format:"), this));
    row->addWidget(popUp, 1);
    row->addWidget(savePreset);
    row->addWidget(deletePreset);
    v->addLayout(row);
    v->addWidget(description);
    auto *size = new QLabel(this);
    size->setObjectName(QStringLiteral("readableFileSize"));
    v->addWidget(size);
    mFormatDetailsDisclosureButton = new QToolButton(this);
    mFormatDetailsDisclosureButton->setObjectName(QStringLiteral("mFormatDetailsDisclosureButton"));
    mFormatDetailsDisclosureButton->setCheckable(true);
    mFormatDetailsDisclosureButton->setArrowType(Qt::RightArrow);
    mFormatDetailsDisclosureButton->setText(tr("Details"));
    mFormatDetailsDisclosureButton->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
    v->addWidget(mFormatDetailsDisclosureButton);
    mFormatDetailsBox = new QGroupBox(this);
    mFormatDetailsBox->setObjectName(QStringLiteral("mFormatDetailsBox"));
    auto *box = new QVBoxLayout(mFormatDetailsBox);
    mAudioSettingsView = new OVLAudioSettingsView(mFormatDetailsBox);
    mAudioSettingsView->setObjectName(QStringLiteral("mAudioSettingsView"));
    mAudioSettingsView->setDelegate(editor);
    box->addWidget(mAudioSettingsView);
    v->addWidget(mFormatDetailsBox);
    v->addStretch(1);
    presets->setSaveButton(savePreset);
    presets->setDeleteButton(deletePreset);
    presets->setControls(popUp, description);
    // The clicked signal comes from a click and not from setChecked, so code that merely sets the
    // arrow's state does not run formatDisclosed.
    connect(mFormatDetailsDisclosureButton, &QToolButton::clicked, editor, &QVSessionEditorController::formatDisclosed);
    // The label is empty until the editor first reports one of these two keys; a new session
    // counts too, since its settings decide the estimate. With the label as the connection's
    // context, the lambda is dropped when the label is deleted.
    connect(editor, &QVSessionEditorController::valueChanged, size, [editor, size](const QString &key) {
        if (key == QLatin1String("readableFileSize") || key == QLatin1String("session"))
            size->setText(editor->readableFileSize());
    });
}
