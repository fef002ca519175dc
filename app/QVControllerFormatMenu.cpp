#include "QVControllerFormatMenu.h"
#include "QVController.h"

#include "LocalizedString.h"
#include "OVLAudioFileWriterCatalogue.h"
#include "QVFormatPresetsController.h"
#include "QVScrollingTextView.h"

#include <QAction>
#include <QMenu>

void QVControllerFormatMenu::setPresets(const QVariantList &presets, const QVariantList &customPresets)
{
    mPresets = presets;
    mCustomPresets = customPresets;
}

void QVControllerFormatMenu::update()
{
    if (!d.mFormatPresetsMenu)
        return;
    d.mFormatPresetsMenu->clear();
    const QVSession::Ptr session = d.preferencesSession();
    const QVariantMap recordSettings = session ? session->recordSettings() : QVariantMap();
    bool matched = false;
    addPresets(mPresets, recordSettings, matched);
    if (!mCustomPresets.isEmpty()) {
        d.mFormatPresetsMenu->addSeparator();
        addPresets(mCustomPresets, recordSettings, matched);
    }
    d.mFormatPresetsMenu->addSeparator();
    updateCustomItem(recordSettings, matched);
}

void QVControllerFormatMenu::addPresets(const QVariantList &presets, const QVariantMap &recordSettings, bool &matched)
{
    for (const QVariant &v : presets) {
        const QVariantMap preset = v.toMap();
        QAction *item = d.mFormatPresetsMenu->addAction(preset.value(kQVPresetNameKey).toString());
        const QVariantMap settings = preset.value(kQVPresetSettingsKey).toMap();
        item->setData(settings);
        item->setProperty("tag", 1);
        item->setCheckable(true);
        if (!matched && settings == recordSettings) {
            item->setChecked(true);
            matched = true;
        }
        QObject::connect(item, &QAction::triggered, &d, [owner = &d, item] { owner->changeFormat(item); });
    }
}

void QVControllerFormatMenu::updateCustomItem(const QVariantMap &recordSettings, bool matched)
{
    mCustomItem = d.mFormatPresetsMenu->addAction(plat::localizedString(QStringLiteral("Custom...")));
    mCustomItem->setObjectName(QStringLiteral("customFormat"));
    mCustomItem->setProperty("tag", 1);
    mCustomItem->setCheckable(true);
    if (!matched) {
        mCustomSettings = recordSettings;
        mCustomItem->setChecked(true);
    }
    if (!mCustomSettings.isEmpty()) {
        QString title = plat::localizedString(QStringLiteral("Custom"));
        if (mCustomSettings.contains(QStringLiteral("fileType"))) {
            const QString format =
                OVLAudioFileWriterCatalogue::formatNameForFileType(mCustomSettings.value(QStringLiteral("fileType")).toUInt());
            if (!format.isEmpty())
                title += QStringLiteral(" (%1)").arg(format);
        }
        mCustomItem->setText(title + QStringLiteral("..."));
        mCustomItem->setData(mCustomSettings);
    }
    QAction *custom = mCustomItem;
    QObject::connect(custom, &QAction::triggered, &d, [owner = &d, custom] { owner->customFormat(custom); });
}

void QVControllerFormatMenu::changeFormat(QAction *item)
{
    const QVariantMap settings = item ? item->data().toMap() : QVariantMap();
    if (!settings.isEmpty()) {
        if (d.mPreferences)
            d.mPreferences->setSelectedPreset(settings);
        d.updateGUI();
        if (d.mRecorder && !d.mRecorder->isRecording())
            d.mRecorder->setSettings(settings);
        if (d.mScrollingTextView)
            d.mScrollingTextView->reset();
    }
    update();
}

void QVControllerFormatMenu::customFormat(QAction *item)
{
    changeFormat(item);
    if (!d.mPreferences)
        return;
    d.mPreferences->selectPaneWithIdentifier(QStringLiteral("FORMAT"));
    d.mPreferences->showPreferences();
    d.mPreferences->showFormatDetails();
}
