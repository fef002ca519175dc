#pragma once
// Named format presets: a pop-up of the user's presets, then the standard ones, and a line that
// describes the settings now shown. Preset dictionaries hold "QVPresetName",
// "QVPresetDescription" and "QVPresetSettings" ({"fileType", "encoderSettings"}). Main thread
// only; the delegate is not owned.
#include <QObject>
#include <QPointer>
#include <QVariantList>
#include <QVariantMap>

class QComboBox;
class QLabel;
class QVFormatPresetsController;

inline const QString kQVPresetNameKey = QStringLiteral("QVPresetName");
inline const QString kQVPresetDescriptionKey = QStringLiteral("QVPresetDescription");
inline const QString kQVPresetSettingsKey = QStringLiteral("QVPresetSettings");

class QVFormatPresetsControllerDelegate {
public:
    virtual ~QVFormatPresetsControllerDelegate() = default;
    // The settings now in use.
    virtual QVariantMap selectedPresetForPresetController(QVFormatPresetsController *controller) = 0;
    // The user picked a preset: its settings dictionary.
    virtual void presetsController(QVFormatPresetsController *controller, const QVariantMap &settings) = 0;
};

class QVFormatPresetsController : public QObject {
    Q_OBJECT
public:
    explicit QVFormatPresetsController(QObject *parent = nullptr);

    void setDelegate(QVFormatPresetsControllerDelegate *delegate) { mDelegate = delegate; }
    void setControls(QComboBox *popUp, QLabel *description);
    // Rebuilds the pop-up and the description from the delegate's current settings; the pop-up
    // shows the preset whose settings match, or "Custom".
    void update();

    static QVariantList formatPresets();
    void setUserPresets(const QVariantList &presets) { mUserPresets = presets; }
    QVariantList userPresets() const { return mUserPresets; }
    // Every preset of that name, the user's first.
    QVariantList presetsWithName(const QString &name) const;

private:
    QVariantList allPresets() const { return mUserPresets + formatPresets(); }
    QVFormatPresetsControllerDelegate *mDelegate = nullptr;
    QPointer<QComboBox> mPopUp;
    QPointer<QLabel> mDescription;
    QVariantList mUserPresets;
};
