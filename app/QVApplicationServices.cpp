#include "QVApplicationServices.h"

#include "NotificationCenter.h"
#include "QVController.h"
#include "QVIdentity.h"
#include "QVUtils.h"

#include <QDir>
#include <QFileInfo>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QTimer>

namespace QVTemporaryFolders {

QString temporaryDirectory()
{
    const QString scratch = QVUtils::temporaryItemsPath();
    if (scratch.isEmpty())
        return {};
    const QString path = QFileInfo(scratch).absolutePath() + QStringLiteral("/Cleanup At Startup/" QV_APP_ID);
    if (!QFileInfo(path).isDir() && !QDir().mkpath(path))
        return {};
    return path;
}

void cleanupTempFiles()
{
    const QString cleanup = temporaryDirectory();
    if (!cleanup.isEmpty())
        QDir(cleanup).removeRecursively();
    const QString scratch = QVUtils::temporaryItemsPath();
    if (!scratch.isEmpty())
        QDir(scratch).removeRecursively();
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
