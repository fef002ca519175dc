/*
 * Searches the network through Avahi on the system bus, one service type after another, and adds
 * the finds to a combo box. setServices starts the chain: searchNextType asks for a browser, the
 * bus signals lead to didFindService, and the end of a type goes through didFinishType and a zero
 * timer back to searchNextType, until no type is left and searchFinished is emitted. mSearch
 * numbers the searches, so that replies and timers of an abandoned one are told apart and dropped.
 */
#include "OVLBonjourController.h"

#include <QComboBox>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QTimer>

namespace {
const QString kAvahi = QStringLiteral("org.freedesktop.Avahi");
const QString kBrowserInterface = QStringLiteral("org.freedesktop.Avahi.ServiceBrowser");
} // namespace

OVLBonjourController::OVLBonjourController(QComboBox *servicesList, QObject *parent)
    : QObject(parent), mServicesList(servicesList)
{
    // Subscribed before any browser exists: a browser may report before its path is known here.
    QDBusConnection bus = QDBusConnection::systemBus();
    // The empty object path matches signals from whichever browser sends them; the slots compare
    // paths themselves.
    bus.connect(kAvahi, QString(), kBrowserInterface, QStringLiteral("ItemNew"), this, SLOT(itemNew(QDBusMessage)));
    bus.connect(kAvahi, QString(), kBrowserInterface, QStringLiteral("AllForNow"), this, SLOT(allForNow(QDBusMessage)));
    bus.connect(kAvahi, QString(), kBrowserInterface, QStringLiteral("Failure"), this, SLOT(failure(QDBusMessage)));
}

OVLBonjourController::~OVLBonjourController()
{
    stopBrowser();
}

void OVLBonjourController::stopBrowser()
{
    // Free is sent without waiting for an answer. With no path known yet there is nothing to free.
    if (!mBrowser.isEmpty()) {
        QDBusConnection::systemBus().asyncCall(
            QDBusMessage::createMethodCall(kAvahi, mBrowser, kBrowserInterface, QStringLiteral("Free")));
    }
    mBrowser.clear();
    mEarlyEnds.clear();
    mSearching = false;
}

void OVLBonjourController::setServices(const QStringList &types)
{
    stopBrowser();
    // Raised before the new search starts, so a reply or timer still under way from the old one no
    // longer matches.
    ++mSearch;
    if (mServicesList)
        mServicesList->clear();
    mServiceNames = types;
    mCurrentType.clear();
    searchNextType();
}

void OVLBonjourController::searchNextType()
{
    stopBrowser();
    if (mServiceNames.isEmpty()) {
        mCurrentType.clear();
        emit searchFinished();
        return;
    }
    mCurrentType = mServiceNames.takeFirst();
    mSearching = true;
    // Any interface and protocol, the default domain, no flags.
    QDBusMessage call = QDBusMessage::createMethodCall(kAvahi, QStringLiteral("/"), QStringLiteral("org.freedesktop.Avahi.Server"),
                                                       QStringLiteral("ServiceBrowserNew"));
    call << qint32(-1) << qint32(-1) << QStringLiteral("_%1._tcp").arg(mCurrentType) << QString() << quint32(0);
    auto *watcher = new QDBusPendingCallWatcher(QDBusConnection::systemBus().asyncCall(call, 5000), this);
    const uint64_t search = mSearch;
    const QString type = mCurrentType;
    connect(watcher, &QDBusPendingCallWatcher::finished, this, [this, watcher, search, type] {
        watcher->deleteLater();
        // The type is compared as well, because one search number covers all the types of the
        // list.
        if (search != mSearch || type != mCurrentType)
            return;
        QDBusPendingReply<QDBusObjectPath> reply = *watcher;
        if (reply.isError()) {
            // An error, or no answer within 5000 ms, ends this type only; the remaining ones still
            // get their turn.
            didFinishType();
            return;
        }
        mBrowser = reply.value().path();
        // This browser's end was reported before its path was known, so it must be acted on now.
        if (mEarlyEnds.contains(mBrowser))
            didFinishType();
    });
}

void OVLBonjourController::itemNew(const QDBusMessage &message)
{
    // interface, protocol, name, type, domain, flags
    const QList<QVariant> args = message.arguments();
    if (!mSearching || args.size() < 5 || args[3].toString() != QStringLiteral("_%1._tcp").arg(mCurrentType))
        return;
    // Until the path is known, the type checked above is all that ties a report to this search.
    if (!mBrowser.isEmpty() && message.path() != mBrowser)
        return;
    didFindService(args[2].toString(), args[4].toString());
}

void OVLBonjourController::allForNow(const QDBusMessage &message)
{
    browserEnded(message.path());
}

void OVLBonjourController::failure(const QDBusMessage &message)
{
    browserEnded(message.path());
}

void OVLBonjourController::browserEnded(const QString &path)
{
    if (!mSearching)
        return;
    // A browser may be done before the call that made it has answered: kept until it does.
    if (mBrowser.isEmpty())
        mEarlyEnds.insert(path);
    else if (path == mBrowser)
        didFinishType();
}

void OVLBonjourController::didFindService(const QString &name, const QString &domain)
{
    if (!mServicesList || name.isEmpty())
        return;
    QString qualifiedDomain = domain;
    // With the dot added, \"local\" and \"local.\" give the same item: \"nas\" becomes
    // \"nas.local.\" either way, and the duplicate test below catches the second.
    if (!qualifiedDomain.endsWith(QLatin1Char('.')))
        qualifiedDomain += QLatin1Char('.');
    const QString item = QStringLiteral("%1.%2").arg(name, qualifiedDomain);
    if (mServicesList->findText(item, Qt::MatchExactly) < 0) {
        // Adding an item must not replace what the user typed.
        const QString typed = mServicesList->currentText();
        mServicesList->addItem(item);
        mServicesList->setCurrentIndex(-1);
        mServicesList->setEditText(typed);
    }
    updateVisibleItems();
}

void OVLBonjourController::didFinishType()
{
    updateVisibleItems();
    // Reports that arrive before the timer fires are ignored from here on.
    mSearching = false;
    // Started from the main loop, never from inside the browser's own report.
    const uint64_t search = mSearch;
    QTimer::singleShot(0, this, [this, search] {
        if (search == mSearch)
            searchNextType();
    });
}

void OVLBonjourController::updateVisibleItems()
{
    // At least 1 even for an empty list, and at most 5 before the list scrolls.
    if (mServicesList)
        mServicesList->setMaxVisibleItems(std::clamp(mServicesList->count(), 1, 5));
}
