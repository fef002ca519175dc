#pragma once
// The connection to a Bluetooth device's file-transfer service: BlueZ on the system bus finds the
// device by its address, obexd on the session bus opens an OBEX file-transfer session to it
// (Client1.CreateSession with the "ftp" target) and lists, creates, deletes and sends files
// (FileTransfer1, Transfer1). All D-Bus objects and their signals live on one Bluetooth thread with
// its own event loop; other threads hand it their requests and wait on their connection's result
// object. Every wait is bounded: D-Bus calls carry time-outs and a transfer whose progress stops
// for the stall time is cancelled. One obex session per device is shared by all connections to
// it, counted, and closed when the last one disconnects.
#include "OVLServerConnection.h"

#include <QObject>
#include <QString>
#include <QStringList>
#include <QVariant>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <map>
#include <mutex>

class QThread;
class QDBusMessage;
class QDBusError;

// Statuses of the platform table, as the Bluetooth layer reports them.
enum : int32_t {
    kOVLBluetoothPageTimeout = 4,
    kOVLBluetoothHostTimeout = 16,
    kOVLBluetoothAuthenticationFailure = 5,
    kOVLBluetoothNoDevice = int32_t(0xE00002C0),
    kOVLOBEXSessionTimeout = -21881,
    kOVLOBEXTimeout = -21855,
    kOVLOBEXTransportDied = -21880,
    kOVLOBEXSessionBusy = -21875,
    kOVLOBEXCancelled = -21857,
    kOVLOBEXGeneralError = -21850,
};

// One request's completion, signalled on the Bluetooth thread and awaited on the caller's.
class OVLBluetoothResult {
public:
    // Starts a request; the completion of an older one is ignored.
    uint64_t begin();
    void signalReady(uint64_t request, int32_t status, const QVariant &payload = {});
    // The status, or kOVLOBEXTimeout when nothing arrived in time. The limit starts again
    // whenever bytesTransferred moves.
    int32_t waitUntilReady(std::chrono::milliseconds limit);
    QVariant result() const;
    int32_t error() const;
    uint64_t bytesTransferred() const { return mBytesTransferred.load(); }
    void setBytesTransferred(uint64_t count) { mBytesTransferred.store(count); }
    void resetBytesTransferred() { mBytesTransferred.store(0); }

private:
    mutable std::mutex mLock;
    std::condition_variable mReadyCondition;
    uint64_t mRequest = 0;
    bool mReady = false;
    QVariant mResult;
    int32_t mError = 0;
    std::atomic<uint64_t> mBytesTransferred{0};
};

// The Bluetooth thread's one object: the buses, the device inquiry and the transfers in flight.
class OVLBluetoothProxy : public QObject {
    Q_OBJECT
public:
    // Made with its thread on first use; the thread ends at the application's quit.
    static OVLBluetoothProxy *shared();
    // Ends the thread (after closing the pooled connections); later requests fail at once.
    static void shutdown();
    static bool threadRunning();

    // Runs body on the Bluetooth thread; false when the thread is gone.
    bool post(std::function<void()> body);

    // A powered adapter; answers within about 4 s, also on the main thread.
    bool localDeviceAvailable();
    // Any thread; each returns at once and works on the Bluetooth thread.
    void startDeviceInquiry();
    void stopDeviceInquiry();
    // Told on the main thread of each device the inquiry finds: address and name.
    using InquiryDelegate = std::function<void(const QString &address, const QString &name)>;
    void setDelegate(InquiryDelegate delegate);

    // --- On the Bluetooth thread ---
    struct Device {
        QString path, address, name;
        QStringList uuids;
    };
    int32_t getBluetoothDevice(const QString &address, Device *device);
    // A blocking call on the system (BlueZ) or session (obexd) bus; the status of its error.
    int32_t call(bool systemBus, const QString &service, const QString &path, const QString &interface,
                 const QString &method, const QVariantList &args, QDBusMessage *reply, int timeoutMs = 0);
    // Watches a transfer until it completes, fails, is cancelled or stalls; signals result.
    void watchTransfer(const QString &path, const std::shared_ptr<OVLBluetoothResult> &result, uint64_t request);
    void cancelTransfer(const QString &path);

    static int32_t statusForError(const QDBusError &error);
    // Bounds for D-Bus calls and for a transfer without progress.
    static void setTimeouts(int callMs, int stallMs);
    static int callTimeoutMs();
    static int stallTimeoutMs();

private slots:
    void transferPropertiesChanged(const QString &interface, const QVariantMap &changed, const QStringList &invalidated,
                                   const QDBusMessage &message);
    void interfacesAdded(const QDBusMessage &message);

private:
    OVLBluetoothProxy() = default;
    struct Transfer;
    void finishTransfer(const QString &path, int32_t status);
    // Tells the delegate, on the main thread, of the device with these Device1 properties.
    void reportDevice(const QVariantMap &device);
    void checkStalls();

    std::mutex mDelegateLock;
    InquiryDelegate mDelegate;
    QString mInquiryAdapter;
    std::map<QString, std::shared_ptr<Transfer>> mTransfers;
    class QTimer *mStallTimer = nullptr;
};

class OVLBluetoothConnection : public OVLServerConnection {
public:
    // Resolves the device on the Bluetooth thread; a failure is kept as lastError.
    explicit OVLBluetoothConnection(const QString &address);
    ~OVLBluetoothConnection() override;

    // A powered local adapter. Starts the Bluetooth thread.
    static bool bluetoothAvailable();
    // Open obex sessions of the process (for the pool's and the tests' eyes).
    static int sessionCount();

    bool isEqual(const OVLServerConnection &other) const override;
    size_t hash() const;
    QString homeDirectory() const override { return QStringLiteral("/"); }
    QString name() const { return mDevice.name; }
    QString address() const { return mAddress; }

    bool connect() override;
    bool disconnect() override;
    bool connected() const { return mConnected; }
    std::shared_ptr<OVLDirectoryListing> contentsOfDirectory(const QString &path) override;
    bool makeDirectoryAtPath(const QString &path) override;
    bool deleteItemAtPath(const QString &path) override;
    // Always yes: a parked connection keeps its session.
    bool fileExistsAtPath(const QString &path, bool *failed) override;
    bool uploadFile(const QString &localPath, const QString &path) override;
    // Cancels the transfer in flight (any thread).
    void abort() override;
    uint64_t bytesTransferred() const { return mResult->bytesTransferred(); }

    void _setBluetoothError(int32_t status);
    static int exportCodeForStatus(int32_t status);

private:
    struct Session;
    // Runs body on the Bluetooth thread and waits for its status.
    int32_t run(const std::function<int32_t(QVariant *payload)> &body);
    int32_t changeDirectory(const QString &path);
    // Changes to the folder holding abs and makes the file-transfer call `method` on its item name
    // (the service lock held); a failure sets the error. Answers the status.
    int32_t callOnItem(const QString &abs, const QString &method, const QString &name);

    std::shared_ptr<OVLBluetoothResult> mResult = std::make_shared<OVLBluetoothResult>();
    OVLBluetoothProxy::Device mDevice;
    bool mHasDevice = false;
    std::shared_ptr<Session> mSession;
    bool mConnected = false;
    QString mAddress;
    // The transfer in flight, shared with the Bluetooth thread's side of it.
    struct TransferState {
        std::mutex lock;
        QString path;
        bool abortRequested = false;
    };
    std::shared_ptr<TransferState> mTransfer = std::make_shared<TransferState>();
};
