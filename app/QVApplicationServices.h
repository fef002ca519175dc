#pragma once
// The application object's parts that work on any Qt application object, so that they can be
// exercised without the program: the temporary folders, the modifier-key notice and the
// background tickle. Main thread only.
#include <QAbstractNativeEventFilter>
#include <QEvent>
#include <QObject>
#include <QString>

#include <optional>

class QKeyEvent;
class QTimer;


namespace QVTemporaryFolders {
// "Cleanup At Startup/<QV_APP_ID>" beside the scratch folder, created when missing; empty when
// it cannot be had, or when it or the folder above it is no real folder of this user (a link).
QString temporaryDirectory();
// Empties the cleanup folder and the scratch folder, never following a link; errors ignored.
// Only one process of the user may run it: it empties the other's scratch files.
void cleanupTempFiles();
} // namespace QVTemporaryFolders

// Posts "QVApplicationModifiersChangedNotification" (object: the key event; user info
// "modifierFlags": the keyboard's modifiers after the change, as an int) once for each press or
// release of a modifier key, before any window or widget receives it. The application
// object's notify() hands every event through deliver().
class QVModifierNotifier {
public:
    template <typename Deliver>
    bool deliver(QEvent *event, Deliver &&deliverEvent)
    {
        // One key change reaches the window, then the focus widget and its parents, in nested
        // deliveries: only the outermost one is a change.
        const bool key = event->type() == QEvent::KeyPress || event->type() == QEvent::KeyRelease;
        if (key && mDepth == 0)
            noteKeyEvent(event);
        if (key)
            ++mDepth;
        const bool result = deliverEvent();
        if (key)
            --mDepth;
        return result;
    }
    static bool isModifierKey(int key);

private:
    void noteKeyEvent(QEvent *event);
    int mDepth = 0;
};

// The keyboard's modifiers as the X server's keyboard extension reports their changes to every
// client, focused or not: the background tickle follows them ten times a second, and asking the
// server each time costs a round trip. Made on first use, once the application object exists.
class QVServerModifiers : public QAbstractNativeEventFilter {
public:
    static QVServerModifiers &shared();
    // The modifiers as of the last change the server reported (or the start); asks the server
    // where it reports none (no X11, or no keyboard extension).
    Qt::KeyboardModifiers modifiers() const;
    // An X event (xcb); false always, so that Qt handles it too.
    bool nativeEventFilter(const QByteArray &eventType, void *message, qintptr *result) override;
    // The extension's first event code; -1 where there is none.
    int firstEvent() const { return mFirstEvent; }

private:
    QVServerModifiers();
    int mFirstEvent = -1;
    std::optional<Qt::KeyboardModifiers> mModifiers;
};

// Posts "QVApplicationBackgroundTickleNotification" every 0.1 s while the application is not
// active (Qt timers keep firing inside modal loops and drags), and the did-become-active and
// did-resign-active notices when the state changes.
class QVBackgroundTickle : public QObject {
    Q_OBJECT
public:
    explicit QVBackgroundTickle(QObject *parent = nullptr);
    void applicationStateChanged(Qt::ApplicationState state);
    bool isRunning() const { return mTimer != nullptr; }

private:
    QTimer *mTimer = nullptr;
};
