/*
 * Builds the rows for running activities and keeps the list in step with them. A timer or a cancel
 * leads to refresh, which copies the activity's status into the widgets or calls finish. That
 * emits finished, on which the view takes the item out, fits its content to the new height and
 * reports when the list is empty. The layout itself is the view's only record of its items.
 */
#include "OVLActivityView.h"

#include "NotificationCenter.h"

#include <QLabel>
#include <QProgressBar>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>

namespace {
// The bar counts in whole numbers, so a fraction is scaled: 0.25 is shown as 250.
constexpr int kProgressSteps = 1000;
constexpr int kEmptyHeight = 48;
} // namespace

OVLActivityItem::OVLActivityItem(std::weak_ptr<OVLActivity> activity, QWidget *parent)
    : QWidget(parent), mActivity(std::move(activity))
{
    setObjectName(QStringLiteral("OVLActivityItem"));
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(10, 6, 10, 6);
    layout->setSpacing(2);
    auto *top = new QHBoxLayout;
    mTitleField = new QLabel(this);
    mTitleField->setObjectName(QStringLiteral("title"));
    QFont bold = mTitleField->font();
    bold.setBold(true);
    mTitleField->setFont(bold);
    mStopButton = new QToolButton(this);
    mStopButton->setObjectName(QStringLiteral("stop"));
    mStopButton->setText(QStringLiteral("\u2715"));
    mStopButton->setToolTip(tr("Stop"));
    mStopButton->setAutoRaise(true);
    top->addWidget(mTitleField, 1);
    top->addWidget(mStopButton);
    mProgressBar = new QProgressBar(this);
    mProgressBar->setObjectName(QStringLiteral("progress"));
    mProgressBar->setRange(0, kProgressSteps);
    mProgressBar->setTextVisible(false);
    mProgressBar->setMaximumHeight(12);
    mMessageField = new QLabel(this);
    mMessageField->setObjectName(QStringLiteral("message"));
    QFont small = mMessageField->font();
    small.setPointSizeF(small.pointSizeF() * 0.85);
    mMessageField->setFont(small);
    layout->addLayout(top);
    layout->addWidget(mProgressBar);
    layout->addWidget(mMessageField);
    connect(mStopButton, &QToolButton::clicked, this, &OVLActivityItem::cancel);
    mRefreshTimer = new QTimer(this);
    mRefreshTimer->setInterval(500);
    connect(mRefreshTimer, &QTimer::timeout, this, &OVLActivityItem::refresh);
    mRefreshTimer->start();
    // Fills the row at once instead of after the first half second. If the activity has already
    // gone, the item ends here, before anyone can connect to its signal; addActivityItem refuses
    // such an item.
    refresh();
}

// Creates no row and no timer, so those pointers stay null and finish has to test them.
OVLActivityItem::OVLActivityItem(QWidget *parent) : QWidget(parent), mOwnView(true)
{
    setObjectName(QStringLiteral("OVLActivityItem"));
}

OVLActivityItem::~OVLActivityItem() = default;

bool OVLActivityItem::needsUserInput() const
{
    // Answers from the status of the last refresh and does not ask the activity again.
    return !mFinished && mStatus.value(QStringLiteral("needsUserInput")).toBool();
}

void OVLActivityItem::cancel()
{
    if (mFinished)
        return;
    if (auto activity = mActivity.lock())
        activity->cancelActivity();
    // Shows the effect without waiting for the timer, and may already end the item.
    refresh();
}

void OVLActivityItem::refresh()
{
    if (mFinished || mOwnView)
        return;
    // The shared pointer keeps the activity alive until the status has been read.
    const std::shared_ptr<OVLActivity> activity = mActivity.lock();
    if (!activity || (mDone && mDone())) {
        finish();
        return;
    }
    mStatus = activity->activityStatus();
    mTitleField->setText(mStatus.value(QStringLiteral("title")).toString());
    const double progress = mStatus.value(QStringLiteral("progress")).toDouble();
    if (mStatus.value(QStringLiteral("indeterminate")).toBool()) {
        // An empty range turns a QProgressBar into a busy indicator.
        mProgressBar->setRange(0, 0);
    } else {
        // The range comes first because QProgressBar ignores a value outside its range. A value
        // that is not finite shows as 0; others are clamped, so 1.2 gives 1000.
        mProgressBar->setRange(0, kProgressSteps);
        mProgressBar->setValue(std::isfinite(progress) ? int(std::lround(std::clamp(progress, 0.0, 1.0) * kProgressSteps)) : 0);
    }
    QString message = mStatus.value(QStringLiteral("message")).toString();
    const double remaining = mStatus.value(QStringLiteral("remaining"), -1.0).toDouble();
    if (std::isfinite(remaining) && remaining > 0) {
        // Rounding up keeps the last part of a second from showing as 0:00; 75.2 becomes 76 and
        // reads "1:16".
        const int s = int(std::ceil(remaining));
        const QString time = QStringLiteral("%1:%2").arg(s / 60).arg(s % 60, 2, 10, QLatin1Char('0'));
        // Both texts go into one arg call, so a "%2" within the message is not taken for a
        // placeholder.
        message = message.isEmpty() ? tr("%1 remaining").arg(time) : tr("%1 \u2014 %2 remaining").arg(message, time);
    }
    mMessageField->setText(message);
}

