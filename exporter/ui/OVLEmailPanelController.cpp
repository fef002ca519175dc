/*
 * Lets the user fill in an e-mail exporter in a modal dialog and hands back a copy of it. The
 * exporter held by the proxy is the shared state: typing in the fields writes into it, and
 * reloadFields writes it back to the widgets. Both runModalWithFiles versions put an exporter in
 * the proxy first, then meet in runDialog, which blocks until ok or cancel ends the dialog. New
 * recipients take a longer path: the entry's events arrive through eventFilter, a search fills the
 * candidate list, and the finished address is appended to the exporter's recipients.
 */
#include "OVLEmailPanelController.h"

#include "OVLAddressBook.h"
#include "OVLAttachmentsView.h"
#include "OVLEmailAddressTransformer.h"
#include "OVLEmailExporter.h"
#include "OVLExporterProxy.h"
#include "OVLShortcutsController.h"

#include "Defaults.h"
#include "LocalizedString.h"

#include <QDialog>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScreen>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>

namespace {

QString loc(const char *key)
{
    return plat::localizedString(QString::fromUtf8(key), QStringLiteral("OVLExporter"));
}

// Part of the defaults key, which becomes "NSWindow Frame Email Panel"; with another name the
// saved position would no longer be found.
const QString kAutosaveName = QStringLiteral("Email Panel");

} // namespace

// Stores a factory, not a controller, so no dialog is built until a panel for this destination
// asks for one.
void OVLRegisterEmailDestination()
{
    OVLEmailExporterRegister();
    OVLExportPanel::registerControllerFactory(OVLExportDestination::emailDestination(), [] {
        return std::make_unique<OVLEmailPanelController>();
    });
}

// The address book is looked up when a search runs, not here, so a replacement set with
// setAddressSearch keeps it out of use. The order of the steps matters: the proxy must exist
// before buildFilesRow passes it to the history controller, and the dialog before the build steps
// use it as parent.
OVLEmailPanelController::OVLEmailPanelController()
    : mSearch([](const QString &text) { return OVLAddressBook::shared().searchAddresses(text); })
{
    mExporterProxy = new OVLExporterProxy(this);
    mExporterProxy->setObjectClassName(OVLEmailExporter::kClassName);
    mShortcutsController = new OVLShortcutsController(this);

    mExportPanel = new QDialog;
    mExportPanel->setObjectName(QStringLiteral("mExportPanel"));
    mExportPanel->setWindowModality(Qt::ApplicationModal);
    mExportPanel->setWindowTitle(loc("Send File via Email..."));
    auto *layout = new QVBoxLayout(mExportPanel);

    buildFilesRow(layout);
    buildAddressFields(layout);
    buildBody(layout);

    const ButtonRow row = addCancelOKRow(mExportPanel, layout, loc("Send"), QStringLiteral("mSendButton"));
    mCancelButton = row.cancel;
    mSendButton = row.ok;
    connect(mSendButton, &QPushButton::clicked, this, &OVLEmailPanelController::ok);
    connect(mCancelButton, &QPushButton::clicked, this, &OVLEmailPanelController::cancel);
    // Connected after the build steps, because reloadFields dereferences the recipient, subject
    // and body widgets.
    connect(mExporterProxy, &OVLExporterProxy::contentChanged, this, &OVLEmailPanelController::reloadFields);

    mHistoryController->setDestination(OVLExportDestination::emailDestination());
}

void OVLEmailPanelController::buildFilesRow(QVBoxLayout *layout)
{
    auto *top = new QHBoxLayout;
    mFilesView = new OVLAttachmentsView(mExportPanel);
    mFilesView->setObjectName(QStringLiteral("mFilesView"));
    mFilesView->setMinimumSize(300, 36);
    top->addWidget(mFilesView, 1);
    mHistoryController = new OVLHistoryController(mExporterProxy, mExportPanel);
    mHistoryController->setDelegate(this);
    top->addWidget(mHistoryController->button(), 0, Qt::AlignTop);
    mShortcutsButton = new QPushButton(loc("Add Shortcut..."), mExportPanel);
    mShortcutsButton->setObjectName(QStringLiteral("mShortcutsButton"));
    connect(mShortcutsButton, &QPushButton::clicked, this, &OVLEmailPanelController::addShortcut);
    top->addWidget(mShortcutsButton, 0, Qt::AlignTop);
    layout->addLayout(top);
}

