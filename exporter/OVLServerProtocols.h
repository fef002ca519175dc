#pragma once
// The protocols a remote server is reached by: their numbers, display names, default ports and
// the keyring codes their secrets are stored under. The default ports live in one table so that
// tests can point them at their own servers.
#include <QString>

#include <cstdint>

enum : int {
    kOVLServerProtocolBest = 0,
    kOVLServerProtocolFTP = 1,
    kOVLServerProtocolSFTP = 2,
    kOVLServerProtocolAFP = 3,
    kOVLServerProtocolSMB = 4,
    kOVLServerProtocolSCP = 5,
};
// Protocol numbers run below this.
constexpr int kOVLServerProtocolCount = kOVLServerProtocolSCP + 1;

// The four-character keyring codes the remote exporters store their secrets under.
constexpr uint32_t kOVLKeychainProtocolFTP = 0x66747020;  // 'ftp '
constexpr uint32_t kOVLKeychainProtocolSSH = 0x73736820;  // 'ssh '
constexpr uint32_t kOVLKeychainProtocolMeta = 0x6d657461; // 'meta'

// True for a number that names one protocol (best available names none).
bool OVLIsServerProtocol(int protocol);
// The port a protocol uses unless the exporter names one (21 FTP, 22 SFTP and SCP, 0 where the
// transport chooses: 445 for SMB). Any thread.
uint16_t OVLServerDefaultPort(int protocol);
void OVLSetServerDefaultPort(int protocol, uint16_t port);
// "Best available" for 0 and any unknown number, else "FTP", "SFTP", "AFP", "SMB", "SCP".
QString OVLServerProtocolName(int protocol);
