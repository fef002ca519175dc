#pragma once
// The recording library: the package folder held in memory as a tree of groups (folders) and
// tracks (file families), with the naming, adding, moving, renaming and removing of library
// files, each track's meta list, the repairs made while loading, and free space for recordings.
//
// Threads. One lock guards the tree and the reserved names; every operation may be called from
// any thread. Threads other than the main one (upgrade, cache loader, import) read snapshots
// (head(), infoForFile(), the copies the queries answer) and change the tree only through these
// operations. Delegate messages and "OVLLibraryChangedNotification" are delivered on the main
// thread, after the change, never under the lock.
#include "OVLLibrary.h"

#include <QDateTime>
#include <QMap>
#include <QStringList>

#include <functional>
#include <memory>
#include <mutex>

class OVLLibraryLoader;
class OVLLibraryModel;
class OVLLibraryRepair;
struct OVLLibraryGroup;
struct OVLLibraryTrack;

// What the library tells its window. Every message is optional (a default does nothing); each
// gets a snapshot of the entry as it is after the change.
class OVLLibraryModelDelegate {
public:
    virtual ~OVLLibraryModelDelegate() = default;
    virtual void libraryFileInfoLoaded(OVLLibraryModel *, const QVariantMap &track) { (void)track; }
    virtual void libraryFileAdded(OVLLibraryModel *, const QVariantMap &track) { (void)track; }
    virtual void libraryFileWillBeRenamed(OVLLibraryModel *, const QVariantMap &track) { (void)track; }
    virtual void libraryFileRenamed(OVLLibraryModel *, const QVariantMap &track) { (void)track; }
    virtual void libraryGroupWillBeRenamed(OVLLibraryModel *, const QVariantMap &group) { (void)group; }
    virtual void libraryGroupRenamed(OVLLibraryModel *, const QVariantMap &group) { (void)group; }
    virtual void libraryFileRemoved(OVLLibraryModel *, const QVariantMap &track) { (void)track; }
    virtual void libraryGroupRemoved(OVLLibraryModel *, const QVariantMap &group) { (void)group; }
    virtual void libraryFileMoved(OVLLibraryModel *, const QVariantMap &track) { (void)track; }
};

class OVLLibraryModel : public OVLLibrary {
public:
    // Numbers of numbered names each operation tries.
    static constexpr int kNewFileTries = 10000;
    static constexpr int kGroupTries = 1000;
    static constexpr int kMoveTries = 100;
    static constexpr uint64_t kStartupDiskReserve = 1073741824ull;
    static constexpr uint64_t kOtherDiskReserve = 268435456ull;

    // The library of the package folder; null when there is no folder there. Loading waits for
    // reload().
    static std::shared_ptr<OVLLibraryModel> initWithFileRef(const OVLFileRef::Ptr &package);
    // The same for a path; a missing folder is made first (with the folders above it).
    static std::shared_ptr<OVLLibraryModel> initWithPath(const QString &path);
    ~OVLLibraryModel() override;

    // The file-name extensions of the audio the recorder writes, which the program accepts.
    static QStringList defaultAcceptedFileTypes();

    // ---- set-up (before reload)
    void setDelegate(OVLLibraryModelDelegate *delegate);
    // Extensions (any case is compared in lower case) and four-character types as "'TYPE'".
    void setAcceptedFileTypes(const QStringList &types);
    QStringList acceptedFileTypes() const;
    void setContainerFileExtension(const QString &extension);
    QString containerFileExtension() const;
    void setLibraryIconName(const QString &name);
    void setGroupIconName(const QString &name);
    // The sheet that names a new track: the program with windows hands in its maker (main thread).
    using SaveAsPanelFactory = std::function<std::unique_ptr<SaveAsPanel>()>;
    void setSaveAsPanelFactory(SaveAsPanelFactory factory) { mSaveAsPanelFactory = std::move(factory); }
    std::unique_ptr<SaveAsPanel> makeSaveAsPanel() override
    {
        return mSaveAsPanelFactory ? mSaveAsPanelFactory() : nullptr;
    }
    // The progress sheet of the editor's exports, likewise.
    using ExportProgressSheetFactory = std::function<std::unique_ptr<ExportProgressSheet>()>;
    void setExportProgressSheetFactory(ExportProgressSheetFactory factory)
    {
        mExportProgressSheetFactory = std::move(factory);
    }
    std::unique_ptr<ExportProgressSheet> makeExportProgressSheet() override
    {
        return mExportProgressSheetFactory ? mExportProgressSheetFactory() : nullptr;
    }
    QString libraryIconName() const override;
    QString groupIconName() const override;

