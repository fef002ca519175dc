#pragma once
// Cuts iCalendar lines (already trimmed) into groups: a "BEGIN:T" ... "END:T" block, or a single
// property line. Main thread only; one caller at a time.
#include <QStringList>

class OVLVCalParserTokenizer {
public:
    explicit OVLVCalParserTokenizer(const QStringList &lines);

    // The next group; empty when no lines are left, or when a group has no closing line (the
    // lines are then left as they are and reading stops there). An attachment line takes the
    // following line with it, so that a folded attachment URI is whole again.
    QStringList nextGroup();
    // The lines from the first up to and including the first "END:" line of that type; empty
    // when there is none.
    static QStringList getGroupFromLines(const QStringList &lines, const QString &type);
    void setLines(const QStringList &lines);

    // The text between the first and the second ":" of a line.
    static QString typeOfLine(const QString &line);

private:
    // Returns the index one past the group's closing line at or after `from`, or -1.
    qsizetype endOfGroup(qsizetype from, const QString &type) const;

    QStringList mLines;
    qsizetype mNext = 0; // first line not yet consumed
};
