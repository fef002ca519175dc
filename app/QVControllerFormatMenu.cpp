/*
 * Rebuilds the menu from scratch on each update, comparing the settings of each preset with those
 * the session records by, and offers whatever matches none of them through the custom item.
 * Choosing an item hands its settings to the window first and then refills the menu, so the check
 * mark follows the session and not the click.
 */
#include "QVControllerFormatMenu.h"

#include "LocalizedString.h"
#include "OVLAudioFileWriterCatalogue.h"
#include "QVFormatPresetsController.h"

#include <QAction>
#include <QMenu>

void QVControllerFormatMenu::setPresets(const QVariantList &presets, const QVariantList &customPresets)
{
    mPresets = presets;
    mCustomPresets = customPresets;
}

void QVControllerFormatMenu::update()
{
    if (!mMenu)
        return;
    mMenu->clear();
    const QVSession::Ptr session = mOwner.session();
    const QVariantMap recordSettings = session ? session->recordSettings() : QVariantMap();
    // Shared by both lists, so a match among the stored presets keeps a user preset with equal
    // settings unchecked.
    bool matched = false;
    addPresets(mPresets, recordSettings, matched);
    if (!mCustomPresets.isEmpty()) {
        mMenu->addSeparator();
        addPresets(mCustomPresets, recordSettings, matched);
    }
    mMenu->addSeparator();
    updateCustomItem(recordSettings, matched);
}

void QVControllerFormatMenu::addPresets(const QVariantList &presets, const QVariantMap &recordSettings, bool &matched)
{
    for (const QVariant &v : presets) {
        const QVariantMap preset = v.toMap();
        QAction *item = mMenu->addAction(preset.value(kQVPresetNameKey).toString());
        const QVariantMap settings = preset.value(kQVPresetSettingsKey).toMap();
        item->setData(settings);
        item->setProperty("tag", 1);
        item->setCheckable(true);
        // The whole maps must be equal: one extra or differing key is enough to miss.
        if (!matched && settings == recordSettings) {
            item->setChecked(true);
            matched = true;
        }
        QObject::connect(item, &QAction::triggered, &mContext, [this, item] { changeFormat(item); });
    }
}

void QVControllerFormatMenu::updateCustomItem(const QVariantMap &recordSettings, bool matched)
{
    mCustomItem = mMenu->addAction(plat::localizedString(QStringLiteral("Custom...")));
    mCustomItem->setObjectName(QStringLiteral("customFormat"));
    mCustomItem->setProperty("tag", 1);
    mCustomItem->setCheckable(true);
    // Replaced only when nothing matched, so after a switch to a preset the item still offers the
    // last custom settings.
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
    QObject::connect(custom, &QAction::triggered, &mContext, [this, custom] { customFormat(custom); });
}

void QVControllerFormatMenu::changeFormat(QAction *item)
{
    // Copied out before the refill, because clearing the menu deletes its items. Without settings
    // nothing is handed over, but the refill still undoes the check the click toggled.
    const QVariantMap settings = item ? item->data().toMap() : QVariantMap();
    if (!settings.isEmpty())
        mOwner.useSettings(settings);
    update();
}

void QVControllerFormatMenu::customFormat(QAction *item)
{
    changeFormat(item);
    mOwner.showSettings();
}
