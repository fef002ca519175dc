#include "DistributedNotificationCenter.h"

#include <QCoreApplication>
#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusVariant>
#include <QObject>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <optional>
#include <vector>

namespace plat {
namespace {

const QString kPath = QStringLiteral("/com/vevozeder/DistributedNotificationCenter");
const QString kInterface = QStringLiteral("com.vevozeder.DistributedNotificationCenter");
const QString kMember = QStringLiteral("Notification");

// Values arrive as D-Bus containers; observers see plain property-list values.
QVariant fromDBus(const QVariant &v)
{
    if (v.metaType() == QMetaType::fromType<QDBusVariant>())
        return fromDBus(v.value<QDBusVariant>().variant());
    if (v.metaType() != QMetaType::fromType<QDBusArgument>())
        return v;
    const QDBusArgument arg = v.value<QDBusArgument>();
    switch (arg.currentType()) {
    case QDBusArgument::MapType: {
        QVariantMap map;
        arg.beginMap();
        while (!arg.atEnd()) {
            arg.beginMapEntry();
            const QVariant key = fromDBus(arg.asVariant());
            const QVariant value = fromDBus(arg.asVariant());
            arg.endMapEntry();
            map.insert(key.toString(), value);
        }
        arg.endMap();
        return map;
    }
    case QDBusArgument::ArrayType: {
        QVariantList list;
        arg.beginArray();
        while (!arg.atEnd())
            list.append(fromDBus(arg.asVariant()));
        arg.endArray();
        return list;
    }
    case QDBusArgument::StructureType: {
        QVariantList list;
        arg.beginStructure();
        while (!arg.atEnd())
            list.append(fromDBus(arg.asVariant()));
        arg.endStructure();
        return list;
    }
    default:
        return fromDBus(arg.asVariant());
    }
}

} // namespace

// Receives the bus's signals on the main thread.
class DistributedNotificationReceiver : public QObject {
    Q_OBJECT
public:
    explicit DistributedNotificationReceiver(std::function<void(const DistributedNotification &)> deliver)
        : mDeliver(std::move(deliver))
    {
    }
public slots:
    void notification(const QDBusMessage &message);

private:
    std::function<void(const DistributedNotification &)> mDeliver;
};

struct DistributedNotificationCenter::Impl {
    struct Entry {
        Token token;
        QString name;
        QString object;
        Observer fn;
        std::atomic<bool> removed{false};
    };

    QString address;        // empty: the session bus
    QString connectionName; // of the centre's own connection
    std::mutex mutex;
    std::vector<std::shared_ptr<Entry>> entries;
    Token nextToken = 1;
    DistributedNotificationReceiver *receiver = nullptr; // lives on the main thread
    std::mutex connectMutex;
    bool connectTried = false;

    // Every centre has a connection of its own, the default one too. Qt's shared session bus
    // connection, when first made on the main thread, holds back what arrives until the event
    // loop runs and then hands what came later over before what it held: notices a process
    // posts while it starts would reach its own observers out of order.
    std::optional<QDBusConnection> bus()
    {
        if (!QCoreApplication::instance())
            return std::nullopt;
        {
            std::lock_guard lock(connectMutex);
            if (!connectTried) {
                QString target = address;
                if (target.isEmpty())
                    target = QString::fromLocal8Bit(qgetenv("DBUS_SESSION_BUS_ADDRESS"));
                if (target.isEmpty())
                    return std::nullopt;
                connectTried = true;
                QDBusConnection::connectToBus(target, connectionName);
            }
        }
        QDBusConnection c(connectionName);
        return c.isConnected() ? std::optional(c) : std::nullopt;
    }

    // Subscribes once, on the first observer that finds a bus. Called with the mutex held.
    void subscribe()
    {
        if (receiver)
            return;
        auto c = bus();
        if (!c)
            return;
        auto *r = new DistributedNotificationReceiver([this](const DistributedNotification &n) { deliver(n); });
        r->moveToThread(QCoreApplication::instance()->thread());
        if (!c->connect(QString(), kPath, kInterface, kMember, r, SLOT(notification(QDBusMessage)))) {
            delete r;
            return;
        }
        receiver = r;
    }

    void deliver(const DistributedNotification &n)
    {
        std::vector<std::shared_ptr<Entry>> targets;
        {
            std::lock_guard lock(mutex);
            for (const auto &e : entries)
                if ((e->name.isEmpty() || e->name == n.name) && (e->object.isEmpty() || e->object == n.object))
                    targets.push_back(e);
        }
        for (const auto &e : targets)
            if (!e->removed) // an earlier observer of this notification may have removed it
                e->fn(n);
    }
};

void DistributedNotificationReceiver::notification(const QDBusMessage &message)
{
    const QVariantList args = message.arguments();
    if (args.size() < 3)
        return;
    DistributedNotification n;
    n.name = args.at(0).toString();
    n.object = args.at(1).toString();
    n.userInfo = fromDBus(args.at(2)).toMap();
    mDeliver(n);
}

DistributedNotificationCenter &DistributedNotificationCenter::defaultCenter()
{
    // Never destroyed: posts may come from threads still running at exit.
    static auto *center = new DistributedNotificationCenter(std::make_unique<Impl>());
    return *center;
}

DistributedNotificationCenter::DistributedNotificationCenter(std::unique_ptr<Impl> impl) : d(std::move(impl))
{
    d->connectionName = QStringLiteral("plat.DistributedNotificationCenter.%1").arg(quintptr(this), 0, 16);
}

DistributedNotificationCenter::DistributedNotificationCenter(const QString &busAddress)
    : DistributedNotificationCenter(std::make_unique<Impl>())
{
    d->address = busAddress;
    // An empty address would mean the session bus; this centre is meant for the given one.
    if (busAddress.isEmpty()) {
        std::lock_guard lock(d->connectMutex);
        d->connectTried = true;
    }
    d->bus();
}

DistributedNotificationCenter::~DistributedNotificationCenter()
{
    if (d->receiver) {
        if (auto c = d->bus())
            c->disconnect(QString(), kPath, kInterface, kMember, d->receiver,
                          SLOT(notification(QDBusMessage)));
        // A signal already queued for the receiver is dropped with it.
        delete d->receiver;
    }
    QDBusConnection::disconnectFromBus(d->connectionName);
}

DistributedNotificationCenter::Token
DistributedNotificationCenter::addObserver(const QString &name, const QString &object, Observer fn)
{
    std::lock_guard lock(d->mutex);
    d->subscribe();
    auto e = std::make_shared<Impl::Entry>();
    e->token = d->nextToken++;
    e->name = name;
    e->object = object;
    e->fn = std::move(fn);
    d->entries.push_back(e);
    return e->token;
}

void DistributedNotificationCenter::removeObserver(Token token)
{
    std::lock_guard lock(d->mutex);
    auto it = std::find_if(d->entries.begin(), d->entries.end(),
                           [token](const auto &e) { return e->token == token; });
    if (it != d->entries.end()) {
        (*it)->removed = true;
        d->entries.erase(it);
    }
}

bool DistributedNotificationCenter::post(const QString &name, const QString &object,
                                         const QVariantMap &userInfo)
{
    auto c = d->bus();
    if (!c)
        return false;
    QDBusMessage msg = QDBusMessage::createSignal(kPath, kInterface, kMember);
    msg << name << object << userInfo;
    return c->send(msg);
}

} // namespace plat

#include "DistributedNotificationCenter.moc"
