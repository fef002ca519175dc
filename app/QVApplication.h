#pragma once
// The application object: keeps Quavix Studio single, empties the temporary folders at start and
// at quit, posts a notice for each modifier-key change before the windows see it, ticks while
// in the background, and holds the preferences, the sessions controller, the document
// controller, the quitting flag and the scripting format descriptors. Main thread only.
#include "QVApplicationServices.h"
#include "QVDocumentController.h"
#include "QVInstanceGuard.h"
#include "QVSessionApplication.h"

#include <QApplication>
#include <QDBusConnection>
#include <QPointer>
#include <QVariantMap>

#include <functional>
#include <memory>

class QVPreferencesController;
class QVSessionsController;
class QAction;
class QWidget;

class QVApplication : public QApplication, public QVSessionApplication {
    Q_OBJECT
public:
    // Registers the value transformers, settles which instance this is (a later start hands
    // its files on and does nothing else) and, in the first, empties the temporary folders.
    QVApplication(int &argc, char **argv);
    ~QVApplication() override;

    // The process's application object; null before it is made and after it is gone.
    static QVApplication *shared();

    QVInstanceGuard::Role instanceRole() const { return mRole; }
    // What a later start tells the user (empty for the first).
    QString instanceMessage() const { return mInstanceGuard->message(); }
    // Says why this start ends (a refused role) on stderr and in an alert: a start from a menu
    // has no terminal.
    void reportRefusal();

    // For the scripting objects, once the first windows are up: runs fn with the session bus now,
    // then takes the application's bus name (QV_APP_BUS_NAME) unless it has it; false (fn not
    // run) when the application runs without a session bus.
    bool registerBusObjects(const std::function<void(QDBusConnection &)> &fn);

    bool notify(QObject *receiver, QEvent *event) override;
    bool event(QEvent *event) override;

    QString temporaryDirectory() const { return QVTemporaryFolders::temporaryDirectory(); }
    void cleanupTempFiles() { QVTemporaryFolders::cleanupTempFiles(); }

    // Made on first request; owned.
    QVPreferencesController *prefsController();
    // Not owned; registered by the program.
    QVSessionsController *sessionsController() const { return mSessionsController; }
    void setSessionsController(QVSessionsController *controller) { mSessionsController = controller; }
    QVDocumentController *documentController() const { return mDocumentController.get(); }

    void setTerminating(bool terminating) { mTerminating = terminating; }
    bool isTerminating() const override { return mTerminating; }
    void openDocument(const QString &path) override;

    // Opens each file; the ones that cannot be opened are named in one message.
    void openFiles(const QStringList &paths);
    // The user's Quit (menu, key, bus): reviews unsaved documents, then asks the quit chain;
    // ends now, or once completeDeferredQuit() says the recordings are filed. A request while
    // they are being filed checks again.
    void requestQuit();
    // The end of the desktop session, a termination signal: the same road without questions.
    void endSession();
    // A termination signal: endSession(); a second one while recordings are being filed ends
    // the process at once.
    void terminationSignal(int signalNumber);
    void completeDeferredQuit();
    bool isQuitDeferred() const { return mQuitState == QuitState::Finishing; }

    // A menu command's key equivalent, taken before any window sees the key (the application has
    // no menu bar whose shortcuts would work while all its windows are borderless). The action
    // is not owned.
    void addKeyEquivalent(QAction *action) { mKeyEquivalents << action; }

    void activateAllWindows();
    QList<QWidget *> visibleWindows() const;

    // Scripting format descriptors keyed by their unique identifier.
    QVariantMap &formatDescriptors() { return mFormatDescriptors; }

signals:
    // Paths given to a later start, or none when it only asked to be shown.
    void openFilesRequested(const QStringList &paths);

private:
    enum class QuitState { Running, Finishing, Ending };
    void followReply(QVTerminateReply reply);
    void endNow();

    QVInstanceGuard *mInstanceGuard = nullptr;
    QVInstanceGuard::Role mRole = QVInstanceGuard::Role::Primary;
    QVModifierNotifier mModifierNotifier;
    QVBackgroundTickle *mTickle = nullptr;
    std::unique_ptr<QVPreferencesController> mPreferencesController;
    QVSessionsController *mSessionsController = nullptr;
    std::unique_ptr<QVDocumentController> mDocumentController;
    QVariantMap mFormatDescriptors;
    bool mTerminating = false;
    QuitState mQuitState = QuitState::Running;
    bool mAsking = false;    // a user's quit is asking its questions
    bool mSignalled = false; // a termination signal has come
    QList<QPointer<QAction>> mKeyEquivalents;
    bool mDelivering = false;
};
