// The document's commands that change the edit rather than write files: menu validation, the
// edit and silence commands, opening another file into the window, tags and the genre list, the
// file format chosen in the drawer, and the effects inspector's data source.
#include "QVAudioFileEditor.h"
#include "QVEditorDocumentCommands.h"
#include "QVEditorDocumentTags.h"

#include "OVLAudioFileEditor.h"
#include "OVLAudioMarker.h"
#include "OVLAudioFileWriterCatalogue.h"
#include "OVLAudioRegion.h"
#include "OVLAudioSettingsView.h"
#include "OVLFormatters.h"
#include "OVLMultiAudioGraph.h"
#include "QVAudioEditorOverView.h"
#include "QVAudioFileEditorWindow.h"
#include "QVAudioGraphInspector.h"
#include "QVEditorSilencePanel.h"
#include "QVFormatPresetsController.h"

#include "LocalizedString.h"

#include <QAction>
#include <QActionEvent>
#include <QApplication>
#include <QComboBox>
#include <QDir>
#include <QEvent>
#include <QFileDialog>
#include <QMenu>
#include <QMenuBar>
#include <QMessageBox>
#include <QSet>

#include <algorithm>

namespace {

// Menu actions are found by these names (the objectName of each QAction).
const QString kDeleteAction = QStringLiteral("delete:");
const QString kSilenceAction = QStringLiteral("silence:");
const QString kCropToSelectionAction = QStringLiteral("cropToSelection:");
const QString kMarkAction = QStringLiteral("mark:");
const QString kCropSilenceAction = QStringLiteral("cropSilence:");
const QString kDeleteSilenceAction = QStringLiteral("deleteSilence:");
const QString kMarkSilenceAction = QStringLiteral("markSilence:");
const QString kShowEffectsInspectorAction = QStringLiteral("showEffectsInspector:");
const QString kChooseFileAction = QStringLiteral("chooseFile:");
const QString kUndoAction = QStringLiteral("undo:");
const QString kRedoAction = QStringLiteral("redo:");
const QString kSaveAction = QStringLiteral("saveDocument:");
const QString kSaveAsAction = QStringLiteral("saveDocumentAs:");
const QString kExportAction = QStringLiteral("export:");
const QString kSplitAction = QStringLiteral("split:");
const QString kRevertAction = QStringLiteral("revertDocumentToSaved:");

// These three words say which silence command opened the shared sheet. runSilenceSheet hands one
// to the sheet's callback, and silenceSheetDidEnd compares it to choose the engine call and the
// name of the undo step.
const QString kCropContext = QStringLiteral("crop");
const QString kDeleteContext = QStringLiteral("delete");
const QString kMarkContext = QStringLiteral("mark");

// The English text is itself the lookup key. Menu titles and the undo step of Delete use the same
// keys, so the item and its step read alike in every language.
QString mainString(const char *key)
{
    return plat::localizedString(QString::fromUtf8(key));
}

} // namespace

// ---- validation

QVAudioFileEditor::ItemValidation QVAudioFileEditor::validationForAction(const QString &action, bool canSave,
                                                                         bool selectionHasLength,
                                                                         bool markersSelected)
{
    // The answer here depends on the four arguments alone and touches no document.
    // validateUserInterfaceItem starts from it, then replaces it for Undo, Redo and Revert and
    // switches items off for reasons that only the live document knows.
    if (action == QLatin1String("saveDocument:"))
        return {canSave, {}};
    // Export stays enabled without a selection because it then covers the whole recording; only
    // the title tells the user which of the two will happen.
    if (action == QLatin1String("export:"))
        return {true, mainString(selectionHasLength ? "Export Selection..." : "Export...")};
    // These work on the selected stretch, so a mere cursor position, a region of length 0,
    // disables them.
    if (action == QLatin1String("saveDocumentAs:") || action == kCropToSelectionAction || action == kSilenceAction)
        return {selectionHasLength, {}};
    // Either kind of selection enables the item. When markers are selected they decide the title,
    // even if a stretch of audio is selected too.
    if (action == kDeleteAction)
        return {markersSelected || selectionHasLength,
                mainString(markersSelected ? "Delete Marker(s)" : "Delete Audio")};
    if (action == QLatin1String("printDocument:") || action == QLatin1String("runPageLayout:"))
        return {false, {}};
    // A name not listed above is enabled and keeps its title. A new command therefore works
    // without an entry here, but one that needs a condition must be added above or in
    // validateUserInterfaceItem.
    return {true, {}};
}

bool QVEditorDocumentCommands::selectionHasLength() const
{
    if (!ui.editorView)
        return false;
    // The view's region is relative, so it is converted to an absolute one before its length is
    // measured. No region, a failed conversion and a length of 0 all count as no selection.
    const auto selected = ui.editorView->selectedRegion();
    if (!selected)
        return false;
    const auto absolute = ui.editorView->absoluteRegionWithRelativeRegion(*selected);
    return absolute && absolute->length() > 0;
}