    // ---- loading
    // Reads the package folder anew into a new tree, tidying each folder as it goes: meta lists
    // without a track are deleted, surplus cached files trashed, a lone cached file made the
    // original.
    void reload();
    // Enters the package's sub-folders that have no group yet as groups, without touching the
    // disk otherwise; with recurse, their contents too.
    void loadMissingChildren(bool recurse);

    // ---- the interface
    OVLFileRef::Ptr fileRef() const override { return mTop; }
    QVariantMap head() const override;
    uint64_t spaceAvailable() const override;
    QString pathForNewOriginalFileWithName(const QString &name, const OVLFileRef::Ptr &directory) override;
    QString pathForNewCacheFileWithName(const QString &name, const OVLFileRef::Ptr &directory) override;
    bool reserveName(const QString &baseName) override;
    void removeReservedName(const QString &baseName) override;
    void noteNewFile(const OVLFileRef::Ptr &file) override;
    void addFile(const OVLFileRef::Ptr &file, const QVariantMap &group) override;
    bool setMeta(const QVariantMap &meta, const OVLFileRef::Ptr &originalFile) override;
    std::optional<QVariantMap> infoForFile(const OVLFileRef::Ptr &file) override;
    bool renameTrack(const QVariantMap &track, const QString &baseName) override;
    bool removeFile(const QVariantMap &entry) override;
    QVariantMap subGroupsInGroup(const std::optional<QVariantMap> &group) override;
    std::optional<QVariantMap> getMetaForFile(const OVLFileRef::Ptr &file) override;
    bool setMetaForFile(const QVariantMap &meta, const OVLFileRef::Ptr &file) override;
    OVLFileRef::Ptr metaFileForFile(const OVLFileRef::Ptr &file) override;
    OVLFileRef::Ptr cachedFileForFile(const OVLFileRef::Ptr &file) override;

    // ---- files and groups (group arguments are group entries; an empty map is the top group)
    // Brings a file into a group: renamed in place, moved within the package or copied in, under
    // the base name given or its own. The file in the library (the moved or copied one), or null
    // when the type is not accepted or nothing could be put there.
    OVLFileRef::Ptr addFile(const OVLFileRef::Ptr &file, const QVariantMap &group, const QString &rename);
    // Moves a track's family into another group under a free numbered base name.
    bool moveFile(const QVariantMap &track, const QVariantMap &group);
    bool moveFileRef(const OVLFileRef::Ptr &file, const QVariantMap &group);
    // A new group folder (numbered when the name is taken) in the group; null on failure.
    std::optional<QVariantMap> createGroupWithName(const QString &name, const QVariantMap &parent, bool notify = true);
    std::optional<QVariantMap> groupWithName(const QString &folderName, const QVariantMap &parent) const;
    // Trashes the group's folder; the top group is never removed.
    bool removeGroup(const QVariantMap &group);
    bool removeAllFilesRelatedTo(const OVLFileRef::Ptr &file);
    QVariantMap filesInGroup(const QVariantMap &group) const;
    // Tracks in the group and every group below it.
    int fileCountInGroup(const QVariantMap &group) const;
    std::optional<QVariantMap> parentGroupForFile(const OVLFileRef::Ptr &file);
    OVLFileRef::Ptr originalFileForFile(const OVLFileRef::Ptr &file);
    // Where the track's cached file is or goes (base.cached.aif beside the original).
    QString cachedPathForFile(const OVLFileRef::Ptr &file);
    // An edit of a track's or group's name (what the window's name cells do): the files or the
    // folder are renamed, and the delegate hears of it around the change.
    bool setTrackName(const QVariantMap &track, const QString &name);
    bool setGroupName(const QVariantMap &group, const QString &name);
    void noteUpdatedFile(const OVLFileRef::Ptr &file);
    void postLibraryChangedNotification();
    QStringList reservedNames() const;

    // Moves the groups (sub-folders) and tracks (file families) of a plain folder into the
    // package, under free names; anything else stays where it is, and the folder goes only when
    // it is left empty. Nothing is deleted. How many groups and tracks were moved, -1 when the
    // folder cannot be read. Call reload() afterwards.
    int adoptFolder(const QString &folderPath);

    // ---- versions
    // Whether the package's version file asks for the upgrade (missing, unreadable or older).
    bool needsUpgrade() const;
    // Rewrites every track's meta list in the current form (sub-groups before a group's tracks),
    // then writes the version file. False when a list could not be rewritten (the version file
    // is then left as it was, so the next start tries again).
    bool upgrade();
    bool writeVersionFile() const;

