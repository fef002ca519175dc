// fuzz_wakeregistry: the input is a list of wake events. What is read must stay within the
// list's bounds and write back to text that reads as the same events.
#include "WakeRegistry.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const std::vector<wake::WakeEvent> events = wake::parseRegistry(std::string_view(reinterpret_cast<const char *>(data), size));
    if (events.size() > wake::kRegistryMaxEntries)
        abort();
    for (const wake::WakeEvent &e : events) {
        if (!wake::validOwner(e.owner))
            abort();
    }
    if (wake::parseRegistry(wake::formatRegistry(events)) != events)
        abort();
    return 0;
}
