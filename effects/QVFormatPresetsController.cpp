/*
 * Fills a pop-up with the user's presets followed by the built-in ones, and selects the one that
 * equals the settings the delegate reports. A pick travels the other way: the preset's settings go
 * to the delegate, and nothing is applied or stored here. The pop-up is refreshed only by
 * update(), so a caller has to run it after changing the settings or the user presets.
 */
#include "QVFormatPresetsController.h"

#include "OVLAudioConverter.h"
#include "OVLAudioFileWriter.h"

#include <QComboBox>
#include <QLabel>

namespace {

QVariantMap preset(const QString &name, const QString &description, uint32_t fileType,
                   const QVariantMap &encoderSettings)
{
    return {{kQVPresetNameKey, name},
            {kQVPresetDescriptionKey, description},
            {kQVPresetSettingsKey,
             QVariantMap{{QStringLiteral("fileType"), fileType},
                         {QStringLiteral("encoderSettings"), encoderSettings}}}};
}

// The type's own converter settings: what a fresh converter of that type starts with.
QVariantMap defaultEncoderSettings(uint32_t fileType)
{
    const auto converter = OVLAudioConverter::initWithFileType(fileType);
    // A type for which no converter can be made gets an empty map, so its preset still appears in
    // the list.
    return converter ? converter->settings() : QVariantMap();
}

} // namespace

QVFormatPresetsController::QVFormatPresetsController(QObject *parent) : QObject(parent) {}

void QVFormatPresetsController::setControls(QComboBox *popUp, QLabel *description)
{
    mPopUp = popUp;
    mDescription = description;
    if (popUp)
        connect(popUp, &QComboBox::activated, this, [this](int index) {
            const QVariantMap p = mPopUp->itemData(index).toMap();
            // The "Custom" entry carries no data, so picking it yields an empty map and the
            // delegate is not called.
            if (!p.isEmpty() && mDelegate)
                mDelegate->presetsController(this, p.value(kQVPresetSettingsKey).toMap());
        });
}

QVariantList QVFormatPresetsController::formatPresets()
{
    // Built on the first call and shared afterwards, so the converters' defaults are read once per
    // process.
    static const QVariantList presets = [] {
        QVariantList out;
        const struct {
            const char *name, *description;
            uint32_t type;
        } table[] = {
            {"AAC", "AAC audio in an MPEG-4 file", kOVLFileTypeM4A},
            {"MP3", "MP3 audio", kOVLFileTypeMP3},
            {"AIFF", "Uncompressed AIFF audio", 0x41494646 /* 'AIFF' */},
            {"WAVE", "Uncompressed WAVE audio", 0x57415645 /* 'WAVE' */},
        };
        for (const auto &t : table)
            out.append(preset(QString::fromLatin1(t.name), QString::fromLatin1(t.description), t.type,
                              defaultEncoderSettings(t.type)));
        return out;
    }();
    return presets;
}

QVariantList QVFormatPresetsController::presetsWithName(const QString &name) const
{
    QVariantList out;
    for (const QVariant &p : allPresets())
        if (p.toMap().value(kQVPresetNameKey).toString() == name)
            out.append(p);
    return out;
}

void QVFormatPresetsController::update()
{
    const QVariantMap current = mDelegate ? mDelegate->selectedPresetForPresetController(this) : QVariantMap();
    if (mPopUp) {
        // Clearing and refilling moves the current index several times, and the block keeps those
        // passing states from listeners.
        QSignalBlocker block(mPopUp);
        mPopUp->clear();
        int match = -1;
        for (const QVariant &v : allPresets()) {
            const QVariantMap p = v.toMap();
            // The whole settings map must be equal, so one changed encoder value is enough to end
            // at "Custom". The first match wins, which puts a user preset ahead of an identical
            // built-in one. The count is taken before addItem and is therefore the index this
            // entry will get.
            if (match < 0 && p.value(kQVPresetSettingsKey).toMap() == current)
                match = mPopUp->count();
            mPopUp->addItem(p.value(kQVPresetNameKey).toString(), p);
        }
        if (match < 0) {
            mPopUp->addItem(tr("Custom"));
            match = mPopUp->count() - 1;
        }
        mPopUp->setCurrentIndex(match);
    }
    // The text comes from the settings in use, not from the chosen preset, so it is also right for
    // "Custom".
    if (mDescription)
        mDescription->setText(OVLAudioConverter::descriptionWithEncoderSettings(
            current.value(QStringLiteral("encoderSettings")).toMap()));
}
