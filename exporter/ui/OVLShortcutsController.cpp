/*
 * Runs a window-modal sheet that turns a copy of an exporter into a named shortcut and stores it
 * in the preferences. addShortcutForExporter() prepares the sheet and fills mShortcut, typing
 * renames it and re-checks the Add button, and ok() or cancel() ends in sheetDidEnd(), which drops
 * the session's state. A non-null mShortcut means that a session is running: ok(),
 * nameTextDidChange() and the rejection handler test it first. The dialog outlives a session and
 * is reused for the same window, so state and connections have to be reset each time.
 */
#include "OVLShortcutsController.h"

#include "OVLSummaryView.h"

#include "LocalizedString.h"
#include "OVLPathExporter.h"

#include <QCheckBox>
#include <QDialog>
#include <QDialogButtonBox>
#include <QFileInfo>
#include <QFormLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

namespace {
QString loc(const char *key)
{
    return plat::localizedString(QString::fromUtf8(key), QStringLiteral("OVLExporter"));
}
} // namespace

OVLShortcutsController::OVLShortcutsController(QObject *parent) : QObject(parent) {}

OVLShortcutsController::~OVLShortcutsController()
{
    // The window owns the dialog as its child. If the window went first, the QPointer is null and
    // this delete does nothing.
    delete mAddDialog;
}

void OVLShortcutsController::buildSheet(QWidget *window)
{
    // A dialog already built for this window is kept with its widgets. Another window needs a new
    // one, since the sheet is modal to its parent.
    if (mAddDialog && mAddDialog->parentWidget() == window)
        return;
    delete mAddDialog;
    mAddDialog = new QDialog(window);
    mAddDialog->setObjectName(QStringLiteral("mAddDialog"));
    mAddDialog->setWindowTitle(loc("Add Shortcut"));
    mAddDialog->setWindowModality(Qt::WindowModal);
    auto *layout = new QVBoxLayout(mAddDialog);
    auto *top = new QHBoxLayout;
    mIcon = new QLabel(mAddDialog);
    mIcon->setObjectName(QStringLiteral("mIcon"));
    mIcon->setFixedSize(32, 32);
    top->addWidget(mIcon);
    auto *form = new QFormLayout;
    mNameField = new QLineEdit(mAddDialog);
    mNameField->setObjectName(QStringLiteral("mNameField"));
    mNameField->setMinimumWidth(240);
    form->addRow(loc("Shortcut name:"), mNameField);
    mSummary = new OVLSummaryView(mAddDialog);
    mSummary->setMinimumHeight(32);
    form->addRow(QString(), mSummary);
    top->addLayout(form, 1);
    layout->addLayout(top);
    mAlwaysReplaceOption = new QCheckBox(loc("Always replace existing items"), mAddDialog);
    mAlwaysReplaceOption->setObjectName(QStringLiteral("mAlwaysReplaceOption"));
    layout->addWidget(mAlwaysReplaceOption);
    auto *buttons = new QDialogButtonBox(mAddDialog);
    mAddButton = buttons->addButton(loc("Add"), QDialogButtonBox::AcceptRole);
    mAddButton->setObjectName(QStringLiteral("mAddButton"));
    mAddButton->setDefault(true);
    QPushButton *cancelButton = buttons->addButton(loc("Cancel"), QDialogButtonBox::RejectRole);
    cancelButton->setObjectName(QStringLiteral("mCancelButton"));
    layout->addWidget(buttons);
    connect(mAddButton, &QPushButton::clicked, this, &OVLShortcutsController::ok);
    connect(cancelButton, &QPushButton::clicked, this, &OVLShortcutsController::cancel);
    // Escape and the close box reject the dialog without passing through cancel(). When cancel()
    // calls done(0), this handler runs first, and the sheetDidEnd() that follows finds the state
    // already cleared.
    connect(mAddDialog, &QDialog::rejected, this, [this] {
        if (mShortcut)
            sheetDidEnd(0);
    });
}

