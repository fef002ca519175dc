#pragma once
// What the recorder, the sessions and the editors ask of the recording library: free names for
// files about to be written, reserved names of recordings in progress, recording new files with
// their meta lists, and free space. OVLLibraryModel (library/model) implements it for the
// program.
//
// Threads. Main thread, except that the naming operations (pathForNew..., reserveName,
// removeReservedName) are also called from converter threads at an automatic split; every
// implementation serialises them.
#include "OVLFileRef.h"

#include <QString>
#include <QVariantMap>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

class QObject;

inline const QString kOVLLibraryChangedNotification = QStringLiteral("OVLLibraryChangedNotification");
inline const QString kOVLLibraryCancelCacheUpdateNotification = QStringLiteral("CancelCacheUpdate");

class OVLLibrary {
public:
    virtual ~OVLLibrary() = default;

    // The library's sheet that asks for a track name and a group. The window is the one the sheet
    // is attached to (a QWidget); didEnd gets 1 (OK, after the panel's own replace questions) or
    // 0, once. Main thread only.
    class SaveAsPanel {
    public:
        virtual ~SaveAsPanel() = default;
        // Opens with the name cleared.
        virtual void beginSheetForWindow(QObject *window, std::function<void(int)> didEnd) = 0;
        virtual QString name() const = 0;
        // The chosen group's folder, else the library's root.
        virtual OVLFileRef::Ptr location() const = 0;
        // The location's path plus the name (plus the required extension when one is set).
        virtual QString path() const = 0;
        virtual void setRequiredFileType(const QString &extension) { (void)extension; }
    };

    // The export progress sheet. Time remaining -1 means unknown. Cancel ends it with 0,
    // dismiss() with 1; both order it out. Main thread only.
    class ExportProgressSheet {
    public:
        virtual ~ExportProgressSheet() = default;
        virtual void setMessage(const QString &message) = 0;
        // Resets the progress to 0, then shows the sheet on window.
        virtual void beginSheetForWindow(QObject *window, std::function<void(int)> didEnd) = 0;
        virtual void setProgress(float progress) = 0;
        virtual void setRate(float rate) = 0;
        virtual void setTimeRemaining(double seconds) = 0;
        virtual void dismiss() = 0;
    };

    // The one library of the process; null until one is installed. The caller keeps the
    // answer only for the current call.
    static OVLLibrary *sharedLibrary() { return sharedSlot().get(); }
    static void setSharedLibrary(std::shared_ptr<OVLLibrary> library) { sharedSlot() = std::move(library); }

    // The library package folder.
    virtual OVLFileRef::Ptr fileRef() const = 0;
    // The root group's entry ({"FileRef", "Files"}).
    virtual QVariantMap head() const = 0;
    // Free bytes on the library's volume less the reserve (1 GiB on the start-up disk, 256 MiB
    // elsewhere); 0 at or below the reserve.
    virtual uint64_t spaceAvailable() const = 0;

    // A free path in directory for a file "base.original.ext" ("base.cached.ext"): the base, then
    // "base 1" ... "base 9999" ("1" ... for an empty base), avoiding the group's tracks, the
    // reserved names and existing files. Null when none is free or the directory is unusable.
    // Nothing is reserved or created.
    virtual QString pathForNewOriginalFileWithName(const QString &name, const OVLFileRef::Ptr &directory) = 0;
    virtual QString pathForNewCacheFileWithName(const QString &name, const OVLFileRef::Ptr &directory) = 0;
    // YES when added; NO when the name was reserved already.
    virtual bool reserveName(const QString &baseName) = 0;
    // Removes every occurrence.
    virtual void removeReservedName(const QString &baseName) = 0;

