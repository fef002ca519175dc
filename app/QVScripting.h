#pragma once
// The scripting model on the session bus, under QV_APP_OBJECT_PATH with interfaces
// QV_APP_INTERFACE_PREFIX "<Class>" (documented in resources/quavix-studio/dbus/Scripting.xml.in,
// configured into the build as <QV_APP_ID>.Scripting.xml):
//
//   <QV_APP_OBJECT_PATH>                            Application: Quit, CreateFormatDescriptor,
//                                                   look-ups by name or identifier, element lists
//   .../Recorders/0                                 Recorder: the main recorder's commands
//   .../FormatDescriptors/<escaped unique id>       FormatDescriptor made by CreateFormatDescriptor
//   .../FormatPresets/<n>, .../InputSources/<n>     made afresh on each listing
//   .../Recorders/0/FormatDescription, .../Recorders/0/InputSources/<n>
//
// Four-character codes travel as four-character strings; an absent object is the path "/".
// Commands that do not fit the recorder's state do nothing and answer nothing. Main thread only.
#include "QVIdentity.h"
#include "QVSessionRecorder.h"

#include <QDBusConnection>
#include <QString>
#include <QVariantList>
#include <QVariantMap>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

// What the scripting model asks of the application; tests give stand-ins.
class QVScriptingHost {
public:
    virtual ~QVScriptingHost() = default;
    // The recorder window's recorder; null before there is one.
    virtual std::shared_ptr<QVSessionRecorder> mainRecorder() = 0;
    // The sources the preferences offer: bundle identifier strings or device dictionaries.
    virtual QVariantList sources() = 0;
    // Format preset dictionaries ("QVPresetName", "QVPresetSettings"); empty before the
    // preferences exist.
    virtual QVariantList formatPresets() = 0;
    virtual void quit() = 0;
};

// A format settings dictionary with a name, checked against its file type's encoder.
class QVScriptFormatDescriptor {
public:
    // The default: MP3 at the encoder's default bit rate, else AIFF.
    QVScriptFormatDescriptor();
    explicit QVScriptFormatDescriptor(const QVariantMap &formatSettings);
    // Null without "fileType" or when no encoder exists for it. Keys: "fileType", "bitRate",
    // "mSampleRate", "mBitsPerChannel", "mChannelsPerFrame" (a channel code); codes and numbers
    // may come as four-character strings or numbers.
    static std::unique_ptr<QVScriptFormatDescriptor> initAndValidateWithSettings(const std::optional<QVariantMap> &properties);

    QString uniqueID() const { return mUniqueID; }
    QString name() const { return mName; }
    void setName(const QString &name) { mName = name; }
    QVariantMap formatSettings() const { return mFormatSettings; }

    // "fileType" as its number; "mChannelsPerFrame" as a channel code; other keys from the
    // encoder settings.
    QVariant valueForKey(const QString &key) const;
    // "fileType": an encoder's defaults for that type (nothing when none exists); other keys go
    // through the current encoder, which adjusts them to what it supports.
    void setValueForKey(const QVariant &value, const QString &key);

    static uint32_t channelCountForCode(uint32_t code);
    static uint32_t channelCodeForCount(uint32_t count);

private:
    QString mUniqueID;
    QVariantMap mFormatSettings;
    QString mName;
};

// One source dictionary with its display name.
class QVScriptSourceDescriptor {
public:
    // A bundle identifier string or a device dictionary with "AudioDeviceUID"; null otherwise.
    static std::unique_ptr<QVScriptSourceDescriptor> initWithSourceInfo(const QVariant &info);
    explicit QVScriptSourceDescriptor(const QVariantMap &sourceDictionary);

    QString uniqueID() const { return mUniqueID; }
    QString name() const { return mName; }
    // 'Sapp' for application audio, 'Sdev' for a device.
    uint32_t inputType() const;
    QVariantMap sourceDictionary() const { return mSourceDict; }
    QString getName() const;

private:
    QString mUniqueID;
    QVariantMap mSourceDict;
    QString mName;
};

class QVScriptingModel;
struct QVScriptingModelDeleter {
    void operator()(QVScriptingModel *model) const;
};
using QVScriptingModelPtr = std::unique_ptr<QVScriptingModel, QVScriptingModelDeleter>;

namespace QVScripting {
inline const QString kRootPath = QStringLiteral(QV_APP_OBJECT_PATH);
inline const QString kInterfacePrefix = QStringLiteral(QV_APP_INTERFACE_PREFIX);
// Made format descriptors outlive the call that made them, so that later calls can use them; the
// oldest go beyond this many, so that a script making them in a loop does not grow the process.
inline constexpr size_t kMaxMadeFormatDescriptors = 100;

// Registers the model's objects on the connection (the application calls it at start-up, tests
// on the private bus). The model unregisters them when destroyed. Null when the root path is
// taken. host is not owned and must outlive the model.
QVScriptingModelPtr registerObjects(QDBusConnection bus, QVScriptingHost *host);
}
