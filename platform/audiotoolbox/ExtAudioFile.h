#pragma once
// Reading audio files as PCM: any container and codec that libavformat/libavcodec know, decoded
// to 32-bit float in a client format of the caller's choice, with frame-exact seeking.
//
// Positions count frames of the decoded stream from its first audible frame (encoder priming
// removed), so a seek followed by a read returns exactly the frames a read from the start would
// have returned at that position. Not synchronised: one thread at a time.
#include "CoreAudioTypes.h"
#include "Error.h"
#include "FourCC.h"

#include <QByteArray>
#include <QString>

#include <cstdint>
#include <memory>

namespace plat {

// Statuses of the reader besides 0 and the codec's own negative errors.
enum : OSStatus {
    kExtAudioFileError_Open = -43,             // no such file
    kExtAudioFileError_Permission = -54,       // not allowed to read it
    kExtAudioFileError_IO = -36,               // it could not be read
    kExtAudioFileError_NotAFile = plat::fourcc("nfil"), // a folder, pipe or device, never opened
    kExtAudioFileError_NoAudio = plat::fourcc("typ!"), // not audio, or no audio stream in it
    kExtAudioFileError_Damaged = plat::fourcc("dta?"), // a known type whose header or index is damaged
    kExtAudioFileError_Format = plat::fourcc("fmt?"), // a format that cannot be decoded or played
                                               // (codec; rate, channels or sample size), or a
                                               // client format not supported
    kExtAudioFileError_Protected = plat::fourcc("drms"), // the audio is protected content
};

// What a device can play (the sound server's limits); files beyond them are refused.
constexpr int kExtAudioFileMaxRate = 768000;
constexpr int kExtAudioFileMaxChannels = 32;

// The error for a status of ExtAudioFile::open: status domain, the status as code, a sentence
// saying why the file at path was refused, and the path.
Error extAudioFileOpenError(OSStatus status, const QString &path);

class ExtAudioFile {
public:
    enum class Tracks {
        First, // the first audio stream only
        All,   // every audio stream, two client channels per stream, in stream order
    };

    // Opens path for reading: a regular file only (never waits on a pipe or device), and never
    // another file or address that the file names. Null with *status set on failure.
    static std::unique_ptr<ExtAudioFile> open(const QString &path, Tracks tracks, OSStatus *status);
    ~ExtAudioFile();

    // The file's four-character type ('WAVE', 'AIFF', 'AIFC', 'caff', 'MPG3', 'm4af', 'm4bf',
    // 'mp4f', 'MooV', 'adts'), 0 when unknown.
    uint32_t fileType() const;
    // The first stream's own data format; its magic cookie (codec extradata), bit rate, bytes of
    // audio data and largest packet (0 when not known).
    AudioStreamBasicDescription fileDataFormat() const;
    QByteArray magicCookie() const;
    uint32_t bitRate() const;
    uint64_t audioDataByteCount() const;
    uint32_t maxPacketSize() const;
    // A readable name of the first stream's codec ("AAC (Advanced Audio Coding)").
    QString codecName() const;
    // Audio streams read (1 for Tracks::First).
    uint32_t trackCount() const;
    // Sample frames in the file at the client rate, as reads deliver them: a length that the
    // header claims but the file cannot hold is not believed. -1 when unknown.
    int64_t lengthFrames() const;

    // Client format: linear PCM, 32-bit float, interleaved or not, mChannelsPerFrame channels, any
    // rate. A mono stream feeds every client channel of its track; more than two channels are
    // mixed down to two.
    OSStatus setClientFormat(const AudioStreamBasicDescription &format);
    AudioStreamBasicDescription clientFormat() const;

    // Reads up to *ioFrames frames at the current position into the buffers; sets *ioFrames and the
    // byte sizes to what was read (0 at the end of the file). Platform status.
    OSStatus read(uint32_t *ioFrames, AudioBufferList *ioData);
    // A seek at or past the end leaves the reader at the end: reads deliver nothing.
    OSStatus seek(int64_t frame);
    int64_t tell() const;

private:
    ExtAudioFile();
    OSStatus seekTo(int64_t frame); // any frame, without the end check
    // Reads from frame from to the end; where reading stopped, or -1 when the seek failed.
    int64_t decodeToEndFrom(int64_t from);
    struct Impl;
    std::unique_ptr<Impl> d;
};

} // namespace plat
