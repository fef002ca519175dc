#pragma once
// The editor document's window as it is built: the window with the editor view, the drawer with
// its tabs (effects, format, tags), the transport, readout, meters and zoom, and their bindings to
// the document. Owned by the document; main thread only.
#include "QVAudioFileEditor.h"

class QHBoxLayout;
class QVEditorDocumentCommands;
class QVEditorDocumentDrawer;
class QVEditorDocumentReadout;
class QVEditorDocumentTags;

class QVEditorDocumentWindowBuilder {
public:
    // Binds the controls to the document's public interface and to its drawer, tags, commands
    // and readout; sets ui.
    QVEditorDocumentWindowBuilder(QVAudioFileEditor &document, QVEditorDocumentOutlets &ui,
                                  QVEditorDocumentDrawer &drawer, QVEditorDocumentTags &tags,
                                  QVEditorDocumentCommands &commands, QVEditorDocumentReadout &timeReadout)
        : d(document), ui(ui), drawer(drawer), tags(tags), commands(commands), timeReadout(timeReadout)
    {
    }

    void loadWindow();
    void loadContents();
    // Deletes the contents when the window never took them.
    void deleteContents() { mContents.reset(); }
    void awakeFromNib();
    // The window is set up (for the engine of the time).
    bool awoken() const { return mAwoken; }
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
    // The readable file size and format description fields follow the document's keys.
    void updateBoundControls(const QString &key);
    const std::shared_ptr<QVFileEditor> &engine() const { return d.audioFileEditor(); }

    QVAudioFileEditor &d;
    QVEditorDocumentOutlets &ui;
    QVEditorDocumentDrawer &drawer;
    QVEditorDocumentTags &tags;
    QVEditorDocumentCommands &commands;
    QVEditorDocumentReadout &timeReadout;
    // The contents' container until the window takes it (then the window's child).
    std::unique_ptr<QWidget> mContents;
    bool mAwoken = false;
};
