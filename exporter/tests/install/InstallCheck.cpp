// Loads the installed OVLExporter by path: it must find its handlers beside itself, inside the
// prefix, and reach the media-player handler there.
#include "OVLHandlerRunner.h"

#include <QCoreApplication>
#include <QFileInfo>

#include <dlfcn.h>

#include <cstdio>

// Takes the library's path and the install prefix. Returns 0 when all checks hold, 1 when one
// fails and 2 when an argument is missing.
int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    if (argc < 3)
        return 2;
    const QString prefix = QFileInfo(QString::fromLocal8Bit(argv[2])).canonicalFilePath();
    // RTLD_NOW resolves the library's functions at once, so a missing dependency shows up here and
    // not in a later call.
    void *library = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
    if (!library) {
        std::fprintf(stderr, "%s\n", dlerror());
        return 1;
    }
    // These are the mangled names of static member functions. The compiler can't compare them with
    // the casts, so a changed signature in the runner means changing both the string and the
    // pointer type here.
    auto folder = reinterpret_cast<QString (*)()>(dlsym(library, "_ZN16OVLHandlerRunner14handlersFolderEv"));
    auto path = reinterpret_cast<QString (*)(const QString &)>(dlsym(library, "_ZN16OVLHandlerRunner11handlerPathERK7QString"));
    auto call = reinterpret_cast<bool (*)(const QString &, const QString &, const QVariantList &, QVariant *, QVariantMap *, int)>(
        dlsym(library, "_ZN16OVLHandlerRunner11callHandlerERK7QStringS2_RK5QListI8QVariantEPS4_P4QMapIS0_S4_Ei"));
    if (!folder || !path || !call) {
        std::fprintf(stderr, "the library lacks the handler runner\n");
        return 1;
    }
    const QString handlers = folder();
    std::printf("handlers: %s\n", qPrintable(handlers));
    // The added slash keeps a prefix such as /opt/a from matching /opt/ab/handlers.
    if (!handlers.startsWith(prefix + QLatin1Char('/')))
        return 1;
    const QString player = path(QStringLiteral("itunesscripts"));
    const QString mail = path(QStringLiteral("Mail Scripts/Mail"));
    if (!player.startsWith(handlers) || !mail.startsWith(handlers)) {
        std::fprintf(stderr, "handlers missing: %s %s\n", qPrintable(player), qPrintable(mail));
        return 1;
    }
    // MPD manages no portable players: the installed handler answers that none are connected.
    QVariantMap error;
    QVariant players;
    // The type is checked before the emptiness, because toList() gives an empty list for a value
    // that is no list.
    if (!call(player, QStringLiteral("connectediPods"), {}, &players, &error, 30000) ||
        players.typeId() != QMetaType::QVariantList || !players.toList().isEmpty()) {
        std::fprintf(stderr, "the installed media-player handler did not answer: %s\n",
                     qPrintable(error.value(kOVLScriptErrorBriefMessageKey).toString()));
        return 1;
    }
    return 0;
}