    // Adds the file to the group of its parent folder.
    virtual void noteNewFile(const OVLFileRef::Ptr &file) = 0;
    virtual void addFile(const OVLFileRef::Ptr &file, const QVariantMap &group) = 0;
    // Merges meta into the track's user meta (see getMetaForFile) and writes it; false when the
    // list was not written (unreadable, or the write failed), and then nothing changed.
    virtual bool setMeta(const QVariantMap &meta, const OVLFileRef::Ptr &originalFile) = 0;
    // A group's entry ({"FileRef", "Files": base name -> {"Original", "Cached", "Meta"}}) or a
    // track's entry; nothing for a reference outside the library.
    virtual std::optional<QVariantMap> infoForFile(const OVLFileRef::Ptr &file) = 0;
    virtual bool renameTrack(const QVariantMap &track, const QString &baseName) = 0;
    virtual bool removeFile(const QVariantMap &track) = 0;
    // Group name -> group entry of the group's sub-groups; the top's for a null group.
    virtual QVariantMap subGroupsInGroup(const std::optional<QVariantMap> &group) = 0;
    virtual QString libraryIconName() const { return QStringLiteral("library"); }
    // While it imports or rebuilds its cache; the start/stop hot key waits for it.
    virtual bool updating() const { return false; }
    // The library window; a library without one does nothing.
    virtual void showWindow() {}
    // A file handed to the library from outside (opened by the user); without an importer,
    // nothing happens.
    virtual void openFile(const OVLFileRef::Ptr &file, const QString &typeName) { (void)file, (void)typeName; }
    // Whether openFile reaches an importer (else files are better opened without the library).
    virtual bool opensFiles() const { return false; }
    virtual QString groupIconName() const { return QStringLiteral("group"); }

    // ---- a track's user meta (the editor's stored state)
    // The track's user meta dictionary: empty when it has none; nothing for a file outside the
    // library. A list that cannot be read answers empty or nothing, and a write then fails rather
    // than replace it.
    virtual std::optional<QVariantMap> getMetaForFile(const OVLFileRef::Ptr &file)
    {
        (void)file;
        return std::nullopt;
    }
    // Stores the dictionary as the track's user meta (replacing it); whether the list was written
    // (false for a file outside the library, an unreadable list or a failed write).
    virtual bool setMetaForFile(const QVariantMap &meta, const OVLFileRef::Ptr &file)
    {
        (void)meta, (void)file;
        return false;
    }
    // The track's meta file and cached encode; null when there is none.
    virtual OVLFileRef::Ptr metaFileForFile(const OVLFileRef::Ptr &file) { (void)file; return nullptr; }
    virtual OVLFileRef::Ptr cachedFileForFile(const OVLFileRef::Ptr &file) { (void)file; return nullptr; }
    // The library's sheets; null where the library has none to show (the caller then goes on
    // without one).
    virtual std::unique_ptr<SaveAsPanel> makeSaveAsPanel() { return nullptr; }
    virtual std::unique_ptr<ExportProgressSheet> makeExportProgressSheet() { return nullptr; }

    // The library's base name of a file name: without its extension and without the inner
    // extension "original", "cached" or "meta" (Take 2.original.m4a -> Take 2).
    static QString baseNameOfName(const QString &name)
    {
        QString n = name;
        auto dropExtension = [](QString &s) {
            const int dot = s.lastIndexOf(QLatin1Char('.'));
            if (dot > 0 && dot < s.size() - 1) {
                const QString ext = s.mid(dot + 1);
                s.truncate(dot);
                return ext;
            }
            return QString();
        };
        dropExtension(n);
        const int dot = n.lastIndexOf(QLatin1Char('.'));
        if (dot > 0) {
            const QString inner = n.mid(dot + 1);
            if (inner == QLatin1String("original") || inner == QLatin1String("cached") || inner == QLatin1String("meta"))
                n.truncate(dot);
        }
        return n;
    }
    static QString baseName(const OVLFileRef::Ptr &file)
    {
        return file ? baseNameOfName(file->name()) : QString();
    }

private:
    static std::shared_ptr<OVLLibrary> &sharedSlot()
    {
        static std::shared_ptr<OVLLibrary> slot;
        return slot;
    }
};
