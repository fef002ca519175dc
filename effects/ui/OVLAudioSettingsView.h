#pragma once
// The format chooser: a pop-up of the writable file types over the settings view of the encoder
// for the chosen type. Its state is the format settings dictionary {"fileType",
// "encoderSettings"}; every change is announced ("OVLAudioSettingsViewChanged", object: the view,
// then the delegate). While the user tries file types, the encoder settings last used with each
// type are kept for the view's life, so switching back restores them.
//
// Main thread only. The view owns its encoder; the delegate is not owned and is cleared by its
// owner.
#include "FourCC.h"
#include "NotificationCenter.h"
#include "OVLView.h"

#include <QColor>
#include <QMap>
#include <QPointer>
#include <QVariantList>
#include <QVariantMap>

#include <memory>

class OVLAudioConverter;
class OVLAudioSettingsView;
class QComboBox;
class QLabel;

inline const QString kOVLAudioSettingsViewChangedNotification =
    QStringLiteral("OVLAudioSettingsViewChanged");

class OVLAudioSettingsViewDelegate {
public:
    virtual ~OVLAudioSettingsViewDelegate() = default;
    // After every change of the view's settings.
    virtual void settingsViewChanged(OVLAudioSettingsView *) {}
};

class OVLAudioSettingsView : public OVLView {
    Q_OBJECT
public:
    static constexpr uint32_t kDefaultFileType = plat::fourcc("AIFF");

    explicit OVLAudioSettingsView(QWidget *parent = nullptr);
    ~OVLAudioSettingsView() override;

    void setDelegate(OVLAudioSettingsViewDelegate *delegate) { mDelegate = delegate; }
    OVLAudioSettingsViewDelegate *delegate() const { return mDelegate; }

    // {"fileType": the chosen type, "encoderSettings": the encoder's settings}.
    QVariantMap settings() const;
    // Applies "fileType" and "encoderSettings" (either may be missing) and announces once; the
    // delegate hears nothing of the steps in between.
    void setSettings(const QVariantMap &settings);
    // Makes the encoder for the type, restoring the settings last used with it; the type left
    // behind keeps its settings. Announces.
    void setFileType(uint32_t fileType);
    uint32_t fileType() const { return mFileType; }
    // The writable file types, each marked "selected" when it is the chosen one.
    QVariantList fileTypes() const;
    void updateGUI();
    // Refills a pop-up from item dictionaries ("value", "localizedName", optional "applicable"
    // and "selected"); dictionaries without "value" or "localizedName" are left out.
    void updatePopUp(QComboBox *popUp, const QVariantList &content);
    void popUpChanged(QComboBox *sender);
    void handleConverterSettingsChanged();

    void setEnabled(bool enabled);
    void setEnabledTextColor(const QColor &color);
    void setDisabledTextColor(const QColor &color);
    void setShouldPostNotifications(bool post) { mShouldPostNotifications = post; }
    bool shouldPostNotifications() const { return mShouldPostNotifications; }
    void setAutosaveIdentifier(const QString &identifier) { mAutosaveIdentifier = identifier; }
    QString autosaveIdentifier() const { return mAutosaveIdentifier; }

    QComboBox *fileTypePopUp() const { return mFileTypePopUp; }
    std::shared_ptr<OVLAudioConverter> converter() const { return mCurConverter; }
    QWidget *formatSettingsView() const { return mFormatSettingsView; }
    // Processor time of this process so far (user plus system), in seconds.
    static double getCPUUsage();

signals:
    // With every announcement.
    void changed();

private:
    void makeConverter(uint32_t fileType);
    void releaseConverter();

    QWidget *mSubView = nullptr;
    QWidget *mSettingsParent = nullptr;
    QComboBox *mFileTypePopUp = nullptr;
    QLabel *mFileFormatLabel = nullptr;
    OVLAudioSettingsViewDelegate *mDelegate = nullptr;
    std::shared_ptr<OVLAudioConverter> mCurConverter;
    QPointer<QWidget> mFormatSettingsView;
    uint32_t mFileType = kDefaultFileType;
    QString mAutosaveIdentifier;
    QMap<uint32_t, QVariantMap> mPreviousFormats;
    QColor mEnabledColor;
    QColor mDisabledColor;
    bool mShouldPostNotifications = true;
    plat::NotificationCenter::Token mConverterObserver{};
};