bool QVEditorDocumentCommands::validateUserInterfaceItem(QAction *item)
{
    if (!item)
        return false;
    // Marker selection is asked of the engine, while the selected stretch comes from the view;
    // with no engine no marker counts as selected.
    const bool markers = engine() && !engine()->selectedMarkers().empty();
    QVAudioFileEditor::ItemValidation v = QVAudioFileEditor::validationForAction(item->objectName(), d.canSave(), selectionHasLength(), markers);
    // The silence commands read the whole peak envelope: not before it is complete.
    const QString name = item->objectName();
    if ((name == kCropSilenceAction || name == kDeleteSilenceAction || name == kMarkSilenceAction) &&
        !completeApproximation())
        v.enabled = false;
    // Undo and Redo name the step they take; never in the middle of a gesture, whose group is
    // still open.
    const bool gesture = d.undoManager() && d.undoManager()->groupingLevel() > 0;
    // The order of the blocks matters: this one assigns the enabled state outright, while the
    // export and engine checks further down only ever switch it off. Moved below them, it would
    // enable Undo again in the middle of an export run.
    if (name == kUndoAction) {
        v.enabled = d.undoManager() && !gesture && d.undoManager()->canUndo();
        // The title is set even when there is nothing to undo, so the name of a step that is gone
        // does not linger; an empty action name gives the plain word.
        v.title = undoMenuTitle(d.undoManager() ? d.undoManager()->undoActionName() : QString(), true);
    } else if (name == kRedoAction) {
        v.enabled = d.undoManager() && !gesture && d.undoManager()->canRedo();
        v.title = undoMenuTitle(d.undoManager() ? d.undoManager()->redoActionName() : QString(), false);
    } else if (name == kRevertAction) {
        v.enabled = d.isDocumentEdited();
    }
    // While a run writes files the document's audio and its files stay as they are.
    if (d.exportInProgress() && (name == kSaveAsAction || name == kExportAction || name == kSplitAction ||
                              name == kRevertAction || name == kUndoAction || name == kRedoAction))
        v.enabled = false;
    // The engine's export reads the edit as it stands until it ends.
    if (engine() && engine()->editsRefused() &&
        (name == kDeleteAction || name == kSilenceAction || name == kCropToSelectionAction || name == kCropSilenceAction ||
         name == kDeleteSilenceAction || name == kMarkAction || name == kMarkSilenceAction || name == kChooseFileAction ||
         name == kUndoAction || name == kRedoAction || name == kSaveAsAction || name == kRevertAction))
        v.enabled = false;
    // Qt does not fire the shortcut of a disabled action, so this governs the key as well as the
    // look of the item. That is why items with keys must be validated outside menu opening too.
    item->setEnabled(v.enabled);
    if (!v.title.isEmpty())
        item->setText(v.title);
    return v.enabled;
}

void QVEditorDocumentCommands::validateMenu(QMenu *menu)
{
    if (!menu)
        return;
    // Separators and items without an object name are left alone, since validation recognises an
    // item by that name only.
    for (QAction *a : menu->actions())
        if (!a->isSeparator() && !a->objectName().isEmpty())
            validateUserInterfaceItem(a);
}

namespace {

// Every menu of the window's menu bar, also one added later, is validated before it shows.
class MenuValidator : public QObject {
public:
    // As a child of the menu bar the validator lives as long as the bar does. Menus already there
    // are picked up by the loop, later ones through the event filter.
    MenuValidator(QVAudioFileEditor *document, QMenuBar *bar) : QObject(bar), mDocument(document)
    {
        bar->installEventFilter(this);
        for (QAction *a : bar->actions())
            watch(a->menu<QMenu *>());
    }

    bool eventFilter(QObject *watched, QEvent *event) override
    {
        // Sent once the menu is whole (unlike ChildAdded, sent from inside its constructor).
        if (event->type() == QEvent::ActionAdded)
            watch(static_cast<QActionEvent *>(event)->action()->menu<QMenu *>());
        // The event is only observed: the base implementation returns false, so the bar still
        // handles it.
        return QObject::eventFilter(watched, event);
    }

private:
    // A menu is connected once, however often it is added to the bar; a second connection would
    // validate it twice each time it opens. Actions without a menu arrive here as null and are
    // skipped.
    void watch(QMenu *menu)
    {
        if (!menu || mWatched.contains(menu))
            return;
        mWatched.insert(menu);
        // The address must leave the set with its menu. A later menu allocated at the same address
        // would otherwise pass for a watched one and never be validated.
        connect(menu, &QObject::destroyed, this, [this, menu] { mWatched.remove(menu); });
        connect(menu, &QMenu::aboutToShow, this, [this, menu] {
            if (mDocument)
                mDocument->validateMenu(menu);
        });
    }
    // This clears itself when the document is destroyed, so a menu shown after that skips
    // validation instead of reaching a deleted object.
    QPointer<QVAudioFileEditor> mDocument;
    QSet<QMenu *> mWatched;
};

// Validates the window's keyed items as a key is about to be matched against them (Qt asks the
// focus widget whether it overrides a shortcut first): what enables them, a selection or a
// marker, changes without telling the menus.
class KeyedItemsValidator : public QObject {
public:
    KeyedItemsValidator(QVAudioFileEditor *document, QVEditorDocumentCommands *commands)
        : QObject(document), mDocument(document), mCommands(commands)
    {
        // Installed on the application, the filter sees the events of every widget, whichever one
        // has the focus. It therefore runs for each event in the program and must stay cheap: the
        // event type is tested first.
        qApp->installEventFilter(this);
    }

