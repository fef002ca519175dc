#pragma once
// A list of long tasks, one item per task: its title, a progress bar, a line of status and a
// stop button. An item follows its activity's status (polled twice a second) and ends when its
// work has ended; the view drops ended items, grows and shrinks with its list and says when it
// has become empty.
//
// Main thread only.
#include "OVLActivity.h"

#include <QPointer>
#include <QVariantMap>
#include <QWidget>

#include <functional>
#include <memory>

class QLabel;
class QProgressBar;
class QTimer;
class QToolButton;
class QVBoxLayout;

inline const QString kOVLActivityFinishedNotification = QStringLiteral("OVLActivityFinishedNotification");
inline const QString kOVLActivityViewEmptyNotification = QStringLiteral("OVLActivityViewEmptyNotification");

class OVLActivityItem : public QWidget {
    Q_OBJECT
public:
    // The item keeps the activity only weakly: once it has gone, the item's work has ended.
    explicit OVLActivityItem(std::weak_ptr<OVLActivity> activity, QWidget *parent = nullptr);
    ~OVLActivityItem() override;

    // Null once the activity has gone.
    std::shared_ptr<OVLActivity> activity() const { return mActivity.lock(); }
    // Whether the work still runs.
    virtual bool isActive() const { return !mFinished; }
    // Whether the work waits for an answer of the user (status "needsUserInput").
    virtual bool needsUserInput() const;
    // Asks the activity to stop; the item ends when its work has.
    virtual void cancel();
    // An extra test of the end of the work, asked at each refresh (for activities that live on
    // after their work).
    void setDoneTest(std::function<bool()> done) { mDone = std::move(done); }

    // Reads the status again; ends the item when the work has ended.
    void refresh();
    // Ends the item (once): posts "OVLActivityFinishedNotification" (object: the item).
    void finish();
    bool isFinished() const { return mFinished; }
    QVariantMap status() const { return mStatus; }

signals:
    void finished(OVLActivityItem *item);

protected:
    // For items that make their own view: no default row and no polling; they answer isActive,
    // needsUserInput and cancel themselves and end with finish().
    explicit OVLActivityItem(QWidget *parent);

private:
    std::weak_ptr<OVLActivity> mActivity;
    std::function<bool()> mDone;
    QVariantMap mStatus;
    bool mFinished = false;
    bool mOwnView = false;
    QLabel *mTitleField = nullptr;
    QProgressBar *mProgressBar = nullptr;
    QLabel *mMessageField = nullptr;
    QToolButton *mStopButton = nullptr;
    QTimer *mRefreshTimer = nullptr;
};

class OVLActivityView : public QWidget {
    Q_OBJECT
public:
    explicit OVLActivityView(QWidget *parent = nullptr);

    QList<OVLActivityItem *> activityItems() const;
    // Takes the item (the view becomes its parent); an item already ended is not added.
    void addActivityItem(OVLActivityItem *item);
    // Removes (and deletes later) every item of that activity.
    void removeActivity(const OVLActivity *activity);
    void removeActivityItem(OVLActivityItem *item);
    void cancelAllActivities();
    // The widget that holds the items; its height is that of the list.
    QWidget *contentView() const { return mContentView; }

    QSize sizeHint() const override;

signals:
    // The content view's size changed (an item came or went).
    void contentResized(const QSize &size);
    // The last item went; "OVLActivityViewEmptyNotification" is posted too (object: the view).
    void emptied();

private:
    void itemFinished(OVLActivityItem *item);
    void relayout();

    QWidget *mContentView = nullptr;
    QVBoxLayout *mLayout = nullptr;
    QLabel *mEmptyLabel = nullptr;
};
