#pragma once
// The editor document's export: the Export, Save As and Split commands and the export test, the
// queue of (absolute region, path, format) entries they fill, which runs one entry at a time
// through the engine's export behind the library's progress sheet, and the files written handed
// to the library. Owned by the document; main thread only.
#include "QVAudioFileEditor.h"

#include <QSet>

class QVEditorDocumentExport {
public:
    // Works the document's engine and library through its public interface and its window
    // through ui.
    QVEditorDocumentExport(QVAudioFileEditor &document, QVEditorDocumentOutlets &ui) : d(document), ui(ui) {}
    ~QVEditorDocumentExport();

    bool exportInProgress() const { return mExportInProgress; }
    // A run of exports holds the engine's edits from its start to its end, between its files too.
    void setExportInProgress(bool running);
    const QStringList &exportPaths() const { return mExportPaths; }
    const std::vector<OVLFileRef::Ptr> &exportedFileRefs() const { return mExportedFileRefs; }
    OVLSplitOptionsSheetController *splitOptionsSheetController();

    void endEditingInWindow();
    void showUnexpectedError(OSStatus code);
    void clearExportQueue();
    void endExportRun();
    void noteExportedFile(const OVLFileRef::Ptr &file);
    void showSplitAlert(const QString &information);
    OVLLibrary::ExportProgressSheet *exportProgressController();
    void exportAudio();
    void saveDocumentAs();
    void split();
    void showExportSaveSheet();
    void exportPanelDidEnd(int returnCode, const QString &path);
    void exportRegions(const QVariantList &regions, const QStringList &paths, const QVariantList &settings);
    void runNextExport();
    void exportDidEnd(OVLAudioEditor *editor, int32_t returnCode, const OVLConverterThreadDelegate::FileWriters &writers);
    void exportProgressSheetDidEnd(int returnCode);
    void showSplitSheet();
    void showSaveAsSheet();
    void saveAsSheetDidEnd(int returnCode);
    OVLFileRef::Ptr placeSaveAsCopy(OVLLibrary *lib, const OVLFileRef::Ptr &source, const OVLFileRef::Ptr &location,
                                    const QString &folder, const QString &name);
    void storeSelectionEdits(OVLLibrary *lib, const OVLFileRef::Ptr &source, const OVLFileRef::Ptr &copy);
    void runExportTest();
    void exportTestPanelDidEnd(int returnCode, const QString &path);
    void sheetDidEnd();
    void runChosenSplit(OVLSplitOptionsSheetController &sheet);
    void startExportRun();
    void updateExportProgress();
    QString splitFolder(const OVLFileRef::Ptr &directory) const;
    QString splitBaseName(const QString &name) const;
    bool splitOnSize(uint32_t bytes, const OVLFileRef::Ptr &directory, const QString &name);
    bool splitOnDuration(double seconds, const OVLFileRef::Ptr &directory, const QString &name);
    bool splitWithMarkers(bool selectedOnly, const OVLFileRef::Ptr &directory, const QString &name);

private:
    const std::shared_ptr<QVFileEditor> &engine() const { return d.audioFileEditor(); }

    QVAudioFileEditor &d;
    QVEditorDocumentOutlets &ui;
    bool mExportInProgress = false;
    // The queue: absolute regions, paths and formats, one entry each.
    QVariantList mExportRegions;
    QStringList mExportPaths;
    QVariantList mExportSettings;
    // The destination of the entry being written, the private name it is written under until it
    // is whole, and what the run wrote so far.
    QString mCurrentExportPath;
    QString mCurrentExportTemporary;
    // The folders this document's exports cleared of what killed runs left there.
    QSet<QString> mSweptFolders;
    std::vector<OVLFileRef::Ptr> mExportedFileRefs;
    bool mExportProgressSheetUp = false;
    QTimer *mExportProgressUpdateTimer = nullptr; // the document's child
    QPointer<OVLSplitOptionsSheetController> mSplitOptionsSheetController;
    std::unique_ptr<OVLLibrary::ExportProgressSheet> mExportProgressController;
    std::unique_ptr<OVLLibrary::SaveAsPanel> mLibrarySaveAsPanel;
};
