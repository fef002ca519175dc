#pragma once
// Internet passwords in the desktop keyring (the Secret Service, through libsecret), stored under
// the network-password schema: server, user, port and the protocol named from its four-character
// code. Calls are synchronous and talk to the session bus: never call them on the main thread
// while it waits for the caller. Passwords are never logged.
#include <QString>

#include <cstdint>

namespace OVLKeychain {

enum class Lookup { Found, NotFound, Failed };

// "sftp" for 'sftp', "ftp" for 'ftp ' (trailing blanks dropped), lower case.
QString protocolName(uint32_t protocol);

Lookup findInternetPassword(uint32_t protocol, const QString &host, uint16_t port,
                            const QString &user, QString *password);
// Adds the item, or replaces the password of the one with these attributes.
bool storeInternetPassword(uint32_t protocol, const QString &host, uint16_t port,
                           const QString &user, const QString &password);
bool deleteInternetPassword(uint32_t protocol, const QString &host, uint16_t port,
                            const QString &user);

} // namespace OVLKeychain

// Generic passwords, found by service name and account (both UTF-8), in a schema of their own.
namespace OVLKeychain {

Lookup findGenericPassword(const QString &service, const QString &account, QString *password);
bool storeGenericPassword(const QString &service, const QString &account, const QString &password);
// True when the item is gone (also when there was none).
bool deleteGenericPassword(const QString &service, const QString &account);

} // namespace OVLKeychain
