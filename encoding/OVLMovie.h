#pragma once
// Reads the sound of a movie (and of MP3 files, and of whatever the plain reader cannot open) in
// the extraction format of OVLAudioFile, two channels per sound track. Opening is synchronous
// here, so a reader is complete (never loading) when it is returned, and a failure is reported at
// once through the status rather than by a loading message that would never come.
#include "OVLAudioFile.h"

#include <mutex>

class OVLMovie : public OVLAudioFile {
public:
    // Statuses of the reader.
    enum : OSStatus {
        kMovieErrorPath = 0x21707468, // '!pth': no path
        kMovieErrorOpen = 0x216f706e, // '!opn': cannot be opened, no sound track, or protected sound
    };

    static std::shared_ptr<OVLMovie> initWithPath(const QString &path, OSStatus *status = nullptr);
    ~OVLMovie() override;

    // True when the file's first enabled sound track is protected content ('drms').
    static bool fileAtPathIsDRMEncrypted(const QString &path);

    OSStatus readPackets(uint32_t *ioNumPackets, AudioBufferList *ioData,
                         AudioStreamPacketDescription *packetDescriptions = nullptr) override;
    // Positions and lengths are 64-bit frame numbers of the extraction format.
    void setLocationPackets(uint64_t frame) override;
    uint64_t locationPackets() override;
    uint64_t packetCount() override;
    uint64_t startTime() { return 0; }
    uint64_t endTime() { return packetCount(); }
    double duration() override;
    uint64_t extractionTime() { return locationPackets(); }
    OSStatus setExtractionTime(uint64_t frame);

    AudioStreamBasicDescription fileAudioDescription() override { return mFileAudioStreamDescription; }
    uint32_t fileBitrate() override { return mFileBitrate; }
    uint32_t fileType() override;
    QByteArray cookie() override;
    OSStatus getFileAudioDescription(AudioStreamBasicDescription *outDescription);
    OSStatus getFileBitrate(uint32_t *outBitrate);
    OSStatus getSampleRate(double *outRate);
    QString userReadableDescription();
    OSStatus setExtractionAudioDescription(const AudioStreamBasicDescription &description) override;
    OSStatus getExtractionAudioDescription(AudioStreamBasicDescription *outDescription) override;
    uint32_t trackCount() override { return mCachedTrackCount; }
    uint32_t channelCount() { return 2 * trackCount(); }
    bool isLoading() override { return mAsyncLoading; }
    bool canPlay() override { return mCanPlay; }
    OVLMovieDelegate *delegate() override { return mDelegate; }
    void setDelegate(OVLMovieDelegate *delegate) override { mDelegate = delegate; }

    // Prepares (or prepares again, keeping the position) extraction of every sound track;
    // the position of a new reader is frame 0.
    OSStatus readyMovieExtraction();
    OSStatus endMovieExtraction();

private:
    OVLMovie();

    std::unique_ptr<plat::ExtAudioFile> mExtractionContext; // every sound track, decoded
    uint32_t mCachedTrackCount = 0;
    bool mExtractionComplete = false;
    AudioStreamBasicDescription mFileAudioStreamDescription{};
    uint32_t mFileBitrate = 0;
    bool mAsyncLoading = false;
    OVLMovieDelegate *mDelegate = nullptr;
    uint64_t mPacketCount = 0; // 0: not yet computed
    bool mCanPlay = false;
    AudioStreamBasicDescription mExtractionDesc{}; // rate 0: not cached
    // Guards the extraction against a reading thread and a re-preparation at once.
    std::recursive_mutex mMonitor;
};
