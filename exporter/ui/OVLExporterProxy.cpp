/*
 * Replaces or edits the exporter held for the panels and signals the change; new content signals
 * the path too, since the path is read from the content.
 */
#include "OVLExporterProxy.h"

void OVLExporterProxy::setContent(const OVLExporter::Ptr &exporter)
{
    mContent = exporter;
    emit contentChanged();
    emit pathChanged();
}

bool OVLExporterProxy::newContent()
{
    auto fresh = OVLExporter::newInstanceOfClass(mObjectClassName);
    if (!fresh)
        return false;
    setContent(fresh);
    return true;
}

QString OVLExporterProxy::selectionPath() const
{
    const auto p = pathExporter();
    return p ? p->path() : QString();
}

void OVLExporterProxy::setSelectionPath(const QString &path, bool isDir)
{
    if (const auto p = pathExporter()) {
        // Both values are set before the signal, so observers read a matching pair.
        p->setPath(path);
        p->setPathIsDir(isDir);
        emit pathChanged();
    }
}
