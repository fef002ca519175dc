#pragma once
// Sends audio files to a connected phone as ringtones: waits for the first phone the phone
// manager reports, adds one ringtone entry per local file to the phone's ringtone manager and
// syncs them on a transfer thread of its own, then records them in the ringtone cache.
//
// One export per exporter; exactly one of Finished, Failed or Aborted ends it. The export takes
// only the first phone reported: a device that is not a phone and later phones are ignored. A
// phone that does not open, or is removed, fails the export with kOVLExportErrorNoDevice; a sync
// error fails it with that error, and then neither Finished is posted nor the cache updated.
#include "OVLExporter.h"

#include "KBDYPhoneManager.h"
#include "KBDYRingtoneManager.h"

#include <QString>
#include <QVariantMap>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

class KBDYPhone;

// The distributed notice that tells the sync helper the phone's list is final, and its object.
inline const QString kOVLHelperDidFinishNotification = QStringLiteral("com.VevozedER.itunes-mobdev.helperDidFinish");
inline const QString kOVLBelvineSupportObject = QStringLiteral("com.VevozedER.BelvineSupport");

// What +loadSupportFramework answers.
enum : int { kOVLPhoneFrameworkMissing = 0, kOVLPhoneFrameworkReady = 1, kOVLPhonePlayerMustRelaunch = 2 };

class OVLiPhoneRingtoneExporter : public OVLExporter,
                                  public KBDYPhoneManagerDelegate,
                                  public KBDYRingtoneSyncDelegate {
public:
    static inline const QString kClassName = QStringLiteral("OVLiPhoneRingtoneExporter");

    OVLiPhoneRingtoneExporter() = default;
    ~OVLiPhoneRingtoneExporter() override;

    QString className() const override { return kClassName; }
    OVLExportDestination *destination() const override;
    // The phone's name once known, else the destination's title.
    QString description() const override;
    // Indeterminate (NaN) until the sync sends files, then the bytes of the files sent.
    float progress() const override;
    bool exportFiles(plat::Error *error = nullptr) override;
    // Stops before the next file and posts Aborted; before any phone came, at once.
    void abort() override;

    QString phoneName() const;
    void setPhoneName(const QString &name);

    // --- Phone manager (main thread) ---
    void phoneConnected(const std::shared_ptr<KBDYPhone> &phone) override;
    void phoneRemoved(const std::shared_ptr<KBDYPhone> &phone) override;

    // --- Sync reports (the transfer thread) ---
    void syncStatus(int32_t status, int32_t mode, uint64_t max, uint64_t value, const QString &message) override;
    bool reportError(const plat::Error &error, bool canCancel) override;
    void syncStatusUpdate() {}
    // Bytes sent become the sizes of the first `count` files. Main thread.
    void updateStatusForFilesTransferred(uint64_t count);

    // The ringtone entry for a local file sent under remoteName (its key names are the phone
    // framework's). The GUID is "%X%X" of the name hash of the remote name without its
    // extension, then of its extension.
    static QVariantMap ringtoneEntry(const QString &localPath, const QString &remoteName);
    // 32-bit FNV-1a over the UTF-16 code units: fixed, so a ringtone keeps its GUID across runs.
    static uint32_t nameHash(const QString &text);

    // Posts kOVLHelperDidFinishNotification with the phone's ringtone list; false for no phone,
    // a failed read or a list that does not parse. Any thread.
    static bool notifySyncFinishedToPhone(const std::shared_ptr<KBDYPhone> &phone);
    // 0: the phone framework is missing; 1: ready; 2: the media player runs without the
    // current plug-in and must be relaunched; other start-up results as they come. Main thread.
    static int loadSupportFramework();
    // Whether a process of this user has the media-player plug-in loaded (the shim).
    static bool _iTunesIsRunning();

    // What loadSupportFramework asks, replaceable for tests (null restores the real one).
    struct FrameworkHooks {
        std::function<int()> init;            // KBDYDynelInit
        std::function<int()> validatePlugin;  // KBDYValidatePlugin
        std::function<bool()> playerRunning;  // _iTunesIsRunning
    };
    static void setFrameworkHooks(FrameworkHooks hooks);

protected:
    Ptr makeEmpty() const override;

private:
    void _exportToPhone(std::shared_ptr<KBDYPhone> phone);
    void removeFromPhoneManager();
    void failWith(const OVLExportError &error);

    std::atomic<int> mLastMode{0};
    mutable std::mutex mLock; // the name, the manager, the phone and the remembered sizes
    QString mPhoneName;
    std::shared_ptr<KBDYRingtoneManager> mRingtoneManager;
    std::atomic<bool> mExportAborted{false};

    std::shared_ptr<KBDYPhone> mPhone;
    QList<uint64_t> mSentSizes;
    // The first phone (or an abort before one came) takes the export; later ones are ignored.
    std::atomic<bool> mPhoneTaken{false};
    // An error has failed the export: the transfer ends without Finished or cache update.
    std::atomic<bool> mFailed{false};
    bool mIsDelegate = false; // main thread
};