void OVLShortcutsController::addShortcutForExporter(const OVLExporter::Ptr &exporter, OVLExportDestination *,
                                                    QWidget *window)
{
    buildSheet(window);
    const OVLExporter::Ptr copy = exporter->copy();
    // A shortcut always targets a folder, and never moves the files dropped on it.
    if (auto *pathExporter = dynamic_cast<OVLPathExporter *>(copy.get()); pathExporter && !pathExporter->pathIsDir()) {
        // A file path is cut to its parent: "/a/b.zip" becomes "/a".
        QString folder = QFileInfo(pathExporter->path()).path();
        pathExporter->setPath(folder);
        pathExporter->setPathIsDir(true);
    }
    copy->setDeletesOriginalFiles(false);
    mShortcut = OVLExportShortcut::shortcutForExporter(copy, QStringLiteral(""));

    QWidget *summary = qobject_cast<QWidget *>(copy->summaryView());
    if (!summary) {
        auto *plain = new OVLSummaryView;
        plain->setSummaryText(copy->description());
        summary = plain;
    }
    // The old view is buildSheet()'s placeholder the first time, the previous session's view
    // later. Reparenting gives the new view to the dialog, and the form row is switched over
    // before the old view is deleted.
    if (mSummary) {
        summary->setParent(mSummary->parentWidget());
        summary->setMinimumHeight(mSummary->minimumHeight());
        if (auto *form = mSummary->parentWidget()->findChild<QFormLayout *>())
            form->replaceWidget(mSummary, summary);
        summary->setGeometry(mSummary->geometry());
        delete mSummary;
    }
    mSummary = summary;
    mSummary->setObjectName(QStringLiteral("mSummary"));

    QPixmap icon;
    icon.loadFromData(mShortcut->icon());
    mIcon->setPixmap(icon.scaled(32, 32, Qt::KeepAspectRatio, Qt::SmoothTransformation));

    // Loaded before the name is suggested: the search for a free name and the Add button's check
    // both use this list.
    mShortcutNames = OVLExportShortcut::shortcutNamesFromPrefs();
    mAlwaysReplaceOption->setChecked(false);
    connect(mNameField, &QLineEdit::textChanged, this, [this](const QString &text) {
        if (mShortcut)
            mShortcut->setName(text);
        nameTextDidChange();
    });
    const QString suggested = _suggestedShortcutNameForExporter(*copy);
    // setText() emits no textChanged when a reused field already holds the same text, so the name
    // and the button's state are also set directly.
    mShortcut->setName(suggested);
    mNameField->setText(suggested);
    nameTextDidChange();
    mAddDialog->open();
}

// Counts up from 1 until the name is free: with "Web" and "Web 1" taken, "Web" gives "Web 2". An
// empty suggestion is returned as it is, which leaves Add disabled until a name is typed.
QString OVLShortcutsController::_suggestedShortcutNameForExporter(const OVLExporter &exporter) const
{
    const QString base = exporter.suggestedName();
    if (base.isEmpty())
        return base;
    const QStringList taken = mShortcutNames.isEmpty() ? OVLExportShortcut::shortcutNamesFromPrefs() : mShortcutNames;
    QString name = base;
    for (int i = 1; taken.contains(name); ++i)
        name = base + QStringLiteral(" %1").arg(i);
    return name;
}

// Case counts in the comparison: "web" is accepted beside an existing "Web".
void OVLShortcutsController::nameTextDidChange()
{
    if (!mShortcut || !mAddButton)
        return;
    const QString name = mShortcut->name();
    mAddButton->setEnabled(!name.isEmpty() && !mShortcutNames.contains(name, Qt::CaseSensitive));
}

void OVLShortcutsController::ok()
{
    if (!mShortcut || !mAddButton->isEnabled())
        return;
    // Set before addToPrefs(), so that the choice is in place when the shortcut is stored.
    if (mAlwaysReplaceOption->isChecked())
        mShortcut->exporter()->setReplacementPolicy(kOVLReplace);
    mShortcut->addToPrefs();
    // done(1) emits accepted, not rejected, so the rejection handler stays silent and the session
    // is ended by the next call.
    mAddDialog->done(1);
    sheetDidEnd(1);
}

void OVLShortcutsController::cancel()
{
    if (mAddDialog)
        mAddDialog->done(0);
    sheetDidEnd(0);
}

void OVLShortcutsController::sheetDidEnd(int)
{
    mShortcutNames.clear();
    // The field survives in a reused dialog. Without this, each session would add one more
    // textChanged connection.
    if (mNameField)
        disconnect(mNameField, &QLineEdit::textChanged, this, nullptr);
    mShortcut.reset();
}
