// The generic mail handler: "createMessage" hands the message to the desktop's mail client
// through xdg-email. Every value follows its own option as one argument, so none can be read
// as an option; empty texts are left out, as xdg-email refuses them.
#include "HandlerMain.h"

#include <QCoreApplication>
#include <QProcess>
#include <QStandardPaths>

namespace {

bool isStringList(const QVariant &v)
{
    if (v.typeId() != QMetaType::QVariantList)
        return false;
    for (const QVariant &item : v.toList()) {
        if (item.typeId() != QMetaType::QString)
            return false;
    }
    return true;
}

bool createMessage(const QVariantList &args, int *number, QString *message)
{
    if (args.size() != 4 || !isStringList(args[0]) || !isStringList(args[1]) ||
        args[2].typeId() != QMetaType::QString || args[3].typeId() != QMetaType::QString) {
        *number = -1703;
        *message = QStringLiteral("createMessage takes attachments, recipients, subject and body.");
        return false;
    }
    const QString xdgEmail = QStandardPaths::findExecutable(QStringLiteral("xdg-email"));
    if (xdgEmail.isEmpty()) {
        *number = kOVLHandlerNotFound;
        *message = QStringLiteral("xdg-email is not installed.");
        return false;
    }
    QStringList command{QStringLiteral("--utf8")};
    const QString subject = args[2].toString();
    const QString body = args[3].toString();
    if (!subject.isEmpty())
        command << QStringLiteral("--subject") << subject;
    if (!body.isEmpty())
        command << QStringLiteral("--body") << body;
    for (const QString &path : args[0].toStringList()) {
        if (!path.startsWith(QLatin1Char('/'))) {
            *number = -43;
            *message = QStringLiteral("The attachment “%1” is not a full path.").arg(path);
            return false;
        }
        command << QStringLiteral("--attach") << path;
    }
    for (const QString &address : args[1].toStringList()) {
        if (!address.isEmpty())
            command << QStringLiteral("--to") << address;
    }
    QProcess process;
    // The client it starts may outlive us: it must not hold the pipe our caller reads.
    process.setStandardInputFile(QProcess::nullDevice());
    process.setStandardOutputFile(QProcess::nullDevice());
    process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    process.start(xdgEmail, command);
    if (!process.waitForFinished(-1) || process.exitStatus() != QProcess::NormalExit || process.exitCode() != 0) {
        *number = kOVLHandlerFailed;
        *message = QStringLiteral("xdg-email failed (status %1).").arg(process.exitCode());
        return false;
    }
    return true;
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    return OVLHandlerMain([](const QString &handler, const QVariantList &args, QVariant *result, int *number,
                             QString *message) {
        if (handler != QLatin1String("createMessage")) {
            *number = -1708;
            *message = QStringLiteral("No handler “%1”.").arg(handler);
            return false;
        }
        if (!createMessage(args, number, message))
            return false;
        *result = true;
        return true;
    });
}