    bool eventFilter(QObject *watched, QEvent *event) override
    {
        if (event->type() == QEvent::ShortcutOverride && mDocument && mDocument->window()) {
            auto *widget = qobject_cast<QWidget *>(watched);
            // Only keys typed in this document's own window count. A sheet such as the file dialog
            // is a window of its own, so typing in it leaves the items as they are.
            if (widget && widget->window() == mDocument->window())
                mCommands->updateKeyedItems();
        }
        // The event is passed on untouched. Swallowing it here would interfere with the shortcut
        // matching that the validation is meant to prepare.
        return QObject::eventFilter(watched, event);
    }

private:
    QPointer<QVAudioFileEditor> mDocument;
    QVEditorDocumentCommands *mCommands;
};

} // namespace

QString QVEditorDocumentCommands::undoMenuTitle(const QString &actionName, bool undo)
{
    // An action named "Delete Audio" gives "Undo Delete Audio" or "Redo Delete Audio". The
    // placeholder lets a translation put the name where its grammar wants it.
    if (actionName.isEmpty())
        return undo ? QVAudioFileEditor::tr("Undo") : QVAudioFileEditor::tr("Redo");
    return (undo ? QVAudioFileEditor::tr("Undo %1") : QVAudioFileEditor::tr("Redo %1")).arg(actionName);
}

void QVEditorDocumentCommands::undo()
{
    // The conditions of the menu validation are tested again because the document's public undo()
    // leads here without passing through an item's enabled state.
    if (!d.undoManager() || d.undoManager()->groupingLevel() > 0 || d.exportInProgress() ||
        (engine() && engine()->editsRefused()))
        return;
    d.undoManager()->undo();
    // One undo changes what both items offer: the step just undone becomes the one to redo. Both
    // titles and enabled states are therefore refreshed at once.
    updateUndoItems();
}

void QVEditorDocumentCommands::redo()
{
    // The same four conditions as in undo(): a manager, no open group, no export run and an engine
    // that accepts edits.
    if (!d.undoManager() || d.undoManager()->groupingLevel() > 0 || d.exportInProgress() ||
        (engine() && engine()->editsRefused()))
        return;
    d.undoManager()->redo();
    updateUndoItems();
}

void QVEditorDocumentCommands::updateUndoItems()
{
    if (!ui.window)
        return;
    // Their keys work only while they are enabled: they follow the undo manager, not only the
    // showing of the menu.
    for (const QString &name : {kUndoAction, kRedoAction})
        if (QAction *a = ui.window->findChild<QAction *>(name))
            validateUserInterfaceItem(a);
}

void QVEditorDocumentCommands::updateKeyedItems()
{
    // The list holds guarded pointers, so an action deleted together with its menu reads as null
    // here and is passed over.
    for (const QPointer<QAction> &a : std::as_const(mKeyedItems))
        if (a)
            validateUserInterfaceItem(a);
}

void QVEditorDocumentCommands::saveCommand()
{
    // Validation leaves the Save item enabled during an export run, so this check is what holds
    // saving back until the run has ended.
    if (!d.exportInProgress())
        d.saveDocument();
}

void QVEditorDocumentCommands::revertCommand()
{
    // An unedited document returns here, so the confirmation that revertDocumentToSaved shows
    // appears only when there is something to lose.
    if (!d.exportInProgress() && d.isDocumentEdited())
        d.revertDocumentToSaved();
}

namespace {

// An item named for its command (the name menus are validated by) that runs command: one of the
// document's member functions or a function object, in the document's context.
template <typename Command>
QAction *addItem(QMenu *menu, QVAudioFileEditor &document, const QString &title, const QString &name, Command command)
{
    QAction *a = menu->addAction(title);
    a->setObjectName(name);
    // The document is the context of the connection, so Qt drops it when the document is
    // destroyed. A command may be a member function without parameters or a lambda; the checked
    // flag of the signal is simply ignored.
    QObject::connect(a, &QAction::triggered, &document, command);
    return a;
}

QMenu *addMenu(QMenuBar *bar, const QString &title, const QString &name)
{
    QMenu *menu = bar->addMenu(title);
    menu->setObjectName(name);
    return menu;
}

} // namespace

