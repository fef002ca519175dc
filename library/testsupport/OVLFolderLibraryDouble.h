#pragma once
// A stand-in for the recording library, backed by a plain folder: every sub-folder is a group,
// every file family base.original.ext / base.cached.ext / base.meta.plist is a track. It keeps
// the library's naming rules (numbered free names, reserved names, the space reserve) so that
// recordings made before the library exists land where the library will find them. Serves the
// program and the tests until the library proper replaces it.
//
// Threads: any; one lock serialises the reserved names and the naming.
#include "OVLLibrary.h"

#include <QStringList>

#include <mutex>

class OVLFolderLibraryDouble : public OVLLibrary {
public:
    // Null when the folder cannot be made or is not a directory.
    static std::shared_ptr<OVLFolderLibraryDouble> create(const QString &folderPath);

    OVLFileRef::Ptr fileRef() const override { return mFolder; }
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
    bool removeFile(const QVariantMap &track) override;
    QVariantMap subGroupsInGroup(const std::optional<QVariantMap> &group) override;
    // The user meta is the "User" entry of the binary property list "<base>.meta.plist"; a list
    // without one (written before it had one) is all user meta.
    std::optional<QVariantMap> getMetaForFile(const OVLFileRef::Ptr &file) override;
    bool setMetaForFile(const QVariantMap &meta, const OVLFileRef::Ptr &file) override;
    OVLFileRef::Ptr metaFileForFile(const OVLFileRef::Ptr &file) override;
    OVLFileRef::Ptr cachedFileForFile(const OVLFileRef::Ptr &file) override;

    // The sheets are whatever the program (the widgets) or a test installs; none by default.
    using SaveAsPanelFactory = std::function<std::unique_ptr<SaveAsPanel>()>;
    using ExportProgressSheetFactory = std::function<std::unique_ptr<ExportProgressSheet>()>;
    void setSheetFactories(SaveAsPanelFactory saveAs, ExportProgressSheetFactory progress);
    std::unique_ptr<SaveAsPanel> makeSaveAsPanel() override;
    std::unique_ptr<ExportProgressSheet> makeExportProgressSheet() override;

    // The reserve and free-space figures the rule is applied to, for tests of a full disk;
    // nothing means the volume's own free bytes.
    void setFreeBytesForTesting(std::optional<uint64_t> freeBytes);
    static uint64_t spaceAfterReserve(uint64_t freeBytes, bool onStartupDisk);
    QStringList reservedNames() const;
    // The files noted so far, in order (paths).
    QStringList notedFiles() const;

private:
    explicit OVLFolderLibraryDouble(OVLFileRef::Ptr folder) : mFolder(std::move(folder)) {}
    QString pathForNewFile(const QString &name, const OVLFileRef::Ptr &directory, const QString &inner);
    QVariantMap groupEntry(const QString &folderPath) const;
    QVariantMap trackEntry(const QString &folderPath, const QString &base) const;
    bool insideLibrary(const QString &path) const;
    QString metaPathForFile(const OVLFileRef::Ptr &file) const;
    // Replaces the "User" entry, or merges into it; false when the list cannot be read.
    bool writeUserMeta(const QVariantMap &meta, const OVLFileRef::Ptr &file, bool merge);

    OVLFileRef::Ptr mFolder;
    mutable std::mutex mLock;
    QStringList mReservedNames;
    QStringList mNotedFiles;
    std::optional<uint64_t> mFreeBytesForTesting;
    SaveAsPanelFactory mSaveAsPanelFactory;
    ExportProgressSheetFactory mExportProgressSheetFactory;
};
