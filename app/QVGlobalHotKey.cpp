/*
 * Takes one key combination from the whole X display and runs an action when it is pressed.
 * Registration turns the Qt key into a keysym and then a key code, and the Qt modifiers into an X
 * mask; it grabs that pair on the root window and installs the object as a native event filter.
 * The filter compares key presses with the stored code and mask and queues the action.
 * Unregistering, which the destructor also does, undoes both halves using the same stored code and
 * mask.
 */
#include "QVGlobalHotKey.h"

#include <QCoreApplication>
#include <QGuiApplication>
#include <QKeySequence>

#include <X11/Xlib.h>
#include <X11/keysym.h>
#include <xcb/xcb.h>

namespace {

Display *display()
{
    auto *x11 = qApp ? qApp->nativeInterface<QNativeInterface::QX11Application>() : nullptr;
    return x11 ? x11->display() : nullptr;
}

KeySym keySymFor(Qt::Key key)
{
    // Letters, digits and function keys rely on both enumerations running in step: Qt::Key_C is
    // Key_A + 2 and gives XK_a + 2, the lower-case c.
    if ((key >= Qt::Key_A && key <= Qt::Key_Z))
        return XK_a + (key - Qt::Key_A);
    if (key >= Qt::Key_0 && key <= Qt::Key_9)
        return XK_0 + (key - Qt::Key_0);
    if (key >= Qt::Key_F1 && key <= Qt::Key_F35)
        return XK_F1 + (key - Qt::Key_F1);
    switch (key) {
    case Qt::Key_Space: return XK_space;
    case Qt::Key_Return: return XK_Return;
    case Qt::Key_Escape: return XK_Escape;
    case Qt::Key_Tab: return XK_Tab;
    case Qt::Key_Home: return XK_Home;
    case Qt::Key_End: return XK_End;
    case Qt::Key_Left: return XK_Left;
    case Qt::Key_Right: return XK_Right;
    case Qt::Key_Up: return XK_Up;
    case Qt::Key_Down: return XK_Down;
    default: break;
    }
    // Any other key is looked up by Qt's portable name, which works only where X spells it the
    // same way; otherwise XStringToKeysym gives NoSymbol.
    const QByteArray name = QKeySequence(key).toString().toLatin1();
    return name.isEmpty() ? NoSymbol : XStringToKeysym(name.constData());
}

unsigned modifierMask(Qt::KeyboardModifiers modifiers)
{
    unsigned mask = 0;
    if (modifiers & Qt::ControlModifier)
        mask |= ControlMask;
    if (modifiers & Qt::ShiftModifier)
        mask |= ShiftMask;
    if (modifiers & Qt::AltModifier)
        mask |= Mod1Mask;
    if (modifiers & Qt::MetaModifier)
        mask |= Mod4Mask;
    return mask;
}

// Caps Lock and Num Lock must not stop the combination: it is grabbed with each of them.
const unsigned kLockVariants[] = {0, LockMask, Mod2Mask, LockMask | Mod2Mask};

bool gGrabFailed = false;
// Xlib's default handler ends the process on an error, so a combination held by another client
// (BadAccess) has to be caught here.
int grabErrorHandler(Display *, XErrorEvent *event)
{
    if (event->error_code == BadAccess)
        gGrabFailed = true;
    return 0;
}

} // namespace

QVGlobalHotKey::QVGlobalHotKey(const QString &identifier, QKeyCombination keys, std::function<void()> action,
                               QObject *parent)
    : QObject(parent), mIdentifier(identifier), mKeys(keys), mAction(std::move(action))
{
}

QVGlobalHotKey::~QVGlobalHotKey() { unregisterKey(); }

bool QVGlobalHotKey::isValid(QKeyCombination keys)
{
    const Qt::Key key = keys.key();
    // A grabbed key no longer reaches other windows, so a key without a modifier is refused.
    if (key == Qt::Key_unknown || key == 0 || keys.keyboardModifiers() == Qt::NoModifier)
        return false;
    switch (key) {
    case Qt::Key_Shift:
    case Qt::Key_Control:
    case Qt::Key_Alt:
    case Qt::Key_Meta:
        return false;
    default:
        return keySymFor(key) != NoSymbol;
    }
}

bool QVGlobalHotKey::registerKey()
{
    if (mRegistered)
        return true;
    Display *dpy = display();
    if (!dpy || !isValid(mKeys))
        return false;
    const KeyCode code = XKeysymToKeycode(dpy, keySymFor(mKeys.key()));
    if (code == 0)
        return false;
    mKeyCode = code;
    mModifiers = modifierMask(mKeys.keyboardModifiers());
    const Window root = DefaultRootWindow(dpy);
    // Xlib reports errors late. This sync leaves those of earlier requests to the old handler; the
    // one after the grabs brings their errors in while grabErrorHandler is still installed.
    XSync(dpy, False);
    gGrabFailed = false;
    auto *previous = XSetErrorHandler(grabErrorHandler);
    for (unsigned lock : kLockVariants)
        XGrabKey(dpy, int(code), mModifiers | lock, root, True, GrabModeAsync, GrabModeAsync);
    XSync(dpy, False);
    XSetErrorHandler(previous);
    if (gGrabFailed) {
        // One refused lock variant fails the whole registration, so the variants that were granted
        // are given back.
        for (unsigned lock : kLockVariants)
            XUngrabKey(dpy, int(code), mModifiers | lock, root);
        XFlush(dpy);
        return false;
    }
    QCoreApplication::instance()->installNativeEventFilter(this);
    mRegistered = true;
    return true;
}

void QVGlobalHotKey::unregisterKey()
{
    if (!mRegistered)
        return;
    mRegistered = false;
    if (QCoreApplication::instance())
        QCoreApplication::instance()->removeNativeEventFilter(this);
    if (Display *dpy = display()) {
        for (unsigned lock : kLockVariants)
            XUngrabKey(dpy, int(mKeyCode), mModifiers | lock, DefaultRootWindow(dpy));
        XFlush(dpy);
    }
}

bool QVGlobalHotKey::nativeEventFilter(const QByteArray &eventType, void *message, qintptr *)
{
    if (eventType != "xcb_generic_event_t")
        return false;
    auto *event = static_cast<xcb_generic_event_t *>(message);
    if ((event->response_type & ~0x80) != XCB_KEY_PRESS)
        return false;
    auto *press = reinterpret_cast<xcb_key_press_event_t *>(event);
    // Drops the lock and pointer-button bits: Control+Shift with Num Lock on arrives as
    // ControlMask | ShiftMask | Mod2Mask and still equals mModifiers.
    const unsigned relevant = press->state & (ControlMask | ShiftMask | Mod1Mask | Mod4Mask);
    if (press->detail != mKeyCode || relevant != mModifiers)
        return false;
    // The action may replace this hot key: run it from the event loop.
    QMetaObject::invokeMethod(this, [this] { if (mAction) mAction(); }, Qt::QueuedConnection);
    return true;
}
