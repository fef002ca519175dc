/*
 * Runs a window-modal dialog that edits a silence level and a minimum duration. init() must come
 * first: it sets the defaults, builds the dialog and connects its end. Values flow both ways: the
 * setters store, refresh the fields and emit changed(), while edits in the fields store and emit
 * by themselves. beginSheetForWindow() returns at once, and the outcome arrives through its
 * callback when the dialog finishes.
 */
#include "QVEditorSilencePanel.h"

#include <QDialog>
#include <QDoubleSpinBox>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QPushButton>
#include <QVBoxLayout>

#include <cmath>

QVEditorSilencePanel::QVEditorSilencePanel(QObject *parent) : QObject(parent) {}

QVEditorSilencePanel::~QVEditorSilencePanel()
{
    delete mWindow;
}

void QVEditorSilencePanel::init()
{
    mSilenceLimit = 0.01f;
    mDurationLimit = 1.0;
    mSilenceEnabled = false;
    mDurationEnabled = false;
    // A repeated init() replaces the dialog; its fields go with it, and loadWindow() sets the
    // field pointers anew.
    delete mWindow;
    mWindow = loadWindow(windowNibName());
    // Every way of closing ends in finished(). Escape goes through reject() and reports 0 as the
    // Cancel button does, but without endEditing().
    if (mWindow)
        connect(mWindow, &QDialog::finished, this, [this](int code) { endSheet(code); });
    showValues();
}

QDialog *QVEditorSilencePanel::loadWindow(const QString &nibName)
{
    // Has no parent yet; beginSheetForWindow() gives it one.
    auto *w = new QDialog;
    w->setObjectName(nibName);
    auto *form = new QFormLayout;
    auto *level = new QDoubleSpinBox(w);
    level->setObjectName(QStringLiteral("silenceLimitField"));
    // Two decimals, the default, would round 0.011 back to 0.01 and make the step of 0.001
    // useless.
    level->setDecimals(4);
    level->setRange(0.0, 1.0);
    level->setSingleStep(0.001);
    auto *duration = new QDoubleSpinBox(w);
    duration->setObjectName(QStringLiteral("durationLimitField"));
    duration->setDecimals(2);
    duration->setRange(0.0, 86400.0);
    form->addRow(tr("Silence level:"), level);
    form->addRow(tr("Minimum duration (seconds):"), duration);
    auto *ok = new QPushButton(tr("OK"), w);
    ok->setObjectName(QStringLiteral("okButton"));
    ok->setDefault(true);
    auto *cancel = new QPushButton(tr("Cancel"), w);
    cancel->setObjectName(QStringLiteral("cancelButton"));
    auto *buttons = new QHBoxLayout;
    buttons->addStretch();
    buttons->addWidget(cancel);
    buttons->addWidget(ok);
    auto *layout = new QVBoxLayout(w);
    layout->addLayout(form);
    layout->addLayout(buttons);
    connect(ok, &QPushButton::clicked, this, &QVEditorSilencePanel::ok);
    connect(cancel, &QPushButton::clicked, this, &QVEditorSilencePanel::cancel);
    // Stores the value without calling showValues(), since the field already shows it.
    connect(level, &QDoubleSpinBox::valueChanged, this, [this](double v) {
        mSilenceLimit = float(v);
        emit changed(QStringLiteral("silenceLimit"));
    });
    connect(duration, &QDoubleSpinBox::valueChanged, this, [this](double v) {
        mDurationLimit = v;
        emit changed(QStringLiteral("durationLimit"));
    });
    mSilenceField = level;
    mDurationField = duration;
    return w;
}

void QVEditorSilencePanel::showValues()
{
    if (mSilenceField) {
        // Without the blocker, setValue() would run the handler above, which would store the
        // field's rounded and clamped number and emit changed() once more. A limit of 1.5 shows as
        // 1.0 but stays 1.5 in the member.
        const QSignalBlocker block(mSilenceField);
        mSilenceField->setValue(mSilenceLimit);
        mSilenceField->setEnabled(mSilenceEnabled);
    }
    if (mDurationField) {
        const QSignalBlocker block(mDurationField);
        mDurationField->setValue(mDurationLimit);
        mDurationField->setEnabled(mDurationEnabled);
    }
}

void QVEditorSilencePanel::setTitle(const QString &title)
{
    if (mWindow)
        mWindow->setWindowTitle(title);
}

QString QVEditorSilencePanel::title() const
{
    return mWindow ? mWindow->windowTitle() : QString();
}

void QVEditorSilencePanel::setSilenceLimit(float limit)
{
    // NaN and infinity are dropped without a signal, and the old limit stays. The field's range is
    // not applied to the stored value.
    if (!std::isfinite(limit))
        return;
    // Stored and shown before the signal, so a listener already reads the new limit. The signal
    // comes even when the value is unchanged.
    mSilenceLimit = limit;
    showValues();
    emit changed(QStringLiteral("silenceLimit"));
}

void QVEditorSilencePanel::setDurationLimit(double seconds)
{
    if (!std::isfinite(seconds))
        return;
    mDurationLimit = seconds;
    showValues();
    emit changed(QStringLiteral("durationLimit"));
}

void QVEditorSilencePanel::setSilenceEnabled(bool enabled)
{
    // The flag also decides whether the field can be edited; the limit itself is kept while it is
    // off.
    mSilenceEnabled = enabled;
    showValues();
    emit changed(QStringLiteral("silenceEnabled"));
}

void QVEditorSilencePanel::setDurationEnabled(bool enabled)
{
    mDurationEnabled = enabled;
    showValues();
    emit changed(QStringLiteral("durationEnabled"));
}

void QVEditorSilencePanel::beginSheetForWindow(QWidget *parent, DidEnd didEnd)
{
    if (!mWindow)
        return;
    // Held until endSheet() hands it the return code.
    mDidEnd = std::move(didEnd);
    // The flags are passed along because setParent() with a parent alone drops the window type,
    // which would embed the dialog in the parent as a child widget.
    mWindow->setParent(parent, mWindow->windowFlags() | Qt::Sheet);
    mWindow->setWindowModality(Qt::WindowModal);
    mWindow->open();
}

void QVEditorSilencePanel::endEditing()
{
    // interpretText() commits what is typed; the fields' change signals store it.
    if (mSilenceField)
        mSilenceField->interpretText();
    if (mDurationField)
        mDurationField->interpretText();
}

void QVEditorSilencePanel::ok()
{
    // Typed text has to be committed before done(), because the callback runs from there and may
    // read the limits.
    endEditing();
    if (mWindow) {
        if (QWidget *focus = mWindow->focusWidget())
            focus->clearFocus();
        // done() emits finished(), which leads to endSheet() with 1 for OK and 0 for Cancel.
        mWindow->done(1);
    }
}

void QVEditorSilencePanel::cancel()
{
    // Cancelling commits typed text as well and restores no earlier values, so the callback has to
    // go by the code 0.
    endEditing();
    if (mWindow)
        mWindow->done(0);
}

void QVEditorSilencePanel::endSheet(int returnCode)
{
    // Taken out before the call so that it runs once, and so that a callback which opens the sheet
    // again can set a new one without losing it here. The member is cleared explicitly because a
    // moved-from callable need not be empty.
    DidEnd didEnd = std::move(mDidEnd);
    mDidEnd = nullptr;
    if (didEnd)
        didEnd(this, returnCode);
}
