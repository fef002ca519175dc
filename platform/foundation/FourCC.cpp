/*
 * Unpacks a code from its highest byte down, so 0x6C70636D reads "lpcm" and 0 reads "0".
 */
#include "FourCC.h"

namespace plat {

QString fourccString(uint32_t code)
{
    char c[4] = {char(code >> 24), char(code >> 16), char(code >> 8), char(code)};
    for (char ch : c)
        if (ch < 0x20 || ch > 0x7e)
            return QString::number(int32_t(code));
    return QString::fromLatin1(c, 4);
}

} // namespace plat
