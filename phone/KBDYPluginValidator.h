#pragma once
// Asks the media-player plug-in whether it is loaded and recent enough: a Ping distributed
// notification, answered by a Pong that carries the plug-in's "version".
#include "DistributedNotificationCenter.h"

#include <memory>

inline const QString kKBDYPluginObject = QStringLiteral("com.VevozedER.BelvineSupport");
inline const QString kKBDYPluginPing = QStringLiteral("com.VevozedER.BelvineSupport.Ping");
inline const QString kKBDYPluginPong = QStringLiteral("com.VevozedER.BelvineSupport.Pong");

class KBDYPluginValidator {
public:
    static std::unique_ptr<KBDYPluginValidator> validator();

    // Posts the Ping and runs a local event loop until a Pong of a version above 2.01 arrives or
    // the wait (6 s) ends. Main thread.
    bool isValid();
    void _pongSeen(const plat::DistributedNotification &notification);

private:
    bool _valid = false;
    class QEventLoop *mLoop = nullptr;
};
