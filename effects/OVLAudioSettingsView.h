#pragma once
// File type and encoder settings: a file-type pop-up over the settings view of the converter
// for that type. settings() answers {"fileType", "encoderSettings"}. Main thread only; the
// delegate is not owned. Needs the converters' views installed (OVLAudioConverterViews::install).
#include <QVariantMap>
#include <QWidget>

#include <memory>

class OVLAudioConverter;
class OVLAudioSettingsView;
class QComboBox;
class QVBoxLayout;

inline const QString kOVLAudioSettingsViewChangedNotification =
    QStringLiteral("OVLAudioSettingsViewChanged");

class OVLAudioSettingsViewDelegate {
public:
    virtual ~OVLAudioSettingsViewDelegate() = default;
    virtual void settingsViewChanged(OVLAudioSettingsView *) {}
};

class OVLAudioSettingsView : public QWidget {
    Q_OBJECT
public:
    explicit OVLAudioSettingsView(QWidget *parent = nullptr);
    ~OVLAudioSettingsView() override;

    void setDelegate(OVLAudioSettingsViewDelegate *delegate) { mDelegate = delegate; }
    QVariantMap settings() const;
    // Applies "fileType" and "encoderSettings" without announcing each step, then announces once.
    void setSettings(const QVariantMap &settings);
    void setEnabled(bool enabled);
    QComboBox *fileTypePopUp() const { return mFileTypePopUp; }
    uint32_t fileType() const;

signals:
    void changed();

private:
    void selectFileType(uint32_t type);
    void watchControls();
    void announce();

    QComboBox *mFileTypePopUp = nullptr;
    QVBoxLayout *mConverterArea = nullptr;
    std::shared_ptr<OVLAudioConverter> mConverter;
    QWidget *mConverterView = nullptr;
    OVLAudioSettingsViewDelegate *mDelegate = nullptr;
    bool mHoldNotifications = false;
};
