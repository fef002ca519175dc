#pragma once
// The strip of export destinations that the library window embeds: the label "Send to:", one
// drop-target button per shown destination and a spinner that turns while any export of the
// process runs. A click or a drop hands its delegate an export panel or a copy of a shortcut in a
// later pass of the main loop; the bar never runs an export itself. Its contextual menu chooses
// the shown destinations (stored under the autosave name) and opens the shortcut editor.
// Main thread only.
#include "OVLExportDestination.h"
#include "OVLExportShortcut.h"

#include "NotificationCenter.h"

#include <QHash>
#include <QImage>
#include <QList>
#include <QPointer>
#include <QSize>
#include <QStringList>
#include <QWidget>

#include <functional>
#include <memory>

class OVLExportBar;
class OVLExportButton;
class OVLExportPanel;
class QMenu;
class QTimer;

// Every export button is this size.
inline constexpr QSize OVLExportButtonFrameSize{60, 60};

class OVLExportBarDelegate {
public:
    virtual ~OVLExportBarDelegate() = default;
    // The files of a click; must not be empty (the bar is kept disabled while nothing is chosen).
    virtual QStringList selectedFilesForExportBar(OVLExportBar *bar) = 0;
    // Configure and run the panel, which already has the paths, and start what it returns.
    virtual void exportBarPanelShouldRun(OVLExportBar *bar, OVLExportPanel *panel, const QStringList &paths) = 0;
    // Start the shortcut's exporter (a copy; it shows no panel) on the paths.
    virtual void exportBarFilesSentToShortcut(OVLExportBar *bar, const QStringList &paths,
                                              const OVLExportShortcut::Ptr &shortcut) = 0;
    virtual void showProgressDetails() {}
};

// A spinner that sends its action when clicked while it spins or shows.
class OVLClickableProgressIndicator : public QWidget {
    Q_OBJECT
public:
    explicit OVLClickableProgressIndicator(QWidget *parent = nullptr);
    void setAction(std::function<void()> action) { mAction = std::move(action); }
    void startAnimation();
    void stopAnimation();
    bool isAnimating() const { return mAnimating; }

protected:
    void mousePressEvent(QMouseEvent *event) override;
    void paintEvent(QPaintEvent *event) override;

private:
    std::function<void()> mAction;
    bool mAnimating = false;
    int mStep = 0;
    QTimer *mTimer = nullptr;
};

class OVLExportBar : public QWidget {
    Q_OBJECT
public:
    // Gives the eight destinations the bar's icons and short titles, process-wide. Once.
    static void initialize();
    // An image of the bar's artwork by name ("LocalDestination", "ButtonBackground" ...), at
    // size when given (SVG artwork), else its own; null for an unknown name.
    static QImage _imageNamed(const QString &name, const QSize &size = QSize());

    explicit OVLExportBar(QWidget *parent = nullptr);
    ~OVLExportBar() override;

    OVLExportBarDelegate *delegate() const { return mDelegate; }
    void setDelegate(OVLExportBarDelegate *delegate) { mDelegate = delegate; }

    // The bar's and each button's enabled state (players, phones and Bluetooth by their devices).
    void setEnabled(bool flag);
    bool isEnabled() const { return mEnabled; }
    bool acceptsDragsFromOtherApplications() const { return mAcceptDragsFromAllApps; }
    void setAcceptsDragsFromOtherApplications(bool flag);

    QList<OVLExportDestination *> destinationTypes() const { return mDestinationTypes; }
    // Saves (with an autosave name) and rebuilds the menu and the buttons.
    void setDestinationTypes(const QList<OVLExportDestination *> &types);
    QString destinationsAutosaveName() const { return mDestinationsAutosaveName; }
    // Loads the stored list, when there is one.
    void setDestinationsAutosaveName(const QString &name);
    int minPreferredWidth() const;

    QList<OVLExportButton *> buttons() const { return mButtons; }
    OVLExportButton *buttonForDestination(const OVLExportDestination *destination) const;
    QMenu *contextualMenu() const { return mMenu; }
    OVLClickableProgressIndicator *spinner() const { return mSpinner; }
    int tasksInProgress() const { return int(mRunning.size()); }
    bool phoneExportInProgress() const;

    // ---- the buttons' requests
    void exportButtonClicked(OVLExportButton *button);
    bool exportButtonReceivedFiles(OVLExportButton *button, const QStringList &paths);
    void exportButtonReceivedFilesForShortcut(OVLExportButton *button, const QStringList &paths,
                                              const OVLExportShortcut::Ptr &shortcut);
    void toggleDestinationShown(OVLExportDestination *destination);
    void editShortcuts();

    // The label's colour while enabled and disabled.
    static QColor labelColor(bool enabled) { return enabled ? QColor(Qt::darkGray) : QColor(Qt::lightGray); }

signals:
    // The enabled state of a button may have changed.
    void buttonsChanged();

protected:
    void paintEvent(QPaintEvent *event) override;
    void resizeEvent(QResizeEvent *event) override;
    void contextMenuEvent(QContextMenuEvent *event) override;

private:
    struct Request {
        QStringList paths;
        std::shared_ptr<OVLExportPanel> panel;
        OVLExportShortcut::Ptr shortcut;
    };
    void _notifyDelegate(const Request &request);
    void schedule(Request request);
    void _loadDestinationsFromPrefs();
    void _saveDestinationsToPrefs();
    void _setupContextualMenu();
    void _setupExportButtons();
    void layoutChildren();
    void exportBegan(const plat::Notification &notification);
    void exportDone(const plat::Notification &notification);
    void _numberOfDevicesChanged();
    void _determineiPhoneEnabledState();
    void updateSpinner();
    bool buttonEnabled(const OVLExportDestination *destination) const;

    OVLClickableProgressIndicator *mSpinner = nullptr;
    // Exports begun and not yet ended, by identity, with whether each goes to the phone.
    QHash<const void *, bool> mRunning;
    QList<OVLExportDestination *> mDestinationTypes;
    QList<OVLExportButton *> mButtons;
    bool mAcceptDragsFromAllApps = false;
    OVLExportBarDelegate *mDelegate = nullptr;
    QString mDestinationsAutosaveName;
    QImage mBackgroundImage;
    QMenu *mMenu = nullptr;
    bool mEnabled = true;
    std::vector<plat::ObserverGuard> mObservers;
};
