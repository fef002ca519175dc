/*
 * Turns tracks and outside files into editor documents and follows those documents until they
 * close. openTrack() and openFile() both go through openDocument() and adopt(), which makes this
 * object the document's delegate, so that closing it comes back to editorDidClose() and restarts
 * the cache work cancelled at opening. A file not known as a track goes through the import
 * question first, whose files wait in mImportUserInfo until alertDidEnd(). Added files reach
 * saveEditor(), either at once or, while their editor is still loading, by way of
 * mPendingImportFiles and the editor's messages.
 */
#include "QVLibraryOpener.h"

#include "OVLAudioConverter.h"
#include "OVLAudioFileEditor.h"
#include "OVLAudioFileWriterCatalogue.h"
#include "OVLLibraryModel.h"
#include "QVCacheMaintainer.h"
#include "QVLibraryDocuments.h"

#include "Defaults.h"
#include "LocalizedString.h"
#include "QVIdentity.h"

#include <QDialog>
#include <QFileInfo>
#include <QMessageBox>
#include <QPushButton>
#include <QWidget>

#include <algorithm>

namespace {

QString localized(const char *text) { return plat::localizedString(QString::fromUtf8(text), QStringLiteral("Library")); }

OVLFileRef::Ptr fileOf(const QVariantMap &track, const char *key)
{
    return track.value(QString::fromLatin1(key)).value<OVLFileRef::Ptr>();
}

// A reference without a path counts as no file at all.
bool hasPath(const OVLFileRef::Ptr &file) { return file && !file->path().isEmpty(); }

} // namespace

// The maintainer is held by plain pointer and never deleted here, so it has to outlive this object
// unless it is null.
QVLibraryOpener::QVLibraryOpener(std::shared_ptr<OVLLibraryModel> library, QWidget *window,
                                 QVCacheMaintainer *cacheMaintainer, QObject *parent)
    : QObject(parent), mLibrary(std::move(library)), mWindow(window), mCacheMaintainer(cacheMaintainer)
{
}

QVLibraryOpener::~QVLibraryOpener()
{
    // Editors and documents can live longer than this object, so they must stop pointing to it as
    // their delegate.
    for (const auto &editor : mPendingImportFiles)
        editor->setDelegate(nullptr);
    for (const QPointer<QVAudioFileEditor> &document : mOpenEditors)
        if (document && document->delegate() == this)
            document->setDelegate(nullptr);
    // The alerts belong to the window, or to nobody without one, so they would otherwise stay up
    // after this object is gone. Deleting a null pointer does nothing.
    delete mImportAlert.data();
    delete mFailureAlert.data();
}

bool QVLibraryOpener::autoUpdateCacheFiles()
{
    const QVariant enabled = plat::Defaults::standard(QStringLiteral(QV_APP_ID)).value(QStringLiteral("AutoCacheUpdateEnabled"));
    // A setting that was never stored counts as on; just a stored false value turns the updates
    // off.
    return enabled.isNull() || enabled.toBool();
}

QList<QVAudioFileEditor *> QVLibraryOpener::openEditors() const
{
    QList<QVAudioFileEditor *> open;
    // An entry turns null when its document is destroyed, so the list may hold gaps until adopt()
    // next clears them.
    for (const QPointer<QVAudioFileEditor> &document : mOpenEditors)
        if (document)
            open << document.data();
    return open;
}

void QVLibraryOpener::showWindow()
{
    if (mWindow) {
        mWindow->show();
        mWindow->raise();
    }
}

bool QVLibraryOpener::windowHasSheet() const
{
    if (!mWindow)
        return false;
    // The search covers dialogs at any depth below the window. Hidden and non-modal ones don't
    // count.
    const QList<QDialog *> dialogs = mWindow->findChildren<QDialog *>();
    return std::any_of(dialogs.begin(), dialogs.end(), [](const QDialog *d) {
        return d->isVisible() && d->windowModality() != Qt::NonModal;
    });
}

void QVLibraryOpener::showUnableToOpen(const QString &name)
{
    showWindow();
    auto *alert = new QMessageBox(QMessageBox::Warning, QString(), localized("Unable to open track"), QMessageBox::NoButton,
                                  mWindow);
    alert->setObjectName(QStringLiteral("QVUnableToOpenTrackAlert"));
    alert->setInformativeText(localized("Unable to open: ") + name);
    alert->addButton(localized("OK"), QMessageBox::AcceptRole);
    alert->setAttribute(Qt::WA_DeleteOnClose);
    alert->setWindowModality(mWindow ? Qt::WindowModal : Qt::ApplicationModal);
    // Follows the newest alert and turns null by itself once closing has deleted it. open()
    // returns at once, so the caller goes on while the alert shows.
    mFailureAlert = alert;
    alert->open();
}