void QVEditorDocumentCommands::installEditCommands()
{
    // The menu named "editMenu" doubles as the mark that this has already run. A second pass would
    // add both menus again, with two actions competing for each key.
    if (!ui.window || ui.window->findChild<QMenu *>(QStringLiteral("editMenu")))
        return;
    QMenuBar *bar = ui.window->menuBar();
    // The validator comes before the menus, which then reach it through the bar's ActionAdded
    // events. The keyed items are collected only after both menus are filled, because the
    // collection reads the shortcuts already set on them.
    new MenuValidator(&d, bar);
    QMenu *file = addMenu(bar, QVAudioFileEditor::tr("File"), QStringLiteral("fileMenu"));
    QMenu *edit = addMenu(bar, QVAudioFileEditor::tr("Edit"), QStringLiteral("editMenu"));
    fillFileMenu(file);
    fillEditMenu(edit);
    addCloseKeys();
    validateKeyedItemsOf({file, edit});
    connectInspectorAndFormat();
}

void QVEditorDocumentCommands::fillFileMenu(QMenu *file)
{
    // Save runs through saveCommand rather than the document's saveDocument, so the check for a
    // running export applies to the menu and the key alike.
    addItem(file, d, QVAudioFileEditor::tr("Save"), kSaveAction, [this] { saveCommand(); })->setShortcut(QKeySequence::Save);
    addItem(file, d, QVAudioFileEditor::tr("Save As..."), kSaveAsAction, &QVAudioFileEditor::saveDocumentAs)
        ->setShortcut(QKeySequence::SaveAs);
    // This is only the starting title; validation changes it to "Export Selection..." while a
    // stretch of audio is selected.
    addItem(file, d, mainString("Export..."), kExportAction, &QVAudioFileEditor::exportAudio)
        ->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_E));
    addItem(file, d, QVAudioFileEditor::tr("Split..."), kSplitAction, &QVAudioFileEditor::split);
    file->addSeparator();
    addItem(file, d, QVAudioFileEditor::tr("Revert to Saved"), kRevertAction, [this] { revertCommand(); });
}

void QVEditorDocumentCommands::fillEditMenu(QMenu *edit)
{
    addItem(edit, d, QVAudioFileEditor::tr("Undo"), kUndoAction, [this] { undo(); })->setShortcut(QKeySequence::Undo);
    addItem(edit, d, QVAudioFileEditor::tr("Redo"), kRedoAction, [this] { redo(); })->setShortcut(QKeySequence::Redo);
    edit->addSeparator();
    // The desktop's Delete key, and Backspace, which the view itself has always taken for it.
    QList<QKeySequence> deleteKeys = QKeySequence::keyBindings(QKeySequence::Delete);
    // Platforms differ in what they bind to Delete, so Backspace is added only where the list does
    // not have it yet.
    if (!deleteKeys.contains(QKeySequence(Qt::Key_Backspace)))
        deleteKeys << QKeySequence(Qt::Key_Backspace);
    // The title follows the selection: validation turns it into "Delete Marker(s)" while markers
    // are selected.
    addItem(edit, d, mainString("Delete Audio"), kDeleteAction, [this] { deleteCommand(); })->setShortcuts(deleteKeys);
    addItem(edit, d, QVAudioFileEditor::tr("Silence"), kSilenceAction, [this] { silence(); });
    addItem(edit, d, QVAudioFileEditor::tr("Crop to Selection"), kCropToSelectionAction, [this] { cropToSelection(); });
    addItem(edit, d, QVAudioFileEditor::tr("Mark"), kMarkAction, [this] { mark(); });
    edit->addSeparator();
    addItem(edit, d, QVAudioFileEditor::tr("Crop Silence..."), kCropSilenceAction, [this] { cropSilence(); });
    addItem(edit, d, QVAudioFileEditor::tr("Delete Silence..."), kDeleteSilenceAction, [this] { deleteSilence(); });
    addItem(edit, d, QVAudioFileEditor::tr("Mark Silence..."), kMarkSilenceAction, [this] { markSilence(); });
    edit->addSeparator();
    addItem(edit, d, QVAudioFileEditor::tr("Revert to Original"), QStringLiteral("revertToOriginal:"),
            &QVAudioFileEditor::revertToOriginal);
    addItem(edit, d, QVAudioFileEditor::tr("Open Another File..."), kChooseFileAction, [this] { chooseFile(); });
    addItem(edit, d, QVAudioFileEditor::tr("Show Effects Inspector"), kShowEffectsInspectorAction,
            &QVAudioFileEditor::showEffectsInspector);
}

// The desktop's keys for closing a window do what its close box does: an edited document asks
// first.
void QVEditorDocumentCommands::addCloseKeys()
{
    // The action is added to the window itself and to no menu, so its keys work although no item
    // shows it, and no validation ever disables it.
    auto *closeKey = new QAction(QVAudioFileEditor::tr("Close"), ui.window);
    closeKey->setObjectName(QStringLiteral("performClose:"));
    // Given a standard key, setShortcuts takes every binding of the platform, for example both
    // Ctrl+W and Ctrl+F4 on Windows.
    closeKey->setShortcuts(QKeySequence::Close);
    d.connect(closeKey, &QAction::triggered, ui.window, &QWidget::close);
    ui.window->addAction(closeKey);
}

