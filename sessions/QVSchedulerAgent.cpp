#include "QVSchedulerAgent.h"

#include <QDir>

namespace QVSchedulerAgent {

QString autostartDirectory()
{
    QString config = qEnvironmentVariable("XDG_CONFIG_HOME");
    if (config.isEmpty() || !QDir::isAbsolutePath(config))
        config = QDir::homePath() + QStringLiteral("/.config");
    return config + QStringLiteral("/autostart");
}

QString autostartEntryPath()
{
    return autostartDirectory() + u'/' + kAutostartFileName;
}

namespace {

// An Exec argument: double-quoted with '"', '`', '$' and '\' escaped, then the key file's own
// escapes applied to the whole value (a backslash doubles again, control characters as \n etc.).
QString execArgument(const QString &argument)
{
    QString quoted = QStringLiteral("\"");
    for (const QChar c : argument) {
        if (c == u'"' || c == u'`' || c == u'$' || c == u'\\')
            quoted += u'\\';
        quoted += c;
    }
    quoted += u'"';
    QString escaped;
    for (const QChar c : quoted) {
        switch (c.unicode()) {
        case '\\': escaped += QStringLiteral("\\\\"); break;
        case '\n': escaped += QStringLiteral("\\n"); break;
        case '\t': escaped += QStringLiteral("\\t"); break;
        case '\r': escaped += QStringLiteral("\\r"); break;
        // A field code would be expanded by the session's launcher.
        case '%': escaped += QStringLiteral("%%"); break;
        default: escaped += c;
        }
    }
    return escaped;
}

} // namespace

QByteArray autostartEntry(const QString &agentPath)
{
    QString text = QStringLiteral("[Desktop Entry]\n"
                                  "Type=Application\n"
                                  "Name=Quavix Scheduler\n"
                                  "Comment=Keeps the next scheduled recording of Quavix Studio armed\n");
    text += QStringLiteral("Exec=") + execArgument(agentPath) + u'\n';
    text += QStringLiteral("NoDisplay=true\n"
                           "Terminal=false\n"
                           "X-GNOME-Autostart-enabled=true\n");
    return text.toUtf8();
}

} // namespace QVSchedulerAgent
