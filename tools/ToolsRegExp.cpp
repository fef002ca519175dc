#include "ToolsErrors.h"
#include "ToolsPrivate.h"
#include "ToolsStrings.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <regex.h>
#include <string>
#include <unordered_set>
#include <vector>

struct RegExpCompiled {
    uint32_t marker; // all ones
    regex_t regex;
};

namespace {

// Compiled blocks handed out and not yet disposed. A pattern argument is taken as compiled only
// when it is one of them: text that merely starts with four 0xFF bytes is compiled as text, not
// read as a block it is not.
std::mutex gCompiledMutex;
std::unordered_set<const void *> gCompiled;

bool isCompiled(const void *pattern)
{
    uint32_t marker;
    memcpy(&marker, pattern, sizeof marker); // a pattern text has at least its terminator; see below
    if (marker != 0xFFFFFFFFu)
        return false;
    std::lock_guard lock(gCompiledMutex);
    return gCompiled.count(pattern) != 0;
}

// glibc has no literal flag: literal patterns are escaped.
std::string escaped(const char *text)
{
    std::string out;
    for (const char *p = text; *p; ++p) {
        if (strchr(".[]()*+?{}|^$\\", *p))
            out += '\\';
        out += *p;
    }
    return out;
}

// The engine builds a copy of an atom for every repetition an interval asks for, and stacked
// repetition operators (which POSIX leaves undefined) make it blow up: a short pattern from
// outside could take gigabytes. Such patterns are refused as not compilable.
constexpr uint64_t kMaxPatternCost = 200000;

bool boundedPattern(const std::string &pattern)
{
    struct Level {
        uint64_t total = 0;
    };
    std::vector<Level> levels(1);
    uint64_t lastCost = 0;    // cost of the atom or group a repetition would apply to
    bool lastWasRepeat = false;
    for (size_t i = 0; i < pattern.size(); ++i) {
        const char c = pattern[i];
        uint64_t factor = 0; // repetitions of the last atom, 0 when c is no repetition
        if (c == '*' || c == '+' || c == '?') {
            factor = 2;
        } else if (c == '{' && i + 1 < pattern.size() && pattern[i + 1] >= '0' && pattern[i + 1] <= '9') {
            uint64_t m = 0, n = 0;
            size_t j = i + 1;
            for (; j < pattern.size() && pattern[j] >= '0' && pattern[j] <= '9'; ++j)
                m = std::min<uint64_t>(m * 10 + uint64_t(pattern[j] - '0'), 100000);
            n = m;
            if (j < pattern.size() && pattern[j] == ',') {
                n = m + 1;
                for (++j; j < pattern.size() && pattern[j] >= '0' && pattern[j] <= '9'; ++j)
                    n = std::min<uint64_t>((n == m + 1 ? 0 : n) * 10 + uint64_t(pattern[j] - '0'), 100000);
            }
            factor = std::max<uint64_t>(std::max(m, n), 1) + 1;
            while (j < pattern.size() && pattern[j] != '}')
                ++j;
            i = j;
        }
        if (factor) {
            if (lastWasRepeat)
                return false; // a repetition of a repetition
            levels.back().total += lastCost * (factor - 1);
            lastCost *= factor;
            lastWasRepeat = true;
        } else if (c == '(') {
            levels.emplace_back();
            lastWasRepeat = false;
            lastCost = 0;
            continue;
        } else if (c == ')' && levels.size() > 1) {
            lastCost = levels.back().total;
            levels.pop_back();
            levels.back().total += lastCost;
            lastWasRepeat = false;
        } else {
            if (c == '\\' && i + 1 < pattern.size())
                ++i;
            else if (c == '[') { // a bracket expression is one atom
                size_t j = i + 1;
                if (j < pattern.size() && pattern[j] == '^')
                    ++j;
                if (j < pattern.size() && pattern[j] == ']')
                    ++j;
                while (j < pattern.size() && pattern[j] != ']')
                    j += (pattern[j] == '[' && j + 1 < pattern.size() && strchr(":.=", pattern[j + 1])) ? 2 : 1;
                i = j;
            }
            lastCost = 1;
            levels.back().total += 1;
            lastWasRepeat = false;
        }
        if (levels.front().total > kMaxPatternCost || lastCost > kMaxPatternCost)
            return false;
        uint64_t sum = 0;
        for (const Level &l : levels)
            sum += l.total;
        if (sum > kMaxPatternCost)
            return false;
    }
    return true;
}

// glibc's matcher never returns when a repeated group has two alternatives that can both match
// the empty text, such as "(b?|x|)+", or one that can and one that starts with '^', such as
// "(^b|)+" (POSIX leaves empty alternatives undefined). And it builds a bounded repetition as
// copies of its atom, each optional copy with a closure over the ones after it: memory grows with
// the square of the optional copies ("a{1,4000}" takes about 130 MB, "(a|){4000}" over 1 GB).
// Such patterns are refused as not compilable.
constexpr uint64_t kMaxOptionalCopiesCost = 16000000; // about 140 MB in the engine

class PatternShapeScan {
public:
    explicit PatternShapeScan(const std::string &p) : mP(p) {}
    bool safe()
    {
        // A ')' without its '(' is an ordinary character: scan on past it.
        while (mI < mP.size() && !mBad) {
            alternatives();
            if (mI < mP.size())
                ++mI;
        }
        return !mBad;
    }

private:
    struct Shape {
        bool nullable = false;
        bool ambiguous = false; // holds a group with alternatives the matcher can loop on
        uint64_t size = 0;      // the engine's nodes, roughly
    };
    static uint64_t saturated(uint64_t v) { return std::min<uint64_t>(v, uint64_t(1) << 31); }

