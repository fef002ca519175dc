// The media-player handler. No Linux media player offers the scripting this destination needs,
// so every call answers as a player that does not respond would: a time-out.
#include "HandlerMain.h"

#include <QCoreApplication>

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    return OVLHandlerMain([](const QString &, const QVariantList &, QVariant *, int *number, QString *message) {
        *number = kOVLHandlerTimedOut;
        *message = QStringLiteral("No scriptable media player is running.");
        return false;
    });
}
