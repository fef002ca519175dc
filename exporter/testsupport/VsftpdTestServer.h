#pragma once
// A private vsftpd on 127.0.0.1 and a free port for the exporter's tests and benchmarks: its own
// configuration and log in a folder the caller names, local logins through PAM (the SSH tests'
// account, see SSHWorld), passive transfers, writes allowed. Needs root. Qt Core only.
#include <QProcess>
#include <QString>

#include <cstdint>

namespace exporter_test {

class VsftpdServer {
public:
    VsftpdServer() = default;
    ~VsftpdServer() { stop(); }
    VsftpdServer(const VsftpdServer &) = delete;
    VsftpdServer &operator=(const VsftpdServer &) = delete;

    // False when vsftpd is missing or did not start.
    bool start(const QString &folder, const QString &user);
    void stop();

    uint16_t port = 0;

private:
    QProcess mProcess;
};

} // namespace exporter_test
