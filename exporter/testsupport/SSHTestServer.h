#pragma once
// Private OpenSSH servers on 127.0.0.1 and ::1 for the exporter's tests and benchmarks: a test
// account with a password and key pairs (made as root; without root the set-up says why and nothing
// runs), and servers with the SFTP subsystem, without it (SCP and shell commands only), with a
// login shell that refuses commands and with an `ls` that lacks --time-style. Qt Core only, no
// test framework.
#include <QByteArray>
#include <QString>
#include <QStringList>

#include <cstdint>
#include <memory>

#include <sys/types.h>

class QProcess;

namespace exporter_test {

QByteArray native(const QString &path);
bool writeBytes(const QString &path, const QByteArray &data);
QByteArray readBytes(const QString &path);
// A port nobody holds: bound, read, let go.
uint16_t freePort();
bool portAnswers(uint16_t port);
// Runs a tool to its end; false (its error output on stderr) unless it exits with 0.
bool runTool(const QString &program, const QStringList &args, const QByteArray &input = {});
// Starts a server and waits until it answers on its port; false if it ended or never answered
// (the caller stops it).
bool startServing(QProcess &process, const QString &program, const QStringList &args, uint16_t port);
// Asks a server to end, then ends it.
void endProcess(QProcess &process);

// One sshd of its own, with its own configuration and log.
class SSHServer {
public:
    SSHServer();
    ~SSHServer();

    // With sha1Keys the server also takes RSA and DSA keys signed with SHA-1, which a stock
    // OpenSSH 8.8 or later refuses; without it, it takes the keys a stock server takes.
    bool start(const QString &folder, const QString &name, const QString &hostKey, const QString &user,
               const QString &extra, bool sha1Keys = true);
    void stop();
    // Ends every connection this server serves (each a monitor and its child), as a crash or a
    // restart of the server would.
    void killSessions();
    // The log from here on; what came before is left out.
    void markLog();
    QByteArray logSinceMark() const;

    uint16_t port = 0;

private:
    std::unique_ptr<QProcess> mProcess;
    QString mLog;
    qint64 mMark = 0;
};

// The account, its keys and the servers; gone with the object.
struct SSHWorld {
    enum class Servers { All, SFTPOnly };
    explicit SSHWorld(Servers servers = Servers::All);
    ~SSHWorld();
    SSHWorld(const SSHWorld &) = delete;
    SSHWorld &operator=(const SSHWorld &) = delete;

    // Empty when everything is up; else why not.
    QString skipReason;
    // root: the world's folder; home: the account's; hostKey and otherHostKey: ed25519 host keys
    // (the servers use the first); root/id_rsa (passphrase "rsa passphrase") and root/id_dsa
    // (none) are authorized.
    QString root, user, password, home, hostKey, otherHostKey;
    // slowScp (SCP and shell commands) holds back the listings of the folders holdListings names.
    SSHServer sftp, scp, noShell, oldLs, slowScp;

    uid_t uid() const;
    gid_t gid() const;
    // A known_hosts line for the server on host and port with the public half of keyFile.
    QString knownHostsLine(uint16_t port, const QString &keyFile, const QString &host = QStringLiteral("127.0.0.1")) const;
    // The folders whose listings slowScp holds back from now on (none: an empty list); a listing
    // already held goes on once its folder is no longer named.
    bool holdListings(const QStringList &folders) const;
    // Lets the public key in publicKeyFile log in as the account.
    bool authorizeKey(const QString &publicKeyFile) const;

private:
    bool writeOldLs();
    bool writeSlowSh();
    bool chpasswd();
    static void dropStaleAccounts();
};

} // namespace exporter_test
