#include "QVApplication.h"

#include "NotificationCenter.h"
#include "QVController.h"
#include "QVIdentity.h"
#include "QVPreferencesController.h"
#include "QVSessionsController.h"
#include "QVTerminationSignals.h"
#include "QVValueTransformers.h"

#include <QAction>
#include <QKeyEvent>
#include <QMessageBox>
#include <QSessionManager>
#include <QWidget>

#include <cstdio>

namespace {
QVApplication *gApplication = nullptr;
}

QVApplication::QVApplication(int &argc, char **argv) : QApplication(argc, argv)
{
    gApplication = this;
    setApplicationName(QStringLiteral("Quavix Studio"));
    setOrganizationDomain(QStringLiteral("vevozeder.com"));
    setDesktopFileName(QStringLiteral(QV_APP_DESKTOP_ID));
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
        // A start from now on waits for this process to end rather than handing its files to it.
        mInstanceGuard->releaseName();
        plat::NotificationCenter::defaultCenter().post(kQVApplicationWillTerminateNotification);
        cleanupTempFiles();
    });
    QVSessionApplication::setShared(this);

    // The desktop session is ending: recordings are stopped and filed without asking, then the
    // application ends. Queued: the session manager wants its answer before anything ends.
    connect(this, &QGuiApplication::commitDataRequest, this, [this](QSessionManager &) {
        QMetaObject::invokeMethod(this, &QVApplication::endSession, Qt::QueuedConnection);
    }, Qt::DirectConnection);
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
    bool ran = false;
    mInstanceGuard->claimName([&](QDBusConnection &bus) {
        fn(bus);
        ran = true;
    });
    return ran;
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

void QVApplication::reportRefusal()
{
    const QString message = instanceMessage();
    std::fprintf(stderr, "quavix-studio: %s\n", qPrintable(message));
    QMessageBox box(QMessageBox::Warning, tr("Quavix Studio"), tr("Quavix Studio could not start."));
    box.setObjectName(QStringLiteral("QVRefusedStartAlert"));
    box.setInformativeText(message);
    box.exec();
}

void QVApplication::requestQuit()
{
    switch (mQuitState) {
    case QuitState::Ending:
        return;
    case QuitState::Finishing:
        // Answered, not dropped: the pending quit goes on as soon as nothing records.
        plat::NotificationCenter::defaultCenter().post(kQVApplicationTryToQuitAgain);
        return;
    case QuitState::Running:
        break;
    }
    if (mAsking)
        return;
    mAsking = true;
    // Unsaved documents are reviewed first; a cancel there ends the quit before recordings are
    // touched.
    const bool closed = mDocumentController->closeDocumentWindows();
    const QVTerminateReply reply = closed ? mDocumentController->applicationShouldTerminate() : QVTerminateReply::Cancel;
    mAsking = false;
    // The session may have ended while a question was open; its road holds.
    if (mQuitState == QuitState::Running)
        followReply(reply);
}

void QVApplication::endSession()
{
    switch (mQuitState) {
    case QuitState::Ending:
        return;
    case QuitState::Finishing:
        plat::NotificationCenter::defaultCenter().post(kQVApplicationTryToQuitAgain);
        return;
    case QuitState::Running:
        break;
    }
    // A quit question still open gives way; its answer no longer matters.
    if (QWidget *modal = activeModalWidget())
        if (modal->objectName() == QLatin1String("QVQuitAlert"))
            modal->close();
    followReply(mDocumentController->applicationMustTerminate());
}

void QVApplication::terminationSignal(int signalNumber)
{
    // The second signal while recordings are being finished: the sender wants the process gone.
    if (mSignalled && mQuitState == QuitState::Finishing)
        QVTerminationSignals::dieOf(signalNumber);
    mSignalled = true;
    endSession();
}

void QVApplication::followReply(QVTerminateReply reply)
{
    switch (reply) {
    case QVTerminateReply::Now:
        endNow();
        break;
    case QVTerminateReply::Later:
        mQuitState = QuitState::Finishing;
        break;
    case QVTerminateReply::Cancel:
        break;
    }
}

void QVApplication::completeDeferredQuit()
{
    if (mQuitState == QuitState::Finishing)
        endNow();
}

void QVApplication::endNow()
{
    mQuitState = QuitState::Ending;
    // Not quit(): that asks every window to close, and one that declines (a document that closes
    // itself later) would keep the process alive with nothing left to end it.
    exit(0);
}

bool QVApplication::event(QEvent *event)
{
    // What the platform sends to end the application (the session manager when the desktop
    // session ends) takes the road without questions.
    if (event->type() == QEvent::Quit && mRole == QVInstanceGuard::Role::Primary && mDocumentController) {
        event->accept();
        endSession();
        return true;
    }
    return QApplication::event(event);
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
