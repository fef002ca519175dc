/*
 * Answers string look-ups from parsed ".strings" files and finds resource paths by deliverable. A
 * look-up takes the one mutex over the prefix list and the cache, then asks for a table by file
 * path. The first request reads, decodes and parses the file into a hash; later ones reuse that
 * result, even when the file could not be opened. The prefix list is walked afresh on each
 * look-up, so a prefix registered late still takes effect.
 */
#include "LocalizedString.h"

#include <QFile>
#include <QStringDecoder>

#include <mutex>
#include <optional>
#include <utility>
#include <vector>

namespace plat {

namespace {

constexpr int kStringsSyntaxError = 3840;

struct Tables {
    std::mutex mutex;
    std::vector<std::pair<QString, QString>> prefixes; // deliverable, prefix
    // Entries are never removed: a path that could not be opened stays nullopt, and a file that
    // appears there later is not read.
    QHash<QString, std::optional<QHash<QString, QString>>> cache; // by file path; nullopt = none

    static Tables &instance()
    {
        static Tables t;
        return t;
    }

    // Called with the mutex held.
    const QHash<QString, QString> *table(const QString &path)
    {
        // The pointer returned leads into the cache, and a later insert may move the entries, so
        // the caller must finish with it before asking for another table or releasing the mutex.
        auto it = cache.find(path);
        if (it == cache.end()) {
            std::optional<QHash<QString, QString>> entry;
            QFile f(path);
            if (f.open(QIODevice::ReadOnly)) {
                QHash<QString, QString> t;
                Error e;
                if (!parseStringsTable(f.readAll(), &t, &e))
                    qWarning("String table %s: %s", qPrintable(path), qPrintable(e.localizedDescription()));
                // Reached after a syntax error too: the entries read before it are cached, so the
                // warning comes once per path.
                entry = std::move(t);
            }
            it = cache.insert(path, std::move(entry));
        }
        return it->has_value() ? &**it : nullptr;
    }
};

class Parser {
public:
    explicit Parser(QString text) : mText(std::move(text)) {}

    bool parse(QHash<QString, QString> *out)
    {
        for (;;) {
            skipSpaceAndComments();
            // skipSpaceAndComments returns nothing, so the flag carries its failure. Without this
            // test an unterminated comment would go on to token, which takes its "/" for a bare
            // key, and the message would speak of a missing "=".
            if (mFailed)
                return false;
            if (atEnd())
                return true;
            QString key, value;
            if (!token(&key))
                return fail("a quoted key was expected");
            skipSpaceAndComments();
            if (peek() == u';') {
                ++mPos;
                out->insert(key, key);
                continue;
            }
            if (peek() != u'=')
                return fail("\"=\" was expected");
            ++mPos;
            skipSpaceAndComments();
            if (!token(&value))
                return fail("a quoted value was expected");
            skipSpaceAndComments();
            if (peek() != u';')
                return fail("\";\" was expected");
            ++mPos;
            // A key that occurs twice keeps its last value, since insert replaces.
            out->insert(key, value);
        }
    }

    QString errorText() const { return mError; }

private:
    bool atEnd() const { return mPos >= mText.size(); }
    // At the end this gives a null QChar, which matches none of the characters tested for, so
    // callers may compare without asking atEnd first.
    QChar peek() const { return atEnd() ? QChar() : mText.at(mPos); }

    bool fail(const char *why)
    {
        int line = 1;
        for (qsizetype i = 0; i < mPos && i < mText.size(); ++i)
            line += mText.at(i) == u'\n';
        mError = QStringLiteral("line %1: %2").arg(line).arg(QLatin1String(why));
        mFailed = true;
        return false;
    }

    void skipSpaceAndComments()
    {
        while (!atEnd()) {
            const QChar c = peek();
            if (c.isSpace()) {
                ++mPos;
            } else if (c == u'/' && mPos + 1 < mText.size() && mText.at(mPos + 1) == u'*') {
                const qsizetype end = mText.indexOf(QStringLiteral("*/"), mPos + 2);
                if (end < 0) {
                    fail("unterminated comment");
                    return;
                }
                mPos = end + 2;
            } else if (c == u'/' && mPos + 1 < mText.size() && mText.at(mPos + 1) == u'/') {
                const qsizetype end = mText.indexOf(u'\n', mPos);
                mPos = end < 0 ? mText.size() : end + 1;
            } else {
                return;
            }
        }
    }

    // With "/" in the set, a comment mark inside a bare word belongs to the word: a//b is one
    // token.
    static bool isBareChar(QChar c)
    {
        return c.isLetterOrNumber() || c == u'_' || c == u'.' || c == u'-' || c == u'$' || c == u':' ||
               c == u'/';
    }

    static int hexValue(QChar c)
    {
        const char16_t u = c.unicode();
        if (u >= '0' && u <= '9')
            return u - '0';
        if (u >= 'a' && u <= 'f')
            return u - 'a' + 10;
        if (u >= 'A' && u <= 'F')
            return u - 'A' + 10;
        return -1;
    }

