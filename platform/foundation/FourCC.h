#pragma once
// Four-character codes ('lpcm', '!spc') as the 32-bit values the file formats and statuses use.
#include <QString>
#include <cstdint>

namespace plat {

constexpr uint32_t fourcc(const char (&s)[5])
{
    return (uint32_t(uint8_t(s[0])) << 24) | (uint32_t(uint8_t(s[1])) << 16) |
           (uint32_t(uint8_t(s[2])) << 8) | uint32_t(uint8_t(s[3]));
}

// Text form: the four characters when all are printable ASCII, else the decimal value.
QString fourccString(uint32_t code);

} // namespace plat
