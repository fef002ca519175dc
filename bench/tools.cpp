// Tools library against the standard tools, each side timed as a whole process on the same file:
// this program run again with --run reads the file, does the work and writes the result to
// standard output, as the tool does. CRC-32 against python3's zlib.crc32, 'zlib' handle
// compression against gzip -6, pattern replacement against sed -E, UTF-8 to UTF-16 and the
// normalisation of Windows-1252 and of marked UTF-8 text against iconv.
#include "BenchHelp.h"
#include "BenchTools.h"
#include "ToolsEncoding.h"
#include "ToolsMemory.h"
#include "ToolsStrings.h"
#include "ToolsSystem.h"
#include "ToolsUTFStrings.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <iconv.h>
#include <memory>
#include <random>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

bool writeFile(const std::string &path, const std::vector<uint8_t> &bytes)
{
    FILE *f = fopen(path.c_str(), "wb");
    if (!f)
        return false;
    const bool ok = fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
    return fclose(f) == 0 && ok;
}

bool writeAll(const void *bytes, size_t n)
{
    const auto *p = static_cast<const uint8_t *>(bytes);
    while (n > 0) {
        const ssize_t w = write(1, p, n);
        if (w <= 0)
            return false;
        p += w;
        n -= size_t(w);
    }
    return true;
}

// The whole file into a handle, with `spare` bytes of room behind it.
IndirectHandle readHandle(const char *path, uint32_t spare = 0)
{
    const int fd = open(path, O_RDONLY);
    struct stat st {};
    if (fd < 0 || fstat(fd, &st) != 0) {
        if (fd >= 0)
            close(fd);
        return nullptr;
    }
    IndirectHandle h = IndirectAllocate(uint32_t(st.st_size) + spare);
    uint32_t got = 0;
    while (h && got < uint32_t(st.st_size)) {
        const ssize_t r = read(fd, h->bytes + got, size_t(st.st_size) - got);
        if (r <= 0)
            break;
        got += uint32_t(r);
    }
    close(fd);
    if (h)
        IndirectSetSize(h, got);
    return h;
}

// One side of a comparison: the work of `op` on the file, its result on standard output.
int runOne(const std::string &op, const char *path)
{
    if (PlatformOpen() != 0)
        return 1;
    IndirectHandle h = readHandle(path, op == "utf8" ? 1 : 0);
    if (!h)
        return 1;
    bool ok = true;
    if (op == "crc") {
        std::printf("%u\n", MemoryChecksum(h->bytes, h->size));
    } else if (op == "zlib") {
        ok = IndirectCompress(h, kCompressZlib, nullptr) == 0 && writeAll(h->bytes, h->size);
    } else if (op == "munge") {
        ok = IndirectRegExpMunge(h, "([a-z]+)ion", "\\1og", kRegExpAll, 0) >= 0 && writeAll(h->bytes, h->size);
    } else if (op == "utf8") {
        // A terminated string in, counted, then converted into a block of the counted size.
        h->bytes[h->size] = 0;
        const uint32_t bytes = count_UTF8_to_UTF16(h->bytes, 0xFFFFFFFF);
        std::unique_ptr<uint16_t[]> out(new uint16_t[bytes / 2 + 1]);
        convert_UTF8_to_UTF16(out.get(), h->bytes, bytes + 2, 0xFFFFFFFF, true);
        ok = writeAll(out.get(), bytes);
    } else if (op == "win1252" || op == "marked") {
        ok = IndirectNormalizeUnicode(h, op == "marked" ? "" : "Windows-1252") == 0 && writeAll(h->bytes, h->size);
    } else {
        ok = false;
    }
    IndirectDeallocate(h);
    PlatformClose();
    return ok ? 0 : 1;
}


// Our conversion of bytes already in memory into a new block, timed on this thread's CPU
// (page faults of the new block included); the result's bytes go to out.
double oursInMemory(const std::string &op, const std::vector<uint8_t> &bytes, std::vector<uint8_t> *out)
{
    double cpu = 0;
    if (op == "utf8") {
        std::vector<uint8_t> terminated(bytes);
        terminated.push_back(0);
        const double t0 = bench::threadCpu();
        const uint32_t size = count_UTF8_to_UTF16(terminated.data(), 0xFFFFFFFF);
        std::unique_ptr<uint16_t[]> units(new uint16_t[size / 2 + 1]);
        convert_UTF8_to_UTF16(units.get(), terminated.data(), size + 2, 0xFFFFFFFF, true);
        cpu = bench::threadCpu() - t0;
        if (out)
            out->assign(reinterpret_cast<uint8_t *>(units.get()), reinterpret_cast<uint8_t *>(units.get()) + size);
        return cpu;
    }
    IndirectHandle h = IndirectInitialize(bytes.data(), uint32_t(bytes.size()));
    const double t0 = bench::threadCpu();
    const int32_t status = IndirectNormalizeUnicode(h, op == "marked" ? "" : "Windows-1252");
    cpu = bench::threadCpu() - t0;
    if (out && status == 0)
        out->assign(h->bytes, h->bytes + h->size);
    IndirectDeallocate(h);
    return status == 0 ? cpu : -1;
}

