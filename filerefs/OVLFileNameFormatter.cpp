/*
 * Works on the last path component in a fixed order: characters are replaced first and the encoded
 * length is measured last, so the byte limit holds for the name that is returned. fitBytes does
 * the cutting.
 */
#include "OVLFileNameFormatter.h"

#include <QFile>

namespace {

// The longest prefix of s whose encoded form fits in maxBytes, cut between code points.
QString fitBytes(const QString &s, int maxBytes)
{
    QString out;
    int used = 0;
    for (qsizetype i = 0; i < s.size();) {
        // A surrogate pair is measured and kept as one unit, so a cut cannot leave half a
        // character.
        qsizetype len = (s.at(i).isHighSurrogate() && i + 1 < s.size()) ? 2 : 1;
        int bytes = int(QFile::encodeName(s.mid(i, len)).size());
        if (used + bytes > maxBytes)
            break;
        out += s.mid(i, len);
        used += bytes;
        i += len;
    }
    return out;
}

} // namespace

QString OVLFileNameFormatter::stringObjectForValue(const QString &candidate) const
{
    if (candidate.isNull())
        return candidate;
    qsizetype slash = candidate.lastIndexOf(u'/');
    QString folder = candidate.left(slash + 1);
    QString name = candidate.mid(slash + 1);
    if (slash >= 0 && name.isEmpty())
        return candidate; // a folder path: nothing to name

    for (QChar &c : name) {
        if (c.unicode() < 0x20 || c.unicode() == 0x7F)
            c = u'-';
    }
    for (qsizetype i = 0; i < name.size() && name.at(i) == u'.'; ++i)
        name[i] = u'_';
    if (name.isEmpty())
        name = QStringLiteral("Untitled");

    if (QFile::encodeName(name).size() > kMaxNameBytes) {
        qsizetype dot = name.lastIndexOf(u'.');
        QString ext = dot > 0 ? name.mid(dot) : QString();
        int extBytes = int(QFile::encodeName(ext).size());
        // An ending over 32 bytes counts as part of the name and may be cut.
        if (extBytes > 32) {
            ext.clear();
            extBytes = 0;
        }
        QString stem = ext.isEmpty() ? name : name.left(dot);
        // For 300 letters and ".txt", extBytes is 4, so the stem is cut to 251 bytes and the
        // result has 255.
        name = fitBytes(stem, kMaxNameBytes - extBytes) + ext;
    }
    return folder + name;
}
