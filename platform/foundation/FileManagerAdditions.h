#pragma once
// File-manager helpers of the editor and the effects presets: a fresh file name in a folder,
// and a folder made with every missing folder above it. Any thread.
#include <QString>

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

} // namespace plat
