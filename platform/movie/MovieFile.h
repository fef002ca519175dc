#pragma once
// QuickTime movie files holding sound tracks only, written through libavformat. Tracks and their
// codec configurations are fixed before beginEditing(); samples then go to any track in any
// order. Used by one thread at a time (callers serialise with their own lock).
#include "AudioFile.h"

#include <memory>
#include <string>

namespace plat {

class LavfMuxer;

class MovieFile {
public:
    ~MovieFile();

    // Creates the file (never replacing one: kAudioFileExistsError).
    static OSStatus create(const std::string &path, std::unique_ptr<MovieFile> *out);

    // A new sound track for samples of format, its media time scale the integer sample rate.
    // -1 for a format a movie cannot hold or once editing has begun.
    int addSoundTrack(const AudioStreamBasicDescription &format);
    int trackCount() const;
    // The track's codec configuration from an encoder's magic cookie (before beginEditing).
    OSStatus setMagicCookie(int track, const void *cookie, uint32_t size);

    // A journal from which LavfMuxer::recover finishes the movie when this process dies before
    // finish() (see MuxerJournal). Before beginEditing().
    OSStatus keepJournal(const std::string &journalPath);

    OSStatus beginEditing();
    bool isEditing() const;
    // One sample group: size bytes lasting durationFrames media units.
    OSStatus addSamples(int track, const uint8_t *data, uint32_t size, uint32_t durationFrames);
    // Writes the movie box and closes the file.
    OSStatus finish();
    const std::string &path() const { return mPath; }

private:
    MovieFile() = default;
    std::string mPath;
    std::unique_ptr<LavfMuxer> mMuxer;
};

} // namespace plat
