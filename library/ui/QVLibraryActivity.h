#pragma once
// The library window's side of the activity panel: the panel made on first use and kept, the
// "Activity Viewer" command, the rule for showing the panel for work, and the cache jobs shown in
// it. The library window owns one.
//
// Main thread only.
#include <QObject>

#include <memory>

class QVActivityPanel;
class QVCacheUpdateJob;

class QVLibraryActivity : public QObject {
    Q_OBJECT
public:
    explicit QVLibraryActivity(QObject *parent = nullptr);
    ~QVLibraryActivity() override;

    // Made on first use.
    QVActivityPanel *activityPanel();
    // Null until made.
    QVActivityPanel *existingActivityPanel() const { return mActivityPanel.get(); }
    // The menu command: the panel stays after its work; shown when hidden, hidden when shown.
    void showActivityPanel();
    // For work: a hidden panel closes again once the work has ended; a shown one keeps its way.
    void showActivityPanelForWork();
    // An item for the job's editor while the job runs or waits for its turn (nothing for a job
    // without an editor); the panel is shown for work.
    void showCacheJob(const std::shared_ptr<QVCacheUpdateJob> &job);

private:
    std::unique_ptr<QVActivityPanel> mActivityPanel;
};
