#include "QVApplicationServices.h"

#include "FileManagerAdditions.h"
#include "NotificationCenter.h"
#include "QVController.h"
#include "QVIdentity.h"
#include "QVUtils.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QTimer>

#include <xcb/xcb.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

namespace QVTemporaryFolders {

namespace {

// A folder of this user's, made when missing. Anything else there (a link, even to a folder of
// the user's, or another user's folder) is not ours to empty.
bool ownFolder(const QString &path)
{
    const QByteArray native = QFile::encodeName(path);
    if (::mkdir(native.constData(), 0700) != 0 && errno != EEXIST)
        return false;
    struct stat st;
    return ::lstat(native.constData(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid();
}

} // namespace

QString temporaryDirectory()
{
    const QString scratch = QVUtils::temporaryItemsPath();
    if (scratch.isEmpty())
        return {};
    const QString parent = QFileInfo(scratch).absolutePath() + QStringLiteral("/Cleanup At Startup");
    const QString path = parent + QStringLiteral("/" QV_APP_ID);
    if (!ownFolder(parent) || !ownFolder(path))
        return {};
    return path;
}

void cleanupTempFiles()
{
    // Emptied, never followed: the folders themselves are checked again as they are opened.
    const QString cleanup = temporaryDirectory();
    if (!cleanup.isEmpty())
        plat::removeFolderContents(cleanup);
    const QString scratch = QVUtils::temporaryItemsPath();
    if (!scratch.isEmpty())
        plat::removeFolderContents(scratch);
}

} // namespace QVTemporaryFolders

bool QVModifierNotifier::isModifierKey(int key)
{
    switch (key) {
    case Qt::Key_Shift:
    case Qt::Key_Control:
    case Qt::Key_Alt:
    case Qt::Key_Meta:
    case Qt::Key_AltGr:
    case Qt::Key_CapsLock:
        return true;
    default:
        return false;
    }
}

void QVModifierNotifier::noteKeyEvent(QEvent *event)
{
    if (isModifierKey(static_cast<QKeyEvent *>(event)->key()))
        // The server's state already holds this change; the event's own flags may not.
        plat::NotificationCenter::defaultCenter().post(
            kQVApplicationModifiersChangedNotification, event,
            {{QStringLiteral("modifierFlags"), int(QGuiApplication::queryKeyboardModifiers())}});
}

namespace {
// The keyboard extension's state-change event: its kind in the second byte, the effective
// modifier mask in the tenth (the X keyboard extension protocol's StateNotify).
constexpr uint8_t kXkbStateNotify = 2;
constexpr size_t kXkbTypeOffset = 1, kXkbModsOffset = 9;
} // namespace

QVServerModifiers &QVServerModifiers::shared()
{
    static QVServerModifiers *watch = [] {
        auto *w = new QVServerModifiers;
        if (w->mFirstEvent >= 0)
            QCoreApplication::instance()->installNativeEventFilter(w);
        return w;
    }();
    return *watch;
}

QVServerModifiers::QVServerModifiers()
{
    auto *x11 = qGuiApp ? qGuiApp->nativeInterface<QNativeInterface::QX11Application>() : nullptr;
    xcb_connection_t *connection = x11 ? x11->connection() : nullptr;
    if (!connection)
        return;
    static const char kName[] = "XKEYBOARD";
    xcb_query_extension_reply_t *reply =
        xcb_query_extension_reply(connection, xcb_query_extension(connection, uint16_t(std::strlen(kName)), kName), nullptr);
    // Qt's own keyboard handling asks the extension for these events; without it none come.
    if (reply && reply->present)
        mFirstEvent = reply->first_event;
    std::free(reply);
    if (mFirstEvent >= 0)
        mModifiers = QGuiApplication::queryKeyboardModifiers();
}

Qt::KeyboardModifiers QVServerModifiers::modifiers() const
{
    return mModifiers ? *mModifiers : QGuiApplication::queryKeyboardModifiers();
}

bool QVServerModifiers::nativeEventFilter(const QByteArray &eventType, void *message, qintptr *)
{
    if (mFirstEvent < 0 || eventType != "xcb_generic_event_t")
        return false;
    const auto *event = static_cast<const uint8_t *>(message);
    if ((event[0] & 0x7f) != mFirstEvent || event[kXkbTypeOffset] != kXkbStateNotify)
        return false;
    const uint8_t mods = event[kXkbModsOffset];
    Qt::KeyboardModifiers m;
    if (mods & XCB_MOD_MASK_SHIFT)
        m |= Qt::ShiftModifier;
    if (mods & XCB_MOD_MASK_CONTROL)
        m |= Qt::ControlModifier;
    if (mods & XCB_MOD_MASK_1)
        m |= Qt::AltModifier;
    if (mods & XCB_MOD_MASK_4)
        m |= Qt::MetaModifier;
    mModifiers = m;
    return false;
}

QVBackgroundTickle::QVBackgroundTickle(QObject *parent) : QObject(parent) {}

void QVBackgroundTickle::applicationStateChanged(Qt::ApplicationState state)
{
    auto &center = plat::NotificationCenter::defaultCenter();
    if (state == Qt::ApplicationActive) {
        const bool wasInactive = mTimer != nullptr;
        delete mTimer;
        mTimer = nullptr;
        if (wasInactive)
            center.post(kQVApplicationDidBecomeActiveNotification);
        return;
    }
    if (mTimer)
        return;
    center.post(kQVApplicationDidResignActiveNotification);
    mTimer = new QTimer(this);
    mTimer->setInterval(100);
    connect(mTimer, &QTimer::timeout, this,
            [] { plat::NotificationCenter::defaultCenter().post(kQVApplicationBackgroundTickleNotification); });
    mTimer->start();
}
