// Replies of the library's handler programs, and the requests those programs read.
#include "OVLHandlerRunner.h"

#include <cstddef>
#include <cstdint>

// Runs the same bytes through both decoders; only a refused reply is checked further, the request
// merely has to return.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QByteArray bytes(reinterpret_cast<const char *>(data), qsizetype(size));
    QVariant result;
    QVariantMap error;
    if (!OVLHandlerRunner::decodeReply(bytes, &result, &error)) {
        // A missing number gives an invalid QVariant, which canConvert refuses, so that traps as
        // well as zero.
        if (!error.value(kOVLScriptErrorNumberKey).canConvert<int>() || error.value(kOVLScriptErrorNumberKey).toInt() == 0)
            __builtin_trap();
    }
    QString handler;
    QVariantList arguments;
    OVLHandlerRunner::decodeRequest(bytes, &handler, &arguments);
    return 0;
}