void QVEditorDocumentCommands::validateKeyedItemsOf(std::initializer_list<QMenu *> menus)
{
    // Only items with a key are collected, because the list is validated again before each key is
    // matched. Items without one, such as Split or Mark, are validated when their menu opens. A
    // shortcut given to an item after this point is not picked up.
    for (QMenu *menu : menus)
        for (QAction *item : menu->actions())
            if (!item->shortcuts().isEmpty())
                mKeyedItems << item;
    new KeyedItemsValidator(&d, this);
}

// The effects inspector's source is the document until it goes; the format pane's changes and
// presets come to the document.
void QVEditorDocumentCommands::connectInspectorAndFormat()
{
    // The shared inspector must not ask a document that has gone.
    d.connect(&d, &QObject::destroyed, &QVAudioGraphInspector::sharedInspector(),
            [source = static_cast<QVAudioGraphInspectorDataSource *>(&d)] {
                // When destroyed is emitted the document's own part has already been destructed.
                // The pointer was therefore cast beforehand, while the document was whole, and is
                // only compared here, never followed.
                QVAudioGraphInspector &inspector = QVAudioGraphInspector::sharedInspector();
                // The inspector is shared between documents. If another one has become its source
                // in the meantime, that source must stay.
                if (inspector.dataSource() == source)
                    inspector.setDataSource(nullptr);
            });
    if (ui.audioSettingsView)
        d.connect(ui.audioSettingsView, &OVLAudioSettingsView::changed, &d, &QVAudioFileEditor::settingsChanged);
    if (ui.formatPresetsController)
        ui.formatPresetsController->setDelegate(&d);
}

// ---- edit commands: the editor view's, each one undo step

namespace {

// One undo step named as the menu item that made it ("Undo Delete Audio").
struct UndoGroup {
    // Everything registered between construction and destruction falls into one group and is
    // undone together. Callers create it after their guards, so a refused command leaves no empty
    // step behind. Without a manager it does nothing.
    UndoGroup(const std::shared_ptr<plat::UndoManager> &m, QString actionName) : manager(m), name(std::move(actionName))
    {
        if (manager)
            manager->beginUndoGrouping();
    }
    // Closing in the destructor covers early returns as well. A group left open would keep
    // groupingLevel above 0, and undo() and redo() would refuse from then on. The name has to be
    // set before the group closes so that it belongs to this step.
    ~UndoGroup()
    {
        if (!manager)
            return;
        manager->setActionName(name);
        manager->endUndoGrouping();
    }
    std::shared_ptr<plat::UndoManager> manager;
    QString name;
};

} // namespace

void QVEditorDocumentCommands::deleteCommand()
{
    if (!ui.editorView || !engine() || engine()->editsRefused())
        return;
    // The kind is settled before anything is deleted, so the step's name and the deletion rest on
    // the same answer. A selected region takes precedence; markers are deleted only without one.
    const bool audio = ui.editorView->selectedRegion() != nullptr;
    UndoGroup group(engine()->undoManager(), mainString(audio ? "Delete Audio" : "Delete Marker(s)"));
    if (audio)
        ui.editorView->deleteSelection();
    else
        ui.editorView->deleteSelectedMarkers();
}

void QVEditorDocumentCommands::silence()
{
    if (!ui.editorView || !engine() || engine()->editsRefused())
        return;
    // The group is opened on the engine's undo manager, which is also the document's, so the step
    // appears in the Undo item of this window.
    UndoGroup group(engine()->undoManager(), QVAudioFileEditor::tr("Silence"));
    ui.editorView->silenceSelection();
}

void QVEditorDocumentCommands::cropToSelection()
{
    if (!ui.editorView || !engine() || engine()->editsRefused())
        return;
    UndoGroup group(engine()->undoManager(), QVAudioFileEditor::tr("Crop to Selection"));
    ui.editorView->cropSelection();
}

void QVEditorDocumentCommands::mark()
{
    if (!ui.editorView || !engine() || engine()->editsRefused())
        return;
    UndoGroup group(engine()->undoManager(), QVAudioFileEditor::tr("Mark"));
    ui.editorView->insertMarkAtCursorLocation();
}

void QVAudioFileEditor::showEffectsInspector()
{
    QVAudioGraphInspector::sharedInspector().showWindow(this);
}

void QVEditorDocumentCommands::chooseFile()
{
    // Cancelling the sheet does not touch the path, so it has to be empty beforehand; a leftover
    // choice would otherwise be opened after a cancel.
    mOpenPath.clear();
    showOpenSheet();
}

void QVEditorDocumentCommands::showOpenSheet()
{
    auto *panel = new QFileDialog(ui.window);
    panel->setObjectName(QStringLiteral("openPanel"));
    panel->setFileMode(QFileDialog::ExistingFile);
    panel->setAcceptMode(QFileDialog::AcceptOpen);
    // Window-modal, and shown with open(), which returns at once: other documents stay usable and
    // the result arrives through finished. The panel deletes itself on closing, so no pointer to
    // it is kept.
    panel->setWindowModality(Qt::WindowModal);
    panel->setOption(QFileDialog::DontUseNativeDialog);
    panel->setAttribute(Qt::WA_DeleteOnClose);
    // finished is emitted for Cancel as well as for a choice, so each windowWillBeginSheet gets
    // its windowDidEndSheet. The path is read at once, while the panel still exists; the rest is
    // queued with the document as context, which drops the call if the document goes first.
    QObject::connect(panel, &QFileDialog::finished, &d, [this, panel](int returnCode) {
        openPanelDidEnd(panel, returnCode);
        // The chosen file opens once the sheet has gone.
        QMetaObject::invokeMethod(&d, [&d = d] { d.windowDidEndSheet(); }, Qt::QueuedConnection);
    });
    d.windowWillBeginSheet();
    panel->open();
}

