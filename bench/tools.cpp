// Tools library against the standard tools, each side timed as a whole process on the same file:
// this program run again with --run reads the file, does the work and writes the result to
// standard output, as the tool does (the text conversions piece by piece, as iconv streams).
// CRC-32 against python3's zlib.crc32, 'zlib' handle compression against gzip -6, pattern
// replacement against sed -E, UTF-8 to UTF-16 and the normalisation of Windows-1252 and of marked
// UTF-8 text against iconv.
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
#include <malloc.h>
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

// A terminated UTF-8 string of n bytes in one pass into a block sized by the bound (a byte never
// gives more than one unit), as a caller does who does not need the exact size first. The
// block's pages past the result are never touched.
IndirectHandle utf8ToUtf16(const uint8_t *terminated, uint32_t n)
{
    IndirectHandle out = IndirectAllocate(n * 2 + 2);
    if (!out)
        return nullptr;
    auto *units = reinterpret_cast<uint16_t *>(out->bytes);
    convert_UTF8_to_UTF16(units, terminated, n * 2 + 2, 0xFFFFFFFF, true);
    out->size = unicode_bytecount(units);
    return out;
}

// Bytes at the end of a piece of UTF-8 that begin a character the piece does not hold whole.
uint32_t cutCharacter(const uint8_t *bytes, uint32_t n)
{
    uint32_t lead = n;
    while (lead > 0 && n - lead < 4 && (bytes[lead - 1] & 0xC0) == 0x80)
        --lead;
    if (lead == 0)
        return 0;
    const uint8_t b = bytes[lead - 1];
    const uint32_t length = b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : b >= 0xC0 ? 2 : 1;
    return n - (lead - 1) < length ? n - (lead - 1) : 0;
}

// A text conversion as a stream, the way iconv works through a file: pieces of 1 MiB read into
// one handle, each converted and written, so that the process keeps reusing the same memory. A
// piece of UTF-8 ends at a whole character; the rest opens the next piece. Every piece of marked
// UTF-8 starts with the mark (the first with its own), and the UTF-16 mark that each normalised
// piece starts with is written only for the first.
bool convertStream(const std::string &op, int fd)
{
    constexpr uint32_t kPiece = 1u << 20;
    // The blocks of each piece come from the heap and go back to it: left to itself, malloc maps
    // every block of a few MiB afresh and returns it at once, and each piece would pay for first
    // touches of new pages.
    mallopt(M_MMAP_THRESHOLD, 32 << 20);
    mallopt(M_TRIM_THRESHOLD, 64 << 20);
    const bool utf8 = op == "utf8", marked = op == "marked";
    const uint32_t mark = marked ? 3 : 0;
    IndirectHandle piece = IndirectAllocate(kPiece + mark + 4);
    if (!piece)
        return false;
    uint32_t held = 0; // bytes of the piece already in place: a mark and the rest of a character
    bool first = true, ok = true, end = false;
    while (ok && !end) {
        ok = IndirectSetSize(piece, kPiece + mark + 4) == 0;
        uint32_t got = held;
        while (ok && got < held + kPiece) {
            const ssize_t r = read(fd, piece->bytes + got, held + kPiece - got);
            if (r == 0)
                end = true;
            if (r <= 0)
                break;
            got += uint32_t(r);
        }
        const uint32_t textStart = first ? 0 : mark;
        if (!ok || (end && got == textStart))
            break;
        const uint32_t rest = end || op == "win1252" ? 0 : cutCharacter(piece->bytes + textStart, got - textStart);
        uint8_t carried[4];
        memcpy(carried, piece->bytes + got - rest, rest);
        if (utf8) {
            piece->bytes[got - rest] = 0;
            IndirectHandle out = utf8ToUtf16(piece->bytes, got - rest);
            ok = out && writeAll(out->bytes, out->size);
            IndirectDeallocate(out);
        } else {
            ok = IndirectSetSize(piece, got - rest) == 0 &&
                 IndirectNormalizeUnicode(piece, marked ? "" : "Windows-1252") == 0 &&
                 writeAll(piece->bytes + (first ? 0 : 2), piece->size - (first ? 0 : 2));
        }
        held = 0;
        if (marked) {
            memcpy(piece->bytes, "\xEF\xBB\xBF", 3);
            held = 3;
        }
        memcpy(piece->bytes + held, carried, rest);
        held += rest;
        first = false;
    }
    IndirectDeallocate(piece);
    return ok;
}

