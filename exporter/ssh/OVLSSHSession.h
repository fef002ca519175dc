#pragma once
// The SSH set-up the SFTP and SCP connections share: a TCP connect with a time-out, a session
// that has checked the server's host key against ~/.ssh/known_hosts before any password or key
// leaves the computer and then logged in, and the translation of failures into export error codes.
// No shared state: every call works on the caller's own socket and session (a worker thread).
#include "OVLExportError.h"

#include <QByteArray>
#include <QString>

#include <cstdint>

#include <sys/socket.h>
#include <sys/time.h>

struct _LIBSSH2_SESSION;
struct _LIBSSH2_SFTP;

// Results of OVLCreateSSHConnection besides 0.
enum : int {
    kOVLSSHConnectFailed = -1,     // no TCP connection; errno says why
    kOVLSSHSessionFailed = -2,     // the session holds the SSH error (handshake or login)
    kOVLSSHHostLookupFailed = -3,  // errno holds the getaddrinfo code
    kOVLSSHLoginRefused = -4,      // refused without an SSH error, or no usable key pair
    kOVLSSHHostKeyRejected = -100, // unknown or changed host key; the out-record says which
    // ~/.ssh/id_rsa was refused and no other pair logged in: libssh2 signs RSA keys with SHA-1
    // only, which OpenSSH 8.8 and later refuse.
    kOVLSSHRSASignatureRefused = -101,
};

// The server's host key as the session saw it, for the question the user is asked.
struct OVLSSHHostKey {
    QString hostEntry;   // the host as known_hosts names it: "host", or "[host]:port" off port 22
    QString keyType;     // "ssh-ed25519", "ecdsa-sha2-nistp256", ...
    QByteArray keyBlob;  // the key as the server sent it
    QString fingerprint; // "SHA256:" and the unpadded base64 of the key's SHA-256
    bool changed = false; // known_hosts holds another key of this type for the host
    // Why known_hosts could not be read, when it could not (the key counts as changed: never offered).
    QString knownHostsProblem;
};

// 0, or -1 with errno set (ETIMEDOUT when nothing answered in time). The descriptor's flags are
// as they were on every path.
int OVLConnectWithTimeout(int socketDescriptor, const sockaddr *address, timeval timeout);

// 0 or a result above. The socket and the session are stored on every path that made them; the
// caller owns both (frees the session, closes the socket). hostKey, when given, is filled for
// kOVLSSHHostKeyRejected. With useKeys the password is the key's passphrase.
int OVLCreateSSHConnection(const QString &host, uint16_t port, const QString &username,
                           const QString &password, bool useKeys, _LIBSSH2_SESSION **session,
                           int *socketDescriptor, OVLSSHHostKey *hostKey = nullptr);

// The export code of the session's last error (of the SFTP channel's status for an SFTP protocol
// error); the raw code it classified goes to *rawCode.
int OVLSSHLastError(_LIBSSH2_SESSION *session, _LIBSSH2_SFTP *sftp, int64_t *rawCode);
int OVLSSHSocketError(int systemError, bool hostLookup);
// A send or receive that failed because the server closed the connection is code 4, whatever
// name libssh2 gave the failure; any other code is returned as it is.
int OVLSSHDisconnectedOr(int code, int64_t rawCode, int socketDescriptor);

// Code 1 with a message naming the key type and fingerprint; the userInfo keys below carry the
// key so that OVLSSHKnownHosts can record it once the user agrees. A changed key is never offered.
OVLExportError OVLSSHHostKeyError(const OVLSSHHostKey &key);

// What a connection records when OVLCreateSSHConnection gave result (non-zero): systemError is
// errno as it stood right after the call.
OVLExportError OVLSSHConnectError(int result, _LIBSSH2_SESSION *session, const OVLSSHHostKey &hostKey,
                                  int systemError);

// Remote path helpers: the folder holding path ("." for a bare name, "/" at the top), its last
// component, and a fresh hidden name in the same folder for an upload in progress.
QString OVLSSHParentFolder(const QString &path);
QString OVLSSHLastComponent(const QString &path);
QString OVLSSHTemporaryPathBeside(const QString &path);

inline const QString OVLSSHHostKeyEntryErrorKey = QStringLiteral("OVLSSHHostKeyEntry");
inline const QString OVLSSHHostKeyTypeErrorKey = QStringLiteral("OVLSSHHostKeyType");
inline const QString OVLSSHHostKeyDataErrorKey = QStringLiteral("OVLSSHHostKeyData"); // base64
inline const QString OVLSSHHostKeyFingerprintErrorKey = QStringLiteral("OVLSSHHostKeyFingerprint");
inline const QString OVLSSHHostKeyChangedErrorKey = QStringLiteral("OVLSSHHostKeyChanged");

// The user's ~/.ssh/known_hosts, read as OpenSSH writes it (hashed names, "[host]:port"), as a
// regular file of at most some megabytes.
class OVLSSHKnownHosts {
public:
    static QString path();
    // An unknown host key the user may be asked to trust (never a changed one).
    static bool isUnknownHostKeyError(const OVLExportError &error);
    // Appends the key of such an error to known_hosts (made 0600 in a 0700 ~/.ssh when missing);
    // only a regular file (or a link to one) is written to.
    static bool addHostKeyOfError(const OVLExportError &error, QString *failure = nullptr);
    static bool addHostKey(const QString &hostEntry, const QString &keyType, const QByteArray &keyBlob,
                           QString *failure = nullptr);
};
