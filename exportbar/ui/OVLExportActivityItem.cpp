/*
 * Builds and runs the row that follows one exporter. Construction lays out the widgets first and
 * then attaches to the exporter, because its callbacks write into those widgets. From there a
 * timer pulls byte counts and progress, while notifications and delegate calls push the start, the
 * questions and the end. Questions and errors share one accessory slot that takes the place of the
 * progress widgets, and an answer is passed back to the exporter after the slot is emptied.
 * mActive gates the polling, and mNeedsUserInput is set while a question waits.
 */
#include "OVLExportActivityItem.h"

#include "OVLAttachmentsView.h"
#include "OVLExportError.h"
#include "OVLSummaryView.h"

#include "LocalizedString.h"
#include "OVLFormatters.h"

#include <QApplication>
#include <QCheckBox>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QStyle>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>

#include <cmath>

namespace {

// Resolution of the bar once progress is known: a fraction of 0.4567 becomes step 457 of 1000.
constexpr int kProgressSteps = 1000;
constexpr int kErrorTextWidth = 407;
constexpr int kIconSize = 32;

QString localized(const char *text) { return plat::localizedString(QString::fromUtf8(text)); }

// The type is spelled out because uint64_t is unsigned long on some platforms, which QVariant's
// constructors cannot resolve without ambiguity.
QString byteCount(uint64_t bytes) { return OVLByteCountFormatter().stringForObjectValue(QVariant::fromValue<qulonglong>(bytes)); }

// A question's text, indented past the icon, at the top of its prompt.
QLabel *addPromptText(QWidget *prompt, QVBoxLayout *layout, const char *name)
{
    // The left margin is 38 pixels, the icon's 32 plus a gap of 6, the same as in the error view,
    // so messages line up.
    layout->setContentsMargins(kIconSize + 6, 0, 0, 0);
    auto *text = new QLabel(prompt);
    text->setObjectName(QString::fromLatin1(name));
    text->setWordWrap(true);
    text->setFixedWidth(kErrorTextWidth);
    layout->addWidget(text);
    return text;
}

// The title is localized while the object name stays fixed, so a lookup by name works in any
// language. The prompt owns the button; the caller connects it.
QPushButton *addPromptButton(QWidget *prompt, QHBoxLayout *layout, const char *title, const char *name)
{
    auto *b = new QPushButton(localized(title), prompt);
    b->setObjectName(QString::fromLatin1(name));
    layout->addWidget(b);
    return b;
}

} // namespace

OVLExportActivityItem::OVLExportActivityItem(const OVLExporter::Ptr &exporter, const QImage &icon, QWidget *parent)
    : OVLActivityItem(parent), mExporter(exporter)
{
    setObjectName(QStringLiteral("OVLExportActivityItem"));
    auto *outer = new QVBoxLayout(this);
    outer->setContentsMargins(8, 6, 8, 6);
    outer->setSpacing(4);
    outer->addWidget(buildMainContents());
    buildErrorView();
    buildReplacePrompt();
    buildUncopyablePrompt();
    // Must come after the build calls: from here on the exporter can reach the file list, the
    // prompts and the error view.
    observeExporter();
    setIcon(icon);
    _updateSummaryView();
    connect(mCancelButton, &QToolButton::clicked, this, &OVLExportActivityItem::cancel);
    mProgressText->setText(QString());
    // A range of 0 to 0 makes Qt draw a busy indicator. It stays until the first timer tick that
    // finds a real progress value, at the earliest half a second from now.
    mProgressBar->setRange(0, 0);
    mProgressBar->setValue(0);
    mUpdateTimer = new QTimer(this);
    mUpdateTimer->setInterval(500);
    connect(mUpdateTimer, &QTimer::timeout, this, &OVLExportActivityItem::updateItem);
    mUpdateTimer->start();
    mActive = true;
}