void QVLibraryOpener::showError(const plat::Error &error)
{
    showWindow();
    auto *alert = new QMessageBox(QMessageBox::Warning, QString(), error.localizedDescription(), QMessageBox::Ok, mWindow);
    alert->setObjectName(QStringLiteral("QVOpenTrackErrorAlert"));
    alert->setAttribute(Qt::WA_DeleteOnClose);
    alert->setWindowModality(mWindow ? Qt::WindowModal : Qt::ApplicationModal);
    mFailureAlert = alert;
    alert->open();
}

void QVLibraryOpener::adopt(QVAudioFileEditor *document)
{
    // openTrack() passes its result on without checking it, so null is accepted here.
    if (!document)
        return;
    document->setDelegate(this);
    // Entries of destroyed documents are cleared first. A document that was merely brought forward
    // may be listed already and must not be listed twice.
    mOpenEditors.removeAll(nullptr);
    if (!mOpenEditors.contains(document))
        mOpenEditors << document;
}

// The open document of the file brought forward, else a new one; null with *error set when it
// could not be opened.
QVAudioFileEditor *QVLibraryOpener::openDocument(const OVLFileRef::Ptr &file, plat::Error *error)
{
    QVLibraryDocuments *documents = QVLibraryDocuments::shared();
    // This way out leaves *error untouched, so null doesn't always come with a reason.
    if (!documents || !hasPath(file))
        return nullptr;
    // An open document is looked for first, so that one file doesn't end up in two editors.
    if (QVAudioFileEditor *open = documents->documentForFile(file)) {
        open->orderFront();
        return open;
    }
    return documents->openDocumentWithContentsOfFile(file->path(), true, error);
}

QVAudioFileEditor *QVLibraryOpener::openTrack(const QVariantMap &track)
{
    const OVLFileRef::Ptr original = fileOf(track, "Original");
    const OVLFileRef::Ptr cached = fileOf(track, "Cached");
    // Playback lets go before anything else happens, even if the track turns out to have no files;
    // the releaser may therefore be given null references.
    if (mPlaybackReleaser)
        mPlaybackReleaser(original, cached);
    if (!original && !cached)
        return nullptr;
    // The cache job must not write the track while it is edited.
    if (mCacheMaintainer)
        mCacheMaintainer->cancelUpdateForFile(original ? original : cached);
    QVAudioFileEditor *document = nullptr;
    // The original is tried first and the first success ends the search. If the original fails,
    // its error is shown and the cached file is still tried, so an alert and an open document can
    // come from the same call.
    for (const OVLFileRef::Ptr &file : {original, cached}) {
        if (document || !hasPath(file))
            continue;
        plat::Error error;
        document = openDocument(file, &error);
        if (!document)
            showError(error);
    }
    adopt(document);
    return document;
}

void QVLibraryOpener::editTracks(const QList<QVariantMap> &tracks)
{
    for (const QVariantMap &track : tracks)
        openTrack(track);
}

