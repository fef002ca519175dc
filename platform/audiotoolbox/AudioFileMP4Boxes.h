#pragma once
// Rewriting an MPEG-4 file (M4A, M4B, MOV) with a new user-data box in its movie box.
#include "AudioFile.h"
#include "FourCC.h"

#include <string>
#include <vector>

namespace plat {

enum : OSStatus {
    kAudioFileInvalidFileError = plat::fourcc("dta?"), // not a file of the expected kind
};

// Copies the file at inputPath into outFd (an empty file open for writing) with every 'udta'
// child of its 'moov' box dropped and udta (one complete box) appended to the 'moov' box. Chunk
// offsets are moved when the movie box lies before the media data. The input is not changed.
// Statuses: kAudioFileInvalidFileError for a file without one readable movie box, errno-mapped
// statuses for read and write failures (kAudioFileDiskFullError when the volume is full).
OSStatus replaceMovieUserData(const std::string &inputPath, int outFd, const std::vector<uint8_t> &udta);

// The payload of the first box of type path[0], then of its child path[1] and so on, in a byte
// block holding boxes; empty when not found. For reading files back in tests and tools.
std::vector<uint8_t> findBoxPayload(const std::vector<uint8_t> &boxes, const std::vector<std::string> &path);

} // namespace plat