void OVLEmailPanelController::buildAddressFields(QVBoxLayout *layout)
{
    auto *form = new QFormLayout;
    mRecipients = new QLineEdit(mExportPanel);
    mRecipients->setObjectName(QStringLiteral("mRecipients"));
    form->addRow(loc("To:"), mRecipients);
    // textEdited reports typing but not setText, so the text that reloadFields sets is not parsed
    // and stored again. Typing "a,b" stores two recipients.
    connect(mRecipients, &QLineEdit::textEdited, this, [this](const QString &text) {
        if (const auto e = exporter())
            e->setRecipients(OVLEmailAddressTransformer::reverseTransformedValue(text));
    });
    // Leaving the line rewrites it from the exporter's list, so "a,b" comes back as "a, b".
    connect(mRecipients, &QLineEdit::editingFinished, this, &OVLEmailPanelController::reloadFields);
    QWidget *entry = buildRecipientEntry();
    form->addRow(loc("Add:"), entry);

    // One line: Return and Tab end the entry.
    mSubject = new QLineEdit(mExportPanel);
    mSubject->setObjectName(QStringLiteral("mSubject"));
    form->addRow(loc("Subject:"), mSubject);
    connect(mSubject, &QLineEdit::textEdited, this, [this](const QString &text) {
        if (const auto e = exporter())
            e->setSubject(text);
    });
    layout->addLayout(form);
}

QWidget *OVLEmailPanelController::buildRecipientEntry()
{
    auto *entry = new QWidget(mExportPanel);
    auto *entryLayout = new QVBoxLayout(entry);
    entryLayout->setContentsMargins(0, 0, 0, 0);
    entryLayout->setSpacing(0);
    mNewRecipient = new QLineEdit(entry);
    mNewRecipient->setObjectName(QStringLiteral("mNewRecipient"));
    mNewRecipient->setPlaceholderText(loc("Type a name or address, then Return"));
    // Focus changes and arrow keys have no line-edit signal that could serve here, so eventFilter
    // watches the field for them.
    mNewRecipient->installEventFilter(this);
    connect(mNewRecipient, &QLineEdit::textEdited, this, &OVLEmailPanelController::controlTextDidChange);
    entryLayout->addWidget(mNewRecipient);
    mAddressesPopUp = new QListWidget(entry);
    mAddressesPopUp->setObjectName(QStringLiteral("mAddressesPopUp"));
    // Clicking an address must not take the entry's focus (that would end its editing first).
    mAddressesPopUp->setFocusPolicy(Qt::NoFocus);
    mAddressesPopUp->setMaximumHeight(120);
    mAddressesPopUp->hide();
    // The mouse press has already made the clicked item current, so completeFromSelection finds it
    // through currentRow.
    connect(mAddressesPopUp, &QListWidget::itemClicked, this, [this] { completeFromSelection(); });
    entryLayout->addWidget(mAddressesPopUp);
    return entry;
}

void OVLEmailPanelController::buildBody(QVBoxLayout *layout)
{
    mBody = new QPlainTextEdit(mExportPanel);
    mBody->setObjectName(QStringLiteral("mBody"));
    mBody->setTabChangesFocus(true);
    // Unlike textEdited, textChanged also fires for setPlainText. The comparison keeps a reload
    // from storing the body it has just read from the exporter.
    connect(mBody, &QPlainTextEdit::textChanged, this, [this] {
        if (const auto e = exporter(); e && e->body() != mBody->toPlainText())
            e->setBody(mBody->toPlainText());
    });
    layout->addWidget(mBody, 1);
}

// The dialog has no parent, so it is deleted here along with its child widgets. Its QPointer is
// null if it went earlier, and deleting null does nothing.
OVLEmailPanelController::~OVLEmailPanelController()
{
    delete mExportPanel;
}

// Null when the proxy is empty or holds an exporter of another class, so callers test the result
// before using it.
std::shared_ptr<OVLEmailExporter> OVLEmailPanelController::exporter() const
{
    return std::dynamic_pointer_cast<OVLEmailExporter>(mExporterProxy->content());
}