void QVLibraryOpener::openFile(const OVLFileRef::Ptr &file, const QString &typeName)
{
    if (!file || !mLibrary)
        return;
    const std::optional<QVariantMap> entry = mLibrary->infoForFile(file);
    // An entry with "Files" is a group and not a track, so it is treated like a file the library
    // doesn't know.
    const bool isTrack = entry && !entry->contains(QStringLiteral("Files"));
    if (!isTrack) {
        // While the question is up, further files join it instead of raising another. File and
        // type are appended together so that both lists keep the same length: two files arriving
        // during the question for a first one make three, settled by one answer.
        if (mImportAlert) {
            QVariantList files = mImportUserInfo.value(QStringLiteral("fileRefs")).toList();
            QStringList types = mImportUserInfo.value(QStringLiteral("docTypes")).toStringList();
            files << QVariant::fromValue(file);
            types << typeName;
            // The lists above are copies, so they have to be put back into the map.
            mImportUserInfo.insert(QStringLiteral("fileRefs"), files);
            mImportUserInfo.insert(QStringLiteral("docTypes"), types);
            return;
        }
        showWindow();
        auto *alert = new QMessageBox(QMessageBox::Question, QString(),
                                      localized("Opening an audio file that isn't in the library."), QMessageBox::NoButton,
                                      mWindow);
        alert->setObjectName(QStringLiteral("QVImportAlert"));
        alert->setInformativeText(localized("Would you like to import this file before opening it?"));
        QPushButton *yes = alert->addButton(localized("Yes"), QMessageBox::YesRole);
        yes->setObjectName(QStringLiteral("yes"));
        QPushButton *cancel = alert->addButton(localized("Cancel"), QMessageBox::RejectRole);
        cancel->setObjectName(QStringLiteral("cancel"));
        QPushButton *no = alert->addButton(localized("No"), QMessageBox::NoRole);
        no->setObjectName(QStringLiteral("no"));
        alert->setDefaultButton(yes);
        alert->setEscapeButton(cancel);
        alert->setAttribute(Qt::WA_DeleteOnClose);
        alert->setWindowModality(mWindow ? Qt::WindowModal : Qt::ApplicationModal);
        mImportAlert = alert;
        mImportUserInfo = {{QStringLiteral("fileRefs"), QVariantList{QVariant::fromValue(file)}},
                           {QStringLiteral("docTypes"), QStringList{typeName}}};
        // mImportUserInfo is read when the question ends and not captured now, so files that
        // joined meanwhile are included. Closing the alert without Yes or No counts as Cancel.
        connect(alert, &QMessageBox::finished, this, [this, alert, yes, no] {
            const QAbstractButton *clicked = alert->clickedButton();
            const int code = clicked == yes ? kImportAnswerYes : clicked == no ? kImportAnswerNo : kImportAnswerCancel;
            alertDidEnd(code, mImportUserInfo);
        });
        alert->open();
        return;
    }
    // As in openTrack(), a running cache update must not write the file while it is edited.
    if (mCacheMaintainer)
        mCacheMaintainer->cancelUpdateForFile(file);
    if (QVAudioFileEditor *document = openDocument(file, nullptr)) {
        adopt(document);
        return;
    }
    // entry is set here, since isTrack was true. With another sheet already on the window the
    // failure raises no further alert. The name falls back to the file's base name when the
    // library has none.
    if (!windowHasSheet())
        showUnableToOpen(entry->value(QStringLiteral("name")).toString().isEmpty()
                             ? OVLLibrary::baseName(file)
                             : entry->value(QStringLiteral("name")).toString());
}

void QVLibraryOpener::alertDidEnd(int returnCode, const QVariantMap &userInfo)
{
    // Both lists are copied out before the members are cleared, because userInfo may be
    // mImportUserInfo itself and would be emptied with it.
    const QVariantList files = userInfo.value(QStringLiteral("fileRefs")).toList();
    const QStringList types = userInfo.value(QStringLiteral("docTypes")).toStringList();
    // Reset by hand, as the alert may not be deleted yet. A file arriving from here on gets a
    // question of its own.
    mImportAlert = nullptr;
    mImportUserInfo.clear();
    if (returnCode == kImportAnswerCancel)
        return;
    QVLibraryDocuments *documents = QVLibraryDocuments::shared();
    QStringList failures;
    const qsizetype count = std::min(files.size(), types.size());
    for (qsizetype i = 0; i < count; ++i) {
        const OVLFileRef::Ptr file = files[i].value<OVLFileRef::Ptr>();
        if (!file)
            continue;
        OVLFileRef::Ptr target = file;
        if (returnCode == kImportAnswerYes) {
            // Imported files go to the library's head, whatever group is selected; addFile() is
            // the one that honours the selection.
            target = mLibrary ? addFileToGroup(file, mLibrary->head()) : nullptr;
            // A failed import is noted by name and the loop goes on, so one bad file doesn't hold
            // back the others.
            if (!target) {
                failures << file->name();
                continue;
            }
        }
        QVAudioFileEditor *document = documents && hasPath(target)
                                          ? documents->openDocumentWithContentsOfFile(target->path(), true, nullptr)
                                          : nullptr;
        if (!document) {
            failures << target->name();
            continue;
        }
        // Just an imported file is adopted. One opened where it lies can't be saved, and this
        // object neither lists it nor becomes its delegate.
        if (returnCode == kImportAnswerYes)
            adopt(document);
        else
            document->setCanSave(false);
    }
    // Files that could not be imported or read are named rather than dropped.
    if (!failures.isEmpty())
        showUnableToOpen(failures.join(QStringLiteral(", ")));
}

// Needs a library, which both callers check. The initial data is loaded for the reference the
// library returned, not for the one passed in.
OVLFileRef::Ptr QVLibraryOpener::addFileToGroup(const OVLFileRef::Ptr &file, const QVariantMap &group)
{
    const OVLFileRef::Ptr added = mLibrary->addFile(file, group, QString());
    if (added)
        loadInitialDataForFile(added);
    return added;
}

