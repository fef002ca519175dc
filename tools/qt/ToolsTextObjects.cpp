/*
 * Converts between QString and Mac OS Roman C strings, zero-terminated UTF-16 and indirect
 * handles. Both conversions to C strings pass through macBytes, so they agree on one byte per code
 * point. A handle is tested for Unicode first and is read as Mac OS Roman when that test or the
 * normalisation fails. The functions share no state of their own, and blocks they return belong to
 * the caller.
 */
#include "ToolsTextObjects.h"

#include "ToolsEncoding.h"
#include "ToolsUnicode.h"

#include <QList>
#include <QStringView>

#include <cstring>
#include <vector>

namespace {

// The text's code points as Mac OS Roman bytes.
QByteArray macBytes(const QString &text, uint32_t maxChars)
{
    // toUcs4 joins a surrogate pair before the lookup, so such a character costs one byte and
    // counts once against maxChars.
    QByteArray out;
    uint32_t chars = 0;
    for (char32_t c : QStringView(text).toUcs4()) {
        if (maxChars != 0xFFFFFFFFu && chars >= maxChars)
            break;
        out.append(char(UnicodePoint2Char8(c)));
        ++chars;
    }
    return out;
}

} // namespace

QString CFStringCreateFromString(const char *string, uint32_t maxLength)
{
    QString out;
    if (!string)
        return out;
    for (uint32_t i = 0; i < maxLength && string[i]; ++i) {
        const uint8_t b = uint8_t(string[i]);
        // Without the cast to uint8_t above, a signed char of 128 or more would be sign-extended
        // and pass for a huge code point.
        const char32_t c = b < 128 ? b : Char8_2UnicodePoint(b);
        out.append(QString::fromUcs4(&c, 1));
    }
    return out;
}

QString CFStringCreateFromIndirect(IndirectHandle handle)
{
    if (!handle || handle->size == 0)
        return QString();
    if (IndirectIsUnicode(handle, nullptr)) {
        // Normalised on a copy, marked UTF-16 in host order comes back.
        IndirectHandle copy = IndirectDuplicate(handle);
        // The size test guards the read of units[0] below.
        if (copy && IndirectNormalizeUnicode(copy, "") == 0 && copy->size >= 2) {
            const auto *units = reinterpret_cast<const char16_t *>(copy->bytes);
            qsizetype n = qsizetype(copy->size / 2);
            // Normalised text may lack a mark, so the first unit is skipped just when it is one.
            qsizetype first = units[0] == 0xFEFF ? 1 : 0;
            const QString text = QString::fromUtf16(units + first, n - first);
            IndirectDeallocate(copy);
            return text;
        }
        IndirectDeallocate(copy);
    }
    // The handle carries no terminator of its own, so one is added; a zero byte inside the text
    // still ends the result early.
    std::vector<char> bytes(handle->bytes, handle->bytes + handle->size);
    bytes.push_back(0);
    return CFStringCreateFromString(bytes.data(), handle->size);
}

QString CFStringCreateFromUnicode(const uint16_t *string, uint32_t maxChars)
{
    if (!string)
        return QString();
    const uint16_t *end = UnicodeAdvanceCount(string, maxChars);
    return QString::fromUtf16(reinterpret_cast<const char16_t *>(string), end - string);
}

IndirectHandle IndirectInitializeFromCFString(const QString &text)
{
    std::vector<uint16_t> units;
    units.reserve(size_t(text.size()) + 1);
    units.push_back(0xFEFF);
    for (QChar c : text)
        units.push_back(c.unicode());
    return IndirectInitialize(units.data(), uint32_t(units.size() * 2));
}

uint32_t CF2CStringByteCount(const QString &text)
{
    return uint32_t(QStringView(text).toUcs4().size());
}

char *CF2CStringCopySafe(const QString &text, char *destination, uint32_t size, uint32_t maxChars)
{
    if (!destination || size == 0)
        return destination;
    const QByteArray bytes = macBytes(text, maxChars);
    // The earlier test for zero keeps size - 1 from wrapping. With size 4, a text of five bytes
    // keeps three.
    const uint32_t n = std::min<uint32_t>(uint32_t(bytes.size()), size - 1);
    memcpy(destination, bytes.constData(), n);
    destination[n] = 0;
    return destination;
}

uint32_t CF2UStringByteCount(const QString &text)
{
    return uint32_t(text.size()) * 2;
}

uint16_t *CF2UStringCopySafe(const QString &text, uint16_t *destination, uint32_t size, uint32_t maxChars)
{
    // The extra zero unit terminates the source, which UnicodeCopySafe needs to find its end.
    std::vector<uint16_t> units(size_t(text.size()) + 1, 0);
    if (!text.isEmpty())
        memcpy(units.data(), text.utf16(), size_t(text.size()) * 2);
    return UnicodeCopySafe(destination, units.data(), size, maxChars);
}

char *StringDuplicateFromCFString(const QString &text)
{
    const QByteArray bytes = macBytes(text, 0xFFFFFFFFu);
    auto *copy = static_cast<char *>(MemoryAllocate(uint32_t(bytes.size()) + 1));
    if (copy) {
        memcpy(copy, bytes.constData(), size_t(bytes.size()));
        copy[bytes.size()] = 0;
    }
    return copy;
}

uint16_t *UnicodeDuplicateFromCFString(const QString &text)
{
    auto *copy = static_cast<uint16_t *>(MemoryAllocate((uint32_t(text.size()) + 1) * 2));
    if (copy) {
        if (!text.isEmpty())
            memcpy(copy, text.utf16(), size_t(text.size()) * 2);
        copy[text.size()] = 0;
    }
    return copy;
}
