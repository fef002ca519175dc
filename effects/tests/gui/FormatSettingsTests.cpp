// The audio settings view and the format presets over the real converters and their views.
#include "NotificationCenter.h"
#include "OVLAudioConverterViews.h"
#include "OVLAudioFileWriter.h"
#include "OVLAudioSettingsView.h"
#include "QVFormatPresetsController.h"

#include <QComboBox>
#include <QLabel>

#include <gtest/gtest.h>

namespace {

// Closes the loop between the two objects under test: the presets controller reads the current
// settings from the view and writes a chosen preset back into it. view is dereferenced unchecked,
// so it has to be set before the controller asks for settings.
struct Delegate : OVLAudioSettingsViewDelegate, QVFormatPresetsControllerDelegate {
    OVLAudioSettingsView *view = nullptr;
    int changes = 0;
    void settingsViewChanged(OVLAudioSettingsView *) override { ++changes; }
    QVariantMap selectedPresetForPresetController(QVFormatPresetsController *) override { return view->settings(); }
    void presetsController(QVFormatPresetsController *, const QVariantMap &settings) override
    {
        view->setSettings(settings);
    }
};

// Gives the first standard preset of that name, or an empty map when there is none.
QVariantMap presetNamed(const QString &name)
{
    for (const QVariant &p : QVFormatPresetsController::formatPresets())
        if (p.toMap().value(kQVPresetNameKey) == name)
            return p.toMap();
    return {};
}

TEST(FormatSettings, EachStandardPresetRoundTripsThroughTheViewWithOneNotice)
{
    OVLAudioConverterViews::install();
    OVLAudioSettingsView view;
    Delegate d;
    d.view = &view;
    view.setDelegate(&d);
    int posted = 0;
    auto token = plat::NotificationCenter::defaultCenter().addObserver(
        kOVLAudioSettingsViewChangedNotification, &view, [&](const auto &) { ++posted; });
    for (const QString name : {"AAC", "MP3", "AIFF", "WAVE"}) {
        const QVariantMap preset = presetNamed(name);
        // ASSERT ends the test here, because an empty preset would make the checks below compare
        // empty settings.
        ASSERT_FALSE(preset.isEmpty()) << name.toStdString();
        const QVariantMap settings = preset.value(kQVPresetSettingsKey).toMap();
        // Both counters restart for each preset. Left running, they would read 2 at the second
        // name, and the checks for exactly one notice would fail.
        d.changes = posted = 0;
        view.setSettings(settings);
        EXPECT_EQ(d.changes, 1) << name.toStdString();
        EXPECT_EQ(posted, 1) << name.toStdString();
        EXPECT_EQ(view.settings().value("fileType"), settings.value("fileType")) << name.toStdString();
        // Compares the whole map, so a key that the view adds, drops or changes fails here even
        // when the file type matches.
        EXPECT_EQ(view.settings(), settings) << name.toStdString();
    }
    plat::NotificationCenter::defaultCenter().removeObserver(token);
}

TEST(FormatSettings, PresetPopUpShowsTheMatchingPresetAndNamesPutUserPresetsFirst)
{
    OVLAudioConverterViews::install();
    OVLAudioSettingsView view;
    Delegate d;
    d.view = &view;
    QVFormatPresetsController presets;
    QComboBox popUp;
    QLabel description;
    presets.setDelegate(&d);
    presets.setControls(&popUp, &description);

    view.setSettings(presetNamed("MP3").value(kQVPresetSettingsKey).toMap());
    presets.update();
    EXPECT_EQ(popUp.currentText(), "MP3");
    EXPECT_FALSE(description.text().isEmpty());

    // Takes the name of a standard preset but the settings of another, so the description and the
    // resulting file type both tell which of the two was used.
    const QVariantMap mine{{kQVPresetNameKey, "MP3"},
                           {kQVPresetDescriptionKey, "mine"},
                           {kQVPresetSettingsKey, presetNamed("WAVE").value(kQVPresetSettingsKey)}};
    presets.setUserPresets({mine});
    const QVariantList both = presets.presetsWithName("MP3");
    ASSERT_EQ(both.size(), 2);
    EXPECT_EQ(both[0].toMap().value(kQVPresetDescriptionKey), "mine");
    EXPECT_TRUE(presets.presetsWithName("nothing").isEmpty());

    // Choosing the user's preset applies its settings; settings matching no preset show "Custom".
    presets.update();
    // Index 0 is the user's preset, since user presets come first. The view still holds the MP3
    // settings at this point, so finding the WAVE file type shows that the choice reached it
    // through Delegate.
    popUp.activated(0);
    EXPECT_EQ(view.fileType(), presetNamed("WAVE").value(kQVPresetSettingsKey).toMap().value("fileType").toUInt());
    QVariantMap odd = view.settings();
    odd["encoderSettings"] = QVariantMap{{"nonsense", 1}};
    presets.setUserPresets({});
    // A call through d would now dereference null, so the delegate is replaced before the next
    // update().
    d.view = nullptr;
    // Hands the controller a stored map directly, so the odd encoder settings arrive without
    // passing through the view.
    struct Fixed : QVFormatPresetsControllerDelegate {
        QVariantMap s;
        QVariantMap selectedPresetForPresetController(QVFormatPresetsController *) override { return s; }
        void presetsController(QVFormatPresetsController *, const QVariantMap &) override {}
    } fixed;
    fixed.s = odd;
    presets.setDelegate(&fixed);
    presets.update();
    EXPECT_EQ(popUp.currentText(), "Custom");
}

} // namespace
