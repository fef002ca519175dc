// Alias data comes from stored archives: decoding must refuse anything malformed without
// crashing, and what it accepts must survive a round trip unchanged.
#include "AliasRecord.h"

#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    QByteArray bytes(reinterpret_cast<const char *>(data), int(size));
    std::optional<AliasRecord> record = AliasRecord::decode(bytes);
    if (!record)
        return 0;
    std::optional<AliasRecord> again = AliasRecord::decode(record->encode());
    if (!again || again->device != record->device || again->inode != record->inode ||
        again->type != record->type || again->path != record->path ||
        again->volumePath != record->volumePath)
        abort();
    return 0;
}