void OVLActivityItem::finish()
{
    if (mFinished)
        return;
    // Set before anything is emitted, because the view calls finish again while it handles the
    // signal.
    mFinished = true;
    if (mRefreshTimer)
        mRefreshTimer->stop();
    if (mStopButton)
        mStopButton->setEnabled(false);
    emit finished(this);
    // The item still exists here even if the view has just removed it, since the view deletes it
    // later.
    plat::NotificationCenter::defaultCenter().post(kOVLActivityFinishedNotification, this);
}

OVLActivityView::OVLActivityView(QWidget *parent) : QWidget(parent)
{
    setObjectName(QStringLiteral("OVLActivityView"));
    auto *outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    mContentView = new QWidget(this);
    mContentView->setObjectName(QStringLiteral("contentView"));
    mLayout = new QVBoxLayout(mContentView);
    mLayout->setContentsMargins(0, 0, 0, 0);
    mLayout->setSpacing(1);
    mEmptyLabel = new QLabel(tr("No active tasks"), mContentView);
    mEmptyLabel->setObjectName(QStringLiteral("empty"));
    mEmptyLabel->setAlignment(Qt::AlignCenter);
    mEmptyLabel->setEnabled(false);
    mEmptyLabel->setMinimumHeight(kEmptyHeight);
    mLayout->addWidget(mEmptyLabel);
    outer->addWidget(mContentView);
    outer->addStretch(1);
    relayout();
}

QList<OVLActivityItem *> OVLActivityView::activityItems() const
{
    QList<OVLActivityItem *> items;
    // The empty label is in the same layout; the cast leaves it out.
    for (int i = 0; i < mLayout->count(); ++i)
        if (auto *item = qobject_cast<OVLActivityItem *>(mLayout->itemAt(i)->widget()))
            items << item;
    return items;
}

void OVLActivityView::addActivityItem(OVLActivityItem *item)
{
    // An item that has ended will not emit finished again, so nothing would ever remove it.
    if (!item || item->isFinished() || activityItems().contains(item))
        return;
    item->setParent(mContentView);
    mLayout->addWidget(item);
    item->show();
    connect(item, &OVLActivityItem::finished, this, &OVLActivityView::itemFinished);
    relayout();
}

void OVLActivityView::removeActivityItem(OVLActivityItem *item)
{
    if (!item || !activityItems().contains(item))
        return;
    // Taken out of the layout first, so a nested call for the same item finds it gone and returns.
    mLayout->removeWidget(item);
    item->hide();
    // Disconnected before finish, so that ending the item does not come back into this view.
    item->disconnect(this);
    item->finish();
    // This may run inside the item's own signal, so it must not be deleted at once.
    item->deleteLater();
    relayout();
    if (activityItems().isEmpty()) {
        emit emptied();
        plat::NotificationCenter::defaultCenter().post(kOVLActivityViewEmptyNotification, this);
    }
}

void OVLActivityView::removeActivity(const OVLActivity *activity)
{
    // The list is a copy, so items can be removed during the loop. A null argument matches items
    // whose activity has gone.
    for (OVLActivityItem *item : activityItems())
        if (item->activity().get() == activity)
            removeActivityItem(item);
}

void OVLActivityView::cancelAllActivities()
{
    // Cancelling may end an item and remove it from the view at once; the copied list allows for
    // that.
    for (OVLActivityItem *item : activityItems())
        item->cancel();
}

void OVLActivityView::itemFinished(OVLActivityItem *item) { removeActivityItem(item); }

QSize OVLActivityView::sizeHint() const { return mContentView->sizeHint(); }

void OVLActivityView::relayout()
{
    mEmptyLabel->setVisible(activityItems().isEmpty());
    // Forces the layout to be computed now, so that the size hint below reflects the changed list.
    mLayout->invalidate();
    mLayout->activate();
    const QSize size(mContentView->width(), mContentView->sizeHint().height());
    // Only the height follows the list. The signal is sent only on a real change.
    if (mContentView->height() != size.height()) {
        mContentView->resize(size);
        emit contentResized(size);
    }
    updateGeometry();
}
