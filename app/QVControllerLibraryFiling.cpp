/*
 * Asks through a sheet what to do with a finished recorder's files, then files them in the library
 * or moves them to the trash, and resets the recorder. The recorder is held as a member while the
 * sheet is open and handed to the end handler when it closes. Filing takes the files one by one:
 * it adds the original and its cached copy, clears a different track off the wanted name, and only
 * then renames the new track and writes its metadata.
 */
#include "QVControllerLibraryFiling.h"
#include "QVLibraryWindow.h"

#include "OVLLibrary.h"
#include "QVLibrarySaveAsPanel.h"
#include "QVSessionApplication.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStandardPaths>

#include <utility>

void QVControllerLibraryFiling::beginSheet(const std::shared_ptr<QVSessionRecorder> &finished)
{
    QWidget *window = mOwner.window();
    // Made once and reused by later sheets, which is why the name is cleared when a sheet ends.
    if (!mPanel)
        mPanel = new QVLibrarySaveAsPanel(window);
    mSheetRecorder = finished;
    // The exchange empties the member as the sheet ends, so a repeated callback passes null and
    // returns without filing or trashing twice.
    mPanel->beginSheetForWindow(window, [this](int code) { sheetDidEnd(code, std::exchange(mSheetRecorder, nullptr)); });
    if (window && mPanel->isWindow())
        mPanel->setGeometry(mOwner.positionSheet(mPanel->geometry()));
}

// Code 1 files the recordings and any other code trashes them; with code 1 but no library the
// files stay where they are. The reset comes last because filing still reads the recorder's
// session and metadata.
void QVControllerLibraryFiling::sheetDidEnd(int returnCode, const std::shared_ptr<QVSessionRecorder> &recorder)
{
    if (!recorder)
        return;
    OVLLibrary *library = OVLLibrary::sharedLibrary();
    const QVariantList files = recorder->recordedFiles();
    if (returnCode == 1 && library)
        fileRecordings(*library, *recorder, files);
    else if (returnCode != 1)
        trashRecordings(files);
    mPanel->setName(QString(QLatin1String("")));
    recorder->reset();
}

void QVControllerLibraryFiling::fileRecordings(OVLLibrary &library, QVSessionRecorder &recorder, const QVariantList &files)
{
    QString trackName = mPanel->name();
    // Drops only the last extension: "Take.1.wav" becomes "Take.1", while ".wav" stays whole
    // because its dot is at position 0.
    if (const int dot = trackName.lastIndexOf(QLatin1Char('.')); dot > 0)
        trackName.truncate(dot);
    QVariantMap group = mPanel->locationGroup().value_or(library.head());
    int splitCount = 1;
    for (const QVariant &v : files) {
        const QVariantMap entry = v.toMap();
        const OVLFileRef::Ptr original = OVLAudioRecorder::fileRefOfEntry(entry, QStringLiteral("original"));
        const OVLFileRef::Ptr cached = OVLAudioRecorder::fileRefOfEntry(entry, QStringLiteral("cached"));
        if (!original)
            continue;
        const QVariantMap track = addFiles(library, original, cached, group);
        QString name = trackName;
        // The counter moves only on split entries: two splits and a final part named "Take" become
        // "Take_split 1", "Take_split 2" and "Take".
        if (entry.value(QStringLiteral("split")).toBool())
            name += QStringLiteral("_split %1").arg(splitCount++);
        removeTrackNamed(library, group, name, original);
        library.renameTrack(track, name);
        library.setMeta(metaForEntry(recorder, entry), original);
        library.noteNewFile(original);
        QVSessionApplication *app = QVSessionApplication::shared();
        if (recorder.session() && recorder.session()->openFile() && app && !app->isTerminating())
            app->openDocument(original->path());
    }
}

