// Tools library: CRC-32 of 256 MiB against python3's zlib.crc32 on the same bytes, and 'zlib'
// handle compression of 64 MiB of text against gzip -6 on the same file. Prints each time
// (median of three runs) and the ratio tool time / our time: 1.0 means as fast as the tool. Also
// pattern replacement over 64 MiB of text against sed -E, and UTF-8 to UTF-16 against iconv.
#include "BenchHelp.h"
#include "ToolsEncoding.h"
#include "ToolsMemory.h"
#include "ToolsSystem.h"
#include "ToolsStrings.h"
#include "ToolsUTFStrings.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <random>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char **environ;

namespace {

double seconds(const std::function<void()> &fn)
{
    std::vector<double> t;
    for (int i = 0; i < 3; ++i) {
        auto a = std::chrono::steady_clock::now();
        fn();
        t.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - a).count());
    }
    std::sort(t.begin(), t.end());
    return t[1];
}

// Runs a program without a shell; its standard output to outPath when given (else discarded).
std::string run(std::vector<std::string> args, const char *outPath = "/dev/null")
{
    std::vector<char *> argv;
    for (auto &a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    char capture[] = "/tmp/qv-bench-tools-XXXXXX";
    int fd = mkstemp(capture);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (outPath)
        posix_spawn_file_actions_addopen(&actions, 1, outPath, O_WRONLY, 0);
    else
        posix_spawn_file_actions_adddup2(&actions, fd, 1);
    pid_t pid;
    int status = 0;
    if (posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ) == 0)
        waitpid(pid, &status, 0);
    posix_spawn_file_actions_destroy(&actions);
    std::string out(4096, '\0');
    out.resize(size_t(std::max<ssize_t>(0, pread(fd, out.data(), out.size(), 0))));
    close(fd);
    unlink(capture);
    return out;
}

bool writeFile(const std::string &path, const std::vector<uint8_t> &bytes)
{
    FILE *f = fopen(path.c_str(), "wb");
    if (!f)
        return false;
    const bool ok = fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
    return fclose(f) == 0 && ok;
}

} // namespace

constexpr const char kUsage[] =
    "Usage: bench_tools\n"
    "CRC-32 of 256 MiB against python3's zlib.crc32, and 'zlib' handle compression of 64 MiB of\n"
    "text against gzip -6 on the same file; prints each time (median of three runs) and tool\n"
    "time / our time. Also 's/([a-z]+)ion/\\1og/g' over the same text against sed -E, and UTF-8\n"
    "to UTF-16 of 64 MiB of mixed-script text against iconv -f UTF-8 -t UTF-16LE. Also normalising\n"
    "64 MiB of Windows-1252 text and of marked UTF-8 text to UTF-16 against iconv on the same files.\n";

