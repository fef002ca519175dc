#pragma once
// Reads the sound of a movie (and of MP3 files, and of whatever the plain reader cannot open) in
// the extraction format of OVLAudioFile, two channels per sound track. A movie whose length the
// header states is complete (never loading) when the reader is returned; any other can be read at
// once but goes on loading, and the delegate is told on the main thread when its sound has been
// opened in the background (playable) and when loading has finished (every frame counted, so the
// length is exact).
#include "FourCC.h"
#include "Movie.h"
#include "OVLAudioFile.h"

#include <atomic>
#include <mutex>

class OVLMovie : public OVLAudioFile {
public:
    // Statuses of the reader.
    enum : OSStatus {
        kMovieErrorPath = plat::fourcc("!pth"), // no path
        kMovieErrorOpen = plat::fourcc("!opn"), // cannot be opened, no sound track, or protected sound
    };

    static std::shared_ptr<OVLMovie> initWithPath(const QString &path, OSStatus *status = nullptr);
    ~OVLMovie() override;

    // True when the movie's first enabled sound track is protected content ('drms'); false for
    // no movie.
    static bool movieIsDRMEncrypted(const plat::Movie *movie);
    static bool fileAtPathIsDRMEncrypted(const QString &path);

    // Observer of the movie's load state. Main thread.
    void movieLoadStateDidChange(int32_t loadState);

    OSStatus readPackets(uint32_t *ioNumPackets, AudioBufferList *ioData,
                         AudioStreamPacketDescription *packetDescriptions = nullptr) override;
    // Positions and lengths are 64-bit frame numbers of the extraction format.
    void setLocationPackets(uint64_t frame) override;
    uint64_t locationPackets() override;
    uint64_t packetCount() override;
    uint64_t startTime() { return 0; }
    // The movie's duration in frames of the extraction rate; cached.
    uint64_t endTime();
    double duration() override;
    uint64_t extractionTime() { return locationPackets(); }
    OSStatus setExtractionTime(uint64_t frame);

    // As read when the movie became playable, and again when it finished loading.
    AudioStreamBasicDescription fileAudioDescription() override;
    uint32_t fileBitrate() override;
    uint32_t fileType() override;
    QByteArray cookie() override;
    OSStatus getFileAudioDescription(AudioStreamBasicDescription *outDescription);
    OSStatus getFileBitrate(uint32_t *outBitrate);
    OSStatus getSampleRate(double *outRate);
    QString userReadableDescription();
    // The first sound track's first sample description (a sound description); left empty for a
    // movie without sound. Always 0.
    OSStatus getSoundDescription(QByteArray *outDescription);
    OSStatus setExtractionAudioDescription(const AudioStreamBasicDescription &description) override;
    OSStatus getExtractionAudioDescription(AudioStreamBasicDescription *outDescription) override;
    uint32_t trackCount() override { return mCachedTrackCount; }
    uint32_t channelCount() { return 2 * trackCount(); }
    bool isLoading() override { return mAsyncLoading; }
    bool canPlay() override { return mCanPlay; }
    OVLMovieDelegate *delegate() override { return mDelegate; }
    // Not owned; clear it before the delegate goes. Main thread.
    void setDelegate(OVLMovieDelegate *delegate) override { mDelegate = delegate; }

    // Channel layouts. Layouts handed out are malloc'ed and the caller frees them (free()).
    // A track's layout (track counts sound tracks from 0): none and size 0 for a track without
    // one; on failure the status, no layout and size 0.
    OSStatus track(uint32_t track, plat::AudioChannelLayout **outLayout, uint32_t *outSize);
    OSStatus track(uint32_t track, const plat::AudioChannelLayout *layout, uint32_t size);
    // Channels a layout of size bytes describes; 0 and a status for a layout too short to hold
    // what it claims.
    static OSStatus getNumberOfChannels(uint32_t *outChannels, const plat::AudioChannelLayout *layout,
                                        uint32_t size);
    // A zeroed layout described by channelCount (at least 2) channel descriptions, the first two
    // labelled left and right; 1 when it cannot be allocated.
    static OSStatus createLayout(plat::AudioChannelLayout **outLayout, uint32_t *outSize,
                                 uint32_t channelCount);
    static OSStatus createStereoChannelLayout(plat::AudioChannelLayout **outLayout, uint32_t *outSize);

    // Prepares (or prepares again, keeping the position) extraction of every sound track;
    // the position of a new reader is frame 0.
    OSStatus readyMovieExtraction();
    // Reads one frame at the current position into scratch buffers; the read status.
    OSStatus readOnePacket();
    OSStatus endMovieExtraction();

private:
    OVLMovie();

    std::shared_ptr<plat::Movie> mQTMovie;
    std::unique_ptr<plat::ExtAudioFile> mExtractionContext; // every sound track, decoded
    uint32_t mCachedTrackCount = 0;
    bool mExtractionComplete = false;
    AudioStreamBasicDescription mFileAudioStreamDescription{};
    uint32_t mFileBitrate = 0;
    std::atomic<bool> mAsyncLoading{false};
    OVLMovieDelegate *mDelegate = nullptr;
    int64_t mEndTime = -1;     // -1: not yet computed
    uint64_t mPacketCount = 0; // 0: not yet computed
    std::atomic<bool> mCanPlay{false};
    int32_t mLastLoadState = 0; // the load state last acted on (main thread)
    AudioStreamBasicDescription mExtractionDesc{}; // rate 0: not cached
    // Guards the extraction against a reading thread and a re-preparation at once.
    std::recursive_mutex mMonitor;
};
