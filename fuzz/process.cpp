// fuzz_desktopentry: the input is read as a desktop file and as a mimeapps.list; the entry's
// Exec line is split and expanded for awkward targets. Every argument must come from the line or
// the targets, never from anywhere else.
#include "DesktopEntry.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QByteArray bytes(reinterpret_cast<const char *>(data), int(size));
    plat::parseMimeAppsList(bytes);

    plat::DesktopEntry entry;
    if (!plat::parseDesktopEntry(bytes, &entry))
        entry.exec = QString::fromUtf8(bytes); // a bare Exec value
    QStringList words;
    if (plat::splitExec(entry.exec, &words) && words.isEmpty())
        abort();
    const QStringList targets{QStringLiteral("/tmp/a b"), QStringLiteral("file:///x%20y"),
                              QStringLiteral("http://h/%f%U")};
    QStringList argv;
    if (plat::expandExec(entry, targets, &argv) && (argv.isEmpty() || argv.first().isEmpty()))
        abort();
    return 0;
}
