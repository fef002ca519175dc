/*
 * Finds functions by name at run time by reading the ELF file behind a loaded image, and answers
 * the cursor queries through them. FindImageSymbol picks the image with visitImage, maps its file
 * and lets searchTable scan the symbol tables; lookupOnce keeps the resulting pointer in one
 * atomic per query. A query whose function is not found stores its fallback there instead.
 * CursorIsDrawnInFramebuffer falls back on ScoreboardCursorDrawn, which has a lookup and a
 * fallback of its own.
 */
#include "AVCaptureSymbols.h"

#include <atomic>
#include <cstring>
#include <elf.h>
#include <fcntl.h>
#include <link.h>
#include <regex.h>
#include <string>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr const char *kGraphicsImage = ".*/CoreGraphics$";

struct Match {
    regex_t *re = nullptr;
    std::string path;
    uintptr_t base = 0;
    bool found = false;
};

// A non-zero return stops dl_iterate_phdr, so the first image that matches wins; 0 moves on to the
// next one.
int visitImage(struct dl_phdr_info *info, size_t, void *data)
{
    auto *m = static_cast<Match *>(data);
    std::string path = info->dlpi_name ? info->dlpi_name : "";
    if (path.empty()) {
        // The main program carries no name in the list.
        char buf[4096];
        // readlink writes no terminating zero, so the path is built from the returned length.
        ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
        if (n <= 0)
            return 0;
        path.assign(buf, size_t(n));
    }
    if (regexec(m->re, path.c_str(), 0, nullptr, 0) != 0)
        return 0;
    m->path = path;
    m->base = info->dlpi_addr;
    m->found = true;
    return 1;
}

// Searches one symbol table of the mapped file: defined global symbols, or local ones.
bool searchTable(const uint8_t *file, size_t size, const Elf64_Shdr &tab, const Elf64_Shdr &strtab,
                 const char *name, bool locals, uint64_t *value)
{
    // The size is compared with what is left after the offset, so a huge value in the file cannot
    // wrap a sum and pass.
    if (tab.sh_entsize != sizeof(Elf64_Sym) || tab.sh_offset > size ||
        tab.sh_size > size - tab.sh_offset || strtab.sh_offset > size ||
        strtab.sh_size > size - strtab.sh_offset)
        return false;
    const auto *syms = reinterpret_cast<const Elf64_Sym *>(file + tab.sh_offset);
    size_t count = tab.sh_size / sizeof(Elf64_Sym);
    const char *strs = reinterpret_cast<const char *>(file + strtab.sh_offset);
    size_t nameLen = strlen(name);
    for (size_t i = 0; i < count; ++i) {
        const Elf64_Sym &s = syms[i];
        bool isLocal = ELF64_ST_BIND(s.st_info) == STB_LOCAL;
        if (isLocal != locals || s.st_shndx == SHN_UNDEF || s.st_name == 0)
            continue;
        // The name and its ending zero must fit in the rest of the string table: a 2-letter name
        // needs 3 bytes. Comparing the zero too keeps "ab" from matching "abc".
        if (s.st_name >= strtab.sh_size || strtab.sh_size - s.st_name <= nameLen)
            continue;
        if (memcmp(strs + s.st_name, name, nameLen + 1) == 0) {
            *value = s.st_value;
            return true;
        }
    }
    return false;
}

// Threads that meet an empty cache may each search and store. The fallback is cached like a found
// function, so an image loaded after the first call is not picked up.
template <typename Fn>
Fn lookupOnce(std::atomic<Fn> &cache, const char *name, Fn fallback)
{
    Fn f = cache.load(std::memory_order_acquire);
    if (!f) {
        f = reinterpret_cast<Fn>(FindImageSymbol(kGraphicsImage, name));
        if (!f)
            f = fallback;
        cache.store(f, std::memory_order_release);
    }
    return f;
}

using IntFn = int (*)();
std::atomic<IntFn> gVisible{nullptr}, gDrawn{nullptr}, gScoreboard{nullptr};

// Without the server's scoreboard: X servers hand out pictures without the cursor (it is an
// overlay, reported apart through XFixes), so the cursor is never in the captured pixels.
int noScoreboard() { return 1; }
// noScoreboard answers 1, which ScoreboardCursorDrawn turns into false, so with neither function
// found the result here is 0.
int drawnFallback() { return ScoreboardCursorDrawn() ? 1 : 0; }

} // namespace

uintptr_t FindImageSymbol(const char *pattern, const char *name)
{
    regex_t re;
    if (regcomp(&re, pattern, REG_NOSUB) != 0)
        return 0;
    Match m;
    m.re = &re;
    dl_iterate_phdr(visitImage, &m);
    regfree(&re);
    if (!m.found)
        return 0;

    int fd = open(m.path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return 0;
    struct stat st;
    uintptr_t result = 0;
    if (fstat(fd, &st) == 0 && size_t(st.st_size) >= sizeof(Elf64_Ehdr)) {
        size_t size = size_t(st.st_size);
        void *map = mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
        if (map != MAP_FAILED) {
            const auto *file = static_cast<const uint8_t *>(map);
            const auto *eh = reinterpret_cast<const Elf64_Ehdr *>(file);
            // e_shoff is tested against size before size - e_shoff is computed, which would
            // otherwise wrap. Only 64-bit files pass, as the structures read below are the Elf64
            // ones.
            bool ok = memcmp(eh->e_ident, ELFMAG, SELFMAG) == 0 && eh->e_ident[EI_CLASS] == ELFCLASS64 &&
                      eh->e_shentsize == sizeof(Elf64_Shdr) && eh->e_shoff < size &&
                      uint64_t(eh->e_shnum) * sizeof(Elf64_Shdr) <= size - eh->e_shoff;
            if (ok) {
                const auto *sh = reinterpret_cast<const Elf64_Shdr *>(file + eh->e_shoff);
                uint64_t value = 0;
                bool hit = false;
                // Exported (dynamic, then full table) symbols first, then local ones.
                for (int pass = 0; pass < 2 && !hit; ++pass)
                    for (uint32_t want : {uint32_t(SHT_DYNSYM), uint32_t(SHT_SYMTAB)})
                        for (int i = 0; i < eh->e_shnum && !hit; ++i)
                            if (sh[i].sh_type == want && sh[i].sh_link < eh->e_shnum)
                                hit = searchTable(file, size, sh[i], sh[sh[i].sh_link], name,
                                                  pass == 1, &value);
                // Symbol values are relative to the image's load base: base 0x10000 and value
                // 0x234 give 0x10234. A value of 0 counts as not found.
                if (hit && value)
                    result = m.base + uintptr_t(value);
            }
            munmap(map, size);
        }
    }
    close(fd);
    return result;
}

int CursorVisibleDefault() { return 1; }

int CursorIsVisible() { return lookupOnce<IntFn>(gVisible, "_CGCursorIsVisible", CursorVisibleDefault)(); }

int CursorIsDrawnInFramebuffer()
{
    return lookupOnce<IntFn>(gDrawn, "_CGCursorIsDrawnInFramebuffer", drawnFallback)();
}

bool ScoreboardCursorDrawn()
{
    int r = lookupOnce<IntFn>(gScoreboard, "_CGSScoreboard", noScoreboard)();
    return r == 0 || r == -201;
}