// Creates the part of the row that stays visible throughout: icon, summary and file list. The
// summary made here is a placeholder that _updateSummaryView swaps for the exporter's own view, if
// it has one.
QWidget *OVLExportActivityItem::buildMainContents()
{
    mMainContents = new QWidget(this);
    mMainContents->setObjectName(QStringLiteral("mMainContents"));
    auto *row = new QHBoxLayout(mMainContents);
    row->setContentsMargins(0, 0, 0, 0);
    mIconView = new QLabel(mMainContents);
    mIconView->setObjectName(QStringLiteral("mIconView"));
    mIconView->setFixedSize(kIconSize, kIconSize);
    row->addWidget(mIconView, 0, Qt::AlignTop | Qt::AlignLeft);
    auto *column = new QVBoxLayout;
    column->setSpacing(2);
    mSummaryView = new OVLSummaryView(mMainContents);
    mSummaryView->setObjectName(QStringLiteral("mSummaryView"));
    mSummaryView->setMinimumHeight(16);
    mSummaryView->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    column->addWidget(mSummaryView);
    mLocalFilenames = new OVLAttachmentsView(mMainContents);
    mLocalFilenames->setObjectName(QStringLiteral("mLocalFilenames"));
    mLocalFilenames->setMinimumSize(200, 30);
    mLocalFilenames->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    column->addWidget(mLocalFilenames);
    buildProgressRows(column);
    row->addLayout(column, 1);
    return mMainContents;
}

// The three widgets made here are the ones _addAccessoryView hides and _removeAccessoryView shows
// again. They are children of mMainContents, which therefore has to exist first.
void OVLExportActivityItem::buildProgressRows(QVBoxLayout *column)
{
    auto *progressRow = new QHBoxLayout;
    mProgressBar = new QProgressBar(mMainContents);
    mProgressBar->setObjectName(QStringLiteral("mProgressBar"));
    mProgressBar->setTextVisible(false);
    mProgressBar->setMaximumHeight(12);
    mCancelButton = new QToolButton(mMainContents);
    mCancelButton->setObjectName(QStringLiteral("mCancelButton"));
    mCancelButton->setIcon(style()->standardIcon(QStyle::SP_BrowserStop));
    mCancelButton->setToolTip(localized("Stop"));
    mCancelButton->setAutoRaise(true);
    progressRow->addWidget(mProgressBar, 1);
    progressRow->addWidget(mCancelButton);
    column->addLayout(progressRow);
    mProgressText = new QLabel(mMainContents);
    mProgressText->setObjectName(QStringLiteral("mProgressText"));
    QFont small = mProgressText->font();
    small.setPointSizeF(small.pointSizeF() * 0.85);
    mProgressText->setFont(small);
    column->addWidget(mProgressText);
}

// The view is a hidden child of the item and is not put in its layout here; _addAccessoryView does
// that when there is an error to show. The two prompts below work the same way.
void OVLExportActivityItem::buildErrorView()
{
    mErrorView = new QWidget(this);
    mErrorView->setObjectName(QStringLiteral("mErrorView"));
    auto *errorLayout = new QHBoxLayout(mErrorView);
    errorLayout->setContentsMargins(kIconSize + 6, 0, 0, 0);
    mErrorText = new QLabel(mErrorView);
    mErrorText->setObjectName(QStringLiteral("mErrorText"));
    mErrorText->setWordWrap(true);
    mErrorText->setFixedWidth(kErrorTextWidth);
    mErrorOKButton = new QPushButton(localized("OK"), mErrorView);
    mErrorOKButton->setObjectName(QStringLiteral("mErrorOKButton"));
    errorLayout->addWidget(mErrorText, 1);
    errorLayout->addWidget(mErrorOKButton, 0, Qt::AlignBottom);
    connect(mErrorOKButton, &QPushButton::clicked, this, &OVLExportActivityItem::acknowledgeError);
    mErrorView->hide();
}

// Each button leads to answerDuplicate with its own answer. The check box has no handler, since
// its state is read at the moment of the answer.
void OVLExportActivityItem::buildReplacePrompt()
{
    mReplacePrompt = new QWidget(this);
    mReplacePrompt->setObjectName(QStringLiteral("mReplacePrompt"));
    auto *replaceLayout = new QVBoxLayout(mReplacePrompt);
    mReplacePromptText = addPromptText(mReplacePrompt, replaceLayout, "mReplacePromptText");
    auto *replaceButtons = new QHBoxLayout;
    mReplaceApplyAll = new QCheckBox(localized("Apply to all"), mReplacePrompt);
    mReplaceApplyAll->setObjectName(QStringLiteral("mReplaceApplyAll"));
    replaceButtons->addWidget(mReplaceApplyAll);
    replaceButtons->addStretch(1);
    connect(addPromptButton(mReplacePrompt, replaceButtons, "Cancel", "replacePromptCancel"), &QPushButton::clicked,
            this, &OVLExportActivityItem::replacePromptCancel);
    connect(addPromptButton(mReplacePrompt, replaceButtons, "No", "replacePromptNo"), &QPushButton::clicked, this,
            &OVLExportActivityItem::replacePromptNo);
    connect(addPromptButton(mReplacePrompt, replaceButtons, "Yes", "replacePromptYes"), &QPushButton::clicked, this,
            &OVLExportActivityItem::replacePromptYes);
    replaceLayout->addLayout(replaceButtons);
    mReplacePrompt->hide();
}

