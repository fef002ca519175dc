#pragma once
// How the recorder names its output files, and the library's family naming of a recorded file
// (base.original.ext, base.cached.ext, base.meta.plist). Plain functions over paths; they touch
// the file system only to ask whether a name is taken. Any thread.
#include "OVLFileRef.h"

#include <QString>

// The extension is what follows the last dot of the last path component, when that dot is
// neither its first nor its last character.
QString OVLPathExtension(const QString &path);
QString OVLPathByDeletingExtension(const QString &path);

// Whether anything (a file, a folder, a dangling symbolic link) exists at path.
bool OVLPathIsTaken(const QString &path);

// The next free main file of a recording: the base path without its extension (followed by
// "split" for a set opened by a split), then nothing or " 1" ... " 199", then "." and the
// extension when there is one. Each candidate is passed through the file-name formatter first
// and the formatted name is the one checked, so the name returned is free. Null when all 200
// are taken.
QString OVLRecorderNextOriginalPath(const QString &basePath, const QString &extension, bool isSplit);

// The chosen-format file beside a lossless movie: the movie's path with its last two extensions
// removed, then ".cached", then "." and the extension when there is one.
QString OVLRecorderCachedPathForLosslessPath(const QString &losslessPath, const QString &extension);

// The next file of a size split after previousPath: the stem without extension, inner extension
// and trailing digits, followed by n = 1 ... 999, the inner extension and the extension
// (Take.aiff -> Take1.aiff; Take 3.cached.m4a -> Take 1.cached.m4a). Null when all are taken.
QString OVLRecorderNextSizeSplitPath(const QString &previousPath);

// The stand-alone probes nothing in the system calls: base path without its extension (followed
// by "_split" for the split variant), then nothing or " n" with a leading tilde expanded, plus
// the extension. Null after 200 candidates.
QString OVLRecorderSplitPath(const QString &basePath, const QString &extension);
QString OVLRecorderRecordingPath(const QString &basePath, const QString &extension);

// The library's base name of a file name: without its extension and, when the inner extension
// is "original", "cached" or "meta", without that too (Interview.original.m4a -> Interview).
QString OVLLibraryBaseNameOfName(const QString &name);
// The same for a file reference; this replaces OVLFileRef::baseName() wherever the library's
// naming applies (the recorder's recordingsBaseName). Null for a null reference.
QString OVLLibraryBaseName(const OVLFileRef &file);
QString OVLLibraryBaseName(const OVLFileRef::Ptr &file);
// The inner extension of a name ("cached" for Take.cached.m4a), empty when there is none.
QString OVLLibraryInnerExtension(const QString &name);