int main(int argc, char **argv)
{
    bench::answerHelp(argc, argv, kUsage, false);
    char dir[] = "/tmp/qv-bench-tools-dir-XXXXXX";
    if (!mkdtemp(dir))
        return 1;
    const std::string crcPath = std::string(dir) + "/random.bin";
    const std::string textPath = std::string(dir) + "/text.txt";

    std::mt19937_64 rng(1);
    std::vector<uint8_t> random(256u << 20);
    for (size_t i = 0; i < random.size(); i += 8) {
        const uint64_t v = rng();
        std::copy_n(reinterpret_cast<const uint8_t *>(&v), 8, random.data() + i);
    }
    static const char *words[] = {"record", "the ", "audio", " of ", "session", "track", "\n",
                                  "library", ", ", "export", "0123", "effects", " and "};
    std::vector<uint8_t> text;
    text.reserve(64u << 20);
    while (text.size() < (64u << 20)) {
        const char *w = words[rng() % 13];
        text.insert(text.end(), w, w + strlen(w));
    }
    text.resize(64u << 20);
    if (!writeFile(crcPath, random) || !writeFile(textPath, text))
        return 1;

    volatile uint32_t sink = 0;
    const double oursCrc = seconds([&] { sink = MemoryChecksum(random.data(), uint32_t(random.size())); });
    // python3 reads the file first and times only the checksum.
    double pythonCrc = 1e9;
    for (int i = 0; i < 3; ++i) {
        const std::string out = run({"python3", "-c",
                                     "import sys,time,zlib\n"
                                     "d=open(sys.argv[1],'rb').read()\n"
                                     "t=time.perf_counter(); zlib.crc32(d); print(time.perf_counter()-t)",
                                     crcPath},
                                    nullptr);
        pythonCrc = std::min(pythonCrc, atof(out.c_str()));
    }

    uint32_t packedSize = 0;
    const double oursZlib = seconds([&] {
        IndirectHandle h = IndirectInitialize(text.data(), uint32_t(text.size()));
        IndirectCompress(h, kCompressZlib, nullptr);
        packedSize = IndirectGetSize(h);
        IndirectDeallocate(h);
    });
    const double gzip = seconds([&] { run({"gzip", "-6", "-c", textPath}); });

    // Pattern replacement: the handle grows in place as sed's output does.
    const char *pattern = "([a-z]+)ion", *replacement = "\\1og";
    const double oursMunge = seconds([&] {
        IndirectHandle h = IndirectInitialize(text.data(), uint32_t(text.size()));
        IndirectRegExpMunge(h, pattern, replacement, kRegExpAll, 0);
        IndirectDeallocate(h);
    });
    const double sed = seconds([&] { run({"sed", "-E", "s/([a-z]+)ion/\\1og/g", textPath}); });

    // UTF-8 of several scripts, converted with a counted destination.
    std::vector<uint8_t> utf8;
    utf8.reserve((64u << 20) + 8);
    static const char *pieces[] = {"record ", "\xc3\xa9t\xc3\xa9 ", "\xe2\x82\xac" "5 ", "\xd0\xb7\xd0\xb2\xd1\x83\xd0\xba ",
                                   "\xe9\x9f\xb3 ", "\xf0\x9f\x8e\xb5 ", "\n"};
    while (utf8.size() < (64u << 20)) {
        const char *w = pieces[rng() % 7];
        utf8.insert(utf8.end(), w, w + strlen(w));
    }
    const std::string utf8Path = std::string(dir) + "/utf8.txt";
    if (!writeFile(utf8Path, utf8))
        return 1;
    utf8.push_back(0);
    std::vector<uint16_t> utf16;
    const double oursUtf = seconds([&] {
        const uint32_t bytes = count_UTF8_to_UTF16(utf8.data(), 0xFFFFFFFF);
        utf16.resize(bytes / 2 + 1);
        convert_UTF8_to_UTF16(utf16.data(), utf8.data(), bytes + 2, 0xFFFFFFFF, true);
    });
    const double iconv = seconds([&] { run({"iconv", "-f", "UTF-8", "-t", "UTF-16LE", utf8Path}); });

    // Normalisation to marked UTF-16 of Windows-1252 text and of marked UTF-8 text.
    PlatformOpen();
    std::vector<uint8_t> win(64u << 20);
    for (size_t i = 0; i < win.size(); ++i)
        win[i] = i % 9 == 8 ? uint8_t(0xE0 + rng() % 32) : text[i];
    win[0] = 'a'; // no mark: the name says what it is
    std::vector<uint8_t> marked(utf8.size() + 2); // the mark, then the text without its terminator
    marked[0] = 0xEF;
    marked[1] = 0xBB;
    marked[2] = 0xBF;
    std::copy(utf8.begin(), utf8.end() - 1, marked.begin() + 3);
    const std::string winPath = std::string(dir) + "/win.txt", markedPath = std::string(dir) + "/marked.txt";
    if (!writeFile(winPath, win) || !writeFile(markedPath, marked))
        return 1;
    auto normalise = [](const std::vector<uint8_t> &bytes, const char *name) {
        IndirectHandle h = IndirectInitialize(bytes.data(), uint32_t(bytes.size()));
        IndirectNormalizeUnicode(h, name);
        IndirectDeallocate(h);
    };
    const double oursWin = seconds([&] { normalise(win, "Windows-1252"); });
    const double iconvWin = seconds([&] { run({"iconv", "-f", "WINDOWS-1252", "-t", "UTF-16LE", winPath}); });
    const double oursMarked = seconds([&] { normalise(marked, ""); });
    const double iconvMarked = seconds([&] { run({"iconv", "-f", "UTF-8", "-t", "UTF-16LE", markedPath}); });
    PlatformClose();

    std::printf("CRC-32 of 256 MiB      ours %6.3f s  python3 zlib.crc32 %6.3f s  ratio %.2f\n", oursCrc,
                pythonCrc, pythonCrc / oursCrc);
    std::printf("zlib of 64 MiB of text ours %6.3f s  gzip -6 %6.3f s  ratio %.2f (%u bytes)\n", oursZlib,
                gzip, gzip / oursZlib, packedSize);
    std::printf("munge of 64 MiB of text ours %6.3f s  sed -E %6.3f s  ratio %.2f\n", oursMunge, sed, sed / oursMunge);
    std::printf("UTF-8 to UTF-16, 64 MiB ours %6.3f s  iconv %6.3f s  ratio %.2f\n", oursUtf, iconv, iconv / oursUtf);
    std::printf("Windows-1252 to UTF-16 ours %6.3f s  iconv %6.3f s  ratio %.2f\n", oursWin, iconvWin, iconvWin / oursWin);
    std::printf("marked UTF-8 to UTF-16 ours %6.3f s  iconv %6.3f s  ratio %.2f\n", oursMarked, iconvMarked,
                iconvMarked / oursMarked);
    unlink(winPath.c_str());
    unlink(markedPath.c_str());
    unlink(utf8Path.c_str());
    unlink(crcPath.c_str());
    unlink(textPath.c_str());
    rmdir(dir);
    return sink == 0xFFFFFFFF;
}
