#pragma once
// The library's tree in memory: groups (folders) holding tracks (file families by base name).
// The model, its loader and its repairs share it; every use runs with the model's lock held.
#include "OVLFileRef.h"

#include <QDateTime>
#include <QList>
#include <QMap>
#include <QString>

#include <memory>

inline const QString kOVLLibraryMetaSuffix = QStringLiteral(".meta.plist");

struct OVLLibraryTrack {
    QString name;
    OVLFileRef::Ptr original, cached, meta, container;
    QDateTime creationDate, modificationDate;
    QList<OVLFileRef::Ptr> deleteMe;
    bool empty() const { return !original && !cached && !meta && !container; }
};

struct OVLLibraryGroup {
    QString name;
    OVLFileRef::Ptr fileRef;
    bool top = false;
    bool loaded = false; // found while loading (its icon is "Group")
    std::weak_ptr<OVLLibraryGroup> parent;
    QMap<QString, std::shared_ptr<OVLLibraryGroup>> groups;
    QMap<QString, std::shared_ptr<OVLLibraryTrack>> files;
};
