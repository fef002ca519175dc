#pragma once
// The editor document's window as it is built: the window with the editor view, the drawer with
// its tabs (effects, format, tags), the transport, readout, meters and zoom, and their bindings to
// the document. Owned by the document; main thread only.
#include "QVAudioFileEditor.h"

class QVEditorDocumentWindowBuilder {
public:
    explicit QVEditorDocumentWindowBuilder(QVAudioFileEditor &document) : d(document) {}

    void loadWindow();
    void loadContents();
    void awakeFromNib();
    void insertCustomRadioButtonCells();

private:
    QVAudioFileEditor &d;
};
