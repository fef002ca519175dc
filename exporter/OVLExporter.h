#pragma once
// The base of every exporter: one list of local files sent to one destination in the background.
// It keeps the file list, the optional renaming through a delegate, the byte counters and the
// current file, the replacement policy, the export history shared by all of the maker's
// programs, the dictionary form used by history and shortcuts, and the keychain helpers.
//
// Exporters are always made through make<T>() (or newInstanceOfClass), so that they can hand
// themselves to worker threads and notifications. Configure on the main thread, then export()
// once. Finished, Failed and Aborted arrive on the main thread, exactly one per export.
#include "OVLExportError.h"
#include "OVLFileRef.h"

#include "Defaults.h"
#include "Error.h"

#include <QHash>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QVariant>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

class OVLExporter;
class OVLExportDestination;

inline const QString OVLExportStartingNotification = QStringLiteral("OVLExportStartingNotification");
inline const QString OVLExportFinishedNotification = QStringLiteral("OVLExportFinishedNotification");
inline const QString OVLExportFailedNotification = QStringLiteral("OVLExportFailedNotification");
inline const QString OVLExportAbortedNotification = QStringLiteral("OVLExportAbortedNotification");
inline const QString OVLHistoryDidChangeNotification = QStringLiteral("OVLHistoryDidChangeNotification");

inline const QString OVLExporterPrefsSuite = QStringLiteral("com.vevozeder.exporter");
inline const QString kOVLExportHistoryKey = QStringLiteral("OVLExportHistory");
inline const QString kOVLExportShortcutsKey = QStringLiteral("OVLExportShortcuts");
inline const QString kOVLConnectionKeepAliveSecondsKey = QStringLiteral("OVLConnectionKeepAliveSeconds");

// Replacement policy and the answers to the duplicate question.
enum : int32_t { kOVLReplace = 0, kOVLSkip = 1, kOVLAsk = 2, kOVLAbortExport = 2 };

// Moves "OVLExportShortcuts" and "OVLExportHistory" from the running application's own domain
// into the shared one. Does its work once per process; the exporter's readers of the shared
// domain call it first, and the program calls it at start. Main thread.
void InitializeOVLExporterFramework();
// The shared domain "com.vevozeder.exporter" (locked, written through).
plat::Defaults &OVLExporterDefaults();
// The running application's identifier: its desktop-file id where the application object names
// one, else the reversed organisation domain and the application name ("com.vevozeder.quavix_studio").
QString OVLExporterApplicationIdentifier();

// All path components but the first ("a/b/c" gives "b/c", "/a" gives "a"); "" for fewer than 2.
QString stringByDeletingFirstPathComponent(const QString &path);
// A name that stays one plain component wherever it is joined to a folder.
bool OVLIsPlainFileName(const QString &name);

class OVLExporterDelegate {
public:
    virtual ~OVLExporterDelegate() = default;
    // The file name, without folder, the item gets at the destination. Main thread.
    virtual QString exporterRemoteNameForLocalPath(OVLExporter &exporter, const QString &localPath) = 0;
};

class OVLExporter : public std::enable_shared_from_this<OVLExporter> {
public:
    using Ptr = std::shared_ptr<OVLExporter>;
    using Factory = std::function<Ptr()>;
    // Makes the summary view of an exporter (a widget; the export panels register it).
    using SummaryViewFactory = std::function<QObject *(const OVLExporter &)>;

    template <class T>
    static std::shared_ptr<T> make()
    {
        auto p = std::make_shared<T>();
        p->init();
        return p;
    }

    virtual ~OVLExporter();
    OVLExporter(const OVLExporter &) = delete;
    OVLExporter &operator=(const OVLExporter &) = delete;

    // --- Classes by name (history and shortcuts store the class name) ---
    static void registerClass(const QString &className, Factory factory);
    // A new exporter of a registered class; null for any other name.
    static Ptr newInstanceOfClass(const QString &className);
    static void setSummaryViewFactory(SummaryViewFactory factory);