// iconv(3), glibc's library form of the tool, on the same bytes into a new block as large as its
// output: the same work as ours, without either side's file handling.
double iconvInMemory(const char *from, const std::vector<uint8_t> &bytes, std::vector<uint8_t> *out)
{
    iconv_t cd = iconv_open("UTF-16LE", from);
    if (cd == iconv_t(-1))
        return -1;
    const double t0 = bench::threadCpu();
    size_t left = bytes.size(), room = bytes.size() * 2 + 2;
    std::unique_ptr<char[]> block(new char[room]);
    char *in = reinterpret_cast<char *>(const_cast<uint8_t *>(bytes.data())), *o = block.get();
    const size_t converted = iconv(cd, &in, &left, &o, &room);
    const double cpu = bench::threadCpu() - t0;
    iconv_close(cd);
    if (converted == size_t(-1))
        return -1;
    if (out)
        out->assign(block.get(), o);
    return cpu;
}

struct InMemoryCase {
    const char *label;
    std::string op;
    const std::vector<uint8_t> *bytes;
    const char *iconvName;
};

bool compareInMemory(const std::vector<InMemoryCase> &cases, int rounds)
{
    std::printf("In memory, %d rounds: CPU seconds of this thread, ours against iconv(3); ratio = iconv / ours\n",
                rounds);
    for (const InMemoryCase &c : cases) {
        // Both give the same text (ours behind the byte order mark it adds to single-byte text).
        std::vector<uint8_t> ours, theirs;
        if (oursInMemory(c.op, *c.bytes, &ours) < 0 || iconvInMemory(c.iconvName, *c.bytes, &theirs) < 0) {
            std::fprintf(stderr, "%s: a conversion failed\n", c.label);
            return false;
        }
        if (c.op == "win1252")
            ours.erase(ours.begin(), ours.begin() + 2);
        if (ours != theirs) {
            std::fprintf(stderr, "%s: ours and iconv differ\n", c.label);
            return false;
        }
        std::vector<double> a, b, ratio;
        for (int r = 0; r < rounds; ++r) {
            const bool oursFirst = r % 2 == 0;
            double x = 0, y = 0;
            if (oursFirst)
                x = oursInMemory(c.op, *c.bytes, nullptr), y = iconvInMemory(c.iconvName, *c.bytes, nullptr);
            else
                y = iconvInMemory(c.iconvName, *c.bytes, nullptr), x = oursInMemory(c.op, *c.bytes, nullptr);
            a.push_back(x);
            b.push_back(y);
            ratio.push_back(y / x);
        }
        std::printf("%-46s ours %s s  iconv(3) %s s  ratio %s (median %.2f)\n", c.label, bench::range(a, "%.3f").c_str(),
                    bench::range(b, "%.3f").c_str(), bench::range(ratio, "%.2f").c_str(), bench::median(ratio));
    }
    return true;
}

struct Case {
    const char *label;
    std::string op, file;
    std::vector<std::string> tool;
};


} // namespace

constexpr const char kUsage[] =
    "Usage: bench_tools [ROUNDS]\n"
    "First the three text conversions in memory, ours against iconv(3) on the same bytes (CPU of\n"
    "this thread, each into a new block; the outputs are checked equal once). Then each case twice per round, interleaved (ROUNDS, default 5): this program run again as a whole\n"
    "process doing the work on a file and writing the result to standard output, and the standard\n"
    "tool on the same file (CPU from wait4, wall time, peak resident memory). Cases: CRC-32 of\n"
    "256 MiB against python3 zlib.crc32; 'zlib' compression of 64 MiB of text against gzip -6;\n"
    "'s/([a-z]+)ion/\\1og/g' over that text against sed -E; UTF-8 to UTF-16 of 64 MiB of\n"
    "mixed-script text against iconv -f UTF-8 -t UTF-16LE; normalising 64 MiB of Windows-1252 text\n"
    "and of marked UTF-8 text to UTF-16 against iconv on the same files. Prints per case the ranges\n"
    "and medians and the CPU ratio tool / ours (above 1: ours costs less).\n";

