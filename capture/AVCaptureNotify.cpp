// Distributed notifications of the capture library, posted on the D-Bus session bus as the
// signal com.vevozeder.DistributedNotificationCenter.Notification(name, object, userInfo) on the
// path /com/vevozeder/DistributedNotificationCenter, so that any process of the user can observe
// them.
#include "AVCaptureStore.h"

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QVariantMap>

#include <cstdlib>

void AVCapturePostDistributedError(int32_t code)
{
    // Without a bus address the library would try to autolaunch one; without an application
    // object Qt DBus cannot run its connection thread.
    const char *addr = getenv("DBUS_SESSION_BUS_ADDRESS");
    if (!addr || !*addr || !QCoreApplication::instance())
        return;
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected())
        return;
    QDBusMessage msg = QDBusMessage::createSignal(
        QStringLiteral("/com/vevozeder/DistributedNotificationCenter"),
        QStringLiteral("com.vevozeder.DistributedNotificationCenter"), QStringLiteral("Notification"));
    QVariantMap info{{QStringLiteral("error"), QVariant(int32_t(code))}};
    msg << QStringLiteral("error") << QStringLiteral("com.vevozeder.avcapture") << info;
    bus.send(msg);
}
