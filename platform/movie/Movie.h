#pragma once
// A movie (any media file with sound) opened for reading what describes its sound: its sound
// tracks with their sample descriptions and channel layouts, its duration and its load state.
// The sound itself is read through ExtAudioFile.
//
// The header is read when the movie is opened. A file that states its exact length is complete
// at once; any other (an MP3 file without a frame count, a raw AAC stream) is playable with the
// length the header suggests and goes on loading in the background: it can be played through once
// its sound decodes there, and is complete once every frame has been counted. Each change of the
// load state reaches the load-state callback on the main thread.
#include "CoreAudioTypes.h"

#include <QByteArray>
#include <QString>

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace plat {

// Channel layouts as movies and sound descriptions store them: a 12-byte header followed by
// mNumberChannelDescriptions descriptions of 20 bytes each.
struct AudioChannelDescription {
    uint32_t mChannelLabel;
    uint32_t mChannelFlags;
    float mCoordinates[3];
};
struct AudioChannelLayout {
    uint32_t mChannelLayoutTag;
    uint32_t mChannelBitmap;
    uint32_t mNumberChannelDescriptions;
    AudioChannelDescription mChannelDescriptions[1]; // variable length
};
constexpr uint32_t AudioChannelLayoutSize(uint32_t descriptions)
{
    return 12 + 20 * descriptions;
}
enum : uint32_t {
    kAudioChannelLayoutTag_UseChannelDescriptions = 0,
    kAudioChannelLayoutTag_UseChannelBitmap = 0x10000,
    kAudioChannelLayoutTag_Mono = 0x640001,
    kAudioChannelLayoutTag_Stereo = 0x650002,
    kAudioChannelLabel_Left = 1,
    kAudioChannelLabel_Right = 2,
    kAudioChannelLabel_Discrete_0 = 0x10000, // discrete channel n: 0x10000 | n
};

class Movie : public std::enable_shared_from_this<Movie> {
public:
    // Load states: above kLoadStateLoading the movie can be played.
    enum : int32_t {
        kLoadStateError = -1,
        kLoadStateLoading = 1000,
        kLoadStatePlayable = 10000,
        kLoadStatePlaythroughOK = 20000,
        kLoadStateComplete = 100000,
    };
    // Statuses besides those of ExtAudioFile.
    enum : OSStatus {
        kMovieNoSuchTrack = -2009, // a track index out of range
        kMovieBadLayout = -50,     // a layout shorter than its description count says
    };

    // Reads the header of the file at path; null with *status set when it is no media file.
    // A movie without sound tracks opens (its sound track count is 0). Any thread.
    static std::shared_ptr<Movie> open(const QString &path, OSStatus *status = nullptr);
    ~Movie();

    // Everything below may be called from any thread.
    int32_t loadState() const;
    // Called on the main thread after each change of the load state, with the new state. The
    // callback must not outlive what it uses: clear it (pass nullptr) before that goes.
    void setLoadStateCallback(std::function<void(int32_t)> callback);

    // The movie's time scale (units per second: the first sound track's sample rate) and its
    // duration in those units; until loading is complete a duration from the header, which may
    // be an estimate.
    int32_t timeScale() const;
    int64_t duration() const;

    // Sound tracks in the movie's order; index 0 is the first.
    uint32_t soundTrackCount() const;
    // False for a track the movie marks disabled.
    bool soundTrackEnabled(uint32_t track) const;
    // The track's first sample description: a sound description (size, data format, ...) in
    // big-endian order; its data format is the track's four-character code ('mp4a', 'drms', ...).
    QByteArray soundDescription(uint32_t track) const;
    // The track's channel layout as stored (empty for a track without one); setting it changes
    // the open movie only.
    OSStatus soundTrackLayout(uint32_t track, QByteArray *layout) const;
    OSStatus setSoundTrackLayout(uint32_t track, const QByteArray &layout);

private:
    struct Track {
        bool enabled = true;
        QByteArray description;
        QByteArray layout;
    };
    struct Loader;

    Movie() = default;
    // Runs on the main thread.
    void loaded(int32_t state, int64_t duration);

    mutable std::mutex mMutex;
    int32_t mLoadState = kLoadStateLoading;
    int32_t mTimeScale = 0;
    int64_t mDuration = 0;
    std::vector<Track> mTracks;
    std::function<void(int32_t)> mCallback;
    std::shared_ptr<Loader> mLoader; // shared with the loading thread
    std::thread mLoadThread;
};

} // namespace plat