bool QVLibraryOpener::addFile(const OVLFileRef::Ptr &file)
{
    if (!file || !mLibrary)
        return false;
    // Without a provider, or when it finds no selected group, the file goes to the library's head.
    const std::optional<QVariantMap> group = mSelectedGroup ? mSelectedGroup() : std::nullopt;
    return addFileToGroup(file, group.value_or(mLibrary->head())) != nullptr;
}

void QVLibraryOpener::loadInitialDataForFile(const OVLFileRef::Ptr &file)
{
    std::shared_ptr<QVFileEditor> editor = QVFileEditor::initWithFileRef(file);
    // The file stays in the library even if no editor can be made for it; it just gets no
    // description or settings here.
    if (!editor)
        return;
    if (editor->isLoading()) {
        // The list keeps the editor alive while it loads. It is also where the delegate methods
        // look the editor up, so it is filled before the delegate is set.
        mPendingImportFiles.push_back(editor);
        editor->setDelegate(this);
        return;
    }
    loadInitialMetaForEditor(editor);
}

bool QVLibraryOpener::saveEditor(const std::shared_ptr<QVFileEditor> &editor)
{
    if (!editor || !mLibrary)
        return false;
    const OVLFileRef::Ptr file = editor->fileRef();
    // Starts from the metadata already stored, so keys other than the two written below survive.
    QVariantMap meta = mLibrary->getMetaForFile(file).value_or(QVariantMap());
    const QVariantMap settings = editor->settings();
    const QVariantMap encode = settings.value(QStringLiteral("EncodeSettings")).toMap();
    // Missing encode settings give an empty map and a file type of 0 instead of stopping the save.
    const uint32_t fileType = encode.value(QStringLiteral("fileType")).toUInt();
    const QVariantMap encoderSettings = encode.value(QStringLiteral("encoderSettings")).toMap();
    meta.insert(QStringLiteral("Description"),
                QStringLiteral("%1, %2").arg(OVLAudioFileWriterCatalogue::formatNameForFileType(fileType),
                                             OVLAudioConverter::descriptionWithEncoderSettings(encoderSettings)));
    meta.insert(QStringLiteral("AudioFileEditorSettings"), settings);
    return mLibrary->setMetaForFile(meta, file);
}

void QVLibraryOpener::loadInitialMetaForEditor(const std::shared_ptr<QVFileEditor> &editor) { saveEditor(editor); }

void QVLibraryOpener::editorDidBecomePlayable(OVLAudioEditor *editor)
{
    // Saves what is known so far but leaves the editor in the list. editorDidFinishLoading() saves
    // again and overwrites both keys with the final settings.
    for (const auto &pending : mPendingImportFiles)
        if (pending.get() == editor)
            loadInitialMetaForEditor(pending);
}

void QVLibraryOpener::editorDidFinishLoading(OVLAudioEditor *editor)
{
    auto it = std::find_if(mPendingImportFiles.begin(), mPendingImportFiles.end(),
                           [editor](const std::shared_ptr<QVFileEditor> &e) { return e.get() == editor; });
    // An editor that isn't pending is ignored, so a repeated message does nothing.
    if (it == mPendingImportFiles.end())
        return;
    // This copy must be taken before the erase, which could otherwise drop the last reference and
    // destroy the editor in the middle of its own call.
    std::shared_ptr<QVFileEditor> pending = *it;
    mPendingImportFiles.erase(it);
    loadInitialMetaForEditor(pending);
    // Let go of it after the editor has finished telling.
    pending->setDelegate(nullptr);
    // The queued call does nothing but hold a reference, which is released when the event loop has
    // run it.
    QMetaObject::invokeMethod(this, [pending] {}, Qt::QueuedConnection);
}

// Dropped already at this point, so openEditors() doesn't offer a document that is on its way out.
void QVLibraryOpener::editorWillClose(QVAudioFileEditor *document) { mOpenEditors.removeAll(document); }

void QVLibraryOpener::editorDidClose(QVAudioFileEditor *document)
{
    mOpenEditors.removeAll(document);
    // Opening the track cancelled its cache update, so a new one is asked for here, unless there
    // is no maintainer or automatic updates are turned off.
    if (!document || !mCacheMaintainer || !autoUpdateCacheFiles())
        return;
    if (const OVLFileRef::Ptr file = document->fileRef()) {
        mCacheMaintainer->updateCacheForFile(file, false);
        mCacheMaintainer->start();
    }
}
