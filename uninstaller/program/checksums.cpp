// Build tool: writes the header of the CRC-32 values the uninstaller expects of its scripts and
// file list, computed with the same checksum the program uses.
#include "ToolsMemory.h"

#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>

static bool checksum(const char *path, uint32_t *out)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return false;
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    *out = MemoryChecksum(bytes.data(), static_cast<uint32_t>(bytes.size()));
    return true;
}

int main(int argc, char **argv)
{
    if (argc != 6) {
        std::fprintf(stderr, "usage: %s OUT.h APP KEXT BOTH FILELIST\n", argv[0]);
        return 2;
    }
    uint32_t values[4];
    for (int i = 0; i < 4; ++i) {
        if (!checksum(argv[i + 2], &values[i])) {
            std::fprintf(stderr, "%s: cannot read %s\n", argv[0], argv[i + 2]);
            return 1;
        }
    }
    std::FILE *out = std::fopen(argv[1], "w");
    if (!out)
        return 1;
    std::fprintf(out,
                 "// Written by the build from the resources it installs.\n#pragma once\n"
                 "#include \"MainController.h\"\n\n"
                 "inline constexpr UninstallerChecksums kBuiltInChecksums{{0x%08xu, 0x%08xu, 0x%08xu}, 0x%08xu};\n",
                 values[0], values[1], values[2], values[3]);
    return std::fclose(out) == 0 ? 0 : 1;
}
