#pragma once
// What the transports on libcurl share: libcurl's one start, a connection's kept easy handle
// (its live connection and login last from one request to the next) and the options every
// request sets. The login only ever reaches curl's own options, never a URL. One thread at a
// time.
#include <QByteArray>
#include <QString>

#include <cstddef>

class OVLCurlHandle {
public:
    // libcurl's data callbacks (curl_write_callback, curl_read_callback).
    using DataCallback = size_t (*)(char *data, size_t size, size_t count, void *user);

    OVLCurlHandle() = default;
    OVLCurlHandle(const OVLCurlHandle &) = delete;
    OVLCurlHandle &operator=(const OVLCurlHandle &) = delete;
    ~OVLCurlHandle() { close(); }

    // libcurl started, once for the process; false when it could not be.
    static bool ready();
    // A new handle (any old one is closed); false when libcurl gave none.
    bool open();
    // Frees the handle, which ends its connection as the protocol does (FTP says QUIT).
    void close();
    explicit operator bool() const { return mHandle != nullptr; }
    // The CURL handle; null while closed.
    void *get() const { return mHandle; }

    // Clears the last request's options, keeping the live connection, and sets what every request
    // has: the URL, the protocols it may speak, no signals, a connect time-out, a stall time-out
    // (less than a byte a second for that long), and where the answer's body goes.
    void beginRequest(const QByteArray &url, const char *protocols, int connectSeconds, int stalledSeconds,
                      DataCallback onBody, void *bodyData);
    // Nothing for an empty user name.
    void setLogin(const QString &username, const QString &password);
    // Sends size bytes taken from onRead in chunks of chunkBytes.
    void setUpload(DataCallback onRead, void *readData, qint64 size, long chunkBytes);

private:
    void *mHandle = nullptr;
};