// Fields are set only when their text differs, since setText and setPlainText would move the
// cursor and drop the undo history. Without an e-mail exporter the three fields become empty.
void OVLEmailPanelController::reloadFields()
{
    const auto e = exporter();
    const QString recipients = e ? OVLEmailAddressTransformer::transformedValue(e->recipients()) : QString();
    if (mRecipients->text() != recipients)
        mRecipients->setText(recipients);
    const QString subject = e ? e->subject() : QString();
    if (mSubject->text() != subject)
        mSubject->setText(subject);
    const QString body = e ? e->body() : QString();
    if (mBody->toPlainText() != body)
        mBody->setPlainText(body);
}

// The arguments are ignored: the fields are read from the proxy's content, which must already be
// the loaded exporter.
void OVLEmailPanelController::didLoadExporter(const OVLExporter::Ptr &, bool)
{
    reloadFields();
}

// --- Running ---

OVLExporter::Ptr OVLEmailPanelController::runModalWithFiles(const QStringList &names, int64_t size, bool isMove)
{
    // OVLExportPanel::runModal reports this null as a cancelled export.
    if (!mExporterProxy->newContent())
        return nullptr;
    mHistoryController->loadMostRecentExporter();
    // Set after the history load, so that this run's isMove wins over whatever flag the loaded
    // exporter brings.
    mExporterProxy->content()->setDeletesOriginalFiles(isMove);
    reloadFields();
    return runDialog(names, size);
}

OVLExporter::Ptr OVLEmailPanelController::runModalWithFiles(const QStringList &names, int64_t size,
                                                            const OVLExporter::Ptr &exporter)
{
    // A null exporter fails the cast too and ends here, before any dialog is shown.
    if (!std::dynamic_pointer_cast<OVLEmailExporter>(exporter))
        return nullptr;
    // The dialog edits a copy, so the caller's exporter keeps its values even if the user changes
    // fields and then cancels.
    mExporterProxy->setContent(exporter->copy());
    reloadFields();
    return runDialog(names, size);
}

OVLExporter::Ptr OVLEmailPanelController::runDialog(const QStringList &names, int64_t size)
{
    // The move flag comes from the exporter rather than a parameter, so both ways of starting a
    // run get matching wording.
    const bool moving = mExporterProxy->content()->deletesOriginalFiles();
    mExportPanel->setWindowTitle(moving ? loc("Move File via Email...") : loc("Send File via Email..."));
    mSendButton->setText(moving ? loc("Move") : loc("Send"));
    mSendButton->setDefault(true);
    mFilesView->setEstimatedTotalSize(size);
    mFilesView->setFiles(names);
    // The dialog is reused by later runs of this controller. An address left in the entry by a
    // cancelled run would otherwise be added to the recipients by ok().
    setCandidateAddresses({});
    mAddressesPopUp->hide();
    mNewRecipient->clear();

    const int code = OVLRunPanelWithSavedFrame(mExportPanel, kAutosaveName);
    mExportPanel->hide();
    // ok() ends the dialog with 1; cancel() and Escape end it with 0. An emptied proxy also gives
    // null.
    if (code != 1 || !mExporterProxy->content())
        return nullptr;
    // A copy, so that a later run or edit in this panel does not change the exporter the caller is
    // working with.
    return mExporterProxy->content()->copy();
}

void OVLEmailPanelController::ok()
{
    // An address still in the entry is meant to be sent to.
    if (!mNewRecipient->text().trimmed().isEmpty()) {
        // A selected candidate replaces the typed text: with "jo" typed and a row selected, that
        // row's address is added; with no row selected, "jo" itself is.
        if (mAddressesPopUp->isVisible())
            completeFromSelection();
        if (const auto e = exporter()) {
            e->setRecipients(e->recipients() << mNewRecipient->text().trimmed());
            // Clicking Send can also take the focus from the entry and queue
            // controlTextDidEndEditing's callback. Whichever runs first clears the field, so the
            // other finds it empty and the address is not added twice.
            mNewRecipient->clear();
        }
    }
    mExportPanel->done(1);
}

void OVLEmailPanelController::cancel()
{
    mExportPanel->done(0);
}

// Takes the exporter as configured so far; an address still being typed belongs to it only after
// the entry has ended.
void OVLEmailPanelController::addShortcut()
{
    if (const auto e = mExporterProxy->content())
        mShortcutsController->addShortcutForExporter(e, OVLExportDestination::emailDestination(), mExportPanel);
}