    virtual QString className() const = 0;

    // --- History (shared domain), oldest first ---
    static QList<Ptr> history();
    static void _setHistory(const QList<Ptr> &history);
    void addToHistory();

    // --- Initialisers and forms ---
    // Policy 2, deletesOriginalFiles from the destination, no remote names.
    virtual void init();
    // From the dictionary form; false (with *error) when a stored local file cannot be resolved.
    virtual bool initWithDictionary(const QVariantMap &dictionary, plat::Error *error = nullptr);
    virtual QVariantMap encodeAsDictionary() const;
    // A new exporter of the same class with the same files, policy and deletesOriginalFiles (and
    // what subclasses add); no delegate, user info, keychain flag, counters or remote names.
    Ptr copy() const;

    // --- Settings ---
    OVLExporterDelegate *delegate() const { return mDelegate; }
    void setDelegate(OVLExporterDelegate *delegate) { mDelegate = delegate; }
    bool deletesOriginalFiles() const { return mDeletesOriginals; }
    void setDeletesOriginalFiles(bool deletes) { mDeletesOriginals = deletes; }
    int32_t replacementPolicy() const { return mReplacePolicy; }
    void setReplacementPolicy(int32_t policy) { mReplacePolicy = policy; }
    QList<OVLFileRef::Ptr> localFileRefs() const { return mLocalFileRefs; }
    void setLocalFileRefs(const QList<OVLFileRef::Ptr> &refs);
    QVariant userInfo() const { return mUserInfo; }
    void setUserInfo(const QVariant &info) { mUserInfo = info; }
    bool usesKeychain() const { return mUsesKeychain; }
    void setUsesKeychain(bool uses) { mUsesKeychain = uses; }
    // Each reference's current path; one whose item has gone keeps the path it had when the
    // files were set, so that the export can name it (never null, one per reference).
    QStringList localFilePaths() const;
    // One reference per path; an empty list clears. A path that cannot be resolved fails with
    // "Bad input path <path>. <reason>" and leaves the list as it was.
    bool setLocalFilePaths(const QStringList &paths, plat::Error *error = nullptr);
    virtual QStringList remoteFilenames() const;
    virtual bool isEqualToExporter(const OVLExporter &other) const;

    // --- Settings by name (the panels bind their fields to them, and carry them over when the
    // user picks another protocol). The base answers "deletesOriginalFiles", "replacementPolicy"
    // and "usesKeychain"; subclasses add theirs ("host", "username", "password", "port" ...).
    // An invalid QVariant for a key the class does not have. Main thread.
    virtual QVariant valueForKey(const QString &key) const;
    // False (nothing changes) for a key the class does not have or a value of the wrong kind.
    virtual bool setValueForKey(const QVariant &value, const QString &key);
    bool respondsToKey(const QString &key) const { return valueForKey(key).isValid(); }
    // Exporters with a login read their password from, or store it in, the keyring here (the
    // base has none: nothing to do). Main thread; the keyring call may wait on the session bus.
    virtual void loadPasswordFromKeychain() {}
    virtual bool savePasswordToKeychain() { return true; }

    // --- What subclasses supply ---
    // Starts the export and returns at once. False (with *error, nothing posted) when it cannot
    // start: no local files ("Insufficient Parameters"), or a file target with several items.
    // A remote name that is not one plain file name fails the export (Failed is posted).
    virtual bool exportFiles(plat::Error *error = nullptr) = 0;
    // The summary view through the registered factory; null without one. Main thread.
    QObject *summaryView() const;
    virtual OVLExportDestination *destination() const { return nullptr; }
    virtual QString description() const { return className(); }
    virtual QString longDescription() const { return description(); }
    virtual QString suggestedName() const;
    virtual void abort() {}

