#pragma once
// File-manager helpers: a fresh file name in a folder, a folder made with every missing folder
// above it, the trash, copies that never replace anything, sizes of whole trees, and shell words.
// Any thread.
#include <QString>
#include <QStringList>

#include <cstdint>
#include <functional>

namespace plat {

// Gives the name to try at attempt n (0 first) for the wanted name.
using EnumeratedNameHandler = std::function<QString(const QString &wanted, int attempt)>;

// "Take.aif", "Take 2.aif", "Take 3.aif", ...: the extension stays last.
QString defaultEnumeratedName(const QString &wanted, int attempt);

// Creates, empty and exclusively, the first name not yet used in the folder among at most
// maxTries candidates and answers it (the name, not the path); a null string when every try
// was taken, or the folder cannot hold it. Two callers never get the same file, and no existing
// file is touched. Candidates that are not plain names (empty, ".", "..", with a "/") are
// skipped.
QString enumeratedName(const QString &wanted, const QString &directory, int maxTries,
                       const EnumeratedNameHandler &handler = defaultEnumeratedName);

// The folder, made with every missing folder above it; an empty string on failure.
QString createDirectoryWithIntermediates(const QString &path);

// Moves the file or folder to the user's trash (the XDG trash of its volume, with its
// .trashinfo); the path it now has there, or a null string on failure. The user's data folder is
// made first: without it the trash would land below the current directory.
QString trashItem(const QString &path);

// Copies a file, link or folder tree (modes kept) to destination, which must not exist: the copy
// is made under a private name beside it and renamed into place without replacing anything, so a
// half copy never appears under the name; the copy's data and its folder entry are synced before
// it answers. A source that is a link to a regular file gives a copy of the file's data; links
// inside a folder are copied as links, never followed. False leaves nothing behind. A source that
// is no regular file, link or folder (a FIFO, a device) is refused, never read.
bool copyItem(const QString &source, const QString &destination);

// The hidden name under which this process makes an item in a folder until it is whole (copies,
// atomic writes): ".qv-copy-", the process id, a serial number, "-" and the start of the final
// name. Each call gives a new name.
QString privateItemName(const QString &finalName);

// The same name with the attempt number in place of the serial number, for a caller that tries
// names in turn (creating each exclusively) until one is free.
QString privateItemName(const QString &finalName, int attempt);

// Whether a folder entry's name is one that privateItemName gives (any process's).
bool isPrivateItemName(const char *name);

// Removes from the folder (not from folders below it) the items that privateItemName named for
// processes that are no longer running: what a process killed while it copied or wrote left
// behind. Links are removed as links, never followed; a folder goes with everything in it; an
// item is removed only while it is the one that was examined (device and inode). The number of
// items removed.
int removeItemsOfEndedProcesses(const QString &directory);

// Empties a folder that must be a real folder of this user (a link, even to such a folder, or
// another user's folder is refused and left as it is); the folder itself stays. What it holds
// goes the way removeItemsOfEndedProcesses removes an item, links as links; a file that a live
// process holds locked (flock: another running copy's scratch file) stays. False when the folder
// was refused or something in it could not be removed.
bool removeFolderContents(const QString &directory);

// Bytes of the object and, for a folder, of everything below it; links are counted as links,
// never followed. 0 when nothing is there.
uint64_t sizeAtPath(const QString &path);

// The words as one POSIX shell command line: each word single-quoted, so that the shell passes it
// on as one argument, unchanged (quotes, spaces, ";", "$(...)", newlines and a leading "-"
// included; a word "-x" stays a word, it is the called program that must take it as a name).
QString escapedShellCommand(const QStringList &words);

// Case-insensitive order in which runs of digits compare by value ("1.0.12" after "1.0.1",
// "Take 9" before "Take 10"): negative, 0 or positive.
int caseInsensitiveNumericallyOrderedCompare(const QString &a, const QString &b);

} // namespace plat