// Returns the original's library entry. Where the cached file got an entry of its own, that is
// folded in under "Cached" and its row is taken out of the caller's group map.
QVariantMap QVControllerLibraryFiling::addFiles(OVLLibrary &library, const OVLFileRef::Ptr &original,
                                                const OVLFileRef::Ptr &cached, QVariantMap &group)
{
    library.addFile(original, group);
    if (cached)
        library.addFile(cached, group);
    QVariantMap track = library.infoForFile(original).value_or(QVariantMap());
    if (!cached)
        return track;
    library.addFile(cached, group);
    const QVariantMap cachedEntry = library.infoForFile(cached).value_or(QVariantMap());
    if (cachedEntry != track) {
        track.insert(QStringLiteral("Cached"), QVariant::fromValue(cached));
        QVariantMap table = group.value(QStringLiteral("Files")).toMap();
        // Done before the rename below, while the file still has the name its row is looked up by.
        table.remove(OVLLibrary::baseName(cached));
        group.insert(QStringLiteral("Files"), table);
        // An original with base name "Take" and a cached file "tmp.caf" give "Take.cached.caf".
        QString newName = OVLLibrary::baseName(original) + QStringLiteral(".cached");
        const QString ext = QFileInfo(cached->name()).suffix();
        if (!ext.isEmpty())
            newName += QLatin1Char('.') + ext;
        cached->renameWithName(newName);
    }
    return track;
}

void QVControllerLibraryFiling::removeTrackNamed(OVLLibrary &library, const QVariantMap &group, const QString &name,
                                                 const OVLFileRef::Ptr &original)
{
    // Reads the group afresh from the library, since the passed map may be older than the files
    // just added; the passed map serves if the library has no entry.
    const std::optional<QVariantMap> refreshed = library.infoForFile(group.value(QStringLiteral("FileRef")).value<OVLFileRef::Ptr>());
    const QVariantMap table = (refreshed ? *refreshed : group).value(QStringLiteral("Files")).toMap();
    const QVariantMap old = table.value(name).toMap();
    // The new recording may already hold this name. Equal paths mean it is the same track, and
    // removing it would drop what was just added.
    const bool sameTrack = !old.isEmpty() && old.value(QStringLiteral("Original")).value<OVLFileRef::Ptr>()
        && old.value(QStringLiteral("Original")).value<OVLFileRef::Ptr>()->path() == original->path();
    if (old.isEmpty() || sameTrack)
        return;
    if (QVLibraryWindow *window = mOwner.library()) {
        for (const char *key : {"Original", "Cached"})
            if (auto f = old.value(QLatin1String(key)).value<OVLFileRef::Ptr>())
                window->cancelCacheUpdateForFile(f);
    }
    library.removeFile(old);
}

// The entry's duration wins over the recorder's, and the result is copied into both editor
// settings, which are created if absent. For a 20-second part of a 60-second recording all three
// places say 20.
QVariantMap QVControllerLibraryFiling::metaForEntry(const QVSessionRecorder &recorder, const QVariantMap &entry)
{
    QVariantMap meta = recorder.metaDictionary();
    if (entry.contains(QStringLiteral("duration")))
        meta.insert(QStringLiteral("duration"), entry.value(QStringLiteral("duration")));
    if (meta.contains(QStringLiteral("duration"))) {
        for (const char *key : {"AudioFileEditorSettings", "CachedEditorSettings"}) {
            QVariantMap settings = meta.value(QLatin1String(key)).toMap();
            settings.insert(QStringLiteral("duration"), meta.value(QStringLiteral("duration")));
            meta.insert(QLatin1String(key), settings);
        }
    }
    return meta;
}

void QVControllerLibraryFiling::trashRecordings(const QVariantList &files)
{
    // Without the user's data folder Qt puts trashed files below the current directory.
    QDir().mkpath(QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation));
    for (const QVariant &v : files) {
        const QVariantMap entry = v.toMap();
        for (const char *key : {"original", "cached"})
            if (auto f = OVLAudioRecorder::fileRefOfEntry(entry, QLatin1String(key)); f && !f->path().isEmpty())
                QFile::moveToTrash(f->path());
    }
}
