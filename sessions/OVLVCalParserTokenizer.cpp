/*
 * Walks a list of lines with one position, mNext, and hands out the next block or property line at
 * each nextGroup call. endOfGroup looks ahead without moving that position, so a block is consumed
 * only once its end is known.
 */
#include "OVLVCalParserTokenizer.h"

OVLVCalParserTokenizer::OVLVCalParserTokenizer(const QStringList &lines) : mLines(lines) {}

void OVLVCalParserTokenizer::setLines(const QStringList &lines)
{
    mLines = lines;
    mNext = 0;
}

// "BEGIN:VEVENT" gives "VEVENT"; a line without a colon gives a null string.
QString OVLVCalParserTokenizer::typeOfLine(const QString &line)
{
    const qsizetype first = line.indexOf(u':');
    if (first < 0)
        return {};
    const qsizetype second = line.indexOf(u':', first + 1);
    return second < 0 ? line.mid(first + 1) : line.mid(first + 1, second - first - 1);
}

qsizetype OVLVCalParserTokenizer::endOfGroup(qsizetype from, const QString &type) const
{
    for (qsizetype i = from; i < mLines.size(); ++i) {
        const QString &line = mLines[i];
        // Closing lines of other types are passed over, so a VALARM inside a VEVENT stays in the
        // event's block.
        if (line.startsWith(u"END:") && typeOfLine(line) == type)
            return i + 1;
    }
    return -1;
}

QStringList OVLVCalParserTokenizer::getGroupFromLines(const QStringList &lines, const QString &type)
{
    OVLVCalParserTokenizer t(lines);
    const qsizetype end = t.endOfGroup(0, type);
    return end < 0 ? QStringList() : lines.mid(0, end);
}

QStringList OVLVCalParserTokenizer::nextGroup()
{
    if (mNext >= mLines.size())
        return {};
    const QString &first = mLines[mNext];
    if (first.startsWith(u"BEGIN:")) {
        const qsizetype end = endOfGroup(mNext, typeOfLine(first));
        // mNext has not moved, so further calls give an empty group as well.
        if (end < 0)
            return {};
        QStringList group = mLines.mid(mNext, end - mNext);
        mNext = end;
        return group;
    }
    // A copy, so that joining does not alter the stored lines.
    QString line = first;
    ++mNext;
    if (line.startsWith(u"ATTACH;")) {
        // The continuation is taken as one line even when it is itself an attachment, so that a
        // run of attachment lines cannot nest the joining without bound.
        if (mNext < mLines.size() && !mLines[mNext].startsWith(u"BEGIN:")) {
            line += mLines[mNext];
            ++mNext;
        } else {
            const QStringList next = nextGroup();
            if (!next.isEmpty())
                line += next.first();
        }
    }
    return {line};
}
