#pragma once
// The protocol of every file writer the converter thread drives: audio files (OVLAudioFileWriter)
// and movies (OVLQTMovieWriter). Calling order: make (OVLAudioFileWriter::initWithPath), setTags
// (optional), setMagicCookie when the encoder has a cookie, enterThread, beginWritingSession,
// writeBytes any number of times, endWritingSession, exitThread. One thread at a time;
// amountWritten may be read from any thread while writes go on.
#include "CoreAudioTypes.h"
#include "OVLFileRef.h"

#include <QString>
#include <QVariantMap>

#include <cstdint>
#include <memory>
#include <optional>

// Encoder priming: frames to drop at the start and at the end of the decoded stream.
struct OVLAudioFilePrimeInfo {
    uint32_t leadingFrames;
    uint32_t trailingFrames;
};

class OVLAudioFileWriting {
public:
    virtual ~OVLAudioFileWriting() = default;

    // Packets of the track (0 for single-track writers); descriptions may be null for formats
    // of constant packet size. 0 or the status of the failing write (nothing of it counted).
    virtual OSStatus writeBytes(const void *bytes, uint32_t size, uint32_t numPackets,
                                const AudioStreamPacketDescription *packetDescriptions, uint32_t track) = 0;
    virtual OVLFileRef::Ptr file() = 0;
    virtual uint32_t fileType() = 0;
    virtual QString fileExtension() = 0;
    virtual uint32_t hfsType() = 0;
    // Adds a track; false when the writer has a fixed set of tracks or the track cannot be made.
    virtual bool addTrack() = 0;
    virtual uint32_t trackCount() = 0;
    // Tags for the end of the session (keys "title", "artist", "album", "genre", "copyright",
    // "comments", "encoder", "year"); nullopt means none.
    virtual void setTags(const std::optional<QVariantMap> &tags) = 0;
    virtual std::optional<QVariantMap> tags() = 0;
    virtual OSStatus setMagicCookie(const void *cookie, uint32_t length) = 0;
    virtual OSStatus enterThread() = 0;
    virtual OSStatus beginWritingSession() = 0;
    virtual OSStatus endWritingSession() = 0;
    virtual OSStatus exitThread() = 0;
    // Keeps a journal at journalPath from which a later start finishes the file when this process
    // dies before endWritingSession (see OVLUnfinishedRecordings). Before beginWritingSession;
    // files that stay readable after every write make none. 0 or why none could be made.
    virtual OSStatus keepRecoveryJournal(const QString &journalPath) { (void)journalPath; return 0; }
    // Bytes of packet data written so far. Any thread.
    virtual int64_t amountWritten() = 0;
    virtual OSStatus writePrimeInfo(OVLAudioFilePrimeInfo primeInfo, uint32_t primeMethod) = 0;
};
