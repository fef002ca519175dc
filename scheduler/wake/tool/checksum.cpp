// Build tool: writes the header holding the wake program's CRC-32, computed with the checksum
// the application compares it with.
#include "ToolsMemory.h"

#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>

int main(int argc, char **argv)
{
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s OUT.h WAKEPLOT\n", argv[0]);
        return 2;
    }
    std::ifstream in(argv[2], std::ios::binary);
    if (!in) {
        std::fprintf(stderr, "%s: cannot read %s\n", argv[0], argv[2]);
        return 1;
    }
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const uint32_t crc = MemoryChecksum(bytes.data(), static_cast<uint32_t>(bytes.size()));
    std::FILE *out = std::fopen(argv[1], "w");
    if (!out)
        return 1;
    std::fprintf(out, "// Written by the build from the wake program it installs.\n#pragma once\n#include <cstdint>\n\n"
                      "inline constexpr uint32_t kWakeToolChecksum = 0x%08xu;\n", crc);
    return std::fclose(out) == 0 ? 0 : 1;
}