    // What opens files handed to the library from outside (the library window's importer);
    // without one they are ignored. Called on the main thread.
    using FileOpener = std::function<void(const OVLFileRef::Ptr &file, const QString &typeName)>;
    void setFileOpener(FileOpener opener);
    void openFile(const OVLFileRef::Ptr &file, const QString &typeName) override;
    // The library window's answers to showWindow() and updating(); without them, nothing and NO.
    // Main thread.
    void setWindowHooks(std::function<void()> show, std::function<bool()> updating);
    void showWindow() override;
    bool updating() const override;
    bool opensFiles() const override;

    // ---- seams for tests of full disks
    void setFreeSpaceSource(std::function<uint64_t(const QString &path)> freeBytes,
                            std::function<bool(const QString &path)> onStartupDisk);

private:
    using Track = OVLLibraryTrack;
    using Group = OVLLibraryGroup;
    using TrackPtr = std::shared_ptr<Track>;
    using GroupPtr = std::shared_ptr<Group>;

    explicit OVLLibraryModel(OVLFileRef::Ptr package);

    // All below run with mLock held.
    // A snapshot is made only for a delegate that hears of it.
    void tellLoaded(const TrackPtr &track);
    GroupPtr groupForFolderPath(const QString &path) const;
    GroupPtr groupOfEntry(const QVariantMap &group) const;
    GroupPtr parentOf(const GroupPtr &group) const;
    // The group and the track a file belongs to (the track may be null); stale members of the
    // track are dropped on the way.
    bool locate(const OVLFileRef::Ptr &file, GroupPtr *group, TrackPtr *track, GroupPtr *asGroup);
    TrackPtr trackOfEntry(const QVariantMap &track, GroupPtr *group);
    QVariantMap trackMap(const TrackPtr &track) const;
    QVariantMap groupMap(const GroupPtr &group, bool deep = true) const;
    QString pathForNewFile(const QString &name, const OVLFileRef::Ptr &directory, const QString &inner);
    bool writeMeta(const QVariantMap &meta, const OVLFileRef::Ptr &file, bool merge);
    bool accepts(const OVLFileRef &file) const;
    OVLFileRef::Ptr addFileLocked(const OVLFileRef::Ptr &file, const GroupPtr &group, const QString &rename);
    // The file in the group's folder: renamed in place, moved within the package or copied in;
    // null when it is not taken or could not be put there. A file moved from another group
    // names the group and track it leaves.
    OVLFileRef::Ptr placeFile(const OVLFileRef::Ptr &file, const GroupPtr &group, const QString &rename,
                              GroupPtr *formerGroup, TrackPtr *formerTrack);
    // The file entered as a member of the track of its base name in the group, made when missing.
    TrackPtr enterMember(const GroupPtr &group, const OVLFileRef::Ptr &member);
    bool renameTrackLocked(const TrackPtr &track, const GroupPtr &group, const QString &name);
    bool removeTrackLocked(const TrackPtr &track, const GroupPtr &group);
    bool removeGroupLocked(const GroupPtr &group, bool notify);

    // Delivery of delegate messages and notifications after the lock is let go.
    void tell(std::function<void(OVLLibraryModelDelegate *)> message);
    void flush();

    mutable std::recursive_mutex mLock;
    OVLFileRef::Ptr mRoot; // "/" when the library made its own folder
    OVLFileRef::Ptr mTop;
    QString mTopPath;
    GroupPtr mDatabase;
    OVLLibraryModelDelegate *mDelegate = nullptr;
    QStringList mAcceptedFileTypes;
    QString mContainerFileExtension;
    QString mLibraryIconName = QStringLiteral("library");
    QString mGroupIconName = QStringLiteral("group");
    QStringList mReservedNames;
    FileOpener mFileOpener;
    std::function<void()> mShowWindow;
    std::function<bool()> mUpdating;
    std::function<uint64_t(const QString &)> mFreeBytes;
    std::function<bool(const QString &)> mOnStartupDisk;
    SaveAsPanelFactory mSaveAsPanelFactory;
    ExportProgressSheetFactory mExportProgressSheetFactory;
    QList<std::function<void()>> mPending;
    std::shared_ptr<int> mLifeToken = std::make_shared<int>(0);
    // Reading the package into the tree and the repairs on the way; the loader uses the repairs.
    std::unique_ptr<OVLLibraryRepair> mRepair;
    std::unique_ptr<OVLLibraryLoader> mLoader;
};
