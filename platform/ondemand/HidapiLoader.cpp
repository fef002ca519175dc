// hidapi over hidraw (the USB radio receiver), opened when a receiver is first opened.
#include "OnDemand.h"

#include <hidapi/hidapi.h>

// return type, name, parameters, arguments
#define QV_HIDAPI_FUNCTIONS(X) \
    X(void, hid_close, (hid_device *dev), (dev)) \
    X(int, hid_exit, (void), ()) \
    X(int, hid_init, (void), ()) \
    X(hid_device *, hid_open_path, (const char *path), (path)) \
    X(int, hid_read_timeout, (hid_device *dev, unsigned char *data, size_t length, int milliseconds), (dev, data, length, milliseconds)) \
    X(int, hid_write, (hid_device *dev, const unsigned char *data, size_t length), (dev, data, length))

QV_ONDEMAND_LIBRARY(QV_HIDAPI_FUNCTIONS, QV_LIBHIDAPI_SONAME)