void OVLExportActivityItem::buildUncopyablePrompt()
{
    mUncopyablePrompt = new QWidget(this);
    mUncopyablePrompt->setObjectName(QStringLiteral("mUncopyablePrompt"));
    auto *uncopyableLayout = new QVBoxLayout(mUncopyablePrompt);
    mUncopyablePromptText = addPromptText(mUncopyablePrompt, uncopyableLayout, "mUncopyablePromptText");
    auto *uncopyableButtons = new QHBoxLayout;
    // Kept for its outlet; no answer reads it, so it is not shown.
    mUncopyableApplyAll = new QCheckBox(localized("Apply to all"), mUncopyablePrompt);
    mUncopyableApplyAll->setObjectName(QStringLiteral("mUncopyableApplyAll"));
    mUncopyableApplyAll->hide();
    uncopyableButtons->addStretch(1);
    connect(addPromptButton(mUncopyablePrompt, uncopyableButtons, "Cancel", "uncopyablePromptCancel"),
            &QPushButton::clicked, this, &OVLExportActivityItem::uncopyablePromptCancel);
    connect(addPromptButton(mUncopyablePrompt, uncopyableButtons, "Skip", "uncopyablePromptSkip"),
            &QPushButton::clicked, this, &OVLExportActivityItem::uncopyablePromptSkip);
    uncopyableLayout->addLayout(uncopyableButtons);
    mUncopyablePrompt->hide();
}

// Only a path exporter asks questions, so other kinds get no delegate. The notifications are
// filtered by the exporter object, which keeps rows for parallel exports from reacting to each
// other's start and end.
void OVLExportActivityItem::observeExporter()
{
    if (auto *path = dynamic_cast<OVLPathExporter *>(mExporter.get()))
        path->setUserFeedbackDelegate(this);
    auto &center = plat::NotificationCenter::defaultCenter();
    const void *object = mExporter.get();
    mStartObserver = plat::ObserverGuard(center, center.addObserver(OVLExportStartingNotification, object,
                                                                    [this](const plat::Notification &) { exportStarted(); }));
    // Finish, failure and abort share one handler, which tells them apart by the notification's
    // name.
    for (const QString &name : {OVLExportFinishedNotification, OVLExportFailedNotification, OVLExportAbortedNotification})
        mEndObservers.emplace_back(center, center.addObserver(name, object, [this](const plat::Notification &n) {
            transferFinished(n);
        }));
}

// The callbacks hold a plain pointer to this item, so they are dropped before its members go. The
// delegate is cleared only if it is still this item, so that another one set in the meantime stays
// in place.
OVLExportActivityItem::~OVLExportActivityItem()
{
    mStartObserver.reset();
    mEndObservers.clear();
    if (auto *path = dynamic_cast<OVLPathExporter *>(mExporter.get()); path && path->userFeedbackDelegate() == this)
        path->setUserFeedbackDelegate(nullptr);
}

// This is the one place that fills the file list, so the item has to be observing before the
// exporter posts its start.
void OVLExportActivityItem::exportStarted()
{
    mLocalFilenames->setEstimatedTotalSize(int64_t(mExporter->totalBytes()));
    mLocalFilenames->setFiles(mExporter->remoteFilenames());
}

// The timer runs for the item's whole life. Once an error is shown or the export has ended,
// mActive is false and the ticks do nothing, which leaves the last figures as they were.
void OVLExportActivityItem::updateItem()
{
    if (mActive)
        _updateProgress();
}