    Shape alternatives()
    {
        Shape group;
        int nullableBranches = 0, anchoredBranches = 0, branches = 0;
        for (;;) {
            const bool anchored = mI < mP.size() && mP[mI] == '^';
            const Shape b = branch();
            anchoredBranches += anchored && !b.nullable ? 1 : 0;
            ++branches;
            nullableBranches += b.nullable ? 1 : 0;
            group.nullable = group.nullable || b.nullable;
            group.ambiguous = group.ambiguous || b.ambiguous;
            group.size = saturated(group.size + b.size);
            if (mI < mP.size() && mP[mI] == '|') {
                ++mI;
                continue;
            }
            break;
        }
        group.ambiguous = group.ambiguous || nullableBranches >= 2 || (nullableBranches >= 1 && anchoredBranches >= 1);
        group.size = saturated(group.size + uint64_t(branches));
        return group;
    }
    Shape branch()
    {
        Shape b{true, false, 0};
        while (mI < mP.size() && mP[mI] != '|' && mP[mI] != ')' && !mBad) {
            const Shape piece = this->piece();
            b.nullable = b.nullable && piece.nullable;
            b.ambiguous = b.ambiguous || piece.ambiguous;
            b.size = saturated(b.size + piece.size);
        }
        return b;
    }
    // The bounds of an interval at mI ("{m}", "{m,}", "{m,n}"), moving past it.
    void interval(uint64_t *m, uint64_t *n)
    {
        ++mI;
        *m = 0;
        while (mI < mP.size() && mP[mI] >= '0' && mP[mI] <= '9')
            *m = std::min<uint64_t>(*m * 10 + uint64_t(mP[mI++] - '0'), 100000);
        *n = *m;
        if (mI < mP.size() && mP[mI] == ',') {
            ++mI;
            if (mI < mP.size() && mP[mI] >= '0' && mP[mI] <= '9') {
                *n = 0;
                while (mI < mP.size() && mP[mI] >= '0' && mP[mI] <= '9')
                    *n = std::min<uint64_t>(*n * 10 + uint64_t(mP[mI++] - '0'), 100000);
            } else {
                *n = *m + 1; // "{m,}": the copies and a starred one
            }
        }
        while (mI < mP.size() && mP[mI] != '}')
            ++mI;
        ++mI;
    }
    Shape piece()
    {
        Shape a = atom();
        for (;;) {
            if (mI >= mP.size())
                break;
            const char c = mP[mI];
            uint64_t m = 1, n = 1;
            if (c == '*' || c == '?') {
                m = 0;
                ++mI;
            } else if (c == '+') {
                n = 2;
                ++mI;
            } else if (c == '{' && mI + 1 < mP.size() && mP[mI + 1] >= '0' && mP[mI + 1] <= '9') {
                interval(&m, &n);
            } else {
                break;
            }
            if (a.ambiguous)
                mBad = true;
            const uint64_t copies = std::max<uint64_t>(std::max(m, n), 1);
            const uint64_t optional = a.nullable ? copies : copies - std::min(m, copies);
            const uint64_t span = saturated(optional * a.size);
            mOptionalCost = saturated(mOptionalCost + saturated(span * span));
            if (mOptionalCost > kMaxOptionalCopiesCost)
                mBad = true;
            a.nullable = a.nullable || m == 0;
            a.size = saturated(copies * a.size);
        }
        return a;
    }
    Shape atom()
    {
        const char c = mP[mI++];
        if (c == '(') {
            Shape g = alternatives();
            if (mI < mP.size() && mP[mI] == ')')
                ++mI;
            g.size = saturated(g.size + 1);
            return g;
        }
        if (c == '^' || c == '$')
            return {true, false, 1};
        if (c == '\\') {
            if (mI < mP.size())
                ++mI;
            // A back-reference matches nothing when its group did.
            return {mI - 1 < mP.size() && mP[mI - 1] >= '1' && mP[mI - 1] <= '9', false, 1};
        }
        if (c == '[') {
            size_t j = mI;
            if (j < mP.size() && mP[j] == '^')
                ++j;
            if (j < mP.size() && mP[j] == ']')
                ++j;
            while (j < mP.size() && mP[j] != ']')
                j += (mP[j] == '[' && j + 1 < mP.size() && strchr(":.=", mP[j + 1])) ? 2 : 1;
            mI = std::min(j + 1, mP.size());
        }
        return {false, false, 1};
    }

