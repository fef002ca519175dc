/*
 * Builds the save sheet and reports its outcome through one callback. Opening it refills the group
 * list, stores the callback and shows the dialog window-modally; Save and Cancel reach end()
 * through accept() and reject(), and end() closes the dialog before it runs the callback. The name
 * check sets the Save button's enabled state, and end() reads that state back, so button and
 * Return key follow one rule.
 */
#include "QVLibrarySaveAsPanel.h"

#include "LocalizedString.h"
#include "OVLLibrary.h"

#include <QComboBox>
#include <QDialogButtonBox>
#include <QFormLayout>
#include <QLineEdit>
#include <QPushButton>

QVLibrarySaveAsPanel::QVLibrarySaveAsPanel(QWidget *parent) : QDialog(parent)
{
    setObjectName(QStringLiteral("QVLibrarySaveAsPanel"));
    setWindowTitle(plat::localizedString(QStringLiteral("Save Recording")));
    auto *form = new QFormLayout(this);
    mNameField = new QLineEdit(this);
    mNameField->setObjectName(QStringLiteral("name"));
    mLocationPopUp = new QComboBox(this);
    mLocationPopUp->setObjectName(QStringLiteral("location"));
    form->addRow(plat::localizedString(QStringLiteral("Save As:")), mNameField);
    form->addRow(plat::localizedString(QStringLiteral("Where:")), mLocationPopUp);
    auto *buttons = new QDialogButtonBox(QDialogButtonBox::Save | QDialogButtonBox::Cancel, this);
    buttons->button(QDialogButtonBox::Save)->setObjectName(QStringLiteral("save"));
    buttons->button(QDialogButtonBox::Cancel)->setObjectName(QStringLiteral("cancel"));
    form->addRow(buttons);
    // A track name becomes a file name in the library: no empty name, no folder separators.
    QPushButton *save = buttons->button(QDialogButtonBox::Save);
    auto check = [save](const QString &text) {
        // Blanks around the name do not count: "  " is refused like an empty name, " a " is
        // accepted, "a/b" is not.
        const QString name = text.trimmed();
        save->setEnabled(!name.isEmpty() && !name.contains(QLatin1Char('/')) && name != QLatin1String(".")
                         && name != QLatin1String(".."));
    };
    connect(mNameField, &QLineEdit::textChanged, this, check);
    // The empty field has sent no textChanged yet, so the first check is made by hand and Save
    // starts disabled.
    check(QString());
    connect(buttons, &QDialogButtonBox::accepted, this, &QVLibrarySaveAsPanel::accept);
    connect(buttons, &QDialogButtonBox::rejected, this, &QVLibrarySaveAsPanel::reject);
}

QString QVLibrarySaveAsPanel::name() const { return mNameField->text(); }

void QVLibrarySaveAsPanel::setName(const QString &name) { mNameField->setText(name); }

std::optional<QVariantMap> QVLibrarySaveAsPanel::location() const
{
    // The root entry is added without data, so an invalid variant stands for the library itself.
    const QVariant group = mLocationPopUp->currentData();
    if (!group.isValid())
        return std::nullopt;
    return group.toMap();
}

void QVLibrarySaveAsPanel::reloadGroups()
{
    mLocationPopUp->clear();
    mLocationPopUp->addItem(plat::localizedString(QStringLiteral("Library")));
    OVLLibrary *library = OVLLibrary::sharedLibrary();
    if (!library)
        return;
    const QVariantMap groups = library->subGroupsInGroup(std::nullopt);
    for (auto it = groups.begin(); it != groups.end(); ++it)
        mLocationPopUp->addItem(it.key(), it.value());
}

void QVLibrarySaveAsPanel::beginSheetForWindow(QWidget *window, std::function<void(int)> didEnd)
{
    reloadGroups();
    mDidEnd = std::move(didEnd);
    // The flags are passed on because setParent() without them strips the window type and would
    // embed the dialog in window as a plain child.
    if (window && parentWidget() != window)
        setParent(window, windowFlags() | Qt::Sheet);
    setWindowModality(Qt::WindowModal);
    open();
}

void QVLibrarySaveAsPanel::end(int code)
{
    // Return with a name that cannot be saved does nothing.
    if (code == 1) {
        auto *save = findChild<QPushButton *>(QStringLiteral("save"));
        if (save && !save->isEnabled())
            return;
    }
    done(code);
    // The member is emptied before the call: a second end() finds nothing to run, and a callback
    // that opens the sheet again keeps its new one.
    if (auto didEnd = std::exchange(mDidEnd, nullptr))
        didEnd(code);
}
