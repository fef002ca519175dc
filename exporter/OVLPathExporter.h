#pragma once
// The exporter of every destination reached through an OVLServerConnection: a local folder, a
// network volume, FTP, SFTP, SCP, the online disk, a Bluetooth device. It adds the destination
// path (a folder that receives the items, or one target file) and runs the whole transfer on a
// worker thread: a pooled or new connection, the walk over the local items, folders created,
// files uploaded, relative links recreated, portable attributes copied, and items that exist at
// the destination replaced, skipped or asked about on the main thread. Subclasses say which
// connection to open and how to connect a browser.
#include "OVLExporter.h"
#include "OVLServerConnection.h"

#include <QString>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <optional>

class OVLBrowser;
class OVLPathExporter;

inline const QString OVLBrowserConnectedNotification = QStringLiteral("OVLBrowserConnectedNotification");

// Receives the two questions on the main thread and answers later (or at once) through
// handleDuplicateItem / handleUncopyableItem, also on the main thread.
class OVLExporterFeedbackDelegate {
public:
    virtual ~OVLExporterFeedbackDelegate() = default;
    // path: the existing item at the destination.
    virtual void exporterEncounteredDuplicateItem(OVLPathExporter &exporter, const QString &path) = 0;
    // localPath: the item that cannot be sent (an absolute link, or any link over a transport
    // without links).
    virtual void exporterCannotCopyItem(OVLPathExporter &exporter, const QString &localPath) = 0;
};

class OVLPathExporter : public OVLExporter, public OVLServerConnectionDelegate {
public:
    void init() override;
    bool initWithDictionary(const QVariantMap &dictionary, plat::Error *error = nullptr) override;
    QVariantMap encodeAsDictionary() const override;

    QString path() const { return mPath; }
    // A path of more than one character loses one trailing "/".
    void setPath(const QString &path);
    bool pathIsDir() const { return mPathIsDir; }
    void setPathIsDir(bool isDir) { mPathIsDir = isDir; }
    OVLExporterFeedbackDelegate *userFeedbackDelegate() const { return mUserFeedbackDelegate; }
    void setUserFeedbackDelegate(OVLExporterFeedbackDelegate *delegate) { mUserFeedbackDelegate = delegate; }

    // Adds "path", "pathIsDir" and, read only, "host".
    QVariant valueForKey(const QString &key) const override;
    bool setValueForKey(const QVariant &value, const QString &key) override;

    QString suggestedName() const override;
    QStringList remoteFilenames() const override;
    // NaN while an existing destination item is deleted for replacement.
    float progress() const override;
    // The host of remote exporters; null for the others.
    virtual QString host() const { return QString(); }
    // What the server summary shows of a remote exporter (port 0: the protocol's default).
    struct ServerSummary {
        QString host, username, share;
        uint16_t port = 0;
        QString protocol;
    };
    // Remote exporters with a protocol of their own say what their summary shows; the others
    // leave it to their dictionary form.
    virtual std::optional<ServerSummary> serverSummary() const { return std::nullopt; }

    // A new, unconnected connection for the settings.
    virtual OVLServerConnection::Ptr _newConnection() const = 0;
    // A pooled connection equal to a new one, else the new one connected; null with *error.
    // Records the exporter in the history once connected. Worker thread.
    virtual OVLServerConnection::Ptr _connectionOrError(OVLExportError *error);

    // Starts the walk on a worker thread. Main thread. A file target (pathIsDir false) takes
    // exactly one local item: with several the export fails with code 17 and nothing is sent.
    bool exportFiles(plat::Error *error = nullptr) override;
    // The stop request: takes effect at the next chunk of an upload, or at an open question.
    void abort() override;
    bool isAborting() const { return mShouldAbort.load(); }
    // The stop as the application quits: abort(), and the connection being made or used gives up
    // what it waits for. Any thread.
    void abortConnection();
    // The worker's body. Runs on the worker thread.
    void synchronousExport();

    // Connects in the background and posts OVLBrowserConnectedNotification on the main thread
    // with "browser" (an OVLBrowser) or "error" (an OVLExportError).
    void browse();

    QString _adjustRemotePath(const QString &relativePath, const QString &localPath) const;
    // 0 replace, 1 skip, 2 abort, by the policy or the user's answer. Worker thread.
    int32_t _shouldReplaceFile(const QString &destinationPath);
    // True: abort. Worker thread.
    bool _shouldAbortOnUncopyableItem(const QString &localPath);
    // Answers, on the main thread.
    void handleDuplicateItem(int32_t action);
    void handleUncopyableItem(int32_t action);
    static bool _file(const QString &name, const OVLDirectoryListing &listing);
    // Permissions, modification date, type and creator codes of the item itself (links not
    // followed); creation dates have no place on Linux file systems.
    static QVariantMap _portableAttributesOfFile(const QString &localPath);

    // OVLServerConnectionDelegate
    void sentBytes(uint64_t count) override { addBytesSent(count); }
    bool shouldAbort() override { return mShouldAbort.load(); }

    // The connection of the running walk (subclasses read their progress from it); null after.
    OVLServerConnection::Ptr activeConnection() const;

protected:
    OVLPathExporter() = default;
    void copySettingsTo(OVLExporter &copy) const override;
    // A file target is remembered as the folder that holds it.
    void prepareHistoryEntry() override;
    // Without "pathIsDir" the dictionary means this.
    virtual bool defaultPathIsDir() const { return true; }
    // Connects a browser and reports through _browserDidConnect. Runs on the browse thread; the
    // base connects with _connectionOrError and wraps the connection without display settings.
    virtual void _connectBrowser();
    void _browserDidConnect(const std::shared_ptr<OVLBrowser> &browser, const OVLExportError &error);
    // Starts body on a worker thread that keeps the exporter alive.
    void detachWorker(std::function<void(OVLPathExporter &)> body);

    QString mPath;
    bool mPathIsDir = true;

private:
    // The steps of synchronousExport.
    struct ExportWalk;
    enum class WalkStep { Go, Skip, Stop };
    // Sends every item; false when the walk stopped (the failure kept, or the abort flag set).
    bool _walkItems(ExportWalk &w);
    // Clears the way for a top-level item that is already at the destination (asking how);
    // Skip passes over it.
    WalkStep _makeRoomForTopLevel(ExportWalk &w, const OVLDirectoryListing &listing, const QString &item,
                                  const QString &destination, const QString &type);
    // Sends one item by its type; Skip for what is never sent (pipes, sockets, devices).
    WalkStep _sendItem(ExportWalk &w, const QString &item, const QString &relative, const QString &destination,
                       const QString &type);
    // Hands the connection back to the pool and tells the end.
    void _finishWalk(ExportWalk &w);
    void _endFailedWalk(ExportWalk &w);
    int32_t ask(bool duplicate, const QString &path);

    std::atomic<bool> mShouldAbort{false};
    std::atomic<bool> mDeletingExistingFiles{false};
    int32_t mCurrentDuplicateAction = 0;
    bool mShouldAbortOnUncopyableItem = false;
    OVLExporterFeedbackDelegate *mUserFeedbackDelegate = nullptr;
    // The gate through which the worker waits for an answer.
    std::mutex mDelegateLock;
    std::condition_variable mAnswered;
    bool mQuestionOpen = false;
    mutable std::mutex mConnectionLock;
    OVLServerConnection::Ptr mActiveConnection;
    // A new connection while it connects.
    OVLServerConnection::Ptr mConnecting;
};
