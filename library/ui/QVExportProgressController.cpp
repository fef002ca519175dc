/*
 * Holds the progress, rate, time and message in members and copies them to the widgets of one
 * dialog, so the setters work before the dialog exists and loadWindow shows what they stored.
 * Showing the sheet installs the completion callback and opens the dialog without blocking.
 * Dismissing it, the Cancel button and a rejected dialog meet in end(), which takes the callback
 * out before it hides the window and calls back.
 */
#include "QVExportProgressController.h"

#include "LocalizedString.h"

#include <QDialog>
#include <QHBoxLayout>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>

namespace {
QString localized(const char *text) { return plat::localizedString(QString::fromUtf8(text), QStringLiteral("Library")); }
constexpr int kProgressSteps = 1000;
} // namespace

QVExportProgressController::QVExportProgressController(QObject *parent) : QObject(parent)
{
    // The time remaining may read a single zero at the very end.
    mTimeRemainingFormatter.setSingleZero(true);
}

QVExportProgressController::~QVExportProgressController()
{
    // A parent window that is destroyed deletes the sheet with it. The guarded pointer is then
    // null, so nothing is deleted twice.
    if (mWindow)
        delete mWindow.data();
}

void QVExportProgressController::setTimeRemaining(double seconds)
{
    mTimeRemaining = std::isfinite(seconds) && seconds >= 0 ? seconds : -1.0;
    updateWindow();
}

void QVExportProgressController::setRate(float rate)
{
    mRate = std::isfinite(rate) ? rate : 0.0f;
    updateWindow();
}

void QVExportProgressController::setProgress(float progress)
{
    // The finite test comes before the clamp, so an infinite value becomes 0 and not 1, and NaN
    // never reaches the clamp.
    mProgress = std::isfinite(progress) ? std::clamp(progress, 0.0f, 1.0f) : 0.0f;
    updateWindow();
}

void QVExportProgressController::setMessage(const QString &message)
{
    mMessage = message;
    updateWindow();
}

QString QVExportProgressController::rateText() const
{
    // Zero and negative rates give an empty text. A rate of 12.34 reads "12.3x" before
    // translation.
    if (!(mRate > 0))
        return {};
    return localized("%1x").arg(double(mRate), 0, 'f', 1);
}

QString QVExportProgressController::timeRemainingText() const
{
    if (mTimeRemaining < 0)
        return {};
    // Rounded up, so 0.2 seconds left still counts as 1 and zero appears only when the time is
    // exactly 0.
    return localized("%1 remaining").arg(mTimeRemainingFormatter.stringForObjectValue(std::ceil(mTimeRemaining)));
}

void QVExportProgressController::loadWindow(QWidget *parent)
{
    if (mWindow) {
        // A sheet built earlier moves to the new parent with its widgets and connections. Changing
        // the parent hides it, and open() in beginSheetForWindow shows it again.
        if (parent && mWindow->parentWidget() != parent)
            mWindow->setParent(parent, mWindow->windowFlags() | Qt::Sheet);
        return;
    }
    auto *window = new QDialog(parent, parent ? Qt::Sheet : Qt::Dialog);
    window->setObjectName(QStringLiteral("OVLExportProgressSheet"));
    window->setWindowTitle(localized("Exporting"));
    auto *layout = new QVBoxLayout(window);
    mMessageField = new QLabel(window);
    mMessageField->setObjectName(QStringLiteral("message"));
    mProgressBar = new QProgressBar(window);
    mProgressBar->setObjectName(QStringLiteral("progress"));
    mProgressBar->setRange(0, kProgressSteps);
    mProgressBar->setTextVisible(false);
    mProgressBar->setMinimumWidth(320);
    auto *row = new QHBoxLayout;
    mRateField = new QLabel(window);
    mRateField->setObjectName(QStringLiteral("rate"));
    mTimeRemainingField = new QLabel(window);
    mTimeRemainingField->setObjectName(QStringLiteral("timeRemaining"));
    auto *cancelButton = new QPushButton(localized("Cancel"), window);
    cancelButton->setObjectName(QStringLiteral("cancel"));
    row->addWidget(mRateField);
    row->addStretch(1);
    row->addWidget(mTimeRemainingField);
    row->addWidget(cancelButton);
    layout->addWidget(mMessageField);
    layout->addWidget(mProgressBar);
    layout->addLayout(row);
    connect(cancelButton, &QPushButton::clicked, this, &QVExportProgressController::cancel);
    // Escape and closing the window are a Cancel.
    connect(window, &QDialog::rejected, this, [this] {
        // A rejection that comes after end() finds no callback and must not end the sheet a second
        // time.
        if (mDidEnd)
            cancel();
    });
    mWindow = window;
    updateWindow();
}

void QVExportProgressController::updateWindow()
{
    // The label and bar pointers are valid only while the dialog lives, so this test guards them
    // too.
    if (!mWindow)
        return;
    mMessageField->setText(mMessage);
    // The bar counts in thousandths: a progress of 0.256 sets it to 256.
    mProgressBar->setValue(int(std::lround(mProgress * kProgressSteps)));
    mRateField->setText(rateText());
    mTimeRemainingField->setText(timeRemainingText());
}

void QVExportProgressController::beginSheetForWindow(QObject *window, std::function<void(int)> didEnd)
{
    auto *parent = qobject_cast<QWidget *>(window);
    // A sheet belongs to a top-level window, so a widget inside one is replaced by its window. An
    // object that is no widget counts as no parent, which makes the dialog application modal.
    if (parent && !parent->isWindow())
        parent = parent->window();
    loadWindow(parent);
    mDidEnd = std::move(didEnd);
    // Only the progress starts again. The message, rate and time keep their last values, so a
    // caller may set them before the showing.
    setProgress(0.0f);
    mWindow->setWindowModality(parent ? Qt::WindowModal : Qt::ApplicationModal);
    mWindow->open();
}

void QVExportProgressController::end(int code)
{
    // Emptying the member first makes the callback run once at most, and lets it start a new
    // showing whose own callback is not lost.
    auto didEnd = std::exchange(mDidEnd, nullptr);
    if (mWindow)
        mWindow->hide();
    if (didEnd)
        didEnd(code);
}

void QVExportProgressController::dismiss() { end(1); }

void QVExportProgressController::cancel() { end(0); }
