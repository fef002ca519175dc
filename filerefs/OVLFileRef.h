#pragma once
// The value with which every deliverable names a file or folder: it holds the file's identity,
// not its path, so it keeps naming the file after a move or rename on its volume; path() is worked
// out from the identity on every call. Symbolic links play the part of alias files: a reference
// made from one names the final target of the chain and remembers the link it came through.
//
// A reference costs at most one open descriptor (see FileIdentity.h). References are immutable
// after creation; any thread may use them. lock()/unlock() serialise
// callers' own work on one reference; no operation takes that lock itself.
#include "FileIdentity.h"

#include "Error.h"

#include <QByteArray>
#include <QDateTime>
#include <QList>
#include <QLocale>
#include <QMutex>
#include <QString>
#include <QVariantMap>

#include <atomic>
#include <memory>
#include <mutex>

class OVLFileRefEnumerator;
class QIcon;

// Keys of the stored form (keyed archives of sessions, library state and exports).
inline const QString kOVLFileRefAliasDataKey = QStringLiteral("OVLFILEREF_ALIASDATA_KEY");
inline const QString kOVLFileRefFilePathKey = QStringLiteral("OVLFILEREF_FILEPATH_KEY");

// Attribute dictionary keys and file-type values.
inline const QString kOVLFileType = QStringLiteral("NSFileType");
inline const QString kOVLFileTypeRegular = QStringLiteral("NSFileTypeRegular");
inline const QString kOVLFileTypeDirectory = QStringLiteral("NSFileTypeDirectory");
inline const QString kOVLFileTypeSymbolicLink = QStringLiteral("NSFileTypeSymbolicLink");
inline const QString kOVLFileTypeCharacterSpecial = QStringLiteral("NSFileTypeCharacterSpecial");
inline const QString kOVLFileTypeBlockSpecial = QStringLiteral("NSFileTypeBlockSpecial");
inline const QString kOVLFileTypeSocket = QStringLiteral("NSFileTypeSocket");
inline const QString kOVLFileTypeUnknown = QStringLiteral("NSFileTypeUnknown");
inline const QString kOVLFileSize = QStringLiteral("NSFileSize");                       // qint64
inline const QString kOVLFileModificationDate = QStringLiteral("NSFileModificationDate"); // QDateTime
inline const QString kOVLFileCreationDate = QStringLiteral("NSFileCreationDate");       // QDateTime
inline const QString kOVLFilePosixPermissions = QStringLiteral("NSFilePosixPermissions"); // int
inline const QString kOVLFileReferenceCount = QStringLiteral("NSFileReferenceCount");
inline const QString kOVLFileSystemNumber = QStringLiteral("NSFileSystemNumber");       // volume
inline const QString kOVLFileSystemFileNumber = QStringLiteral("NSFileSystemFileNumber"); // inode
inline const QString kOVLFileOwnerAccountID = QStringLiteral("NSFileOwnerAccountID");
inline const QString kOVLFileGroupOwnerAccountID = QStringLiteral("NSFileGroupOwnerAccountID");
inline const QString kOVLFileOwnerAccountName = QStringLiteral("NSFileOwnerAccountName");
inline const QString kOVLFileGroupOwnerAccountName = QStringLiteral("NSFileGroupOwnerAccountName");
inline const QString kOVLFileExtensionHidden = QStringLiteral("NSFileExtensionHidden"); // false here

// Where a file lies: its volume, its folder and its name.
struct OVLFileSpec {
    uint64_t volume = 0;
    uint64_t parentID = 0;
    QString name;
};

class OVLFileRef;

// One entry of a folder as a listing found it: the reference the listing hands out, the entry's
// own name and its status, read once when the reference was made (links not followed).
struct OVLFileRefEntry {
    std::shared_ptr<OVLFileRef> ref;
    QString name; // the name in the folder (a link's own name, not its target's)
    mode_t mode = 0;
    timespec modified{};
    timespec created{};
    bool hasCreated = false; // file systems without birth times keep none

