// Reads session files the way the scheduler agent does, with nothing but the session core, and
// prints each one's next dates: "<file>\t<start>\t<end>\t<pre-processing>" in milliseconds since
// the epoch, "-" for none; "<file>\tunreadable" for a file that holds no session.
#include "QVSessionFile.h"

#include <QCoreApplication>
#include <QStringList>
#include <QTextStream>

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    QTextStream out(stdout);
    auto ms = [](const QDateTime &d) { return d.isValid() ? QString::number(d.toMSecsSinceEpoch()) : QStringLiteral("-"); };
    int status = 0;
    for (const QString &path : app.arguments().mid(1)) {
        const QVSession::Ptr s = QVSessionFile::readSession(path);
        if (!s) {
            out << path << "\tunreadable\n";
            status = 1;
            continue;
        }
        out << path << '\t' << ms(s->startDate()) << '\t' << ms(s->endDate()) << '\t' << ms(s->preProcessDate())
            << '\n';
    }
    return status;
}
