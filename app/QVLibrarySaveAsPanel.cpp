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
    connect(buttons, &QDialogButtonBox::accepted, this, &QVLibrarySaveAsPanel::accept);
    connect(buttons, &QDialogButtonBox::rejected, this, &QVLibrarySaveAsPanel::reject);
}

QString QVLibrarySaveAsPanel::name() const { return mNameField->text(); }

void QVLibrarySaveAsPanel::setName(const QString &name) { mNameField->setText(name); }

std::optional<QVariantMap> QVLibrarySaveAsPanel::location() const
{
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
    if (window && parentWidget() != window)
        setParent(window, windowFlags() | Qt::Sheet);
    setWindowModality(Qt::WindowModal);
    open();
}

void QVLibrarySaveAsPanel::end(int code)
{
    done(code);
    if (auto didEnd = std::exchange(mDidEnd, nullptr))
        didEnd(code);
}
