// Arbitrary bytes as the shared exporter domain: reading the history and the shortcuts must skip
// what it cannot use, without crashing, and never rewrite the file.
#include "OVLExportShortcut.h"
#include "OVLExporter.h"
#include "OVLPathExporter.h"

#include "Defaults.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>

#include <cstdlib>

namespace {

class FuzzPathExporter : public OVLPathExporter {
public:
    // Must equal the name registered in setUp, so that stored entries naming this class can be
    // matched to it.
    QString className() const override { return QStringLiteral("QVFuzzPathExporter"); }
    OVLServerConnection::Ptr _newConnection() const override { return nullptr; }
    bool exportFiles(plat::Error * = nullptr) override { return false; }

protected:
    Ptr makeEmpty() const override { return OVLExporter::make<FuzzPathExporter>(); }
};

// Runs once, on the first input, and returns the path of the file that each input then overwrites.
// The environment is set first, so that the path is looked up with the temporary folder in place.
QString setUp()
{
    char pattern[] = "/tmp/qv-fuzz-exporter.XXXXXX";
    const char *dir = mkdtemp(pattern);
    if (!dir)
        abort();
    setenv("XDG_CONFIG_HOME", dir, 1);
    setenv("XDG_CACHE_HOME", dir, 1);
    // QCoreApplication keeps references to argc and argv, and the object outlives this function,
    // so they must be static.
    static int argc = 1;
    static char name[] = "fuzz_exporterprefs";
    static char *argv[] = {name, nullptr};
    new QCoreApplication(argc, argv);
    OVLExporter::registerClass(QStringLiteral("QVFuzzPathExporter"), [] { return OVLExporter::make<FuzzPathExporter>(); });
    return OVLExporterDefaults().filePath();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static const QString file = setUp();
    {
        // The inner scope closes the file, which flushes it, before the defaults are synchronized
        // with it.
        QFile f(file);
        if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate))
            abort();
        f.write(reinterpret_cast<const char *>(data), qint64(size));
    }
    OVLExporterDefaults().synchronize();
    for (const auto &e : OVLExporter::history())
        (void) e->encodeAsDictionary();
    for (const auto &s : OVLExportShortcut::shortcutsFromPrefs())
        (void) s->encodeAsDictionary();
    (void) OVLExportShortcut::shortcutNamesFromPrefs();
    // Compares the whole file, so even a rewrite with equivalent content in another form aborts,
    // as does a file that has vanished.
    QFile after(file);
    if (!after.open(QIODevice::ReadOnly) || after.readAll() != QByteArray(reinterpret_cast<const char *>(data), qint64(size)))
        abort();
    return 0;
}
