#pragma once
// The editor document's stored state in the library's meta of its track: loading it (the window's
// keys, the engine's settings, or else the format of the track's audio), the settings with the
// view's peaks, saving them, whether the document is edited, and reverting to saved or to the
// original settings. Owned by the document; main thread only.
#include "QVAudioFileEditor.h"

class QVEditorDocumentState {
public:
    explicit QVEditorDocumentState(QVAudioFileEditor &document) : d(document) {}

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

private:
    // Steps of loadMeta.
    void applyDocumentSettings(const QVariantMap &ds);
    void applyDefaultDocumentSettings();
    void adoptFormatOfAudio();

    QVAudioFileEditor &d;
};
