#pragma once
// The activity panel's row for one running export: the destination's icon, where it goes, the
// files with their total, a progress bar and "sent of total (rate/sec)", and a stop button. A
// path exporter's duplicate and uncopyable questions replace the progress row until answered; a
// failure shows its message until OK. The row leaves the panel when the export finishes or is
// aborted, and at once when a question is answered with Cancel. Main thread only.
#include "OVLActivityView.h"
#include "OVLExporter.h"
#include "OVLPathExporter.h"
#include "OVLRateReporter.h"

#include "NotificationCenter.h"

#include <QImage>
#include <QPointer>

#include <vector>

class OVLAttachmentsView;
class OVLSummaryView;
class QCheckBox;
class QLabel;
class QProgressBar;
class QPushButton;
class QTimer;
class QToolButton;
class QVBoxLayout;

class OVLExportActivityItem : public OVLActivityItem, public OVLExporterFeedbackDelegate {
    Q_OBJECT
public:
    OVLExportActivityItem(const OVLExporter::Ptr &exporter, const QImage &icon, QWidget *parent = nullptr);
    ~OVLExportActivityItem() override;

    OVLExporter::Ptr exporter() const { return mExporter; }
    bool isActive() const override { return mActive; }
    bool needsUserInput() const override { return mNeedsUserInput; }
    // Aborts the export.
    void cancel() override;
    // Polled while the export runs.
    void updateItem();

    void setIcon(const QImage &icon);
    void displayError(const QString &text);
    void acknowledgeError();
    void replacePromptYes() { answerDuplicate(kOVLReplace); }
    void replacePromptNo() { answerDuplicate(kOVLSkip); }
    void replacePromptCancel() { answerDuplicate(kOVLAbortExport); }
    void uncopyablePromptSkip() { answerUncopyable(1); }
    void uncopyablePromptCancel() { answerUncopyable(2); }

    // ---- OVLExporterFeedbackDelegate
    void exporterEncounteredDuplicateItem(OVLPathExporter &exporter, const QString &path) override;
    void exporterCannotCopyItem(OVLPathExporter &exporter, const QString &localPath) override;

    // What a test reads.
    QString progressText() const;
    QWidget *accessoryView() const { return mAccessoryView; }
    OVLSummaryView *summaryView() const { return mSummaryView; }
    QProgressBar *progressBar() const { return mProgressBar; }
    QImage shownIcon() const { return mShownIcon; }

private:
    // The steps of construction: the rows, then the exporter's questions and ends observed.
    QWidget *buildMainContents();
    void buildProgressRows(QVBoxLayout *column);
    void buildErrorView();
    void buildReplacePrompt();
    void buildUncopyablePrompt();
    void observeExporter();
    void exportStarted();
    void transferFinished(const plat::Notification &notification);
    void _updateProgress();
    void _updateSummaryView();
    void _showSystemIcon(const char *type);
    void _restoreDefaultIcon();
    void _addAccessoryView(QWidget *view);
    void _removeAccessoryView();
    void showQuestion(QWidget *prompt, QLabel *text, const QString &message);
    void answerDuplicate(int32_t answer);
    void answerUncopyable(int32_t answer);
    void stopObservingEnds();

    QWidget *mMainContents = nullptr;
    QLabel *mIconView = nullptr;
    QToolButton *mCancelButton = nullptr;
    QPushButton *mErrorOKButton = nullptr;
    OVLSummaryView *mSummaryView = nullptr;
    QProgressBar *mProgressBar = nullptr;
    QLabel *mProgressText = nullptr;
    OVLAttachmentsView *mLocalFilenames = nullptr;
    QWidget *mErrorView = nullptr;
    QLabel *mErrorText = nullptr;
    QWidget *mReplacePrompt = nullptr;
    QLabel *mReplacePromptText = nullptr;
    QCheckBox *mReplaceApplyAll = nullptr;
    QWidget *mUncopyablePrompt = nullptr;
    QLabel *mUncopyablePromptText = nullptr;
    QCheckBox *mUncopyableApplyAll = nullptr;
    QPointer<QWidget> mAccessoryView;
    QImage mIcon;
    QImage mShownIcon;
    OVLExporter::Ptr mExporter;
    OVLRateReporter mRate{30.0};
    bool mActive = true;
    bool mNeedsUserInput = false;
    QTimer *mUpdateTimer = nullptr;
    plat::ObserverGuard mStartObserver;
    std::vector<plat::ObserverGuard> mEndObservers;
};