    // --- Progress, any thread ---
    uint64_t totalBytes() const { return mTotalBytes.load(std::memory_order_relaxed); }
    virtual uint64_t bytesSent() const { return mBytesSent.load(std::memory_order_relaxed); }
    // NaN when both counters are 0.
    virtual float progress() const;
    QString currentFile() const;
    void setCurrentFile(const QString &path);

    // --- Helpers for subclasses ---
    bool _shouldRenameFiles() const { return mDelegate != nullptr; }
    // Checks the files, asks for remote names, sums the sizes and posts Starting. False with
    // *error when it cannot start (a bad remote name has then posted Failed).
    bool _prepareForExport(plat::Error *error);
    void _notifyFinished();
    void _notifyFailedDueToError(const OVLExportError &error);
    void _notifyFailedDueToError(const plat::Error &error);
    void _notifyAborted();
    // True once one of Finished, Failed or Aborted has been posted for this export.
    bool hasEnded() const { return mEnded.load(); }

    // A new private folder (mode 0700) inside base, by default the per-user temporary folder;
    // empty on failure.
    static QString _createUniqueDirectory(const QString &base = QString());
    // Copies the renamed items into a new private folder inside base (as above; the others are
    // listed as they are); the folder, or empty when it or a copy cannot be made. The caller
    // removes the folder.
    QString _directoryWithRenamedLocalFiles(QStringList *paths, const QString &base = QString()) const;
    // Moves each item to the trash, in order; false at the first that fails.
    static bool _moveFilesToTrash(const QStringList &paths);

    // Keychain helpers (see OVLKeychain.h for the thread rule). Nothing is touched unless
    // usesKeychain is set and host and user are not empty.
    QString _keychainPasswordForProtocol(uint32_t protocol, const QString &host, uint16_t port,
                                         const QString &user) const;
    bool _savePassword(const QString &password, uint32_t protocol, const QString &host, uint16_t port,
                       const QString &user) const;
    // A null password deletes the item (true when there was none).
    bool _savePassword(std::nullptr_t, uint32_t protocol, const QString &host, uint16_t port,
                       const QString &user) const;

    void _removeDuplicatesFromHistoryList(QList<Ptr> &list) const;

protected:
    OVLExporter() = default;
    // Extended by subclasses to copy their own settings into a new instance of their class.
    virtual void copySettingsTo(OVLExporter &copy) const;
    virtual Ptr makeEmpty() const = 0;
    // Called on the copy that addToHistory keeps, after its policy is reset and before its files
    // are cleared: subclasses drop what should not be remembered as a destination.
    virtual void prepareHistoryEntry() {}
    void addBytesSent(uint64_t count) { mBytesSent.fetch_add(count, std::memory_order_relaxed); }
    void setBytesSent(uint64_t count) { mBytesSent.store(count, std::memory_order_relaxed); }
    void setTotalBytes(uint64_t count) { mTotalBytes.store(count, std::memory_order_relaxed); }
    void resetEnd() { mEnded.store(false); }
    QString remoteNameForLocalPath(const QString &localPath) const { return mRemoteNames.value(localPath); }
    bool hasRemoteNames() const { return !mRemoteNames.isEmpty(); }

private:
    bool claimEnd();
    void postEnd(const QString &name, const QVariantMap &userInfo);
    bool savePasswordImpl(const QString *password, uint32_t protocol, const QString &host, uint16_t port,
                          const QString &user) const;

    OVLExporterDelegate *mDelegate = nullptr;
    QHash<QString, QString> mRemoteNames;
    QList<OVLFileRef::Ptr> mLocalFileRefs;
    QStringList mLocalFilePathsWhenSet; // one per reference
    QString mCurrentFile;
    mutable std::mutex mCurrentFileLock;
    int32_t mReplacePolicy = kOVLAsk;
    bool mDeletesOriginals = false;
    bool mUsesKeychain = false;
    QVariant mUserInfo;
    std::atomic<uint64_t> mBytesSent{0};
    std::atomic<uint64_t> mTotalBytes{0};
    std::atomic<bool> mEnded{false};
};