int main(int argc, char **argv)
{
    bench::answerHelp(argc, argv, kUsage, false);
    if (argc == 4 && std::strcmp(argv[1], "--run") == 0)
        return runOne(argv[2], argv[3]);
    const int rounds = argc > 1 ? std::max(1, atoi(argv[1])) : 5;
    char dir[] = "/tmp/qv-bench-tools-dir-XXXXXX";
    if (!mkdtemp(dir))
        return 1;
    const std::string base(dir);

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
    // UTF-8 of several scripts: ASCII words, Latin-1, the euro sign, Cyrillic, CJK and an emoji.
    std::vector<uint8_t> utf8;
    utf8.reserve((64u << 20) + 8);
    static const char *pieces[] = {"record ", "\xc3\xa9t\xc3\xa9 ", "\xe2\x82\xac" "5 ", "\xd0\xb7\xd0\xb2\xd1\x83\xd0\xba ",
                                   "\xe9\x9f\xb3 ", "\xf0\x9f\x8e\xb5 ", "\n"};
    while (utf8.size() < (64u << 20)) {
        const char *w = pieces[rng() % 7];
        utf8.insert(utf8.end(), w, w + strlen(w));
    }
    std::vector<uint8_t> win(64u << 20);
    for (size_t i = 0; i < win.size(); ++i)
        win[i] = i % 9 == 8 ? uint8_t(0xE0 + rng() % 32) : text[i];
    win[0] = 'a'; // no mark: the name says what it is
    std::vector<uint8_t> marked(utf8.size() + 3);
    marked[0] = 0xEF;
    marked[1] = 0xBB;
    marked[2] = 0xBF;
    std::copy(utf8.begin(), utf8.end(), marked.begin() + 3);
    const std::string crcPath = base + "/random.bin", textPath = base + "/text.txt", utf8Path = base + "/utf8.txt",
                      winPath = base + "/win.txt", markedPath = base + "/marked.txt";
    if (!writeFile(crcPath, random) || !writeFile(textPath, text) || !writeFile(utf8Path, utf8) ||
        !writeFile(winPath, win) || !writeFile(markedPath, marked))
        return 1;
    const std::vector<InMemoryCase> inMemory = {
        {"UTF-8 to UTF-16", "utf8", &utf8, "UTF-8"},
        {"normalising Windows-1252", "win1252", &win, "WINDOWS-1252"},
        {"normalising marked UTF-8", "marked", &marked, "UTF-8"},
    };
    if (PlatformOpen() != 0 || !compareInMemory(inMemory, rounds))
        return 1;
    PlatformClose();

    // Freed before the runs: a child's peak memory counts this process's until it starts the
    // program.
    for (std::vector<uint8_t> *v : {&random, &text, &utf8, &win, &marked})
        std::vector<uint8_t>().swap(*v);

    const std::vector<Case> cases = {
        {"CRC-32, 256 MiB (python3 zlib.crc32)", "crc", crcPath,
         {"python3", "-c", "import sys,zlib\nprint(zlib.crc32(open(sys.argv[1],'rb').read()))", crcPath}},
        {"zlib level 6, 64 MiB of text (gzip -6)", "zlib", textPath, {"gzip", "-6", "-c", textPath}},
        {"pattern replacement, 64 MiB of text (sed -E)", "munge", textPath,
         {"sed", "-E", "s/([a-z]+)ion/\\1og/g", textPath}},
        {"UTF-8 to UTF-16, 64 MiB (iconv)", "utf8", utf8Path, {"iconv", "-f", "UTF-8", "-t", "UTF-16LE", utf8Path}},
        {"normalising Windows-1252, 64 MiB (iconv)", "win1252", winPath,
         {"iconv", "-f", "WINDOWS-1252", "-t", "UTF-16LE", winPath}},
        {"normalising marked UTF-8, 64 MiB (iconv)", "marked", markedPath,
         {"iconv", "-f", "UTF-8", "-t", "UTF-16LE", markedPath}},
    };
    std::printf("Whole processes, %d rounds: CPU seconds (user + system), ratio = tool / ours\n", rounds);
    const std::string exe = bench::selfPath();
    for (const Case &c : cases)
        if (!bench::compareProcesses(c.label, {exe, "--run", c.op, c.file}, c.tool, rounds))
            return 1;
    for (const std::string &p : {crcPath, textPath, utf8Path, winPath, markedPath})
        unlink(p.c_str());
    rmdir(dir);
    return 0;
}
