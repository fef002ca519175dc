#pragma once
// A simulated phone for tests and for trying the framework without hardware: its file service is a
// folder on the computer (paths cannot leave it), its values are set by the caller, its lock files
// can be held "elsewhere", every posted notification is logged, and any call can be made to fail
// with a chosen status. KBDYSimulator is the backend that reports attached devices.
#include "MobileDevice.h"

#include <QStringList>
#include <QVariantMap>

#include <memory>
#include <mutex>

class KBDYSimulatedDevice final : public AMDevice {
public:
    // A device over the folder root (created when missing), class "iPhone", paired, with a
    // "UniqueDeviceID" of its own, with one reference owned by the caller.
    static KBDYSimulatedDevice *create(const QString &root);

    QString root() const;

    // Values: the empty domain is the device's own list.
    void setValue(const QString &domain, const QString &key, const QVariant &value);
    void removeValue(const QString &domain, const QString &key);
    void setPaired(bool paired);
    // The text the file service reports as "FSFreeBytes".
    void setFreeBytesText(const QString &text);
    // Reads hand back at most this many bytes at a time (0: all that is asked).
    void setMaxReadChunk(uint32_t bytes);

    // The call named (connect, validatePairing, startSession, startService, openFileConnection,
    // post, deviceInfo, fileInfo, readDirectory, createDirectory, removePath, renamePath, fileOpen,
    // fileRead, fileWrite, fileLock, fileUnlock, fileClose; isPaired answers "not paired") fails
    // with status after `skip` more successful calls, `times` times in a row.
    void failCall(const QString &call, int32_t status, int skip = 0, int times = 1);
    void clearFailures();

    // A lock on the phone file at path held by another program (the media player).
    void holdLockElsewhere(const QString &path, bool held = true);

    bool isConnected() const;
    int activeSessions() const;
    int openFileConnections() const;
    int openFiles() const;
    int liveServices() const;
    int callCount(const QString &call) const;
    QStringList postedNotifications() const;
    // Lengths of the writes, in order, since the last clear.
    std::vector<uint32_t> writeLengths() const;
    void clearLog();

    int32_t connect() override;
    int32_t disconnect() override;
    bool isPaired() override;
    int32_t validatePairing() override;
    int32_t startSession() override;
    int32_t stopSession() override;
    int32_t startService(const QString &name, AMDServiceConnection **out) override;
    QVariant copyValue(const QString &domain, const QString &key) override;

    struct State;

private:
    explicit KBDYSimulatedDevice(std::shared_ptr<State> state);
    std::shared_ptr<State> d;
};

class KBDYSimulator final : public KBDYDeviceBackend {
public:
    KBDYSimulator();
    ~KBDYSimulator() override;

    // Reports the device to every subscription (on the main thread) and keeps it until detached.
    void attach(AMDevice *device);
    // Reports the departure, then lets go of the device. Any thread.
    void detach(AMDevice *device);
    // false: the simulated phone library lacks its connect call (the framework is unusable).
    void setConnectBound(bool bound);
    int subscriptions() const;

    bool isConnectBound() const override;
    int32_t subscribe(AMDeviceNotificationCallback callback, void *context, AMDHandle **out) override;

    struct Impl;

private:
    std::shared_ptr<Impl> d;
};
