#pragma once
// The sync helper's whole logic: before the media player syncs a phone it saves the phone's
// ringtone list; when the player's sync has finished it merges the saved list into the phone's
// new one, so that ringtones this system sent survive, and has the list rewritten in the
// firmware's order. Every run ends with the finish notification, the flag file and termination,
// so the shim's wait always ends. Main thread.
#include "DistributedNotificationCenter.h"
#include "KBDYPhoneManager.h"

#include <QString>
#include <QVariantMap>

#include <functional>
#include <memory>
#include <optional>

class BelvineHelperAppDelegate : public KBDYPhoneManagerDelegate {
public:
    struct Options {
        // Where the saved lists go, one a phone ($XDG_CONFIG_HOME by default).
        QString savedListsFolder;
        // The flag file ($XDG_RUNTIME_DIR/blvn_notify by default).
        QString flagPath;
        // Ends the program (QCoreApplication::exit by default).
        std::function<void()> terminate;
    };

    explicit BelvineHelperAppDelegate(Options options = {});
    ~BelvineHelperAppDelegate() override;
    BelvineHelperAppDelegate(const BelvineHelperAppDelegate &) = delete;
    BelvineHelperAppDelegate &operator=(const BelvineHelperAppDelegate &) = delete;

    // Starts the framework (terminating without it), observes the end of the player's sync and
    // joins the phone manager's delegates.
    void awakeFromNib();

    void phoneConnected(const std::shared_ptr<KBDYPhone> &phone) override;
    void phoneRemoved(const std::shared_ptr<KBDYPhone> &phone) override;
    void syncDidFinish();
    // Signals start-up when no phone has been reported (the program runs it 3 s after start).
    void verifyConnected();
    // Has the phone's ringtone manager rewrite the list just written in the firmware's order.
    void perform111Stuff(const QVariantMap &list);
    // The saved list with the new list's entries merged in, checked against the phone's
    // ringtone folder; removes ringtones of the player's own that it dropped. nil without a
    // listing of the folder.
    std::optional<QVariantMap> _validateAgainstPhone(QVariantMap saved, const QVariantMap &fresh);

    bool osUpdateMode() const { return _osUpdateMode; }
    // The list saved for the phone with this identifier ("BelvineRingtones-<id>.plist" in the
    // folder); empty for an identifier that is not plain letters, digits and dashes.
    QString savedListPath(const QString &deviceIdentifier) const;

private:
    void _signalStartup();
    void _finish(const std::optional<QVariantMap> &merged);
    std::optional<QVariantMap> _merge(const QByteArray &savedBytes);

    std::shared_ptr<KBDYPhone> _phone;
    // The remembered phone's saved list (empty: none can be kept for it).
    QString mSavedListPath;
    bool _osUpdateMode = false;
    Options mOptions;
    plat::DistributedObserverGuard mObserver;
    bool mIsDelegate = false;
};
