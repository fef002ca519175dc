#pragma once
// Exporters and connections for the exporter's tests, and the private folders they work in.
#include "OVLExportDestination.h"
#include "OVLPathExporter.h"

#include "TestSupport.h"

#include <QDir>
#include <QFile>
#include <QString>

#include <cstdlib>

namespace exporter_test {

// Points the XDG folders (defaults domains, temporary items, trash) into a private tree before
// anything reads them. Call from a static initialiser.
inline bool usePrivateXdgFolders()
{
    // A child process run by a test works in its parent's folders.
    if (qEnvironmentVariableIsSet("QV_EXPORTER_KEEP_XDG"))
        return true;
    char pattern[] = "/tmp/qv-exporter-tests.XXXXXX";
    const char *root = ::mkdtemp(pattern);
    if (!root)
        return false;
    const QString base = QString::fromLocal8Bit(root);
    for (const char *name : {"config", "cache", "data"})
        QDir().mkpath(base + QLatin1Char('/') + QLatin1String(name));
    ::setenv("XDG_CONFIG_HOME", qPrintable(base + QStringLiteral("/config")), 1);
    ::setenv("XDG_CACHE_HOME", qPrintable(base + QStringLiteral("/cache")), 1);
    ::setenv("XDG_DATA_HOME", qPrintable(base + QStringLiteral("/data")), 1);
    return true;
}

// A connection that only says yes; equal to every other connection of its kind with the same tag.
class TestConnection : public OVLServerConnection {
public:
    explicit TestConnection(QString tag = {}) : mTag(std::move(tag)) {}
    bool isEqual(const OVLServerConnection &other) const override
    {
        auto *o = dynamic_cast<const TestConnection *>(&other);
        return o && o->mTag == mTag;
    }
    QString mTag;
};

// A path exporter whose destination settings are its path and a tag.
class TestPathExporter : public OVLPathExporter {
public:
    static inline const QString kClassName = QStringLiteral("QVTestPathExporter");
    static void registerClass()
    {
        OVLExporter::registerClass(kClassName, [] { return OVLExporter::make<TestPathExporter>(); });
    }
    QString className() const override { return kClassName; }
    OVLServerConnection::Ptr _newConnection() const override { return std::make_shared<TestConnection>(mPath); }
    bool isEqualToExporter(const OVLExporter &other) const override
    {
        auto *o = dynamic_cast<const TestPathExporter *>(&other);
        return OVLExporter::isEqualToExporter(other) && o && o->path() == path();
    }
    // Only what the base does before a transfer: the checks, the names and Starting.
    bool exportFiles(plat::Error *error = nullptr) override { return _prepareForExport(error); }
    OVLExportDestination *destination() const override { return OVLExportDestination::serverDestination(); }

protected:
    Ptr makeEmpty() const override { return OVLExporter::make<TestPathExporter>(); }
};

inline void writeFile(const QString &path, const QByteArray &data)
{
    QDir().mkpath(QFileInfo(path).path());
    QFile f(path);
    if (f.open(QIODevice::WriteOnly))
        f.write(data);
}

} // namespace exporter_test
