#pragma once
// A remote folder tree on a server that offers SSH with a login shell but no SFTP: files travel by
// SCP (libssh2), everything else runs as POSIX shell commands on exec channels, each path one
// single-quoted word. Folder listings are NUL-separated records written by a small sh script;
// `ls -l` lines describe single items. The host key is checked as for SFTP. Uploads go to a
// temporary name beside the target and are moved into place as rename(2) would (a folder of the
// target's name is refused, never entered); a failed or stopped upload removes it. One thread at
// a time; the delegate is called on it.
#include "OVLSSHConnection.h"

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <cstdint>

// One parsed listing line. Names longer than a field are cut to fit, NUL included.
struct OVLSCPFileInfo {
    char name[1024];
    char linkTarget[1024]; // empty when the line shows none
    struct {
        uint16_t mode;    // POSIX type and permission bits
        uint16_t linkCount;
        char owner[16];
        char group[8];    // "-1" when the line has no group column
        uint64_t size;
        int32_t modificationTime; // seconds since 1970, read as local time
        uint32_t device;  // major << 24 | minor
    } ftpstat;
};

class OVLSCPConnection : public OVLSSHConnection {
public:
    // With useKeys, the password is the passphrase of the key pair in ~/.ssh.
    OVLSCPConnection(const QString &host, uint16_t port, const QString &username, const QString &password,
                     bool useKeys);
    ~OVLSCPConnection() override;

    std::shared_ptr<OVLDirectoryListing> contentsOfDirectory(const QString &path) override;
    bool makeDirectoryAtPath(const QString &path) override;
    bool fileExistsAtPath(const QString &path, bool *failed) override;
    bool deleteItemAtPath(const QString &path) override;
    bool uploadFile(const QString &localPath, const QString &path) override;
    bool canLinkPaths() const override { return true; }
    bool linkPath(const QString &linkPath, const QString &content) override;

    bool serverAcceptsTimeStyle() const { return mServerAcceptsTimeStyle; }
    // The command's standard output, or false with *error set (an SSH failure, or output beyond
    // kMaxCommandOutput: code 3). Standard error is read and dropped as it comes.
    bool _runRemoteCommand(const QString &commandLine, QByteArray *output, int *returnValue, OVLExportError *error);
    // Joins the words as one command line, each word quoted as one argument.
    static QString _commandLine(const QStringList &words);
    bool _canSaveIntoDirectory(const QString &folder);
    QStringList _groupMemberships();

    // 0 parsed, 1 a line to skip, -1 an error line or a malformed one.
    static int _getFileInfo(OVLSCPFileInfo *info, const QByteArray &line);
    // The type and permission bits of the first 10 characters of an `ls -l` line; 0 or -1.
    static int _getMode(uint16_t *mode, const QByteArray &text);
    static QString _targetOfLink(const OVLSCPFileInfo &info, const QString &folder);
    // The listing script's records ("d" or "f", the name, NUL); null for output not of that form.
    static std::shared_ptr<OVLDirectoryListing> _listingFromRecords(const QByteArray &records);

    // Command output kept in memory at most; a listing beyond it fails.
    static constexpr qsizetype kMaxCommandOutput = 16 * 1024 * 1024;

protected:
    // Fails with code 5 when the login shell runs no commands.
    bool _startOnSession() override;
    bool _stopOnSession(bool) override { return true; }

private:
    // The steps of an upload: the file's bytes to temporary, then temporary moved to path. Each
    // fails with the error set and leaves nothing at temporary.
    bool _sendToTemporary(int fd, uint64_t size, int mode, const QString &localPath, const QString &path,
                          const QString &temporary);
    bool _moveIntoPlace(const QString &temporary, const QString &path);
    // A failed upload's error: the session's, or the folder's refusal where it refuses writing.
    void _setUploadError(const QString &path);
    void _removeQuietly(const QString &path);
    QStringList _lsWords(std::initializer_list<QString> flags, const QString &path) const;
    bool _runWords(const QStringList &words, QByteArray *output, int *returnValue);
    void _setErrorForPath(const QString &path, bool isRemote = true);
    // A command that ran and failed on path: 2 when its folder refuses writing, else 17.
    void _setFailedCommandError(const QString &path);

    bool mServerAcceptsTimeStyle = false;
};
