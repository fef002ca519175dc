#pragma once
// The editor document's commands: the edit menu's commands and their validation, undo and redo
// with their titles, and the silence sheet (crop, delete, mark silence). Owned by the document;
// main thread only.
#include "QVAudioFileEditor.h"

class QVEditorDocumentCommands {
public:
    // Works the document's engine, undo manager and files through its public interface and its
    // window through ui.
    QVEditorDocumentCommands(QVAudioFileEditor &document, QVEditorDocumentOutlets &ui) : d(document), ui(ui) {}

    bool selectionHasLength() const;
    bool validateUserInterfaceItem(QAction *item);
    void validateMenu(QMenu *menu);
    // "Undo" or "Undo <name>" ("Redo ..." for redo).
    static QString undoMenuTitle(const QString &actionName, bool undo);
    void undo();
    void redo();
    void updateUndoItems();
    // A key works only while its item is enabled: the keyed items are validated before the
    // window's keys are looked up.
    void updateKeyedItems();
    void saveCommand();
    void revertCommand();
    // The window's File and Edit menus; every menu of the window's menu bar is validated before
    // it shows.
    void installEditCommands();
    void deleteCommand();
    void silence();
    void cropToSelection();
    void mark();
    QVEditorSilencePanel *silencePanel();
    void runSilenceSheet(const QString &title, bool durationEnabled, const QString &context);
    void cropSilence();
    void deleteSilence();
    void markSilence();
    static QString silenceMarkerName(float seconds);
    void silenceSheetDidEnd(int returnCode, const QString &context);
    // Open Another File: the open sheet; the file chosen opens once it has gone.
    void chooseFile();
    void showOpenSheet();
    bool openChosenFile();

private:
    // The view's whole peak envelope, or none while any bucket is unread.
    std::shared_ptr<const std::vector<float>> completeApproximation() const;
    const std::shared_ptr<QVFileEditor> &engine() const { return d.audioFileEditor(); }
    void openPanelDidEnd(QFileDialog *panel, int returnCode);
    // Steps of installEditCommands.
    void fillFileMenu(QMenu *file);
    void fillEditMenu(QMenu *edit);
    void addCloseKeys();
    // Items with keys are validated before a key of the window is matched.
    void validateKeyedItemsOf(std::initializer_list<QMenu *> menus);
    void connectInspectorAndFormat();

    QVAudioFileEditor &d;
    QVEditorDocumentOutlets &ui;
    // Made on first use; it keeps its values.
    QPointer<QVEditorSilencePanel> mSilencePanel;
    QList<QPointer<QAction>> mKeyedItems;
    QString mOpenPath;
};
