#pragma once
// The History/Shortcuts pull-down of an export panel: the destination's recent exports, newest
// first, and its shortcuts; choosing one loads its settings into the panel. History changes may
// be announced on an export's worker thread; the menu is rebuilt on the main thread only.
// Main thread.
#include "OVLExportDestination.h"
#include "OVLExporter.h"

#include "NotificationCenter.h"

#include <QObject>
#include <QPointer>

class OVLExporterProxy;
class QMenu;
class QToolButton;

class OVLHistoryControllerDelegate {
public:
    virtual ~OVLHistoryControllerDelegate() = default;
    // An exporter was loaded into the panel by the panel itself (true) or by the user (false).
    virtual void didLoadExporter(const OVLExporter::Ptr &exporter, bool programatically) = 0;
};

class OVLHistoryController : public QObject {
    Q_OBJECT
public:
    // The button (owned by its parent widget) opens the menu at once when pressed.
    OVLHistoryController(OVLExporterProxy *proxy, QWidget *buttonParent);
    ~OVLHistoryController() override;

    QToolButton *button() const { return mImageButton; }
    QMenu *menu() const { return mMenu; }
    OVLHistoryControllerDelegate *delegate() const { return mDelegate; }
    void setDelegate(OVLHistoryControllerDelegate *delegate) { mDelegate = delegate; }

    OVLExportDestination *destination() const { return mDestination; }
    // Rebuilds the menu at once.
    void setDestination(OVLExportDestination *destination);
    void load();
    bool isEmpty() const { return mEmpty; }
    void setEmpty(bool empty);
    bool needsToLoadContents() const { return mNeedToLoadContents; }

    // Puts the destination's newest history entry into the panel.
    void loadMostRecentExporter();
    void itemSelected(const OVLExporter::Ptr &exporter);

    void historyDidChange();
    void shortcutsDidChange(const void *object);
    void dialogBecameKey();

signals:
    void emptyChanged(bool empty);

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    bool windowVisible() const;

    OVLExporterProxy *mExporterProxy;
    QToolButton *mImageButton;
    QMenu *mMenu;
    OVLHistoryControllerDelegate *mDelegate = nullptr;
    bool mNeedToLoadContents = false;
    bool mEmpty = true;
    OVLExportDestination *mDestination = nullptr;
    plat::ObserverGuard mShortcutsObserver;
    plat::ObserverGuard mHistoryObserver;
    QPointer<QWidget> mWatchedWindow;
};
