#pragma once
// The directive syntax the string formatters share: '%', flags, width, '.' precision, length,
// conversion. Not part of the library's interface.
#include <cstdarg>
#include <cstdint>

namespace tools_format {

enum Flags : uint32_t { kZero = 1, kMinus = 2, kPlus = 4, kSpace = 8, kHash = 16 };
enum class Length { Int, Short, Long, LongLong };

struct Directive {
    uint32_t flags = 0;
    int64_t width = -1;     // -1: none
    int64_t precision = -1; // -1: none
    Length length = Length::Int;
};

// A width or precision at p: '*' takes an int from args (negative: none), digits stop growing
// past 100000000; anything else leaves *value as it is.
template <class Char>
void readNumber(const Char *&p, va_list *args, int64_t *value)
{
    if (*p == '*') {
        const int v = va_arg(*args, int);
        *value = v < 0 ? -1 : v;
        ++p;
    } else if (*p >= '0' && *p <= '9') {
        *value = 0;
        for (; *p >= '0' && *p <= '9'; ++p)
            *value = *value < 100000000 ? *value * 10 + (*p - '0') : *value;
    }
}

// Reads what follows the '%' at p up to the conversion, on which p is left. bareDotIsZero: a '.'
// followed by neither '*' nor a digit means precision 0 (else none).
template <class Char>
Directive readDirective(const Char *&p, va_list *args, bool bareDotIsZero)
{
    Directive d;
    for (;; ++p) {
        if (*p == ' ')
            d.flags |= kSpace;
        else if (*p == '#')
            d.flags |= kHash;
        else if (*p == '+')
            d.flags |= kPlus;
        else if (*p == '-')
            d.flags |= kMinus;
        else if (*p == '0')
            d.flags |= kZero;
        else
            break;
    }
    readNumber(p, args, &d.width);
    if (*p == '.') {
        ++p;
        if (bareDotIsZero)
            d.precision = 0;
        readNumber(p, args, &d.precision);
    }
    if (*p == 'h') {
        d.length = Length::Short;
        ++p;
    } else if (*p == 'l' && p[1] == 'l') {
        d.length = Length::LongLong;
        p += 2;
    } else if (*p == 'l') {
        d.length = Length::Long;
        ++p;
    } else if (*p == 'L' || *p == 'q') {
        d.length = Length::LongLong;
        ++p;
    }
    return d;
}

// "%p": "0x" and the pointer's low 32 bits in eight upper-case hexadecimal digits.
inline void pointerText(const void *p, char text[10])
{
    const auto v = uint32_t(reinterpret_cast<uintptr_t>(p));
    text[0] = '0';
    text[1] = 'x';
    for (int i = 0; i < 8; ++i)
        text[2 + i] = "0123456789ABCDEF"[(v >> (28 - 4 * i)) & 0xF];
}

} // namespace tools_format
