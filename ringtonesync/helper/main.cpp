// belvine-helper: started by the media-player shim as a player begins to sync a phone; saves
// the phone's ringtone list, merges it back when the sync has finished, and ends.
#include "BelvineHelperAppDelegate.h"

#include <QCoreApplication>
#include <QTimer>

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    BelvineHelperAppDelegate delegate;
    QTimer::singleShot(0, &app, [&delegate] { delegate.awakeFromNib(); });
    // Without any phone reported, the shim would otherwise wait out its whole limit.
    QTimer::singleShot(3000, &app, [&delegate] { delegate.verifyConnected(); });
    return app.exec();
}
