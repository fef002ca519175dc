/*
 * Puts sound tracks into a QuickTime movie by handing each step to a LavfMuxer made for the "mov"
 * format. create() gives out only objects whose muxer was made, so the other methods use mMuxer
 * without a null check. Tracks, cookies and a journal come before beginEditing(), which opens the
 * muxer; addSamples() and finish() follow.
 */
#include "MovieFile.h"

#include "AudioFileLavf.h"

namespace plat {

// Defined here because the header only forward-declares LavfMuxer, and unique_ptr needs the
// complete type to delete it.
MovieFile::~MovieFile() = default;

OSStatus MovieFile::create(const std::string &path, std::unique_ptr<MovieFile> *out)
{
    if (!out || path.empty())
        return kAudioParamError;
    std::unique_ptr<MovieFile> m(new MovieFile);
    m->mPath = path;
    // On failure *out keeps what it held.
    if (OSStatus s = LavfMuxer::create(path, "mov", &m->mMuxer))
        return s;
    *out = std::move(m);
    return 0;
}

int MovieFile::addSoundTrack(const AudioStreamBasicDescription &format)
{
    if (!LavfMuxer::formatSupported("mov", format))
        return -1;
    return mMuxer->addStream(format);
}

int MovieFile::trackCount() const { return mMuxer->streamCount(); }

OSStatus MovieFile::setMagicCookie(int track, const void *cookie, uint32_t size)
{
    if (track < 0 || track >= trackCount())
        return kAudioParamError;
    if (mMuxer->isOpen())
        return kAudioFileOperationNotSupportedError;
    const AudioFormatID id = mMuxer->streamFormat(track).mFormatID;
    if (id != kAudioFormatMPEG4AAC && id != kAudioFormatAppleLossless)
        return 0; // nothing to configure
    return mMuxer->setStreamConfig(track, codecConfigFromMagicCookie(id, static_cast<const uint8_t *>(cookie), size));
}

OSStatus MovieFile::keepJournal(const std::string &journalPath) { return mMuxer->keepJournal(journalPath); }

OSStatus MovieFile::beginEditing() { return mMuxer->open(); }

bool MovieFile::isEditing() const { return mMuxer->isOpen(); }

OSStatus MovieFile::addSamples(int track, const uint8_t *data, uint32_t size, uint32_t durationFrames)
{
    return mMuxer->writePacket(track, data, size, durationFrames);
}

OSStatus MovieFile::finish() { return mMuxer->finish(); }

} // namespace plat
