#pragma once
// What a test's code did to make a file replacement last a power loss: the calls of every thread
// that sync a descriptor or rename an entry, recorded by interposing the C library's fsync,
// fdatasync, rename, renameat and renameat2 in the test executables that use it. Paths are as the
// kernel names them (links in the folders above resolved).
#include <QString>
#include <QStringList>

namespace plat::test {

class FileSyncJournal {
public:
    FileSyncJournal();  // records from now
    ~FileSyncJournal(); // until then
    FileSyncJournal(const FileSyncJournal &) = delete;
    FileSyncJournal &operator=(const FileSyncJournal &) = delete;

    // "sync <path>" and "rename <from> -> <to>", in order.
    QStringList events() const;
    // Whether something was renamed to destination with its data synced before (under any name it
    // had then) and destination's folder synced after. False says what is missing in *why.
    bool replacedDurably(const QString &destination, QString *why = nullptr) const;
};

} // namespace plat::test
