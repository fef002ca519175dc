#pragma once
// Recordings whose process died (killed, crashed, the power lost) before their files were
// finished. The recorder's files in containers whose index is written last (MOV, M4A) keep a
// journal of their packets in one folder of the user's; at its next start the program finishes
// each file that a dead process left, in place, so that it plays up to its last seconds before
// anything lists it. Files of other types are readable after every write and keep none.
//
// Threads: any. The folder is set once, at start-up, before any recording.
#include <QList>
#include <QString>
#include <QStringList>
#include <QVariantMap>

class OVLUnfinishedRecordings {
public:
    // The journals' folder, made (mode 0700) when missing; empty: no journals are kept.
    static void setJournalFolder(const QString &folder);
    static QString journalFolder();
    // A path for a new journal in the folder; empty when there is no usable folder, with *why
    // (when given) saying what is wrong with it in words. The folder is used only while it is a
    // real folder of this user's (never through a link).
    static QString newJournalPath(QString *why = nullptr);
    // A take that a dead process left, as its journal's recovery found it.
    struct Take {
        enum Kind {
            Recovered,  // indexed now: it plays, to what its journal proves
            Unreadable, // it could not be made readable (now: the next start tries again when
                        // its journal was kept); its bytes are as the dead writer left them
        } kind = Unreadable;
        QString path;
        QString message; // what was recovered, or why nothing could be, in words
        // The take's meta list: for a recovered take what a finished one gets (duration,
        // format); for an unreadable one "Unreadable" holds the message.
        QVariantMap meta;
    };
    // Finishes the file of each journal that no live process holds, and removes the journals
    // done with; a journal whose header is damaged is kept and its take, when it can still be
    // told, named unreadable. A folder that is not a real folder of this user's is not read. The
    // takes recovered now and those that could not be made readable; a file that is readable
    // audio in itself is never named unreadable.
    static QList<Take> recover();
};