void OVLExportActivityItem::_updateProgress()
{
    const uint64_t sent = mExporter->bytesSent();
    mRate.addSample(sent);
    // The clamp comes before the cast because converting a negative double to an unsigned integer
    // is undefined. With 0.0 as the first argument, std::max also turns a NaN rate into 0.
    const auto rate = uint64_t(std::max(0.0, mRate.rate()));
    mProgressText->setText(OVLFormatObjects(localized("%@ of %@ (%@/sec)"),
                                            {byteCount(sent), byteCount(mExporter->totalBytes()), byteCount(rate)}));
    // A server's summary follows the remote path as the export walks.
    if (mSummaryView && mSummaryView->metaObject() == &OVLServerSummaryView::staticMetaObject)
        _updateSummaryView();
    const float progress = mExporter->progress();
    // NaN means the fraction is unknown, and the bar goes back to the busy indicator. It has to be
    // tested first, as neither clamp nor lround would yield a usable step from it.
    if (std::isnan(progress)) {
        mProgressBar->setRange(0, 0);
    } else {
        mProgressBar->setRange(0, kProgressSteps);
        mProgressBar->setValue(int(std::lround(std::clamp(double(progress), 0.0, 1.0) * kProgressSteps)));
    }
    update();
}

QString OVLExportActivityItem::progressText() const { return mProgressText->text(); }

// Doesn't remove the row itself: that happens in transferFinished, when the exporter's abort
// notification arrives.
void OVLExportActivityItem::cancel()
{
    mExporter->abort();
}

// A finished or aborted export closes the row at once. A failed one stays with its message until
// acknowledgeError closes it.
void OVLExportActivityItem::transferFinished(const plat::Notification &notification)
{
    // Handled from the main loop: the end may arrive while this item's own call stack runs.
    stopObservingEnds();
    if (notification.name == OVLExportFailedNotification) {
        const QVariant error = notification.userInfo.value(QStringLiteral("error"));
        QString text;
        // An error that is missing or of another type leaves the text empty, and so does one
        // without a description; each gets the general message instead.
        if (error.canConvert<OVLExportError>())
            text = error.value<OVLExportError>().localizedDescription();
        if (text.isEmpty())
            text = localized("The export failed.");
        displayError(text);
        return;
    }
    mActive = false;
    mNeedsUserInput = false;
    finish();
}

void OVLExportActivityItem::stopObservingEnds()
{
    // Clearing the vector right here would destroy the callback that is still executing. With this
    // item as the timer's context, the deferred call is dropped if the item is deleted first.
    QTimer::singleShot(0, this, [this] { mEndObservers.clear(); });
}

void OVLExportActivityItem::setIcon(const QImage &icon)
{
    mIcon = icon;
    _restoreDefaultIcon();
}

// "stop" gives the critical icon and any other string, such as "caut", the warning one. mIcon is
// left alone so that _restoreDefaultIcon can bring the destination's icon back.
void OVLExportActivityItem::_showSystemIcon(const char *type)
{
    const QStyle::StandardPixmap which =
        qstrcmp(type, "stop") == 0 ? QStyle::SP_MessageBoxCritical : QStyle::SP_MessageBoxWarning;
    mShownIcon = style()->standardIcon(which).pixmap(kIconSize, kIconSize).toImage();
    mIconView->setPixmap(QPixmap::fromImage(mShownIcon));
}

void OVLExportActivityItem::_restoreDefaultIcon()
{
    // A null image is passed through unscaled. Others keep their proportions: 64 by 32 becomes 32
    // by 16.
    mShownIcon = mIcon.isNull() ? mIcon : mIcon.scaled(kIconSize, kIconSize, Qt::KeepAspectRatio, Qt::SmoothTransformation);
    mIconView->setPixmap(QPixmap::fromImage(mShownIcon));
}

// Also works while a question is open, since adding the error view removes the prompt first. The
// text is set beforehand so that the item is sized for the new message.
void OVLExportActivityItem::displayError(const QString &text)
{
    mErrorText->setText(text);
    _addAccessoryView(mErrorView);
    _showSystemIcon("stop");
    mActive = false;
    mNeedsUserInput = false;
}

void OVLExportActivityItem::acknowledgeError()
{
    mNeedsUserInput = false;
    finish();
}

// Shows one view at a time below the main contents. If the view is already up, nothing is laid out
// again and just its text has changed.
void OVLExportActivityItem::_addAccessoryView(QWidget *view)
{
    if (mAccessoryView == view)
        return;
    // This briefly shows the progress widgets again when another view was up, so they have to be
    // hidden after it, not before.
    _removeAccessoryView();
    mProgressBar->hide();
    mProgressText->hide();
    mCancelButton->hide();
    layout()->addWidget(view);
    view->show();
    mAccessoryView = view;
    adjustSize();
    updateGeometry();
}