void QVEditorDocumentCommands::openPanelDidEnd(QFileDialog *panel, int returnCode)
{
    if (returnCode != QDialog::Accepted || !panel)
        return;
    const QStringList files = panel->selectedFiles();
    if (!files.isEmpty())
        mOpenPath = files.first();
}

bool QVEditorDocumentCommands::openChosenFile()
{
    if (mOpenPath.isEmpty())
        return false;
    // The path is taken out before the file is opened, so a sheet that ends later, even one raised
    // by openMovie itself, cannot open the same file again. The result says that a file had been
    // chosen, not that it could be opened.
    const QString path = std::exchange(mOpenPath, QString());
    d.openMovie(path);
    return true;
}

// ---- silence commands

QVEditorSilencePanel *QVEditorDocumentCommands::silencePanel()
{
    // One panel, owned by the document, serves all three silence commands. Keeping it is what
    // preserves the limits the user entered from one command to the next.
    if (!mSilencePanel) {
        mSilencePanel = new QVEditorSilencePanel(&d);
        mSilencePanel->init();
    }
    return mSilencePanel;
}

void QVEditorDocumentCommands::runSilenceSheet(const QString &title, bool durationEnabled, const QString &context)
{
    QVEditorSilencePanel *panel = silencePanel();
    panel->setSilenceEnabled(true);
    // Since the panel is shared, its title and fields are set on every run. Crop switches the
    // duration field off because the engine's cropSilence takes a level and no duration.
    panel->setDurationEnabled(durationEnabled);
    panel->setTitle(title);
    d.windowWillBeginSheet();
    // The edit is made first and the sheet reported as ended after it, for every return code,
    // which balances windowWillBeginSheet above. The context is captured by value because the
    // callback runs after this method has returned.
    panel->beginSheetForWindow(ui.window, [&d = d, context](QVEditorSilencePanel *, int returnCode) {
        d.silenceSheetDidEnd(returnCode, context);
        d.windowDidEndSheet();
    });
}

void QVEditorDocumentCommands::cropSilence()
{
    runSilenceSheet(QVAudioFileEditor::tr("Crop Audio"), false, kCropContext);
}

void QVEditorDocumentCommands::deleteSilence()
{
    runSilenceSheet(QVAudioFileEditor::tr("Delete Silence"), true, kDeleteContext);
}

void QVEditorDocumentCommands::markSilence()
{
    runSilenceSheet(QVAudioFileEditor::tr("Mark Silence"), true, kMarkContext);
}

std::shared_ptr<const std::vector<float>> QVEditorDocumentCommands::completeApproximation() const
{
    if (!ui.editorView || !engine())
        return nullptr;
    // The pass counts the index it wrote last: a whole envelope stands at n - 1 with no pass
    // running.
    const uint32_t n = ui.editorView->numHighLevelSamples();
    // With 1000 buckets the last index is 999: 999 + 1 < 1000 is false, so the envelope is whole,
    // while 998 + 1 < 1000 still rejects it. Adding 1 on the left avoids n - 1, which would wrap
    // for an unsigned 0.
    if (n == 0 || ui.editorView->numHighLevelSamplesCompleted() + 1 < n || ui.editorView->isLoading())
        return nullptr;
    auto approximation = ui.editorView->waveformApproximation();
    // The vector must hold at least as many values as the view counts; otherwise it is treated as
    // incomplete. The menu validation uses this result as a yes or no, the silence commands read
    // the data through it.
    return approximation && approximation->size() >= n ? approximation : nullptr;
}

QString QVEditorDocumentCommands::silenceMarkerName(float seconds)
{
    // The time is split into hours, minutes and seconds with dots between them, without
    // milliseconds: 3725 seconds are 1 hour, 2 minutes and 5 seconds.
    OVLDurationFormatter formatter;
    formatter.setIncludeHours(true);
    formatter.setIncludeMinutes(true);
    formatter.setIncludeMilliseconds(false);
    formatter.setSingleZero(false);
    formatter.setSeparator(QStringLiteral("."));
    return plat::localizedString(QStringLiteral("Silence ")) + formatter.stringForObjectValue(double(seconds));
}

