#pragma once
// Named presets of one pop-up: the built-in ones (a resource property list), then the user's
// own (an array in the application's defaults), then "Custom" for settings that match none, with
// a description line and save and delete buttons. The controller never knows what the settings
// mean: its delegate tells it the settings in force and applies a chosen preset's settings.
// Every controller alive follows the others' saves and deletes ("QVFormatPresetsUpdateNotification").
//
// Preset dictionary: "QVPresetName", "QVPresetDescription", "QVPresetSettings" (for formats
// {"fileType", "encoderSettings"}). Main thread only; the delegate is not owned, the widgets
// belong to their window.
#include "NotificationCenter.h"
#include "QVIdentity.h"

#include <QComboBox>
#include <QObject>
#include <QPointer>
#include <QVariantList>
#include <QVariantMap>

class QAbstractButton;
class QComboBox;
class QLabel;
class QVFormatPresetsController;
class QVSaveRecordingPresetPanel;

inline const QString kQVPresetNameKey = QStringLiteral("QVPresetName");
inline const QString kQVPresetDescriptionKey = QStringLiteral("QVPresetDescription");
inline const QString kQVPresetSettingsKey = QStringLiteral("QVPresetSettings");
inline const QString kQVFormatPresetsUpdateNotification = QStringLiteral("QVFormatPresetsUpdateNotification");
// Posted (no object) whenever user presets are written to the defaults.
inline const QString kQVPresetsPreferencesChangedNotification = QStringLiteral("QVPreferencesChanged");
inline const QString kQVCustomPresetsKey = QStringLiteral("CustomPresets");
inline const QString kQVCustomGraphPresetsKey = QStringLiteral("CustomGraphPresets");
inline const QString kQVPresetsDefaultsDomain = QStringLiteral(QV_APP_ID);

// The delegate of a presets controller.
class QVSelectedPresetSource {
public:
    virtual ~QVSelectedPresetSource() = default;
    // The settings in force: compared with each preset's settings.
    virtual QVariantMap selectedPresetForPresetController(QVFormatPresetsController *controller) = 0;
    // Applies the settings of the preset the user chose.
    virtual void presetsController(QVFormatPresetsController *controller, const QVariantMap &settings) = 0;
};
using QVFormatPresetsControllerDelegate = QVSelectedPresetSource;

class QVFormatPresetsController : public QObject {
    Q_OBJECT
public:
    explicit QVFormatPresetsController(QObject *parent = nullptr);
    ~QVFormatPresetsController() override;

    // The built-in format presets of the application's resource "QVSettingsPresets.plist".
    static QVariantList formatPresets();
    // The dictionaries of a stored preset list; anything else (not a list, entries or their
    // settings not dictionaries) is left out.
    static QVariantList presetsFromValue(const QVariant &value);

    void setDelegate(QVSelectedPresetSource *delegate) { mDelegate = delegate; }
    QVSelectedPresetSource *delegate() const { return mDelegate; }
    // The window's controls; any may be null. The pop-up's choice applies a preset.
    void setControls(QComboBox *popUp, QLabel *description);
    void setPresetsPopUpButton(QComboBox *popUp);
    void setSaveButton(QAbstractButton *button);
    void setDeleteButton(QAbstractButton *button);
    // The window sheets and alerts attach to.
    void setWindow(QWidget *window) { mWindow = window; }
    QComboBox *presetsPopUp() const { return mPresetsPopUp; }

    virtual void loadPresets();
    virtual void savePresets();
    QVariantList presets() const { return mPresets; }
    void setFormatPresets(const QVariantList &presets) { mPresets = presets; }
    QVariantList userPresets() const { return mCustomPresets; }
    // In memory only; savePresets stores them.
    void setUserPresets(const QVariantList &presets) { mCustomPresets = presets; }
    // Every user preset of that name, then every built-in one.
    QVariantList presetsWithName(const QString &name) const;
    void deletePresetsWithName(const QString &name);
    void postPresetsUpdatedNotification();
    QVariantMap customPreset() const { return mCustomPreset; }

    void update();
    void updatePresetsPopUp();
    void updatePresetDescription();
    void addPresets(const QVariantList &presets);
    // The name the "Custom" item carries in parentheses; empty for none.
    virtual QString nameForCustomPreset(const QVariantMap &settings) const;
    bool validateMenuItem(int index) const;

    void changePreset(int index);
    void savePreset();
    void savePresetSheetDidEnd(QVSaveRecordingPresetPanel *panel, int returnCode);
    void deletePreset();
    void deleteSheetDidEnd(int returnCode);
    QVSaveRecordingPresetPanel *savePanelController();
    // Writes the user presets, then the built-in ones, to "~/Desktop/QVSettingsPresets.plist".
    void exportSettingsToDesktop();

protected:
    // Where this kind keeps its user presets.
    virtual QString defaultsKey() const { return kQVCustomPresetsKey; }
    void loadPresetsFrom(const QVariantList &builtIn);

private:
    void presetsUpdated(const void *sender);
    // Shows a question; answers through done (true for the default button's alternative).
    bool askToReplace();
    bool currentSettingsMatch(const QVariant &settings, const QVariantMap &current) const;

    QPointer<QComboBox> mPresetsPopUp;
    QPointer<QLabel> mPresetDescriptionTextField;
    QPointer<QAbstractButton> mSavePresetButton;
    QPointer<QAbstractButton> mDeletePresetButton;
    QVariantMap mCustomPreset;
    QVariantList mCustomPresets;
    QVariantList mPresets;
    QPointer<QVSaveRecordingPresetPanel> mSavePresetPanel;
    QVSelectedPresetSource *mDelegate = nullptr;
    QPointer<QWidget> mWindow;
    plat::ObserverGuard mUpdateObserver;
};

// The same controller for whole effects graphs: resource "QVGraphPresets.plist", defaults key
// "CustomGraphPresets", and a "Custom" item without a name.
class QVGraphPresetsController : public QVFormatPresetsController {
    Q_OBJECT
public:
    explicit QVGraphPresetsController(QObject *parent = nullptr);
    static QVariantList graphPresets();
    void loadPresets() override;
    QString nameForCustomPreset(const QVariantMap &) const override { return {}; }

protected:
    QString defaultsKey() const override { return kQVCustomGraphPresetsKey; }
};