// One side of a comparison: the work of `op` on the file, its result on standard output.
int runOne(const std::string &op, const char *path)
{
    if (PlatformOpen() != 0)
        return 1;
    if (op == "utf8" || op == "win1252" || op == "marked") {
        const int fd = open(path, O_RDONLY);
        const bool ok = fd >= 0 && convertStream(op, fd);
        if (fd >= 0)
            close(fd);
        PlatformClose();
        return ok ? 0 : 1;
    }
    IndirectHandle h = readHandle(path);
    if (!h)
        return 1;
    bool ok = true;
    if (op == "crc") {
        std::printf("%u\n", MemoryChecksum(h->bytes, h->size));
    } else if (op == "zlib") {
        ok = IndirectCompress(h, kCompressZlib, nullptr) == 0 && writeAll(h->bytes, h->size);
    } else if (op == "munge") {
        ok = IndirectRegExpMunge(h, "([a-z]+)ion", "\\1og", kRegExpAll, 0) >= 0 && writeAll(h->bytes, h->size);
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
        IndirectHandle units = utf8ToUtf16(terminated.data(), uint32_t(bytes.size()));
        cpu = bench::threadCpu() - t0;
        if (units && out)
            out->assign(units->bytes, units->bytes + units->size);
        const bool ok = units != nullptr;
        IndirectDeallocate(units);
        return ok ? cpu : -1;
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
// output: the same work as ours, without either side's file handling. The block comes from the
// same allocator as ours (large ones get huge pages), so that neither side's first touches of
// fresh memory cost more than the other's.
double iconvInMemory(const char *from, const std::vector<uint8_t> &bytes, std::vector<uint8_t> *out)
{
    iconv_t cd = iconv_open("UTF-16LE", from);
    if (cd == iconv_t(-1))
        return -1;
    const double t0 = bench::threadCpu();
    size_t left = bytes.size(), room = bytes.size() * 2 + 2;
    IndirectHandle block = IndirectAllocate(uint32_t(room));
    char *in = reinterpret_cast<char *>(const_cast<uint8_t *>(bytes.data()));
    char *o = block ? reinterpret_cast<char *>(block->bytes) : nullptr;
    const size_t converted = block ? iconv(cd, &in, &left, &o, &room) : size_t(-1);
    const double cpu = bench::threadCpu() - t0;
    iconv_close(cd);
    if (converted != size_t(-1) && out)
        out->assign(block->bytes, reinterpret_cast<uint8_t *>(o));
    IndirectDeallocate(block);
    return converted == size_t(-1) ? -1 : cpu;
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
    std::string label;
    std::string op, file;
    std::vector<std::string> tool;
};

// The interpreter that `python3` from PATH finally runs. On machines where PATH's python3 is a
// version manager's shim, every start pays for the shim (seconds, on some), which is not the
// tool's cost; the CRC row is timed both ways. Empty when it cannot be told.
std::string realPython()
{
    FILE *p = popen("python3 -c 'import os,sys; print(os.path.realpath(sys.executable))' 2>/dev/null", "r");
    if (!p)
        return {};
    char line[4096] = {};
    const bool read = fgets(line, sizeof line, p) != nullptr;
    const int status = pclose(p);
    std::string path = read && status == 0 ? std::string(line) : std::string();
    while (!path.empty() && (path.back() == '\n' || path.back() == '\r'))
        path.pop_back();
    return !path.empty() && path[0] == '/' && access(path.c_str(), X_OK) == 0 ? path : std::string();
}


} // namespace

constexpr const char kUsage[] =
    "Usage: bench_tools [ROUNDS]\n"
    "First the three text conversions in memory, ours against iconv(3) on the same bytes (CPU of\n"
    "this thread; the outputs are checked equal once). Then each case twice per round, interleaved\n"
    "(ROUNDS, default 5): this program run again as a whole process doing the work on a file and\n"
    "writing the result to standard output, and the standard tool on the same file (CPU from wait4,\n"
    "wall time, peak resident memory). Cases: CRC-32 of 256 MiB against python3 zlib.crc32, twice:\n"
    "python3 started from PATH, and the interpreter it resolves to started directly; 'zlib'\n"
    "compression of 64 MiB of text against gzip -6; 's/([a-z]+)ion/\\1og/g' over that text against\n"
    "sed -E; UTF-8 to UTF-16 of 64 MiB of mixed-script text (one pass into a block of the bound's\n"
    "size) against iconv -f UTF-8 -t UTF-16LE; normalising 64 MiB of Windows-1252 text and of\n"
    "marked UTF-8 text to UTF-16 against iconv on the same files (the three conversions stream the\n"
    "file in 1 MiB pieces, as iconv does). Prints per case the ranges and medians and the CPU ratio\n"
    "tool / ours (above 1: ours costs less).\n";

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

    const char *crcScript = "import sys,zlib\nprint(zlib.crc32(open(sys.argv[1],'rb').read()))";
    const std::string python = realPython();
    if (python.empty()) {
        std::fprintf(stderr, "bench_tools: cannot tell which interpreter python3 runs\n");
        return 1;
    }
    std::printf("python3 from PATH runs %s\n", python.c_str());
    const std::vector<Case> cases = {
        {"CRC-32, 256 MiB (python3 from PATH, zlib.crc32)", "crc", crcPath, {"python3", "-c", crcScript, crcPath}},
        {"CRC-32, 256 MiB (" + python + ", zlib.crc32)", "crc", crcPath, {python, "-c", crcScript, crcPath}},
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
        if (!bench::compareProcesses(c.label.c_str(), {exe, "--run", c.op, c.file}, c.tool, rounds))
            return 1;
    for (const std::string &p : {crcPath, textPath, utf8Path, winPath, markedPath})
        unlink(p.c_str());
    rmdir(dir);
    return 0;
}