void QVEditorDocumentCommands::silenceSheetDidEnd(int returnCode, const QString &context)
{
    // The engine is checked again although the menu item was validated, since its state can change
    // while the sheet is up. Without a panel there are no limits to read, as this can be called
    // before any sheet was shown.
    if (returnCode != 1 || !mSilencePanel || !engine() || engine()->editsRefused())
        return;
    // Buckets not yet read would count as silence: only a complete envelope is used.
    const auto approximation = completeApproximation();
    if (!approximation)
        return;
    const float level = mSilencePanel->silenceLimit();
    const double duration = mSilencePanel->durationLimit();
    // The raw pointer stays valid because approximation shares ownership of the vector until this
    // method returns.
    const float *x = approximation->data();
    const auto n = uint32_t(approximation->size());
    {
        // The inner block closes the undo step before the view is refreshed below, so nothing the
        // refresh sets off can end up in the step.
        UndoGroup group(engine()->undoManager(), context == kCropContext     ? QVAudioFileEditor::tr("Crop Silence")
                                                : context == kDeleteContext ? QVAudioFileEditor::tr("Delete Silence")
                                                                            : QVAudioFileEditor::tr("Mark Silence"));
        if (context == kCropContext) {
            engine()->cropSilence(level, x, n);
        } else if (context == kDeleteContext) {
            engine()->removeSilence(level, duration, x, n);
        } else if (context == kMarkContext) {
            // A marker's location counts samples, so dividing by the rate gives seconds: 441000 at
            // 44100 per second is 10. With a rate of 0 the division is skipped and the markers
            // keep the names they have.
            const float rate = engine()->samplesPerSecond();
            for (const auto &marker : engine()->markSilence(level, duration, x, n))
                if (marker && rate > 0)
                    marker->setName(silenceMarkerName(float(double(marker->location()) / rate)));
        } else {
            return;
        }
    }
    // The engine was edited directly and not through the view, as the other edit commands do it,
    // so the view has to be told to redraw and to report the new location, regions and markers.
    ui.editorView->updateWaveForm();
    ui.editorView->updateDelegatePlaybackLocation();
    ui.editorView->updateDelegateRegions();
    ui.editorView->updateDelegateMarkers();
}

// ---- opening another file into the window

bool QVAudioFileEditor::openChosenFile()
{
    return mCommands->openChosenFile();
}


// ---- tags and the genre list, kept by the document's tags

QVariantMap QVAudioFileEditor::tags() const
{
    return mTags->tags();
}

void QVAudioFileEditor::setTags(const QVariantMap &tags)
{
    mTags->setTags(tags);
}

const QStringList &QVAudioFileEditor::genreTable()
{
    return QVEditorDocumentTags::genreTable();
}

QStringList QVAudioFileEditor::genresFromResource(const QString &path)
{
    return QVEditorDocumentTags::genresFromResource(path);
}

QStringList QVAudioFileEditor::genres() const
{
    return mTags->genres();
}

QStringList QVAudioFileEditor::orderedGenres() const
{
    return mTags->orderedGenres();
}

bool QVAudioFileEditor::writeGenresFileToDesktop()
{
    return QVEditorDocumentTags::writeGenresFileToDesktop();
}

// ---- file format

void QVAudioFileEditor::settingsChanged()
{
    // While the engine is loading, changes announced by the view are ignored and do not reach the
    // engine's format.
    if (!mEditor || !mUi.audioSettingsView || mEditor->isLoading())
        return;
    // The old format has to be read before the new one is set: it is what the drawer goes back to
    // after a refusal and what the undo step restores.
    const QVariantMap previous = mEditor->encodeSettings();
    const QVariantMap wanted = mUi.audioSettingsView->settings();
    const OSStatus refused = mEditor->setEncodeSettings(wanted);
    if (refused && !previous.isEmpty()) {
        // The drawer shows the format the engine goes on using, and says why it changed back.
        mApplyingFileFormat = true;
        // Setting the view makes it announce a change, which enters this method again. The flag
        // keeps that inner pass from registering an undo step. With no previous format there is
        // nothing to put back, and the drawer stays as it is.
        mUi.audioSettingsView->setSettings(previous);
        mApplyingFileFormat = false;
    }
    if (mUi.formatPresetsController)
        mUi.formatPresetsController->update();
    if (refused) {
        showFormatRefusedAlert(wanted, refused);
        return;
    }
    // The view also announces settings it was given (loading, undo, redo): only a change of
    // the engine's format is a step, and undo or redo register their own opposite step.
    if (mApplyingFileFormat || mEditor->encodeSettings() == previous)
        return;
    // Going from format A to B registers A. Undo then calls setFileFormatSettings(A), which
    // registers B before applying A, and redo does the same the other way round.
    if (const auto &undo = mEditor->undoManager())
        undo->registerUndo([this, previous] { setFileFormatSettings(previous); }, this);
}

void QVAudioFileEditor::showFormatRefusedAlert(const QVariantMap &wanted, OSStatus status)
{
    // A missing "fileType" reads as 0. When the catalogue has no name for the type, the alert
    // falls back to the wording without one.
    const QString name =
        OVLAudioFileWriterCatalogue::formatNameForFileType(uint32_t(wanted.value(QStringLiteral("fileType")).toULongLong()));
    auto *box = new QMessageBox(QMessageBox::Warning, QString(),
                                name.isEmpty() ? tr("The editor cannot use this format.")
                                               : tr("The editor cannot use the format \u201c%1\u201d.").arg(name),
                                QMessageBox::Ok, mUi.window.data());
    // The description is taken from the engine after the refusal, so it names the format that is
    // really in use.
    const QString kept = mEditor ? mEditor->audioSettingsDescription() : QString();
    box->setInformativeText(kept.isEmpty() ? tr("The format stays as it was (error %1).").arg(status)
                                           : tr("The format stays %1 (error %2).").arg(kept).arg(status));
    showAlertSheet(box);
}

