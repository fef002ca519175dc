#pragma once
// One item of a folder listing: its name and whether it is a folder. Compared by identity.
#include <QString>

#include <memory>

class OVLDirectoryEntry {
public:
    using Ptr = std::shared_ptr<OVLDirectoryEntry>;

    static Ptr entryWithName(const QString &name, bool isDirectory)
    {
        return std::make_shared<OVLDirectoryEntry>(name, isDirectory);
    }
    OVLDirectoryEntry(const QString &name, bool isDirectory) : mName(name), mIsDirectory(isDirectory) {}

    QString name() const { return mName; }
    bool isDirectory() const { return mIsDirectory; }
    // By name, case-insensitively: negative, 0 or positive.
    int compare(const OVLDirectoryEntry &other) const
    {
        return QString::compare(mName, other.mName, Qt::CaseInsensitive);
    }

private:
    QString mName;
    bool mIsDirectory;
};