    // A quoted string with escapes, or a bare word.
    bool token(QString *out)
    {
        out->clear();
        if (peek() != u'"') {
            const qsizetype start = mPos;
            while (!atEnd() && isBareChar(peek()))
                ++mPos;
            *out = mText.mid(start, mPos - start);
            // An empty word is false with no message set; parse then reports what it expected at
            // this place.
            return mPos > start;
        }
        ++mPos;
        while (!atEnd()) {
            const QChar c = mText.at(mPos++);
            if (c == u'"')
                return true;
            if (c != u'\\') {
                out->append(c);
                continue;
            }
            if (atEnd())
                break;
            const QChar e = mText.at(mPos++);
            switch (e.unicode()) {
            case 'n': out->append(u'\n'); break;
            case 't': out->append(u'\t'); break;
            case 'r': out->append(u'\r'); break;
            case 'U':
            case 'u': {
                char16_t v = 0;
                int digits = 0;
                while (digits < 4 && !atEnd() && hexValue(peek()) >= 0) {
                    v = char16_t(v * 16 + hexValue(peek()));
                    ++mPos;
                    ++digits;
                }
                if (digits == 0)
                    return fail("\\U without hexadecimal digits");
                out->append(QChar(v));
                break;
            }
            default: out->append(e); break; // \" \\ \' and any other character stand for themselves
            }
        }
        return fail("unterminated string");
    }

    QString mText;
    qsizetype mPos = 0;
    bool mFailed = false;
    QString mError;
};

QString decodeText(const QByteArray &data)
{
    if (data.startsWith("\xFF\xFE") || data.startsWith("\xFE\xFF")) {
        QStringDecoder dec(data.startsWith("\xFF\xFE") ? QStringConverter::Utf16LE : QStringConverter::Utf16BE);
        return dec(data.mid(2));
    }
    QStringDecoder dec(QStringConverter::Utf8);
    return dec(data.startsWith("\xEF\xBB\xBF") ? data.mid(3) : data);
}

} // namespace

// *out is not cleared first: entries are added to what it holds, replacing equal keys.
bool parseStringsTable(const QByteArray &data, QHash<QString, QString> *out, Error *error)
{
    Parser p(decodeText(data));
    if (p.parse(out))
        return true;
    Error e{QStringLiteral("NSCocoaErrorDomain"), kStringsSyntaxError, {}};
    e.userInfo.insert(kLocalizedDescriptionKey,
                      QStringLiteral("The string table is damaged: %1.").arg(p.errorText()));
    setError(error, e);
    return false;
}

void registerResourcePrefix(const QString &deliverable, const QString &prefix)
{
    auto &t = Tables::instance();
    std::lock_guard lock(t.mutex);
    QString p = prefix;
    // The size limit keeps the bare resource root ":/" whole, while ":/quavix-studio//" becomes
    // ":/quavix-studio". A prefix may therefore still end in a slash, which is why the users below
    // test for one before adding theirs.
    while (p.size() > 2 && p.endsWith(QLatin1Char('/')))
        p.chop(1);
    for (auto &entry : t.prefixes)
        if (entry.first == deliverable) {
            // Replaced in place, the deliverable keeps its rank in the look-up order. The cache
            // goes by full path, so it needs no clearing.
            entry.second = p;
            return;
        }
    t.prefixes.emplace_back(deliverable, p);
}

QString localizedString(const QString &key, const QString &table)
{
    auto &t = Tables::instance();
    // Held to the end because the table pointers lead into the cache; a first look-up thus reads
    // its file while other threads wait.
    std::lock_guard lock(t.mutex);
    const QString file = QStringLiteral("strings/") + table + QStringLiteral(".strings");
    if (const auto *h = t.table(QStringLiteral(":/") + file)) {
        if (auto it = h->constFind(key); it != h->constEnd())
            return *it;
    }
    for (const auto &[deliverable, prefix] : t.prefixes) {
        const QString sep = prefix.endsWith(QLatin1Char('/')) ? QString() : QStringLiteral("/");
        if (const auto *h = t.table(prefix + sep + file)) {
            if (auto it = h->constFind(key); it != h->constEnd())
                return *it;
        }
    }
    return key;
}

QString resourcePath(const QString &deliverable, const QString &name)
{
    QString prefix;
    {
        // The lock covers only the copying of the prefix; the file system is asked after its
        // release.
        auto &t = Tables::instance();
        std::lock_guard lock(t.mutex);
        for (const auto &entry : t.prefixes)
            if (entry.first == deliverable)
                prefix = entry.second;
    }
    if (prefix.isEmpty())
        prefix = QStringLiteral(":/") + deliverable;
    const QString path = prefix + (prefix.endsWith(QLatin1Char('/')) ? QString() : QStringLiteral("/")) + name;
    return QFile::exists(path) ? path : QString();
}

} // namespace plat