void OVLExportActivityItem::_removeAccessoryView()
{
    if (!mAccessoryView)
        return;
    mProgressBar->show();
    mProgressText->show();
    mCancelButton->show();
    layout()->removeWidget(mAccessoryView);
    mAccessoryView->hide();
    mAccessoryView = nullptr;
    adjustSize();
    updateGeometry();
}

// mActive is not touched, so polling goes on behind the question and the figures are current when
// the progress row returns.
void OVLExportActivityItem::showQuestion(QWidget *prompt, QLabel *text, const QString &message)
{
    _showSystemIcon("caut");
    text->setText(message);
    _addAccessoryView(prompt);
    mNeedsUserInput = true;
}

// The wording depends on whether the export moves or copies. Only the last path component is
// shown: "/a/b/song.mp3" asks about "song.mp3".
void OVLExportActivityItem::exporterEncounteredDuplicateItem(OVLPathExporter &, const QString &path)
{
    const char *question =
        mExporter->deletesOriginalFiles()
            ? "An item named \"%@\" already exists in this location. Do you want to replace it with the one you are moving?"
            : "An item named \"%@\" already exists in this location. Do you want to replace it with the one you are copying?";
    showQuestion(mReplacePrompt, mReplacePromptText, OVLFormatObjects(localized(question), {QFileInfo(path).fileName()}));
}

void OVLExportActivityItem::exporterCannotCopyItem(OVLPathExporter &, const QString &localPath)
{
    showQuestion(mUncopyablePrompt, mUncopyablePromptText,
                 localized("The item \"%@\" cannot be copied. Do you wish to skip it and continue?")
                     .replace(QStringLiteral("%@"), QFileInfo(localPath).fileName()));
}

// An answer counts only while the duplicate question is showing, so a second click or a stray call
// has no effect.
void OVLExportActivityItem::answerDuplicate(int32_t answer)
{
    if (mAccessoryView != mReplacePrompt)
        return;
    _restoreDefaultIcon();
    _removeAccessoryView();
    // With the box ticked, Yes or No also becomes the exporter's policy for later duplicates, set
    // before the exporter is told to go on. Cancel never changes the policy.
    if (answer != kOVLAbortExport && mReplaceApplyAll->isChecked())
        mExporter->setReplacementPolicy(answer == kOVLReplace ? kOVLReplace : kOVLSkip);
    if (auto *path = dynamic_cast<OVLPathExporter *>(mExporter.get()))
        path->handleDuplicateItem(answer);
    mActive = true;
    mNeedsUserInput = false;
    if (answer == kOVLAbortExport)
        finish();
}

// The answers are 1 to skip the item and 2 to cancel, as sent by the two prompt methods in the
// header. Like answerDuplicate, it ignores an answer when its own question is not showing.
void OVLExportActivityItem::answerUncopyable(int32_t answer)
{
    if (mAccessoryView != mUncopyablePrompt)
        return;
    _restoreDefaultIcon();
    _removeAccessoryView();
    if (auto *path = dynamic_cast<OVLPathExporter *>(mExporter.get()))
        path->handleUncopyableItem(answer);
    mActive = true;
    mNeedsUserInput = false;
    if (answer == 2)
        finish();
}

// Puts the exporter's summary view in place of the current one and takes ownership of it. Without
// a suitable view the current one stays. The old widget is deleted at the end, so the exporter has
// to supply a different widget on each call.
void OVLExportActivityItem::_updateSummaryView()
{
    auto *view = qobject_cast<OVLSummaryView *>(mExporter->summaryView());
    if (!view)
        return;
    view->setObjectName(QStringLiteral("mSummaryView"));
    view->setMinimumHeight(16);
    view->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    // The parent's layout is the outer row, while the summary sits in the column nested inside it,
    // hence the recursive search. replaceWidget hands back the old layout item, which the caller
    // must delete.
    if (QLayout *l = mSummaryView->parentWidget()->layout()) {
        if (QLayoutItem *replaced = l->replaceWidget(mSummaryView, view, Qt::FindChildrenRecursively))
            delete replaced;
    }
    view->setParent(mSummaryView->parentWidget());
    // Taking over the old geometry keeps the new view in place until the layout next runs. The
    // show call is needed because setParent hides a widget.
    view->setGeometry(mSummaryView->geometry());
    view->show();
    delete mSummaryView;
    mSummaryView = view;
}
