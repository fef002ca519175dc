#pragma once
// The editor document's stored state in the library's meta of its track: loading it (the window's
// keys, the engine's settings, or else the format of the track's audio), the settings with the
// view's peaks, saving them, whether the document is edited, and reverting to saved or to the
// original settings. Owned by the document; main thread only.
#include "QVAudioFileEditor.h"

class QVEditorDocumentDrawer;

class QVEditorDocumentState {
public:
    // Works the document's engine and library through its public interface, its window's controls
    // through ui and the drawer's tab through drawer.
    QVEditorDocumentState(QVAudioFileEditor &document, QVEditorDocumentOutlets &ui, QVEditorDocumentDrawer &drawer)
        : d(document), ui(ui), drawer(drawer)
    {
    }

    QVariantMap currentMeta(bool *ok = nullptr) const;
    void loadMeta();
    void setSettings(const QVariantMap &settings);
    QVariantMap settings();
    QVariantMap windowKeys() const;
    bool saveSettings();
    void saveDocumentSettings();
    bool saveDocument();
    bool isDocumentEdited() const;
    bool revertToSaved();
    bool revertDocumentToSaved();
    void revertToOriginal();

    // The undo manager's steps since the document was last loaded or saved.
    void countChange(QVAudioFileEditor::ChangeKind kind);
    bool hasCountedChanges() const { return mChangeCount != 0; }
    // Stored settings read while the engine was still loading; they apply once it has finished.
    std::optional<QVariantMap> takePendingSettings() { return std::exchange(mPendingSettings, std::nullopt); }
    // A new engine: nothing recorded of the old one applies.
    void forgetEngine();
    // The format field warns when the original is lossy (saving encodes it again).
    void updateReencodeWarning();

private:
    // Steps of loadMeta.
    void applyDocumentSettings(const QVariantMap &ds);
    void applyDefaultDocumentSettings();
    void adoptFormatOfAudio();
    void applyStoredWindowFrame(const QVariant &frame);
    const std::shared_ptr<QVFileEditor> &engine() const { return d.audioFileEditor(); }

    QVAudioFileEditor &d;
    QVEditorDocumentOutlets &ui;
    QVEditorDocumentDrawer &drawer;
    std::optional<QVariantMap> mPendingSettings;
    // What was last loaded or saved, to tell whether the effects or the tags changed since.
    std::optional<QVariantList> mOriginalGraphSettings;
    std::optional<QVariantMap> mOriginalTags;
    int mChangeCount = 0;
};