    bool isSymbolicLink() const { return S_ISLNK(mode); }
    bool isDirectory() const { return S_ISDIR(mode); }
    // In UTC (toLocalTime() to show them); the same instants as attributes() gives. Invalid for a
    // creation date the file system does not keep.
    QDateTime modificationDate() const;
    QDateTime creationDate() const;
};

// Moved in memory as a whole when a listing grows (no member points into the entry itself).
Q_DECLARE_TYPEINFO(OVLFileRefEntry, Q_RELOCATABLE_TYPE);

class OVLFileRef : public std::enable_shared_from_this<OVLFileRef> {
    struct Private {};

public:
    using Ptr = std::shared_ptr<OVLFileRef>;

    OVLFileRef(Private, FileIdentity fileRef, FileIdentity aliasRef, bool wasAliased);
    virtual ~OVLFileRef(); // out of line: anchors the class, and its archive registration, in one object file
    OVLFileRef(const OVLFileRef &) = delete;
    OVLFileRef &operator=(const OVLFileRef &) = delete;

    // --- Creation: null on failure, with the status in *error when given ---

    // resolveAlias follows a symbolic link chain to its target and remembers the link.
    static Ptr fileRefWithFSRef(const FileIdentity &identity, bool resolveAlias,
                                plat::Error *error = nullptr);
    static Ptr fileRefWithFSRef(const FileIdentity &identity, plat::Error *error = nullptr)
    {
        return fileRefWithFSRef(identity, true, error);
    }
    // A leading "~" or "~user" is expanded. -50 for a null path, -43 when nothing is there.
    static Ptr fileRefWithPath(const QString &path, bool resolveAlias, plat::Error *error = nullptr);
    static Ptr fileRefWithPath(const QString &path, plat::Error *error = nullptr)
    {
        return fileRefWithPath(path, true, error);
    }
    // Empty data gives null and no error; data that finds nothing gives -43 (malformed: -50).
    // Links found this way are followed.
    static Ptr fileRefWithAliasData(const QByteArray &data, plat::Error *error = nullptr);

    // The initialiser forms, the same as the factories above.
    static Ptr initWithFSRef(const FileIdentity &identity, bool resolveAlias, plat::Error *error = nullptr)
    {
        return fileRefWithFSRef(identity, resolveAlias, error);
    }
    static Ptr initWithFSRef(const FileIdentity &identity, plat::Error *error = nullptr)
    {
        return fileRefWithFSRef(identity, true, error);
    }
    static Ptr initWithPath(const QString &path, bool resolveAlias, plat::Error *error = nullptr)
    {
        return fileRefWithPath(path, resolveAlias, error);
    }
    static Ptr initWithPath(const QString &path, plat::Error *error = nullptr)
    {
        return fileRefWithPath(path, true, error);
    }
    static Ptr initWithAliasData(const QByteArray &data, plat::Error *error = nullptr)
    {
        return fileRefWithAliasData(data, error);
    }

    // The current path of an identity; null when it no longer exists.
    static QString pathOfFSRef(const FileIdentity *identity);

    // --- Names and attributes (each works the path out anew) ---

    QString path() const;
    QString name() const;
    QString baseName() const;
    QString displayName() const;
    // The attribute dictionary of the object itself (links not followed); empty on failure.
    QVariantMap attributes() const;
    // Applies modification date, permissions and owner IDs; other keys are ignored.
    void setAttributes(const QVariantMap &attributes) const;
    // Needs a QGuiApplication; main thread. Defined with the views (qv_filerefs_display), so that
    // programs without a display link no GUI library for it.
    QIcon icon() const;
    bool isDirectory() const;
    bool isAlias() const;
    Ptr aliasFileRef() const;
    // A direct child of the XDG trash's files folder of the file's volume.
    bool isInTrash() const;
    const FileIdentity *fsRef() const { return &mFileRef; }
    OSStatus getFSSpec(OVLFileSpec *fileSpec) const;
    // Alias data for the file; empty when it cannot be made (the file is gone).
    QByteArray aliasData() const;
    // "OVLFileRef: : 0x<ADDRESS>, <path>" (without ", <path>" when the path is null).
    QString description() const;
    QString descriptionWithLocale(const QLocale &) const { return description(); }

