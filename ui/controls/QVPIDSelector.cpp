/*
 * Asks for an unsigned 32-bit number in a small dialog and reports the outcome through a callback.
 * The field's text is parsed into mPid at each change, and both buttons end in done(), whose
 * finished signal runs the callback.
 */
#include "QVPIDSelector.h"

#include <QDialogButtonBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

#include <limits>

QValidator::State QVUnsigned32Validator::validate(QString &input, int &) const
{
    // Empty text is intermediate, so the field can be cleared while typing.
    if (input.isEmpty())
        return Intermediate;
    // Rules out the signs and spaces that toULongLong would accept. 4294967295 passes; 4294967296
    // does not.
    for (QChar c : input)
        if (c < '0' || c > '9')
            return Invalid;
    bool ok = false;
    const qulonglong value = input.toULongLong(&ok);
    if (!ok || value > std::numeric_limits<uint32_t>::max())
        return Invalid;
    return Acceptable;
}

QVPIDSelector::QVPIDSelector(QWidget *parent) : QDialog(parent), mField(new QLineEdit(this))
{
    setObjectName("QVPIDSelector");
    mField->setObjectName("pid");
    mField->setValidator(new QVUnsigned32Validator(mField));
    mField->setText("0");
    connect(mField, &QLineEdit::textChanged, this, [this](const QString &text) {
        bool ok = false;
        const qulonglong value = text.toULongLong(&ok);
        // Text that does not parse, such as an empty field, leaves the last valid number in place.
        if (ok && value <= std::numeric_limits<uint32_t>::max())
            mPid = uint32_t(value);
    });
    auto *buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, this);
    connect(buttons, &QDialogButtonBox::accepted, this, &QVPIDSelector::ok);
    connect(buttons, &QDialogButtonBox::rejected, this, &QVPIDSelector::cancel);
    auto *layout = new QVBoxLayout(this);
    layout->addWidget(new QLabel(tr("Process identifier:"), this));
    layout->addWidget(mField);
    layout->addWidget(buttons);
    connect(this, &QDialog::finished, this, [this](int code) {
        // The callback is taken out before it runs, so it runs once and may itself start a new
        // sheet.
        if (auto didEnd = std::exchange(mDidEnd, nullptr))
            didEnd(code);
    });
}

void QVPIDSelector::setPid(uint32_t pid)
{
    mPid = pid;
    mField->setText(QString::number(pid));
}

void QVPIDSelector::beginSheetForWindow(QWidget *window, std::function<void(int)> didEnd)
{
    setParent(window, Qt::Sheet);
    setWindowModality(Qt::WindowModal);
    // Stored before open(), which returns at once.
    mDidEnd = std::move(didEnd);
    open();
}

// A sheet ends with its code; a modal run stops with it. done() does both.
void QVPIDSelector::ok()
{
    // Must precede close(): closing a QDialog that is still visible rejects it, and the callback
    // would get 0.
    done(1);
    close();
}

void QVPIDSelector::cancel()
{
    done(0);
    close();
}
