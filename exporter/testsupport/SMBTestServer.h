#pragma once
// A private Samba server on 127.0.0.1 and a free port for the exporter's tests and benchmarks: its
// own smb.conf, state folders and tdbsam in a temporary folder, one writable share ("media") and
// one account (the user running the tests, with a password of its own). smbd needs root; without
// it the set-up says why and nothing runs. Qt Core only, no test framework.
#include <QProcess>
#include <QString>
#include <QTemporaryDir>

#include <cstdint>

namespace exporter_test {

class SMBServer {
public:
    SMBServer();
    ~SMBServer();
    SMBServer(const SMBServer &) = delete;
    SMBServer &operator=(const SMBServer &) = delete;

    // Empty when the server is up; else why not.
    QString skipReason;
    QString user, password;
    QString share = QStringLiteral("media");
    // The share's folder on this machine, and the configuration a smbclient run needs.
    QString shareFolder, config;
    uint16_t port = 0;

private:
    bool start();
    void stop();

    QTemporaryDir mRoot;
    QProcess mProcess;
};

} // namespace exporter_test
