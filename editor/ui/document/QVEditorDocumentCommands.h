#pragma once
// The editor document's commands: the edit menu's commands and their validation, undo and redo
// with their titles, and the silence sheet (crop, delete, mark silence). Owned by the document;
// main thread only.
#include "QVAudioFileEditor.h"

class QVEditorDocumentCommands {
public:
    explicit QVEditorDocumentCommands(QVAudioFileEditor &document) : d(document) {}

    bool selectionHasLength() const;
    bool validateUserInterfaceItem(QAction *item);
    void validateMenu(QMenu *menu);
    static QString undoMenuTitle(const QString &actionName, bool undo);
    void undo();
    void redo();
    void updateUndoItems();
    void updateKeyedItems();
    void saveCommand();
    void revertCommand();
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

private:
    QVAudioFileEditor &d;
};