    const std::string &mP;
    size_t mI = 0;
    bool mBad = false;
    uint64_t mOptionalCost = 0;
};

int compile(regex_t *regex, const std::string &source, int flags)
{
    if (!boundedPattern(source) || !PatternShapeScan(source).safe())
        return REG_BADRPT;
    return regcomp(regex, source.c_str(), flags);
}

// A compiled pattern for one operation: the caller's block, or one compiled here and freed after.
struct Pattern {
    regex_t own;
    const regex_t *regex = nullptr;
    int error = 0;

    Pattern(const void *pattern, uint32_t options, bool wantSubexpressions)
    {
        if (!pattern) {
            error = REG_BADPAT;
            return;
        }
        const char *text = static_cast<const char *>(pattern);
        // Only a text of at least four bytes can be a block's marker.
        if (text[0] && text[1] && text[2] && isCompiled(pattern)) {
            regex = &static_cast<const RegExpCompiled *>(pattern)->regex;
            return;
        }
        int flags = REG_EXTENDED | REG_NEWLINE;
        if (options & kRegExpCaseInsensitive)
            flags |= REG_ICASE;
        if (!wantSubexpressions)
            flags |= REG_NOSUB;
        try {
            const std::string source = (options & kRegExpLiteral) ? escaped(text) : std::string(text);
            error = compile(&own, source, flags);
        } catch (const std::bad_alloc &) {
            error = REG_ESPACE;
        }
        if (error == 0)
            regex = &own;
    }
    ~Pattern()
    {
        if (regex == &own)
            regfree(&own);
    }
    int32_t status() const { return error == REG_ESPACE ? kToolsMemoryErr : kToolsRegExpErr; }
};

// One search of text[0, end) from start. 0 match, REG_NOMATCH, or an engine error.
int search(const Pattern &p, const char *text, uint32_t start, uint32_t end, regmatch_t m[10])
{
    m[0].rm_so = regoff_t(start);
    m[0].rm_eo = regoff_t(end);
    int flags = REG_STARTEND;
    if (start > 0 && text[start - 1] != '\n' && text[start - 1] != '\r')
        flags |= REG_NOTBOL;
    return regexec(p.regex, text, 10, m, flags);
}

int searchFrom(const Pattern &p, const char *text, uint32_t start, uint32_t end, char before, regmatch_t m[10])
{
    m[0].rm_so = regoff_t(start);
    m[0].rm_eo = regoff_t(end);
    int flags = REG_STARTEND;
    if (start > 0 && before != '\n' && before != '\r')
        flags |= REG_NOTBOL;
    return regexec(p.regex, text, 10, m, flags);
}

void fill(RegExpMatch out[10], const regmatch_t m[10])
{
    for (int i = 0; i < 10; ++i) {
        const bool took = m[i].rm_so >= 0;
        out[i].matched = took;
        out[i].start = took ? uint32_t(m[i].rm_so) : 0;
        out[i].end = took ? uint32_t(m[i].rm_eo) : 0;
    }
}

// The start of the line after position at (a CR LF pair is one line end); end when none.
uint32_t nextLine(const char *text, uint32_t at, uint32_t end)
{
    while (at < end && text[at] != '\n' && text[at] != '\r')
        ++at;
    if (at >= end)
        return end;
    if (text[at] == '\r' && at + 1 < end && text[at + 1] == '\n')
        return at + 2;
    return at + 1;
}

// Where the search after a match continues.
uint32_t nextStart(const char *text, uint32_t matchStart, uint32_t matchEnd, uint32_t end, uint32_t options)
{
    if (options & kRegExpLineMode)
        return nextLine(text, matchEnd, end);
    return matchEnd + (matchEnd == matchStart ? 1 : 0);
}

bool keepSearching(uint32_t options, uint32_t position, uint32_t end)
{
    return (options & (kRegExpLineMode | kRegExpAll)) && position < end;
}

// Search loop of the Param forms: answers the engine's status (0 or REG_NOMATCH for the last).
int searchAll(const Pattern &p, const char *text, uint32_t end, uint32_t options, uint32_t position,
              RegExpMatch *records, bool *found)
{
    *found = false;
    regmatch_t m[10];
    while (position <= end) {
        const int r = search(p, text, position, end, m);
        if (r == REG_NOMATCH)
            return 0;
        if (r != 0)
            return r;
        *found = true;
        if (records)
            fill(records, m);
        position = nextStart(text, uint32_t(m[0].rm_so), uint32_t(m[0].rm_eo), end, options);
        if (!keepSearching(options, position, end))
            break;
    }
    return 0;
}

// The replacement for one match: \1 to \9 stand for the subexpressions' text.
bool expand(std::string &out, const char *replacement, const char *text, const regmatch_t m[10], bool literal)
{
    try {
        out.clear();
        for (const char *r = replacement ? replacement : ""; *r; ++r) {
            if (!literal && r[0] == '\\' && r[1] >= '1' && r[1] <= '9') {
                const regmatch_t &sub = m[r[1] - '0'];
                if (sub.rm_so >= 0)
                    out.append(text + sub.rm_so, size_t(sub.rm_eo - sub.rm_so));
                ++r;
            } else {
                out += *r;
            }
        }
        return true;
    } catch (const std::bad_alloc &) {
        return false;
    }
}

// After the replacement of [start, start + inserted): empty matches take one more character,
// so that a pattern matching nothing cannot insert at the same place for ever.
uint32_t afterReplacement(const char *text, uint32_t matchStart, uint32_t matchEnd, uint32_t inserted,
                          uint32_t end, uint32_t options)
{
    const uint32_t at = matchStart + inserted;
    if (options & kRegExpLineMode)
        return nextLine(text, at, end);
    return at + (matchStart == matchEnd ? 1 : 0);
}

// The handle's text for the engine, with a zero byte after it (the engine's callers may look for
// one even with the length given): in place, or in a copy for a locked handle.
struct HandleText {
    std::string copy;
    const char *text = nullptr;

