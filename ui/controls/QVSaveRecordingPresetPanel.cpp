/*
 * Builds a small form that keeps a name and a description in step with its two editors, and ends
 * with 1 or 0. The buttons, Return and Escape all lead to one function, which closes the dialog
 * and, for a sheet only, hands the result to the callback.
 */
#include "QVSaveRecordingPresetPanel.h"

#include "LocalizedString.h"

#include <QDialogButtonBox>
#include <QFormLayout>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QSignalBlocker>

QVSaveRecordingPresetPanel::QVSaveRecordingPresetPanel(QWidget *parent) : QDialog(parent)
{
    setObjectName(QStringLiteral("QVSaveRecordingPresetPanel"));
    setWindowTitle(plat::localizedString(QStringLiteral("Save Preset")));
    auto *form = new QFormLayout(this);
    mNameField = new QLineEdit(this);
    mNameField->setObjectName(QStringLiteral("name"));
    mDescriptionField = new QPlainTextEdit(this);
    mDescriptionField->setObjectName(QStringLiteral("description"));
    mDescriptionField->setFixedHeight(60);
    form->addRow(plat::localizedString(QStringLiteral("Name:")), mNameField);
    form->addRow(plat::localizedString(QStringLiteral("Description:")), mDescriptionField);
    auto *buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, this);
    buttons->button(QDialogButtonBox::Ok)->setObjectName(QStringLiteral("okay"));
    buttons->button(QDialogButtonBox::Cancel)->setObjectName(QStringLiteral("cancel"));
    form->addRow(buttons);
    connect(buttons, &QDialogButtonBox::accepted, this, &QVSaveRecordingPresetPanel::okay);
    connect(buttons, &QDialogButtonBox::rejected, this, &QVSaveRecordingPresetPanel::cancel);
    // textEdited fires for typing only, so setName() does not come back through here and a null
    // name stays null until the user types.
    connect(mNameField, &QLineEdit::textEdited, this, [this](const QString &text) { mName = text; });
    connect(mDescriptionField, &QPlainTextEdit::textChanged, this,
            [this] { mDescription = mDescriptionField->toPlainText(); });
}

void QVSaveRecordingPresetPanel::setName(const QString &name)
{
    mName = name;
    mNameField->setText(name);
}

void QVSaveRecordingPresetPanel::setDescription(const QString &description)
{
    // textChanged fires for setPlainText() too. Blocked, it cannot replace the string given here
    // with the editor's own version of it.
    const QSignalBlocker block(mDescriptionField);
    mDescription = description;
    mDescriptionField->setPlainText(description);
}

int QVSaveRecordingPresetPanel::runModal()
{
    // Tells end() to leave the callback alone; the caller gets the code from exec().
    mIsSheet = false;
    setWindowModality(Qt::ApplicationModal);
    return exec();
}

void QVSaveRecordingPresetPanel::beginSheetModalForWindow(
    QWidget *window, std::function<void(QVSaveRecordingPresetPanel *, int)> didEnd)
{
    mIsSheet = true;
    mDidEnd = std::move(didEnd);
    // Reparenting hides a widget and resets its flags, so it is done only for a different window,
    // and before open().
    if (window && parentWidget() != window)
        setParent(window, windowFlags() | Qt::Sheet);
    setWindowModality(Qt::WindowModal);
    open();
}

void QVSaveRecordingPresetPanel::okay() { end(1); }

void QVSaveRecordingPresetPanel::cancel() { end(0); }

void QVSaveRecordingPresetPanel::end(int code)
{
    // done() ends a modal session and a sheet alike and orders the window out.
    done(code);
    // done() does not call accept() or reject(), so their overrides cannot recurse into this
    // function. Flag and callback are cleared before the call, so didEnd may start another sheet
    // on this panel.
    if (mIsSheet) {
        mIsSheet = false;
        if (auto didEnd = std::exchange(mDidEnd, nullptr))
            didEnd(this, code);
    }
}
