#pragma once
// The connection whose "server" is the local file system: the local exporter's transport and the
// network-volume connection's on its mounted share. Files are copied in steps with their user.*
// extended attributes (which stand for the forks), reported chunk by chunk and stoppable; every
// copy is written under a private name of the process in the target folder, synced and renamed
// into place after its last byte, so a failed or stopped copy leaves no partial file and a
// replaced file stays until then, power losses included; what a killed export left there goes
// when the next export copies into the folder. Keeps no listing cache. Used on one thread at a time (the export's worker).
#include "OVLServerConnection.h"

#include <QSet>
#include <QString>

#include <cstdint>

class OVLLocalConnection : public OVLServerConnection {
public:
    OVLLocalConnection();

    // Equal only to itself (and to a plain OVLServerConnection), so the pool never hands a local
    // connection to a second export.
    bool isEqual(const OVLServerConnection &other) const override;
    // Never null: a folder that cannot be read lists as empty.
    std::shared_ptr<OVLDirectoryListing> contentsOfDirectory(const QString &path) override;
    bool makeDirectoryAtPath(const QString &path) override;
    bool fileExistsAtPath(const QString &path, bool *failed) override;
    // Permissions, modification date and the type and creator codes; nothing follows a link.
    bool setAttributes(const QVariantMap &attributes, const QString &path) override;
    // True when path names the local item itself (under any name: a folder reached through a
    // link, a hard link, the target of a local link) or a folder that holds it: replacing it
    // would delete the source. Paths that cannot be examined compare as standardised strings.
    bool isLocalPath(const QString &localPath, const QString &path) override;
    bool deleteItemAtPath(const QString &path) override;
    bool uploadFile(const QString &localPath, const QString &path) override;
    bool canLinkPaths() const override { return true; }
    bool linkPath(const QString &linkPath, const QString &content) override;

    void _setUnknownErrorWithPath(const QString &path);
    void _setUnknownErrorWithPath(const QString &path, const QString &description);
    void _setOSError(int32_t status, const QString &path);
    // The export code of a file-system status (taken as signed 16 bits); 17 for any other.
    static int errorCodeForFileError(int32_t status);
    // The file-system status of an errno value; errno itself where no status stands for it.
    static int32_t statusForErrno(int err);

    // The step of copies by reads and writes, and of copies in the kernel (copy_file_range, where
    // the file system shares blocks or copies without the data passing through the process): each
    // step is reported and may be stopped.
    static constexpr qint64 kChunkBytes = 1 << 20;
    static constexpr qint64 kKernelChunkBytes = 8 << 20;

private:
    // Folders whose copies left by killed exports were looked for already (once per export).
    QSet<QString> mSweptFolders;
};
