#pragma once
// The panels' object controller: holds the exporter being configured, and tells the views bound
// to it when the exporter is replaced or its path changes. Main thread.
#include "OVLExporter.h"
#include "OVLPathExporter.h"

#include <QObject>

#include <functional>

class OVLExporterProxy : public QObject {
    Q_OBJECT
public:
    using QObject::QObject;

    OVLExporter::Ptr content() const { return mContent; }
    void setContent(const OVLExporter::Ptr &exporter);
    // The content as a path exporter; null when it is none.
    std::shared_ptr<OVLPathExporter> pathExporter() const
    {
        return std::dynamic_pointer_cast<OVLPathExporter>(mContent);
    }
    // The class of the content that newContent makes.
    QString objectClassName() const { return mObjectClassName; }
    void setObjectClassName(const QString &name) { mObjectClassName = name; }
    // Makes a fresh exporter of the object class and makes it the content; false when the class
    // is not registered (the content stays).
    bool newContent();

    // "selection.path": the content's path (empty for none).
    QString selectionPath() const;
    void setSelectionPath(const QString &path, bool isDir);
    // Tells observers of "path" that it changed (after a change made on the exporter itself).
    void notePathChanged() { emit pathChanged(); }

signals:
    void contentChanged();
    void pathChanged();

private:
    OVLExporter::Ptr mContent;
    QString mObjectClassName;
};
