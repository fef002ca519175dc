/*
 * Makes the activity panel on first use and puts an item into it for a cache job. A panel shown by
 * the menu command is told to stay when empty, one brought up for work to close then.
 */
#include "QVLibraryActivity.h"

#include "OVLActivityView.h"
#include "QVActivityPanel.h"
#include "QVCacheUpdateJob.h"

#include "OVLAudioFileEditor.h"

#include <QWidget>

QVLibraryActivity::QVLibraryActivity(QObject *parent) : QObject(parent) {}

QVLibraryActivity::~QVLibraryActivity() = default;

QVActivityPanel *QVLibraryActivity::activityPanel()
{
    if (!mActivityPanel)
        mActivityPanel = std::make_unique<QVActivityPanel>();
    return mActivityPanel.get();
}

void QVLibraryActivity::showActivityPanel()
{
    QVActivityPanel *panel = activityPanel();
    panel->setCloseWhenEmpty(false);
    panel->showHideWindow();
}

void QVLibraryActivity::showActivityPanelForWork()
{
    QVActivityPanel *panel = activityPanel();
    // Only a hidden panel gets the flag, so one already on screen keeps the setting it was shown
    // with.
    if (!panel->window()->isVisible())
        panel->setCloseWhenEmpty(true);
    panel->showWindow();
}

void QVLibraryActivity::showCacheJob(const std::shared_ptr<QVCacheUpdateJob> &job)
{
    if (!job || !job->editor())
        return;
    std::shared_ptr<OVLActivity> editor = job->editor();
    auto *item = new OVLActivityItem(editor);
    // The job drops its editor when it is cancelled, and its queue lets it go when it ends.
    std::weak_ptr<QVCacheUpdateJob> weakJob = job;
    std::weak_ptr<OVLActivity> weakEditor = editor;
    // The weak pointers keep the test from prolonging the job's or editor's life. An expired
    // editor compares unequal to the job's current one, which also counts as done.
    item->setDoneTest([weakJob, weakEditor] {
        const auto j = weakJob.lock();
        return !j || !j->editor() || j->editor() != weakEditor.lock() || j->currentState() >= OVLJob::Completed;
    });
    activityPanel()->view()->addActivityItem(item);
    showActivityPanelForWork();
}
