#pragma once
// SIGTERM, SIGINT and SIGHUP (a logout, `systemctl --user stop`, `kill`, Control+C) delivered to
// the main loop as a Qt signal, so that the application ends the way it chooses instead of
// dying with its recordings half written. The handler only writes the signal's number into a
// pipe that the main loop reads. One installed at a time; main thread only.
#include <QObject>

class QSocketNotifier;

class QVTerminationSignals : public QObject {
    Q_OBJECT
public:
    explicit QVTerminationSignals(QObject *parent = nullptr);
    // Restores the default actions.
    ~QVTerminationSignals() override;

    // Installs the handlers; false (nothing installed) when the pipe cannot be made or this one
    // is installed already.
    bool install();
    bool isInstalled() const { return mInstalled; }
    // The default actions again: a signal ends the process at once.
    void uninstall();

    // Ends the process at once by the signal's default action.
    [[noreturn]] static void dieOf(int signalNumber);

signals:
    void received(int signalNumber);

private:
    void readPipe();

    QSocketNotifier *mNotifier = nullptr;
    bool mInstalled = false;
};
