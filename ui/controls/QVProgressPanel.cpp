/*
 * Builds a dialog that shows how far a long task has come, and ends it through QDialog's own
 * done(). Setters store a value and put it in its widget; progress and the indeterminate flag both
 * go through one function, so the bar follows the latest of each. A sheet reports its end to a
 * callback, a modal run by its return value.
 */
#include "QVProgressPanel.h"

#include <QGridLayout>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>

#include <algorithm>
#include <cmath>

QVProgressPanel::QVProgressPanel(QWidget *parent)
    : QDialog(parent),
      mIconLabel(new QLabel(this)),
      mTitleLabel(new QLabel(this)),
      mTextLabel(new QLabel(this)),
      mBar(new QProgressBar(this)),
      mCancelButton(new QPushButton(tr("Cancel"), this))
{
    setObjectName("QVProgressPanel");
    mIconLabel->setObjectName("icon");
    mTitleLabel->setObjectName("title");
    mTextLabel->setObjectName("informativeText");
    mBar->setObjectName("progress");
    mCancelButton->setObjectName("cancel");
    QFont bold = mTitleLabel->font();
    bold.setBold(true);
    mTitleLabel->setFont(bold);
    QFont small = mTextLabel->font();
    small.setPointSizeF(small.pointSizeF() * 0.85);
    mTextLabel->setFont(small);
    mTextLabel->setWordWrap(true);
    mIconLabel->setFixedSize(64, 64);
    mBar->setRange(0, 1000);
    mBar->setTextVisible(false);
    mCancelButton->setVisible(mShowCancelButton);
    connect(mCancelButton, &QPushButton::clicked, this, &QDialog::reject);

    auto *grid = new QGridLayout(this);
    grid->addWidget(mIconLabel, 0, 0, 3, 1, Qt::AlignTop);
    grid->addWidget(mTitleLabel, 0, 1);
    grid->addWidget(mTextLabel, 1, 1);
    grid->addWidget(mBar, 2, 1);
    grid->addWidget(mCancelButton, 3, 1, Qt::AlignRight);
    setMinimumWidth(380);
    // The callback is emptied before it is called, so it runs once per sheet and may itself begin
    // a new one. After a modal run without a callback nothing is called.
    connect(this, &QDialog::finished, this, [this](int code) {
        if (auto didEnd = std::exchange(mDidEnd, nullptr))
            didEnd(this, code);
    });
}

void QVProgressPanel::setTitle(const QString &title)
{
    mTitle = title;
    mTitleLabel->setText(title);
}

void QVProgressPanel::setInformativeText(const QString &text)
{
    mInformativeText = text;
    mTextLabel->setText(text);
}

void QVProgressPanel::setIcon(const QIcon &icon)
{
    mIcon = icon;
    mIconLabel->setPixmap(icon.pixmap(64, 64));
}

void QVProgressPanel::setProgress(float progress)
{
    mProgress = progress;
    showProgress();
}

void QVProgressPanel::setIndeterminate(bool indeterminate)
{
    mIndeterminate = indeterminate;
    showProgress();
}

void QVProgressPanel::showProgress()
{
    // An empty range makes Qt show a busy bar. mProgress is kept meanwhile, so leaving this state
    // brings back the last fraction.
    if (mIndeterminate) {
        mBar->setRange(0, 0);
        return;
    }
    mBar->setRange(0, 1000);
    // NaN is sorted out first because clamp would pass it through to lround. For example 0.256
    // gives 256 and 1.7 gives 1000, while progress() still answers 1.7.
    const float p = std::isnan(mProgress) ? 0.0f : std::clamp(mProgress, 0.0f, 1.0f);
    mBar->setValue(int(std::lround(p * 1000)));
}

void QVProgressPanel::beginSheetModalForWindow(QWidget *window,
                                               std::function<void(QVProgressPanel *, int)> didEnd)
{
    // The window flag keeps the panel a window of its own instead of a child drawn inside
    // `window`. setParent() hides the widget, so open() has to come after it.
    setParent(window, Qt::Sheet);
    setWindowModality(Qt::WindowModal);
    mDidEnd = std::move(didEnd);
    open();
}

int QVProgressPanel::runModal()
{
    setWindowModality(Qt::ApplicationModal);
    return exec();
}

void QVProgressPanel::end()
{
    // done() ends both forms: the sheet tells its did-end function, a modal run returns the code.
    if (isVisible())
        done(kStopped);
    close();
}
