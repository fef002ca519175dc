#pragma once
// The editor document's window as it is built: the window with the editor view, the drawer with
// its tabs (effects, format, tags), the transport, readout, meters and zoom, and their bindings to
// the document. Owned by the document; main thread only.
#include "QVAudioFileEditor.h"

class QHBoxLayout;

class QVEditorDocumentWindowBuilder {
public:
    explicit QVEditorDocumentWindowBuilder(QVAudioFileEditor &document) : d(document) {}

    void loadWindow();
    void loadContents();
    void awakeFromNib();
    void insertCustomRadioButtonCells();

private:
    // The steps of loadWindow; each sets the document's outlets of what it builds and binds them.
    QWidget *buildHeader(QWidget *central);
    void buildTransport(QWidget *header, QHBoxLayout *top);
    void buildReadout(QWidget *header, QHBoxLayout *top);
    void buildZoom(QWidget *header, QHBoxLayout *top);
    QWidget *buildTabRow(QWidget *central);
    QWidget *buildDrawerArea(QWidget *central);
    // Steps of awakeFromNib.
    void styleToggles();
    void applyPaneAndSliderImages();

    QVAudioFileEditor &d;
};
