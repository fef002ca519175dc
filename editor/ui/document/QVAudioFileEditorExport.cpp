// Export, split and Save As of the editor document. Export and split fill one queue of
// (absolute region, path, format) entries that runs, once the sheet that filled it has closed,
// one entry at a time through the engine's export behind the library's progress sheet; every file
// written goes into the library with editor settings of its own. Save As copies the source
// into the library with stored edits that keep only the selection.
#include "QVAudioFileEditor.h"
#include "QVEditorDocumentExport.h"

#include "FileManagerAdditions.h"
#include "OVLAudioFileEditor.h"
#include "LocalizedString.h"
#include "RegularFile.h"
#include "OVLAudioConverter.h"
#include "OVLAudioFileWriter.h"
#include "OVLFileNameFormatter.h"
#include "OVLFormatters.h"
#include "OVLSplitOptionsSheetController.h"
#include "QVAudioEditorOverView.h"
#include "QVAudioFileEditorWindow.h"
#include "QVFilePanels.h"
#include "UndoManager.h"

#include <QDir>
#include <QFile>
#include <QFileDialog>
#include <QFileInfo>
#include <QMessageBox>
#include <QTimer>

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <cmath>
#include <limits>
#include <unistd.h>
#include <utility>
#include <vector>

namespace {

const QString kAudioFileEditorSettings = QStringLiteral("AudioFileEditorSettings");
const QString kEncodeSettings = QStringLiteral("EncodeSettings");
const QString kGraphSettings = QStringLiteral("GraphSettings");
const QString kFileType = QStringLiteral("fileType");
constexpr int kMaxNameTries = 1000;

QString localized(const char *text) { return plat::localizedString(QString::fromUtf8(text)); }

// Where the next export panel opens, for every editor of the program.
QString &lastExportFolder()
{
    static QString folder;
    return folder;
}

// Puts an export made whole under its private name in place where nothing is: at target, or at
// the next free name when another file took target meanwhile (nothing is replaced). The path it
// now has; empty with errno set when it could not be synced or renamed (it stays where it was).
QString placeExportedFile(const QString &temporary, const QString &target)
{
    const int fd = ::open(QFile::encodeName(temporary).constData(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return {};
    bool placed = plat::renameIntoPlace(fd, temporary, target, false);
    int err = errno;
    ::close(fd);
    if (placed)
        return target;
    if (err != EEXIST) {
        errno = err;
        return {};
    }
    const QFileInfo info(target);
    const QString name = plat::enumeratedName(info.fileName(), info.path(), kMaxNameTries);
    if (name.isEmpty()) {
        errno = EEXIST;
        return {};
    }
    // Over the empty file just made to hold the name.
    const QString free = QDir(info.path()).filePath(name);
    if (plat::renameIntoPlace(-1, temporary, free, true))
        return free;
    err = errno;
    QFile::remove(free);
    errno = err;
    return {};
}

QVariant regionValue(const OVLAudioRegion::Ptr &region) { return region ? QVariant::fromValue(region) : QVariant(); }

OVLAudioRegion::Ptr regionOf(const QVariant &value) { return value.value<OVLAudioRegion::Ptr>(); }

uint32_t fileTypeOf(const QVariantMap &format)
{
    bool ok = false;
    const qulonglong type = format.value(kFileType).toULongLong(&ok);
    return ok && type <= std::numeric_limits<uint32_t>::max() ? uint32_t(type) : 0;
}

// One file-name component whatever was typed: a "/" never reaches another folder.
QString fileNameComponent(QString name)
{
    name.replace(QLatin1Char('/'), QLatin1Char('-'));
    return OVLFileNameFormatter().stringObjectForValue(name);
}

// The writer gives every file its format's extension: ask for the name it will write.
QString withExtension(const QString &fileName, const QString &extension)
{
    if (extension.isEmpty())
        return fileName;
    const int dot = fileName.lastIndexOf(QLatin1Char('.'));
    const QString base = dot > 0 ? fileName.left(dot) : fileName;
    if (dot > 0 && fileName.mid(dot + 1) == extension)
        return fileName;
    return base + QLatin1Char('.') + extension;
}

} // namespace

// ---- sheets of the window ------------------------------------------------------------------------

void QVAudioFileEditor::windowWillBeginSheet()
{
    // A sheet takes the window's input: a control lit under it would only mislead.
    if (mUi.editorView && !mSheetTrackingOff) {
        mSheetTrackingOff = true;
        mUi.editorView->setTrackingRectsEnabled(false);
    }
}

void QVAudioFileEditor::windowDidEndSheet()
{
    if (mUi.editorView && mSheetTrackingOff)
        mUi.editorView->setTrackingRectsEnabled(true);
    mSheetTrackingOff = false;
    if (openChosenFile())
        return;
    mExport->sheetDidEnd();
}

// What the sheet that ended asked for: the split it chose, then the queue when it holds anything.
void QVEditorDocumentExport::sheetDidEnd()
{
    if (mExportInProgress)
        return;
    if (mSplitOptionsSheetController && mSplitOptionsSheetController->returnCode() == 1)
        runChosenSplit(*mSplitOptionsSheetController);
    if (!mExportPaths.isEmpty())
        startExportRun();
}

void QVEditorDocumentExport::runChosenSplit(OVLSplitOptionsSheetController &sheet)
{
    sheet.resetReturnCode();
    const QVariantMap options = sheet.splitOptions();
    const OVLFileRef::Ptr location = sheet.saveLocation();
    const QString name = sheet.name();
    switch (sheet.splitMethod()) {
    case OVLSplitOptionsSheetController::kSplitOnDuration:
        splitOnDuration(options.value(QStringLiteral("hours")).toDouble() * 3600 +
                            options.value(QStringLiteral("minutes")).toDouble() * 60 +
                            options.value(QStringLiteral("seconds")).toDouble(),
                        location, name);
        break;
    case OVLSplitOptionsSheetController::kSplitOnSize: {
        const int unit = options.value(QStringLiteral("unit")).toInt();
        const double scale = unit == 0 ? 1048576.0 : unit == 1 ? 1024.0 : 1.0;
        const double bytes = double(float(options.value(QStringLiteral("count")).toDouble())) * scale;
        uint32_t size = 0;
        if (bytes > double(std::numeric_limits<uint32_t>::max()))
            size = std::numeric_limits<uint32_t>::max();
        else if (bytes > 0) // not NaN, not negative
            size = uint32_t(bytes);
        splitOnSize(size, location, name);
        break;
    }
    case OVLSplitOptionsSheetController::kSplitAtMarkers:
        splitWithMarkers(options.value(QStringLiteral("selectedOnly")).toBool(), location, name);
        break;
    default:
        break;
    }
}

OVLSplitOptionsSheetController *QVEditorDocumentExport::splitOptionsSheetController()
{
    if (!mSplitOptionsSheetController)
        mSplitOptionsSheetController = new OVLSplitOptionsSheetController(ui.window.data());
    return mSplitOptionsSheetController;
}

OVLLibrary::ExportProgressSheet *QVEditorDocumentExport::exportProgressController()
{
    if (!mExportProgressController)
        if (OVLLibrary *lib = d.library())
            mExportProgressController = lib->makeExportProgressSheet();
    return mExportProgressController.get();
}

void QVEditorDocumentExport::endEditingInWindow()
{
    // A field being edited hands over its text when it loses the focus.
    if (ui.window)
        if (QWidget *focus = ui.window->focusWidget())
            focus->clearFocus();
}

void QVEditorDocumentExport::showUnexpectedError(OSStatus code)
{
    auto *box = new QMessageBox(QMessageBox::Warning, QString(),
                                QStringLiteral("%1 %2").arg(localized("Unexpected error: ")).arg(code),
                                QMessageBox::Ok, ui.window.data());
    d.showAlertSheet(box);
}

void QVAudioFileEditor::showAlertSheet(QMessageBox *box)
{
    box->setObjectName(QStringLiteral("exportAlert"));
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->setWindowModality(mUi.window ? Qt::WindowModal : Qt::ApplicationModal);
    // No reply is awaite
    box->open();
}

QVEditorDocumentExport::~QVEditorDocumentExport()
{
    delete mExportProgressUpdateTimer;
}

void QVEditorDocumentExport::setExportInProgress(bool running)
{
    mExportInProgress = running;
    if (engine())
        engine()->setEditsHeld(running);
}

// ---- commands ------------------------------------------------------------------------------------

void QVEditorDocumentExport::exportAudio()
{ showExportSaveSheet(); }

void QVEditorDocumentExport::saveDocumentAs()
{ showSaveAsSheet(); }

void QVEditorDocumentExport::split()
{ showSplitSheet(); }

void QVEditorDocumentExport::showExportSaveSheet()
{
    if (!engine())
        return;
    endEditingInWindow();
    if (auto *progress = exportProgressController())
        progress->setMessage(localized("Exporting..."));
    auto *panel = new QFileDialog(ui.window.data(), localized("Export"));
    panel->setObjectName(QStringLiteral("exportPanel"));
    panel->setAcceptMode(QFileDialog::AcceptSave);
    panel->setFileMode(QFileDialog::AnyFile);
    panel->setOption(QFileDialog::DontUseNativeDialog);
    const uint32_t type = fileTypeOf(engine()->encodeSettings());
    const QString extension = OVLAudioFileWriter::pathExtensionForFileType(type);
    if (!extension.isEmpty()) {
        panel->setDefaultSuffix(extension);
        QString typeName = OVLAudioFileWriter::formatNameForFileType(type);
        if (typeName.isEmpty())
            typeName = extension;
        panel->setNameFilter(QStringLiteral("%1 (*.%2)").arg(typeName, extension));
    }
    panel->setDirectory(QVFilePanels::folderOr(lastExportFolder()));
    QVFilePanels::showDetailsWhole(panel);
    if (engine()->fileRef())
        panel->selectFile(withExtension(OVLLibrary::baseName(engine()->fileRef()), extension));
    panel->setAttribute(Qt::WA_DeleteOnClose);
    panel->setWindowModality(Qt::WindowModal);
    QPointer<QVAudioFileEditor> self(&d);
    d.connect(panel, &QFileDialog::finished, &d, [self, panel](int result) {
        if (!self)
            return;
        const QStringList chosen = panel->selectedFiles();
        self->exportPanelDidEnd(result == QDialog::Accepted ? 1 : 0, chosen.value(0));
        self->windowDidEndSheet();
    });
    d.windowWillBeginSheet();
    panel->open();
}

void QVEditorDocumentExport::exportPanelDidEnd(int returnCode, const QString &path)
{
    if (returnCode != 1 || path.isEmpty() || !engine())
        return;
    lastExportFolder() = QFileInfo(path).path();
    OVLAudioRegion::Ptr region;
    if (ui.editorView)
        if (const auto selection = ui.editorView->selectedRegion(); selection && selection->length() > 0)
            region = ui.editorView->absoluteRegionWithRelativeRegion(*selection);
    if (!region)
        region = engine()->absoluteTotalRegion();
    exportRegions({regionValue(region)}, {path}, {QVariant()});
}

// ---- the queue ---------------------------------------------------------------------------------

void QVEditorDocumentExport::exportRegions(const QVariantList &regions, const QStringList &paths,
                                      const QVariantList &settings)
{
    mExportRegions = regions;
    mExportPaths = paths;
    mExportSettings = settings;
    mExportedFileRefs.clear();
}

void QVEditorDocumentExport::startExportRun()
{
    setExportInProgress(true);
    if (auto *progress = exportProgressController()) {
        mExportProgressSheetUp = true;
        QPointer<QVAudioFileEditor> self(&d);
        progress->beginSheetForWindow(ui.window.data(), [self, this](int code) {
            if (self)
                exportProgressSheetDidEnd(code);
        });
    }
    if (!mExportProgressUpdateTimer) {
        mExportProgressUpdateTimer = new QTimer(&d);
        mExportProgressUpdateTimer->setInterval(200);
        QObject::connect(mExportProgressUpdateTimer, &QTimer::timeout, &d, [this] { updateExportProgress(); });
    }
    mExportProgressUpdateTimer->start();
    runNextExport();
}

void QVEditorDocumentExport::clearExportQueue()
{
    mExportRegions.clear();
    mExportPaths.clear();
    mExportSettings.clear();
}

void QVEditorDocumentExport::endExportRun()
{
    if (mExportProgressUpdateTimer)
        mExportProgressUpdateTimer->stop();
    if (mExportProgressSheetUp && mExportProgressController) {
        mExportProgressSheetUp = false;
        mExportProgressController->dismiss();
    }
    // A progress sheet whose end did not come through (none shown) ends the run here.
    setExportInProgress(false);
}

void QVEditorDocumentExport::runNextExport()
{
    if (!engine() || mExportPaths.isEmpty()) {
        clearExportQueue();
        endExportRun();
        return;
    }
    const OVLAudioRegion::Ptr region = regionOf(mExportRegions.value(0));
    const QString path = mExportPaths.first();
    const QVariantMap settings = mExportSettings.value(0).toMap();
    const QVariantMap format = settings.isEmpty() ? engine()->encodeSettings() : settings;
    const QFileInfo info(path);
    const QString folder = info.path();
    const QString wanted =
        withExtension(info.fileName(), OVLAudioFileWriter::pathExtensionForFileType(fileTypeOf(format)));

    OSStatus code = 1;
    // What an export killed half-way left in the folder goes before this run adds its own.
    if (!mSweptFolders.contains(folder)) {
        mSweptFolders.insert(folder);
        plat::removeItemsOfEndedProcesses(folder);
    }
    const QString name = plat::enumeratedName(wanted, folder, kMaxNameTries);
    if (!name.isEmpty()) {
        const QString destination = QDir(folder).filePath(name);
        // The file grows under a private name beside its final one, which it takes once whole: a
        // run cut short never leaves a part under the name of a finished export. Until then the
        // name is free again (the writer makes its own file, exclusively).
        QFile::remove(destination);
        const QString temporary = QDir(folder).filePath(plat::privateItemName(name));
        engine()->setEffectsGraphEnabled(true);
        OVLFileRef::Ptr exported;
        QPointer<QVAudioFileEditor> self(&d);
        const OSStatus s = engine()->exportRegion(
            region.get(), temporary, settings, 0,
            [self, this, temporary](OVLAudioEditor *editor, int32_t cancelled,
                                const OVLConverterThreadDelegate::FileWriters &writers) {
                if (self) {
                    exportDidEnd(editor, cancelled, writers);
                    return;
                }
                // The document closed meanwhile, which cancels its run: what the entry wrote goes
                // with it, finished or not, as no one is left to file it.
                (void)editor, (void)cancelled;
                for (size_t i = 0; i < writers.size(); ++i) {
                    const OVLFileRef::Ptr file = writers[i] ? writers[i]->file() : nullptr;
                    const QString path = file ? file->path() : (i == 0 ? temporary : QString());
                    if (!path.isEmpty())
                        QFile::remove(path);
                }
            },
            &exported);
        if (s == 0 && exported) {
            mCurrentExportPath = destination;
            mCurrentExportTemporary = temporary;
            if (!mExportRegions.isEmpty())
                mExportRegions.removeFirst();
            mExportPaths.removeFirst();
            if (!mExportSettings.isEmpty())
                mExportSettings.removeFirst();
            return;
        }
        code = s ? s : 1;
    }
    // A failed entry would fail again: the run ends and the rest of the queue with it.
    clearExportQueue();
    endExportRun();
    showUnexpectedError(code);
}

void QVEditorDocumentExport::exportDidEnd(OVLAudioEditor *editor, int32_t returnCode,
                                     const OVLConverterThreadDelegate::FileWriters &writers)
{
    OSStatus failure = returnCode == 0 && editor ? editor->exportError() : 0;
    bool succeeded = returnCode == 0 && failure == 0 && !writers.empty();
    // Every file the entry wrote is whole before any takes its name.
    std::vector<std::pair<QString, bool>> written; // each file, and whether it is the first
    for (size_t i = 0; i < writers.size(); ++i) {
        const auto &writer = writers[i];
        const OVLFileRef::Ptr file = writer ? writer->file() : nullptr;
        // A rewrite by the tag pass may leave the reference behind: the first file's path is known.
        QString path = file ? file->path() : QString();
        if (path.isEmpty() && i == 0)
            path = mCurrentExportTemporary;
        if (!path.isEmpty())
            written.emplace_back(path, i == 0);
    }
    const QString privateName = QFileInfo(mCurrentExportTemporary).fileName();
    const QString prefix = privateName.left(privateName.size() - QFileInfo(mCurrentExportPath).fileName().left(100).size());
    for (const auto &[path, first] : written) {
        if (!succeeded) {
            QFile::remove(path);
            continue;
        }
        // The first file takes the name chosen for it; a further one (a size limit's next file)
        // the name it was given less the private part.
        const QFileInfo info(path);
        QString target = mCurrentExportPath;
        if (!first)
            target = info.fileName().startsWith(prefix) && info.fileName().size() > prefix.size()
                         ? info.path() + QLatin1Char('/') + info.fileName().mid(prefix.size())
                         : QString();
        const QString placed = target.isEmpty() ? path : placeExportedFile(path, target);
        if (placed.isEmpty()) {
            // Nothing half-done stays: what was placed already is the run's, the rest goes.
            failure = errno ? OSStatus(errno) : 1;
            succeeded = false;
            QFile::remove(path);
            continue;
        }
        if (const OVLFileRef::Ptr ref = OVLFileRef::fileRefWithPath(placed))
            noteExportedFile(ref);
    }
    mCurrentExportPath.clear();
    mCurrentExportTemporary.clear();
    if (engine())
        engine()->setEffectsGraphEnabled(true);
    if (succeeded && !mExportPaths.isEmpty()) {
        runNextExport();
        return;
    }
    // A failure or a cancel ends the run and empties the queue.
    clearExportQueue();
    endExportRun();
    if (!succeeded && returnCode == 0)
        showUnexpectedError(failure ? failure : 1);
}

void QVEditorDocumentExport::noteExportedFile(const OVLFileRef::Ptr &file)
{
    mExportedFileRefs.push_back(file);
    OVLLibrary *lib = d.library();
    if (!lib || !engine())
        return;
    lib->noteNewFile(file);
    // Outside the library there is no meta to write.
    std::optional<QVariantMap> meta = lib->getMetaForFile(file);
    if (!meta)
        return;
    QVariantMap settings = meta->value(kAudioFileEditorSettings).toMap();
    const QVariantMap engineSettings = engine()->settings();
    settings.insert(kEncodeSettings, engineSettings.value(kEncodeSettings));
    settings.insert(kGraphSettings, engineSettings.value(kGraphSettings));
    const auto exported = engine()->relativeExportRegion();
    const float rate = engine()->samplesPerSecond();
    const float seconds = exported && rate > 0 ? float(exported->length()) / rate : 0.0f;
    settings.insert(QStringLiteral("duration"), double(seconds));
    meta->insert(kAudioFileEditorSettings, settings);
    meta->insert(QStringLiteral("Description"), engine()->audioSettingsDescription());
    meta->insert(QStringLiteral("CachedEditorSettings"), QVariantMap());
    lib->setMetaForFile(*meta, file);
}

void QVEditorDocumentExport::updateExportProgress()
{
    auto *progress = mExportProgressSheetUp ? mExportProgressController.get() : nullptr;
    if (!progress || !engine())
        return;
    progress->setProgress(engine()->exportProgress());
    progress->setRate(engine()->exportRate());
    progress->setTimeRemaining(engine()->exportTimeRemaining());
}

void QVEditorDocumentExport::exportProgressSheetDidEnd(int returnCode)
{
    mExportProgressSheetUp = false;
    if (returnCode == 0) {
        // Cancel stops the whole run, not only the file being written.
        clearExportQueue();
        if (engine() && engine()->isExporting())
            engine()->cancelExport();
        else if (mExportProgressUpdateTimer)
            mExportProgressUpdateTimer->stop();
    }
    setExportInProgress(false);
    d.windowDidEndSheet();
}

// ---- split ---------------------------------------------------------------------------------------

void QVEditorDocumentExport::showSplitSheet()
{
    if (!engine())
        return;
    OVLSplitOptionsSheetController *sheet = splitOptionsSheetController();
    if (const OVLFileRef::Ptr file = engine()->fileRef())
        sheet->setSaveLocation(file->parent());
    const bool markers = !engine()->markers().empty();
    if (!markers && sheet->splitMethod() == OVLSplitOptionsSheetController::kSplitAtMarkers)
        sheet->setSplitMethod(OVLSplitOptionsSheetController::kSplitOnDuration);
    sheet->setSplitOptionsAvailable(markers ? 7 : 3);
    sheet->setSizeGripEnabled(false);
    d.windowWillBeginSheet();
    QPointer<QVAudioFileEditor> self(&d);
    sheet->beginSheetForWindow(ui.window.data(), [self](int) {
        // The split itself runs when the sheet has ended.
        if (self)
            self->windowDidEndSheet();
    });
}

QString QVEditorDocumentExport::splitFolder(const OVLFileRef::Ptr &directory) const
{
    if (directory && !directory->path().isEmpty())
        return directory->path();
    if (OVLLibrary *lib = d.library())
        if (const OVLFileRef::Ptr root = lib->fileRef())
            return root->path();
    return {};
}

QString QVEditorDocumentExport::splitBaseName(const QString &name) const
{
    const QString base = name.isEmpty() && engine() ? OVLLibrary::baseName(engine()->fileRef()) : name;
    return fileNameComponent(base);
}

void QVEditorDocumentExport::showSplitAlert(const QString &information)
{
    auto *box = new QMessageBox(QMessageBox::Warning, QString(), localized("The recording cannot be split."),
                                QMessageBox::Ok, ui.window.data());
    box->setInformativeText(information);
    d.showAlertSheet(box);
}

bool QVEditorDocumentExport::splitOnSize(uint32_t bytes, const OVLFileRef::Ptr &directory, const QString &name)
{
    if (!engine())
        return false;
    const float estimate = float(engine()->estimatedFileSize());
    const float seconds = engine()->duration() / (estimate / float(bytes));
    // No estimate (or no size) gives no piece length to work with.
    if (!(estimate > 0) || bytes == 0 || !std::isfinite(seconds) || !(seconds > 0)) {
        showSplitAlert(localized("The size of the pieces cannot be worked out for this format."));
        return false;
    }
    return splitOnDuration(seconds, directory, name);
}

bool QVEditorDocumentExport::splitOnDuration(double seconds, const OVLFileRef::Ptr &directory, const QString &name)
{
    if (!engine())
        return false;
    const int64_t total = engine()->totalLengthVisible(false);
    const float rate = engine()->samplesPerSecond();
    const double frames = double(rate) * seconds;
    if (!std::isfinite(frames) || frames < 1.0 || frames > double(std::numeric_limits<int64_t>::max())) {
        showSplitAlert(localized("Each piece must be at least one frame long."));
        return false;
    }
    const int64_t length = int64_t(frames);
    if (total <= 0) {
        showSplitAlert(localized("There is no audio left to split."));
        return false;
    }
    const QString folder = splitFolder(directory);
    if (folder.isEmpty())
        return false;
    const QString base = splitBaseName(name);
    OVLDurationFormatter formatter;
    formatter.setIncludeHours(false);
    formatter.setIncludeMinutes(true);
    formatter.setSingleZero(false);
    formatter.setIncludeMilliseconds(false);
    formatter.setSeparator(QStringLiteral("."));
    const QVariantMap lossless = OVLAudioFileWriter::losslessSettingsWithSampleRate(rate);
    // The pieces take the lossless format's own extension, as its writer does.
    const QString extension = OVLAudioFileWriter::pathExtensionForFileType(fileTypeOf(lossless));

    QVariantList regions, settings;
    QStringList paths;
    int64_t start = 0;
    for (int64_t i = 1;; ++i) {
        int64_t end = length * i - 1;
        const bool last = end >= total - 1 || length > (std::numeric_limits<int64_t>::max() - 1) / (i + 1);
        if (last)
            end = total - 1;
        // Pieces are laid over the edited audio; the export takes source frames.
        const int64_t from = engine()->absoluteIndexWithRelativeIndex(start);
        const int64_t to = engine()->absoluteIndexWithRelativeIndex(end);
        regions << regionValue(OVLAudioRegion::regionAtIndex(from, to));
        const QString piece = QStringLiteral("%1_%2-%3")
                                  .arg(base, formatter.stringForObjectValue(double(start) / rate),
                                       formatter.stringForObjectValue(double(end) / rate));
        paths << QDir(folder).filePath(withExtension(fileNameComponent(piece) + QStringLiteral(".aiff"), extension));
        settings << lossless;
        if (last)
            break;
        start = end + 1;
    }
    exportRegions(regions, paths, settings);
    return true;
}

bool QVEditorDocumentExport::splitWithMarkers(bool selectedOnly, const OVLFileRef::Ptr &directory, const QString &name)
{
    if (!engine())
        return false;
    struct Cut {
        int64_t location;
        QString name;
    };
    std::vector<Cut> cuts;
    for (const auto &m : engine()->sortedMarkers())
        if (m && (!selectedOnly || m->selected()))
            cuts.push_back({m->location(), m->name()});
    const auto whole = engine()->absoluteTotalRegion();
    const int64_t total = whole ? whole->length() : 0;
    const QString split = QStringLiteral("split");
    if (!cuts.empty() && cuts.front().location != 0)
        cuts.insert(cuts.begin(), Cut{0, split});
    if (cuts.empty() || cuts.back().location != total - 1)
        cuts.push_back({total - 1, split});
    if (cuts.size() < 2)
        return false;
    const QString folder = splitFolder(directory);
    if (folder.isEmpty())
        return false;
    const QString base = splitBaseName(name);
    const QVariantMap lossless = OVLAudioFileWriter::losslessSettingsWithSampleRate(engine()->samplesPerSecond());
    const QString extension = OVLAudioFileWriter::pathExtensionForFileType(fileTypeOf(lossless));
    const QString dotExtension = extension.isEmpty() ? QString() : QLatin1Char('.') + extension;

    QVariantList regions, settings;
    QStringList paths;
    for (size_t k = 0; k + 1 < cuts.size(); ++k) {
        const int64_t from = cuts[k].location;
        const int64_t to = std::min(cuts[k + 1].location - 1, total - 1);
        const auto region = OVLAudioRegion::regionAtIndex(from, to);
        // Markers at one frame, or a span wholly cut out, leave nothing to write.
        if (to < from || engine()->playbackLengthWithAbsoluteRegion(*region) <= 0)
            continue;
        const QString stem = fileNameComponent(base + QLatin1Char('_') + cuts[k].name);
        QString path = QDir(folder).filePath(stem + dotExtension);
        for (int n = 1; paths.contains(path); ++n)
            path = QDir(folder).filePath(stem + QStringLiteral(" %1").arg(n) + dotExtension);
        regions << regionValue(region);
        paths << path;
        settings << lossless;
    }
    if (paths.isEmpty())
        return false;
    exportRegions(regions, paths, settings);
    return true;
}

// ---- Save As -----------------------------------------------------------------------------------

void QVEditorDocumentExport::showSaveAsSheet()
{
    if (!engine() || !ui.editorView || !ui.editorView->selectedRegion() || ui.editorView->selectedRegion()->length() <= 0)
        return;
    endEditingInWindow();
    if (!mLibrarySaveAsPanel)
        if (OVLLibrary *lib = d.library())
            mLibrarySaveAsPanel = lib->makeSaveAsPanel();
    if (!mLibrarySaveAsPanel)
        return;
    d.windowWillBeginSheet();
    QPointer<QVAudioFileEditor> self(&d);
    mLibrarySaveAsPanel->beginSheetForWindow(ui.window.data(), [self, this](int code) {
        if (!self)
            return;
        saveAsSheetDidEnd(code);
        self->windowDidEndSheet();
    });
}

namespace {

// Copies source into a new hidden file in folder; its path, or empty (nothing left behind). Only
// a regular file is read (a FIFO in the track's place would block the window), and the copy is on
// disk before it takes its name.
QString copyToTemporary(const QString &source, const QString &folder, const QString &forName)
{
    const QString name = plat::enumeratedName(QStringLiteral(".") + forName + QStringLiteral(".partial"), folder,
                                              kMaxNameTries);
    if (name.isEmpty())
        return {};
    // The name is reserved; the copy, which never replaces anything, takes it.
    const QString path = QDir(folder).filePath(name);
    QFile::remove(path);
    return plat::copyItem(source, path) ? path : QString();
}

// Gives the file at from the name to, never replacing what is there: a hard link where the file
// system has them, else a rename that refuses an existing name. 0 or the errno.
int placeWithoutReplacing(const QString &from, const QString &to)
{
    const QByteArray f = QFile::encodeName(from), t = QFile::encodeName(to);
    if (::link(f.constData(), t.constData()) == 0) {
        plat::syncFolderOf(to);
        return 0;
    }
    const int linkError = errno;
    if (linkError != EPERM && linkError != EOPNOTSUPP && linkError != ENOSYS)
        return linkError;
    if (plat::renameIntoPlace(-1, from, to, false))
        return 0;
    return errno == EINVAL ? linkError : errno;
}

} // namespace

void QVEditorDocumentExport::saveAsSheetDidEnd(int returnCode)
{
    if (returnCode != 1 || !mLibrarySaveAsPanel || !engine())
        return;
    OVLLibrary *lib = d.library();
    const QString path = mLibrarySaveAsPanel->path();
    const QString name = QFileInfo(path).fileName();
    const OVLFileRef::Ptr source = engine()->fileRef();
    if (!lib || !source || path.isEmpty() || name.isEmpty())
        return;
    const QString folder = QFileInfo(path).path();
    const OVLFileRef::Ptr location = OVLFileRef::fileRefWithPath(folder);
    if (!location)
        return;
    // The open track's own name would replace its audio and meta under the open document.
    const OVLFileRef::Ptr sourceFolder = source->parent();
    if (sourceFolder && sourceFolder->isEqualTo(location.get()) &&
        OVLLibrary::baseName(source).compare(name, Qt::CaseInsensitive) == 0) {
        auto *box = new QMessageBox(QMessageBox::Warning, QString(),
                                    localized("The selection cannot be saved under the name of the open track."),
                                    QMessageBox::Ok, ui.window.data());
        box->setInformativeText(localized("Choose another name."));
        d.showAlertSheet(box);
        return;
    }
    if (const OVLFileRef::Ptr copy = placeSaveAsCopy(lib, source, location, folder, name))
        storeSelectionEdits(lib, source, copy);
}

// The source's audio under the chosen name in folder (location), noted in the library; none
// (after an alert) when it cannot be placed.
OVLFileRef::Ptr QVEditorDocumentExport::placeSaveAsCopy(OVLLibrary *lib, const OVLFileRef::Ptr &source,
                                                        const OVLFileRef::Ptr &location, const QString &folder,
                                                        const QString &name)
{
    const QString extension = QFileInfo(source->path()).suffix();
    const QString destinationName =
        name + QStringLiteral(".original") + (extension.isEmpty() ? QString() : QLatin1Char('.') + extension);
    const QString destination = QDir(folder).filePath(destinationName);

    // The copy first, then its place; a track of the same name goes only once the new one is in
    // place, and stays when it cannot be placed.
    const QString partial = copyToTemporary(source->path(), folder, destinationName);
    if (partial.isEmpty()) {
        showUnexpectedError(1);
        return nullptr;
    }
    QVariantMap sameNamed;
    if (const auto info = lib->infoForFile(location)) {
        const QVariantMap files = info->value(QStringLiteral("Files")).toMap();
        for (auto it = files.begin(); it != files.end(); ++it)
            if (it.key().compare(name, Qt::CaseInsensitive) == 0) {
                sameNamed = it.value().toMap();
                break;
            }
    }
    // Where the old track's audio holds the new one's name, it steps aside under a hidden name and
    // comes back if the new one cannot take its place.
    const auto oldOriginal = sameNamed.value(QStringLiteral("Original")).value<OVLFileRef::Ptr>();
    QString aside;
    if (oldOriginal && QDir::cleanPath(oldOriginal->path()) == QDir::cleanPath(destination)) {
        const QString asideName = plat::enumeratedName(QStringLiteral(".") + destinationName + QStringLiteral(".replaced"),
                                                       folder, kMaxNameTries);
        aside = asideName.isEmpty() ? QString() : QDir(folder).filePath(asideName);
        if (aside.isEmpty() || ::rename(QFile::encodeName(destination).constData(), QFile::encodeName(aside).constData()) != 0) {
            const int error = aside.isEmpty() ? 0 : errno;
            QFile::remove(partial);
            showUnexpectedError(error ? -error : 1);
            return nullptr;
        }
    }
    const int placeError = placeWithoutReplacing(partial, destination);
    QFile::remove(partial);
    const OVLFileRef::Ptr copy = placeError == 0 ? OVLFileRef::fileRefWithPath(destination) : nullptr;
    if (!copy) {
        if (!aside.isEmpty())
            ::rename(QFile::encodeName(aside).constData(), QFile::encodeName(destination).constData());
        showUnexpectedError(placeError ? -placeError : 1);
        return nullptr;
    }
    if (!sameNamed.isEmpty()) {
        if (!aside.isEmpty())
            sameNamed.insert(QStringLiteral("Original"), QVariant::fromValue(OVLFileRef::fileRefWithPath(aside)));
        lib->removeFile(sameNamed);
    }
    lib->noteNewFile(copy);
    return copy;
}

void QVEditorDocumentExport::storeSelectionEdits(OVLLibrary *lib, const OVLFileRef::Ptr &source,
                                                 const OVLFileRef::Ptr &copy)
{
    // The new track's stored edits keep only the selection; the open document is left as it was,
    // its unsaved edits still unsaved.
    const std::shared_ptr<plat::UndoManager> undo = engine()->undoManager();
    if (undo)
        undo->disableUndoRegistration();
    OVLAudioEditor::Regions kept;
    for (const auto &r : engine()->skippedRegions())
        kept.push_back(r->copy());
    const auto selection = ui.editorView ? ui.editorView->selectedRegion() : nullptr;
    if (selection && selection->length() > 0)
        if (const auto absolute = ui.editorView->absoluteRegionWithRelativeRegion(*selection))
            engine()->cropToRegion(*absolute);
    QVariantMap meta = lib->getMetaForFile(source).value_or(QVariantMap());
    meta.insert(kAudioFileEditorSettings, engine()->settings());
    const bool stored = lib->setMetaForFile(meta, copy);
    engine()->setSkippedRegions(kept);
    if (ui.editorView) {
        ui.editorView->setSelectedRegion(selection);
        ui.editorView->update();
    }
    if (undo)
        undo->enableUndoRegistration();
    lib->noteNewFile(copy);
    if (!stored) {
        auto *box = new QMessageBox(QMessageBox::Warning, QString(),
                                    localized("The new track was saved without its edits."), QMessageBox::Ok,
                                    ui.window.data());
        box->setInformativeText(localized("The library could not store them."));
        d.showAlertSheet(box);
    }
}

// ---- developer export test ---------------------------------------------------------------------

void QVEditorDocumentExport::runExportTest()
{
    if (!engine())
        return;
    auto *panel = new QFileDialog(ui.window.data(), localized("Export Test"));
    panel->setObjectName(QStringLiteral("exportTestPanel"));
    panel->setAcceptMode(QFileDialog::AcceptSave);
    panel->setOption(QFileDialog::DontUseNativeDialog);
    panel->setAttribute(Qt::WA_DeleteOnClose);
    panel->setWindowModality(Qt::WindowModal);
    QPointer<QVAudioFileEditor> self(&d);
    d.connect(panel, &QFileDialog::finished, &d, [self, panel](int result) {
        if (!self)
            return;
        self->exportTestPanelDidEnd(result == QDialog::Accepted ? 1 : 0, panel->selectedFiles().value(0));
        self->windowDidEndSheet();
    });
    d.windowWillBeginSheet();
    panel->open();
}

void QVEditorDocumentExport::exportTestPanelDidEnd(int returnCode, const QString &path)
{
    if (returnCode != 1 || path.isEmpty() || !engine())
        return;
    // The folder is made afresh; only a file or an empty folder gives way to it, never anyone's files.
    const QFileInfo existing(path);
    if (existing.isSymLink() || (existing.isDir() && !QDir(path).isEmpty()) ||
        (existing.exists() && !existing.isDir() && !QFile::remove(path)) || !QDir().mkpath(path)) {
        showUnexpectedError(1);
        return;
    }
    const QVariantMap encode = engine()->encodeSettings();
    const std::shared_ptr<OVLAudioConverter> converter = OVLAudioConverter::initWithFileType(fileTypeOf(encode));
    if (!converter)
        return;
    converter->setSettings(encode.value(QStringLiteral("encoderSettings")).toMap());
    QVariantList regions, settings;
    QStringList paths;
    for (const QVariant &rate : converter->availableSampleRates()) {
        converter->setSampleRate(rate.toDouble());
        for (const QVariant &bitRate : converter->applicableBitRates().value_or(QVariantList())) {
            converter->setBitRate(bitRate.toUInt());
            for (const QVariant &channels : converter->availableNumberChannels())
                if (channels.toInt() == 2)
                    converter->setNumberChannels(2);
            const QVariantMap encoder = converter->settings();
            if (encoder.value(QStringLiteral("mChannelsPerFrame")).toUInt() != 2)
                continue;
            QVariantMap entry = encode;
            entry.insert(QStringLiteral("encoderSettings"), encoder);
            regions << QVariant();
            paths << QDir(path).filePath(QStringLiteral("test_sample_%1_%2_%3")
                                             .arg(qint64(rate.toDouble()))
                                             .arg(bitRate.toUInt())
                                             .arg(2));
            settings << entry;
        }
    }
    exportRegions(regions, paths, settings);
}

// ---- the document's commands, run by its export -----------------------------------------------------

void QVAudioFileEditor::exportAudio()
{
    mExport->exportAudio();
}

void QVAudioFileEditor::saveDocumentAs()
{
    mExport->saveDocumentAs();
}

void QVAudioFileEditor::split()
{
    mExport->split();
}

void QVAudioFileEditor::showExportSaveSheet()
{
    mExport->showExportSaveSheet();
}

void QVAudioFileEditor::exportPanelDidEnd(int returnCode, const QString &path)
{
    mExport->exportPanelDidEnd(returnCode, path);
}

void QVAudioFileEditor::exportRegions(const QVariantList &regions, const QStringList &paths,
                                      const QVariantList &settings)
{
    mExport->exportRegions(regions, paths, settings);
}

void QVAudioFileEditor::showSplitSheet()
{
    mExport->showSplitSheet();
}

void QVAudioFileEditor::showSaveAsSheet()
{
    mExport->showSaveAsSheet();
}

void QVAudioFileEditor::runExportTest()
{
    mExport->runExportTest();
}

void QVAudioFileEditor::exportTestPanelDidEnd(int returnCode, const QString &path)
{
    mExport->exportTestPanelDidEnd(returnCode, path);
}

void QVAudioFileEditor::updateExportProgress()
{
    mExport->updateExportProgress();
}

bool QVAudioFileEditor::splitOnSize(uint32_t bytes, const OVLFileRef::Ptr &directory, const QString &name)
{
    return mExport->splitOnSize(bytes, directory, name);
}

bool QVAudioFileEditor::splitOnDuration(double seconds, const OVLFileRef::Ptr &directory, const QString &name)
{
    return mExport->splitOnDuration(seconds, directory, name);
}

bool QVAudioFileEditor::exportInProgress() const
{
    return mExport->exportInProgress();
}

void QVAudioFileEditor::setExportInProgress(bool running)
{
    mExport->setExportInProgress(running);
}

const QStringList &QVAudioFileEditor::exportPaths() const
{
    return mExport->exportPaths();
}

const std::vector<OVLFileRef::Ptr> &QVAudioFileEditor::exportedFileRefs() const
{
    return mExport->exportedFileRefs();
}

OVLSplitOptionsSheetController *QVAudioFileEditor::splitOptionsSheetController()
{
    return mExport->splitOptionsSheetController();
}

bool QVAudioFileEditor::splitWithMarkers(bool selectedOnly, const OVLFileRef::Ptr &directory, const QString &name)
{
    return mExport->splitWithMarkers(selectedOnly, directory, name);
}