    bool take(IndirectHandle h)
    {
        if (ToolsIndirectTerminate(h)) {
            text = reinterpret_cast<const char *>(h->bytes);
            return true;
        }
        try {
            copy.assign(h->bytes ? reinterpret_cast<const char *>(h->bytes) : "", h->size);
        } catch (const std::bad_alloc &) {
            return false;
        }
        text = copy.c_str();
        return true;
    }
};

} // namespace

extern "C" {

RegExpCompiled *RegExpCreate(const char *pattern, uint32_t options)
{
    if (!pattern)
        return nullptr;
    auto *block = static_cast<RegExpCompiled *>(MemoryAllocate(sizeof(RegExpCompiled)));
    if (!block)
        return nullptr;
    block->marker = 0xFFFFFFFFu;
    int flags = REG_EXTENDED | REG_NEWLINE;
    if (options & kRegExpCaseInsensitive)
        flags |= REG_ICASE;
    int error = REG_ESPACE;
    try {
        const std::string source = (options & kRegExpLiteral) ? escaped(pattern) : std::string(pattern);
        error = compile(&block->regex, source, flags);
        if (error == 0) {
            std::lock_guard lock(gCompiledMutex);
            gCompiled.insert(block);
        }
    } catch (const std::bad_alloc &) {
        if (error == 0)
            regfree(&block->regex);
        error = REG_ESPACE;
    }
    if (error != 0) {
        MemoryDeallocate(block);
        return nullptr;
    }
    return block;
}

int32_t RegExpDispose(RegExpCompiled *pattern)
{
    if (!pattern)
        return kToolsPlatformParamErr;
    {
        std::lock_guard lock(gCompiledMutex);
        if (!gCompiled.erase(pattern))
            return kToolsPlatformParamErr;
    }
    regfree(&pattern->regex);
    return MemoryDeallocate(pattern);
}

bool StringRegExp(const char *string, const void *pattern, uint32_t *start, uint32_t *end)
{
    if (!string)
        return false;
    const Pattern p(pattern, 0, start || end);
    if (!p.regex)
        return false;
    regmatch_t m[10];
    if (search(p, string, 0, uint32_t(strlen(string)), m) != 0)
        return false;
    if (start)
        *start = uint32_t(m[0].rm_so);
    if (end)
        *end = uint32_t(m[0].rm_eo);
    return true;
}

bool StringRegExpParam(const char *string, const void *pattern, uint32_t options, uint32_t startPosition,
                       RegExpMatch matches[10])
{
    if (!string)
        return false;
    const uint32_t end = uint32_t(strlen(string));
    if (startPosition > end)
        return false;
    const Pattern p(pattern, options, matches != nullptr);
    if (!p.regex)
        return false;
    bool found;
    return searchAll(p, string, end, options, startPosition, matches, &found) == 0 && found;
}

bool StringRegExpMungeSafe(char *string, uint32_t size, const void *pattern, const char *replacement,
                           uint32_t options, uint32_t startOffset)
{
    if (!string || size == 0)
        return false;
    uint32_t end = uint32_t(strnlen(string, size));
    if (end >= size) {
        end = size - 1; // the text the size allows
        string[end] = 0;
    }
    const Pattern p(pattern, options, true);
    if (!p.regex)
        return false;
    const bool literal = options & kRegExpLiteral;
    bool changed = false;
    std::string expansion;
    uint32_t position = startOffset;
    regmatch_t m[10];
    while (position <= end) {
        if (search(p, string, position, end, m) != 0)
            break;
        const uint32_t ms = uint32_t(m[0].rm_so), me = uint32_t(m[0].rm_eo);
        if (ms >= size) {
            changed = true;
            break;
        }
        if (!expand(expansion, replacement, string, m, literal)) {
            changed = true; // the replacement could not be built
            break;
        }
        const uint64_t e = expansion.size();
        uint32_t inserted;
        if (ms + e >= size) {
            inserted = size - 1 - ms;
            memcpy(string + ms, expansion.data(), inserted);
            end = size - 1;
        } else {
            inserted = uint32_t(e);
            const uint64_t whole = std::min<uint64_t>(ms + e + (end - me), size - 1);
            memmove(string + ms + inserted, string + me, size_t(whole - ms - inserted));
            memcpy(string + ms, expansion.data(), inserted);
            end = uint32_t(whole);
        }
        string[end] = 0;
        changed = true;
        position = afterReplacement(string, ms, me, inserted, end, options);
        if (!keepSearching(options, position, end))
            break;
    }
    return changed;
}

int32_t IndirectRegExp(IndirectHandle handle, const void *pattern, RegExpMatch *match)
{
    if (!handle)
        return kToolsParamErr;
    const Pattern p(pattern, 0, true);
    if (!p.regex)
        return p.status();
    regmatch_t m[10];
    HandleText t;
    if (!t.take(handle))
        return kToolsMemoryErr;
    const int r = search(p, t.text, 0, handle->size, m);
    if (r != 0 && r != REG_NOMATCH)
        return r == REG_ESPACE ? kToolsMemoryErr : kToolsRegExpErr;
    if (match) {
        match->matched = r == 0;
        match->start = r == 0 ? uint32_t(m[0].rm_so) : 0;
        match->end = r == 0 ? uint32_t(m[0].rm_eo) : 0;
    }
    return kToolsNoErr;
}

int32_t IndirectRegExpParam(IndirectHandle handle, const void *pattern, uint32_t options, uint32_t startPosition,
                            RegExpMatch matches[10])
{
    if (!handle || startPosition > handle->size)
        return kToolsParamErr;
    const Pattern p(pattern, options, matches != nullptr);
    if (!p.regex)
        return p.status();
    HandleText t;
    if (!t.take(handle))
        return kToolsMemoryErr;
    bool found;
    const int r = searchAll(p, t.text, handle->size, options, startPosition, matches, &found);
    if (r != 0)
        return r == REG_ESPACE ? kToolsMemoryErr : kToolsRegExpErr;
    return kToolsNoErr;
}

int32_t IndirectRegExpMunge(IndirectHandle handle, const void *pattern, const char *replacement, uint32_t options,
                            uint32_t startOffset)
{
    if (!handle)
        return kToolsParamErr;
    const Pattern p(pattern, options, true);
    if (!p.regex)
        return p.status();
    if (startOffset > handle->size)
        return kToolsNoErr;
    HandleText t;
    if (!t.take(handle))
        return kToolsMemoryErr;
    // The result is built in one pass and replaces the contents once: splicing each match into
    // the handle would move its whole tail every time. Searches run over the original text; the
    // next one starts where the replaced text ends, as it would in the grown handle.
    const char *text = t.text;
    const uint32_t end = handle->size;
    const bool literal = options & kRegExpLiteral;
    std::string expansion, result;
    uint32_t copied = 0;     // original bytes up to here are in result
    uint32_t position = startOffset;
    bool changed = false;
    int32_t status = kToolsNoErr;
    regmatch_t m[10];
    try {
        while (position <= end) {
            // At the start of a line when the byte before, in the text as replaced so far, ends one.
            const char before = position == 0 ? '\n'
                                : position == copied && !result.empty() ? result.back()
                                                                         : text[position - 1];
            const int r = searchFrom(p, text, position, end, before, m);
            if (r == REG_NOMATCH)
                break;
            if (r != 0) {
                status = r == REG_ESPACE ? kToolsMemoryErr : kToolsRegExpErr;
                break;
            }
            const uint32_t ms = uint32_t(m[0].rm_so), me = uint32_t(m[0].rm_eo);
            if (!expand(expansion, replacement, text, m, literal))
                break; // counts as a change made
            result.append(text + copied, ms - copied);
            result += expansion;
            copied = me;
            changed = true;
            if (options & kRegExpLineMode) {
                position = nextLine(text, me, end);
            } else {
                position = me;
                if (ms == me) { // an empty match takes the next byte with it
                    if (me < end)
                        result += text[me];
                    copied = ++position;
                }
            }
            if (!keepSearching(options, position, end))
                break;
        }
        if (changed) {
            if (copied < end)
                result.append(text + copied, end - copied);
            if (result.size() > 0xFFFFFFFFu)
                return kToolsMemoryErr;
        }
    } catch (const std::bad_alloc &) {
        return kToolsMemoryErr;
    }
    if (changed && IndirectReplaceData(handle, result.data(), uint32_t(result.size())) != kToolsNoErr)
        return status;
    return status;
}

} // extern "C"
