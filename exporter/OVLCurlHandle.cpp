/*
 * Wraps one libcurl easy handle that outlives single requests. After open(), each request starts
 * with beginRequest(), followed by setLogin() and setUpload() where needed; the caller reaches the
 * configured handle through get().
 */
#include "OVLCurlHandle.h"

#include <curl/curl.h>

bool OVLCurlHandle::ready()
{
    // The static's initialiser runs once even when threads race here, and a failed start is
    // remembered rather than retried.
    static const bool started = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
    return started;
}

bool OVLCurlHandle::open()
{
    close();
    if (ready())
        mHandle = curl_easy_init();
    return mHandle != nullptr;
}

void OVLCurlHandle::close()
{
    if (mHandle)
        curl_easy_cleanup(mHandle);
    mHandle = nullptr;
}

void OVLCurlHandle::beginRequest(const QByteArray &url, const char *protocols, int connectSeconds, int stalledSeconds,
                                 DataCallback onBody, void *bodyData)
{
    // Has to come before the other options, since it wipes them all. A login or upload set for the
    // previous request goes too, so both are set again after this call.
    curl_easy_reset(mHandle);
    curl_easy_setopt(mHandle, CURLOPT_URL, url.constData());
    curl_easy_setopt(mHandle, CURLOPT_PROTOCOLS_STR, protocols);
    curl_easy_setopt(mHandle, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(mHandle, CURLOPT_CONNECTTIMEOUT, long(connectSeconds));
    curl_easy_setopt(mHandle, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(mHandle, CURLOPT_LOW_SPEED_TIME, long(stalledSeconds));
    curl_easy_setopt(mHandle, CURLOPT_WRITEFUNCTION, onBody);
    curl_easy_setopt(mHandle, CURLOPT_WRITEDATA, bodyData);
}

void OVLCurlHandle::setLogin(const QString &username, const QString &password)
{
    if (username.isEmpty())
        return;
    // curl keeps copies of the strings.
    curl_easy_setopt(mHandle, CURLOPT_USERNAME, username.toUtf8().constData());
    curl_easy_setopt(mHandle, CURLOPT_PASSWORD, password.toUtf8().constData());
}

void OVLCurlHandle::setUpload(DataCallback onRead, void *readData, qint64 size, long chunkBytes)
{
    curl_easy_setopt(mHandle, CURLOPT_UPLOAD, 1L);
    curl_easy_setopt(mHandle, CURLOPT_UPLOAD_BUFFERSIZE, chunkBytes);
    curl_easy_setopt(mHandle, CURLOPT_READFUNCTION, onRead);
    curl_easy_setopt(mHandle, CURLOPT_READDATA, readData);
    // The cast matters: curl reads this variadic argument as a curl_off_t.
    curl_easy_setopt(mHandle, CURLOPT_INFILESIZE_LARGE, curl_off_t(size));
}