    // --- Navigation and changes ---

    // The parent of "/" is "/".
    Ptr parent() const;
    bool isParentOf(const OVLFileRef &other) const;
    bool isChildOf(const OVLFileRef &other) const;
    // True when this path equals the other's or lies inside it, by whole path components.
    bool isDescendentOf(const OVLFileRef &other) const;
    // Folder entries in the order the file system lists them; names beginning with "." (judged
    // after links are followed) left out; a link that leads nowhere is listed as the link.
    // Not a folder: empty and no error. Listing failure: what was read, and the error.
    QList<Ptr> childrenError(plat::Error *error) const;
    QList<Ptr> children() const { return childrenError(nullptr); }
    // The same listing with each entry's name and status as the listing read them, for callers
    // that would otherwise ask the file system for each again. With skippedNames, the names of
    // the entries it passed over (hidden, gone, or no reference could be made).
    QList<OVLFileRefEntry> entriesError(plat::Error *error, QList<QByteArray> *skippedNames = nullptr) const;
    // Null when this is not a folder or the folder cannot be opened.
    std::unique_ptr<OVLFileRefEnumerator> childEnumerator() const;
    // -120 when this is not a folder; -43 when there is no such child. Links are followed.
    Ptr childWithName(const QString &name, plat::Error *error = nullptr) const;
    // Never replaces anything: a taken name fails with -48. -120 when this is not a folder;
    // -37 for a name with "/" or NUL, or "." or "..".
    Ptr createChildWithName(const QString &name, bool asDirectory, plat::Error *error = nullptr) const;
    Ptr createChildIfNeededWithName(const QString &name, bool asDirectory,
                                    plat::Error *error = nullptr) const;
    // Renames in place; the reference keeps naming the file. Never replaces an existing file
    // (-48); -37 for a name with "/" or NUL, or "." or "..".
    bool renameWithName(const QString &name, plat::Error *error = nullptr) const;

    // --- Identity, stored form, locking ---

    bool isEqual(const OVLFileRef *other) const { return isEqualTo(other); }
    // Same class and the same file-system object (else equal path strings).
    bool isEqualTo(const OVLFileRef *other) const;
    // 0 for the same object; else the paths' case-sensitive order. A vanished file (null path)
    // sorts before any path; two vanished files by device and inode.
    int compare(const OVLFileRef &other) const;
    // The volume's number; all references on one volume share it.
    uint32_t hash() const;

    // The stored form: both keys; no alias data when none can be made, "" when no path can be.
    QVariantMap encodedForm() const;
    // The alias data first, then the stored path; null when neither finds a file.
    static Ptr fromEncodedForm(const QVariantMap &form);
    // A new reference through the stored form; null when that no longer finds the file.
    Ptr copy() const;
    // Registers the class "OVLFileRef" with the keyed archiver (done at load time as well;
    // calling it again does nothing). Decoding always makes an OVLFileRef.
    static void registerArchiveClass();

    void lock() { mLock.lock(); }
    void unlock() { mLock.unlock(); }

private:
    friend class OVLFileRefEnumerator;
    // One entry of a folder as a listing through folderFd hands it out (folderPath the folder's
    // path as the listing found it), or no reference when the listing skips it (hidden, gone, or
    // no reference can be made).
    static OVLFileRefEntry listedEntry(int folderFd, const QByteArray &folderPath, const char *entryName,
                                       unsigned char entryType);

    bool mWasAliased = false;
    FileIdentity mAliasRef; // the object the reference was made from (the link, when resolved)
    FileIdentity mFileRef;  // the object named
    QMutex mLock; // small: every reference of a listing holds one
};
