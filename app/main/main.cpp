// Quavix Studio: the application program.
#include "AudioHardware.h"
#include "QVApplication.h"
#include "QVProgram.h"
#include "QVTerminationSignals.h"
#include "WakeToolChecksum.h"

#include <cstdio>

int main(int argc, char **argv)
{
    // The sound server's devices are read while the application and its windows are made.
    plat::prepareAudioHardware();
    QVApplication app(argc, argv);
    switch (app.instanceRole()) {
    case QVInstanceGuard::Role::HandedOff:
        return 0;
    case QVInstanceGuard::Role::Refused:
        app.reportRefusal();
        return 1;
    case QVInstanceGuard::Role::Primary:
        break;
    }
    // From here on a termination signal stops and files the recordings before the end.
    QVTerminationSignals terminationSignals;
    QObject::connect(&terminationSignals, &QVTerminationSignals::received, &app, &QVApplication::terminationSignal);
    terminationSignals.install();
    app.setApplicationVersion(QStringLiteral(QV_VERSION));

    QVProgram::Options options;
    options.wakeToolPath = QStringLiteral(QV_WAKE_TOOL_PATH);
    options.wakeToolChecksum = kWakeToolChecksum;
    QVProgram program(app, options);
    if (program.libraryRefused()) {
        program.shutdown();
        return 0;
    }
    program.finishLaunching(app.arguments().mid(1));
    const int status = app.exec();
    // Nothing is left to finish: a signal from now on ends the process at once.
    terminationSignals.uninstall();
    program.shutdown();
    return status;
}
