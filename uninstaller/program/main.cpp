// The uninstaller program: its resources sit in a folder installed beside it, and it trusts
// them only when they match the checksums built into it.
#include "MainController.h"
#include "UninstallerChecksums.h"

#include <QApplication>
#include <QDir>
#include <QTimer>
#include <QWidget>

int main(int argc, char **argv)
{
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("Quavix Studio Uninstaller"));
    QApplication::setQuitOnLastWindowClosed(true);

    const QString resources =
        QDir::cleanPath(QApplication::applicationDirPath() + QStringLiteral("/" QV_UNINSTALLER_RESOURCES));
    MainController controller(resources, kBuiltInChecksums);
    QObject::connect(&controller, &MainController::terminateRequested, &app, &QApplication::quit,
                     Qt::QueuedConnection);
    controller.awakeFromNib();
    if (controller.window())
        controller.window()->show();
    QTimer::singleShot(0, &controller, &MainController::finishedLoading);
    return app.exec();
}
