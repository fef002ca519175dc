#pragma once
// The media-player destinations' controller: a three-column browser of the player's library with
// its playlists and the connected portable players with theirs (a playlist's tracks shown as
// disabled leaves), where the user picks where the files go. It follows players being connected
// or removed through the device observer, and answers the bridge's retry question with an
// alert. Main thread.
#include "OVLExportPanel.h"
#include "OVLIODeviceObserver.h"
#include "OVLiTunesCommands.h"

#include <QObject>
#include <QPointer>
#include <QVariantMap>

#include <memory>
#include <optional>

class OVLAttachmentsView;
class OVLShortcutsController;
class OVLiTunesExporter;
class QDialog;
class QListWidget;
class QPushButton;
class QTimer;

class OVLiTunesPanelController : public QObject, public OVLExportPanelController, public OVLiTunesCommandsDelegate {
    Q_OBJECT
public:
    OVLiTunesPanelController();
    ~OVLiTunesPanelController() override;

    QString defaultSource() const { return mDefaultSource; }
    void setDefaultSource(const QString &source) { mDefaultSource = source; }

    OVLExporter::Ptr runModalWithFiles(const QStringList &names, int64_t size, bool isMove) override;
    OVLExporter::Ptr runModalWithFiles(const QStringList &names, int64_t size,
                                       const OVLExporter::Ptr &exporter) override;
    std::optional<bool> iTunesCommandsShouldRetryAfterTimeout(OVLiTunesCommands &) override;

    void ok();
    void cancel();
    void addShortcut();
    // A device count changed: polls the player every 0.25 s until it reports that many players,
    // for at most 15 s (of plat::Clock).
    void iPodStatusChanged(int32_t expectedCount);
    void polliTunesForiPodChange();
    bool isPolling() const;
    // The application became active again: the tree is read again and the path kept if it can be.
    void appDidBecomeActive();
    void selectionChangedInBrowser();

    // The browser's path: "/" and the titles selected in the columns.
    QStringList path() const;
    bool setPath(const QStringList &path);

    QDialog *exportPanel() const { return mExportPanel; }
    QListWidget *column(int index) const { return mColumns[index]; }
    QPushButton *sendButton() const { return mSendButton; }
    std::shared_ptr<OVLiTunesExporter> exporter() const { return mExporter; }
    OVLiTunesCommands &commands() { return miTunes; }

private:
    OVLExporter::Ptr _runModalWithFiles(const QStringList &names, int64_t size);
    void _setupDefaultPanel();
    void _setPathFromExporter(const OVLiTunesExporter &exporter);
    // Column 0's tree; false with the failure's error information.
    bool _createColumnZero(QVariantMap *error);
    void reloadColumn(int index);
    struct Node;
    // The node whose children column `column` shows (the root for 0); null when none.
    Node *nodeForColumn(int column, QVariantMap *error);
    void showScriptError(const QVariantMap &error);

    QPointer<QDialog> mExportPanel;
    OVLAttachmentsView *mFilesView = nullptr;
    QPushButton *mSendButton = nullptr;
    QPushButton *mCancelButton = nullptr;
    OVLShortcutsController *mShortcutsController = nullptr;
    QListWidget *mColumns[3] = {nullptr, nullptr, nullptr};
    std::shared_ptr<OVLiTunesExporter> mExporter;
    OVLiTunesCommands miTunes;
    std::unique_ptr<Node> mBrowserRoot;
    QString mDefaultSource = OVLLibrarySource;
    QTimer *miPodPollTimer = nullptr;
    int32_t mExpectedCount = 0;
    int64_t mTimeoutAt = 0;
    std::shared_ptr<OVLIODeviceObserver> mObserver;
    bool mReloading = false;
};

// Registers the media-player exporter class and the library and portable-player controllers.
void OVLRegisterMediaPlayerDestinations();