// --- Recipient entry and completion ---

void OVLEmailPanelController::setCandidateAddresses(const QStringList &addresses)
{
    // The stored list and the rows shown must stay in step, because completeFromSelection uses the
    // row number as an index into this list. Refilling leaves no row current, so the typed text
    // stands until the user picks one.
    mCandidateAddresses = addresses;
    mAddressesPopUp->clear();
    mAddressesPopUp->addItems(addresses);
}

void OVLEmailPanelController::controlTextDidBeginEditing()
{
    // Focus alone opens the list without candidates; the next edit fills or hides it.
    mAddressesPopUp->show();
    setCandidateAddresses({});
}

void OVLEmailPanelController::controlTextDidChange()
{
    // Searches at once on every edit by the user; an empty search function simply offers nothing.
    setCandidateAddresses(mSearch ? mSearch(mNewRecipient->text()) : QStringList());
    // Hiding an empty list gives Left and Right back to the text cursor, see eventFilter.
    mAddressesPopUp->setVisible(!mCandidateAddresses.isEmpty());
}

// The work waits for the next pass of the event loop, so the entry is not changed inside the focus
// or key event that ended it. Return followed by a loss of focus may queue this twice; the second
// callback finds the field cleared and does nothing.
void OVLEmailPanelController::controlTextDidEndEditing()
{
    QPointer<OVLEmailPanelController> self(this);
    QTimer::singleShot(0, this, [self] {
        if (!self)
            return;
        // As in ok(), a selected candidate takes precedence over the typed text.
        if (self->mAddressesPopUp->isVisible()) {
            self->completeFromSelection();
            self->mAddressesPopUp->hide();
        }
        const QString text = self->mNewRecipient->text().trimmed();
        if (text.isEmpty())
            return;
        // Without an e-mail exporter the text stays in the entry.
        if (const auto e = self->exporter()) {
            e->setRecipients(e->recipients() << text);
            self->mNewRecipient->clear();
            self->reloadFields();
        }
    });
}

// Replaces the entry's text but does not add a recipient; that happens when the entry ends. With
// no current row (-1) the typed text is kept. setText does not emit textEdited, so no new search
// starts.
void OVLEmailPanelController::completeFromSelection()
{
    const int row = mAddressesPopUp->currentRow();
    if (row >= 0 && row < mCandidateAddresses.size())
        mNewRecipient->setText(mCandidateAddresses[row]);
    mAddressesPopUp->hide();
}

// Rows out of range are ignored, so the selection stops at both ends: with three rows, Down from 2
// asks for 3 and Up from 0 asks for -1, and neither moves it.
void OVLEmailPanelController::selectRow(int row)
{
    if (row < 0 || row >= mAddressesPopUp->count())
        return;
    mAddressesPopUp->setCurrentRow(row);
    mAddressesPopUp->scrollToItem(mAddressesPopUp->item(row));
}

// Returning true keeps a key from the line edit; focus events and other keys go on to it after
// being handled here.
bool OVLEmailPanelController::eventFilter(QObject *watched, QEvent *event)
{
    if (watched != mNewRecipient)
        return QObject::eventFilter(watched, event);
    if (event->type() == QEvent::FocusIn) {
        controlTextDidBeginEditing();
    } else if (event->type() == QEvent::FocusOut) {
        controlTextDidEndEditing();
    } else if (event->type() == QEvent::KeyPress) {
        const int row = mAddressesPopUp->currentRow();
        switch (static_cast<QKeyEvent *>(event)->key()) {
        case Qt::Key_Up:
            selectRow(row < 0 ? -1 : row - 1);
            return true;
        case Qt::Key_Down:
            // With nothing selected, row is -1, so the first Down selects row 0.
            selectRow(row + 1);
            return true;
        case Qt::Key_Left:
        case Qt::Key_Right:
            // With no list showing, the arrow key moves the text cursor as usual.
            if (!mAddressesPopUp->isVisible())
                return false;
            completeFromSelection();
            return true;
        case Qt::Key_Return:
        case Qt::Key_Enter:
            // Return ends the entry (the address joins the recipients); it does not send.
            controlTextDidEndEditing();
            // Consumed here, or the dialog would receive Return and press its default button,
            // Send.
            return true;
        default:
            break;
        }
    }
    return QObject::eventFilter(watched, event);
}
