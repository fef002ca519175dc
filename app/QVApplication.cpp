#include "QVApplication.h"

#include "NotificationCenter.h"
#include "QVController.h"
#include "QVPreferencesController.h"
#include "QVValueTransformers.h"

#include <QAction>
#include <QKeyEvent>
#include <QMessageBox>
#include <QWidget>

namespace {
QVApplication *gApplication = nullptr;
}

QVApplication::QVApplication(int &argc, char **argv) : QApplication(argc, argv)
{
    gApplication = this;
    setApplicationName(QStringLiteral("Quavix Studio"));
    setOrganizationDomain(QStringLiteral("vevozeder.com"));
    setDesktopFileName(QStringLiteral("com.vevozeder.quavix_studio"));
    // Closing the last window does not quit: recordings and sessions run without windows.
    setQuitOnLastWindowClosed(false);
    QVValueTransformers::registerStandardTransformers();

    mInstanceGuard = new QVInstanceGuard(this);
    mRole = mInstanceGuard->acquire(arguments().mid(1));
    if (mRole != QVInstanceGuard::Role::Primary)
        return;
    connect(mInstanceGuard, &QVInstanceGuard::openFilesRequested, this, &QVApplication::openFilesRequested);

    cleanupTempFiles();
    mDocumentController = std::make_unique<QVDocumentController>();
    mTickle = new QVBackgroundTickle(this);
    connect(this, &QGuiApplication::applicationStateChanged, mTickle, &QVBackgroundTickle::applicationStateChanged);
    mTickle->applicationStateChanged(applicationState());
    connect(this, &QCoreApplication::aboutToQuit, this, [this] {
        plat::NotificationCenter::defaultCenter().post(kQVApplicationWillTerminateNotification);
        cleanupTempFiles();
    });
    QVSessionApplication::setShared(this);
}

QVApplication::~QVApplication()
{
    if (QVSessionApplication::shared() == this)
        QVSessionApplication::setShared(nullptr);
    mPreferencesController.reset();
    gApplication = nullptr;
}

QVApplication *QVApplication::shared() { return gApplication; }

bool QVApplication::registerBusObjects(const std::function<void(QDBusConnection &)> &fn)
{
    std::optional<QDBusConnection> bus = mInstanceGuard->connection();
    if (!bus)
        return false;
    fn(*bus);
    return true;
}

bool QVApplication::notify(QObject *receiver, QEvent *event)
{
    if (event->type() == QEvent::KeyPress && !mDelivering && !mKeyEquivalents.isEmpty()) {
        const QKeySequence pressed(static_cast<QKeyEvent *>(event)->keyCombination());
        for (const QPointer<QAction> &action : std::as_const(mKeyEquivalents)) {
            if (action && action->isEnabled() && action->shortcut() == pressed && !activeModalWidget()) {
                action->trigger();
                return true;
            }
        }
    }
    const bool outer = !mDelivering;
    mDelivering = mDelivering || event->type() == QEvent::KeyPress;
    const bool result = mModifierNotifier.deliver(event, [&] { return QApplication::notify(receiver, event); });
    if (outer)
        mDelivering = false;
    return result;
}

QVPreferencesController *QVApplication::prefsController()
{
    if (!mPreferencesController)
        mPreferencesController = std::make_unique<QVPreferencesController>();
    return mPreferencesController.get();
}

void QVApplication::openDocument(const QString &path)
{
    openFiles({path});
}

void QVApplication::openFiles(const QStringList &paths)
{
    if (paths.isEmpty()) {
        activateAllWindows();
        return;
    }
    QStringList problems;
    for (const QString &path : paths) {
        QString message;
        if (!mDocumentController->openDocument(path, &message))
            problems << message;
    }
    if (problems.isEmpty())
        return;
    qWarning("%s", qPrintable(problems.join(QLatin1Char('\n'))));
    auto *box = new QMessageBox(QMessageBox::Warning, tr("Quavix Studio"), problems.join(QLatin1Char('\n')));
    box->setObjectName(QStringLiteral("QVOpenFailedAlert"));
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->show();
}

void QVApplication::requestQuit()
{
    if (mQuitDeferred)
        return;
    switch (mDocumentController->applicationShouldTerminate()) {
    case QVTerminateReply::Now:
        quit();
        break;
    case QVTerminateReply::Later:
        mQuitDeferred = true;
        break;
    case QVTerminateReply::Cancel:
        break;
    }
}

void QVApplication::completeDeferredQuit()
{
    if (!mQuitDeferred)
        return;
    quit();
}

void QVApplication::activateAllWindows()
{
    for (QWidget *w : visibleWindows()) {
        w->raise();
        w->activateWindow();
    }
}

QList<QWidget *> QVApplication::visibleWindows() const
{
    QList<QWidget *> windows;
    for (QWidget *w : topLevelWidgets())
        if (w->isVisible())
            windows << w;
    return windows;
}