void QVAudioFileEditor::setFileFormatSettings(const QVariantMap &settings)
{
    if (!mUi.audioSettingsView)
        return;
    // The opposite step must be registered before the view changes, as it captures the settings
    // now shown. Registered afterwards, it would record the new settings and undo nothing.
    if (mEditor)
        if (const auto &undo = mEditor->undoManager())
            undo->registerUndo([this, now = mUi.audioSettingsView->settings()] { setFileFormatSettings(now); }, this);
    // The view's change signal still carries the settings to the engine through settingsChanged.
    // The flag, up only during this call, stops that method from registering a second step beside
    // the one above.
    mApplyingFileFormat = true;
    mUi.audioSettingsView->setSettings(settings);
    mApplyingFileFormat = false;
}

QVariantMap QVAudioFileEditor::selectedPresetForPresetController(QVFormatPresetsController *)
{
    // The presets are matched against what the drawer shows rather than against the engine's
    // format.
    return mUi.audioSettingsView ? mUi.audioSettingsView->settings() : QVariantMap();
}

void QVAudioFileEditor::presetsController(QVFormatPresetsController *, const QVariantMap &settings)
{
    // The flag is deliberately left down here: a preset goes through settingsChanged like a change
    // made by hand, so it can be undone, or refused with an alert. Empty settings are ignored.
    if (mUi.audioSettingsView && !settings.isEmpty())
        mUi.audioSettingsView->setSettings(settings);
}

// ---- effects inspector data source

uint32_t QVAudioFileEditor::numTracksForGraphInspector(QVAudioGraphInspector *)
{
    return mEditor && mEditor->effectsGraph() ? mEditor->effectsGraph()->inputTracks() : 0;
}

uint32_t QVAudioFileEditor::selectedTrackForGraphInspector(QVAudioGraphInspector *)
{
    // The selected track and rows are kept per document, so the shared inspector finds them again
    // when it returns to this one.
    return mSelectedTrack;
}

void QVAudioFileEditor::graphInspectorSetSelectedTrack(QVAudioGraphInspector *, uint32_t track)
{
    // The number is stored unchecked; graphInspectorGraphForTrack deals with one that is out of
    // range when it is used.
    mSelectedTrack = track;
}

std::shared_ptr<OVLAudioGraph> QVAudioFileEditor::graphInspectorGraphForTrack(QVAudioGraphInspector *inspector,
                                                                             uint32_t track)
{
    if (!mEditor || !mEditor->effectsGraph())
        return nullptr;
    const auto &graph = mEditor->effectsGraph();
    // With two tracks, 0 and 1 are used as given and 5 becomes 0. The fallback matters because the
    // stored selection is not checked against the track count.
    return graph->graphForTrack(track < numTracksForGraphInspector(inspector) ? track : 0);
}

uint32_t QVAudioFileEditor::graphInspectorSelectedRowForTrack(QVAudioGraphInspector *, uint32_t track)
{
    return mSelectedRows.value(QString::number(track), 0).toUInt();
}

void QVAudioFileEditor::graphInspectorSetSelectedRow(QVAudioGraphInspector *, uint32_t row, uint32_t track)
{
    // Rows are keyed by the track number as text, since a QVariantMap takes string keys; inserting
    // replaces the track's earlier row.
    mSelectedRows.insert(QString::number(track), row);
}

// ---- the document's commands, run by its command collaborator ---------------------------------------


bool QVAudioFileEditor::validateUserInterfaceItem(QAction *item)
{
    return mCommands->validateUserInterfaceItem(item);
}

void QVAudioFileEditor::validateMenu(QMenu *menu)
{
    mCommands->validateMenu(menu);
}

void QVAudioFileEditor::undo()
{
    // This takes the same path as the menu item, so an open gesture, an export run or an engine
    // refusing edits makes it do nothing.
    mCommands->undo();
}

void QVAudioFileEditor::saveCommand()
{
    mCommands->saveCommand();
}

void QVAudioFileEditor::revertCommand()
{
    mCommands->revertCommand();
}

QVEditorSilencePanel *QVAudioFileEditor::silencePanel()
{
    return mCommands->silencePanel();
}

QString QVAudioFileEditor::silenceMarkerName(float seconds)
{
    return QVEditorDocumentCommands::silenceMarkerName(seconds);
}

void QVAudioFileEditor::silenceSheetDidEnd(int returnCode, const QString &context)
{
    // The callback of the silence sheet comes in here and passes through to the commands, so
    // calling this directly with a code and a context has the same effect as ending the sheet.
    mCommands->silenceSheetDidEnd(returnCode, context);
}
