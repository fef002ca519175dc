/*
 * Opens a media file as a movie object that reports its sound tracks, their descriptions and
 * layouts, its length and how far loading has come. Movie::open reads the headers and settles the
 * length at once where it can. Where FFmpeg only estimates the length from the bit rate, a thread
 * decodes the whole file to count its frames. That thread never touches the movie: it posts its
 * results to the main thread, where Movie::loaded stores them and calls the callback. The
 * accessors share one mutex with loaded.
 */
#include "Movie.h"

#include "ExtAudioFile.h"
#include "FourCC.h"
#include "LibavHandles.h"
#include "MainThread.h"
#include "MediaLog.h"

#include "Libav.h"

#include <QFile>
#include <QFileInfo>

#include <atomic>
#include <cstring>

namespace plat {

namespace {

// Appends the low bytes of v, highest first: 0xfffe in 2 bytes gives ff, then fe. Bits above the
// asked width are dropped.
void putBE(QByteArray &b, uint32_t v, int bytes)
{
    for (int i = bytes - 1; i >= 0; --i)
        b.append(char((v >> (8 * i)) & 0xff));
}

// Gives the four-character code of a track's format, or 0 when none fits. FFmpeg keeps a tag's
// first character in the lowest byte, so "mp4a" is 0x6134706d there, and the swap makes it
// 0x6d703461.
uint32_t dataFormatOf(const AVFormatContext *fmt, const AVCodecParameters *p)
{
    // The QuickTime demuxer keeps the sample entry's own code, stored in reading order.
    if (std::strncmp(fmt->iformat->name, "mov,", 4) == 0 && p->codec_tag)
        return __builtin_bswap32(p->codec_tag);
    switch (p->codec_id) {
    case AV_CODEC_ID_MP3: return fourcc(".mp3");
    case AV_CODEC_ID_MP2: return fourcc(".mp2");
    case AV_CODEC_ID_AAC: return fourcc("mp4a");
    case AV_CODEC_ID_ALAC: return fourcc("alac");
    case AV_CODEC_ID_AC3: return fourcc("ac-3");
    case AV_CODEC_ID_PCM_S16LE: return fourcc("sowt");
    case AV_CODEC_ID_PCM_S16BE: return fourcc("twos");
    case AV_CODEC_ID_PCM_U8: return fourcc("raw ");
    default: break;
    }
    // Relies on FFmpeg numbering its PCM codecs in one run that ends before the ADPCM ones. PCM
    // kinds without a code of their own above become lpcm.
    const bool pcm = p->codec_id >= AV_CODEC_ID_PCM_S16LE && p->codec_id < AV_CODEC_ID_ADPCM_IMA_QT;
    return pcm ? fourcc("lpcm") : 0;
}

// A version 0 sound description, 36 bytes, as a movie's sample table holds one.
QByteArray soundDescriptionOf(const AVFormatContext *fmt, const AVCodecParameters *p)
{
    const bool pcm = p->codec_id >= AV_CODEC_ID_PCM_S16LE && p->codec_id < AV_CODEC_ID_ADPCM_IMA_QT;
    QByteArray d;
    // The size counts itself: the fields below add up to 4+4+6+2+2+2+4+2+2+2+2+4 = 36 bytes. A
    // field added or resized changes this number.
    putBE(d, 36, 4);
    putBE(d, dataFormatOf(fmt, p), 4);
    d.append(6, '\0');                                   // reserved
    putBE(d, 1, 2);                                      // data reference index
    putBE(d, 0, 2);                                      // version
    putBE(d, 0, 2);                                      // revision
    putBE(d, 0, 4);                                      // vendor
    putBE(d, uint32_t(p->ch_layout.nb_channels), 2);
    putBE(d, p->bits_per_coded_sample > 0 ? uint32_t(p->bits_per_coded_sample) : 16, 2);
    putBE(d, pcm ? 0 : 0xfffe, 2);                       // compression ID: -2 for compressed
    putBE(d, 0, 2);                                      // packet size
    // The rate is 16.16 fixed point, so 44100 is stored as 0xAC440000. A rate such as 96000 does
    // not fit in the upper 16 bits and is written as 0.
    putBE(d, p->sample_rate > 0 && p->sample_rate < 65536 ? uint32_t(p->sample_rate) << 16 : 0, 4);
    return d;
}

// Builds an AudioChannelLayout in its shortest form: a mono or stereo tag, else a speaker bitmap,
// else one numbered label per channel. A 5.1 mask of 0x3f becomes the bitmap 0x3f with no
// descriptions. Mono and stereo are tested first, because their masks would pass the bitmap test
// too.
QByteArray layoutOf(const AVChannelLayout &l)
{
    const uint32_t n = l.nb_channels > 0 ? uint32_t(l.nb_channels) : 0;
    std::vector<uint32_t> labels;
    uint32_t tag = kAudioChannelLayoutTag_UseChannelDescriptions, bitmap = 0;
    if (n == 1)
        tag = kAudioChannelLayoutTag_Mono;
    else if (l.order == AV_CHANNEL_ORDER_NATIVE && l.u.mask == AV_CH_LAYOUT_STEREO)
        tag = kAudioChannelLayoutTag_Stereo;
    else if (l.order == AV_CHANNEL_ORDER_NATIVE && (l.u.mask & ~uint64_t(0x3ffff)) == 0) {
        // The first 18 speaker bits mean the same speakers in both worlds.
        tag = kAudioChannelLayoutTag_UseChannelBitmap;
        bitmap = uint32_t(l.u.mask);
    } else if (n > 0) {
        for (uint32_t i = 0; i < n; ++i)
            labels.push_back(kAudioChannelLabel_Discrete_0 | i);
    } else {
        return {};
    }
    // Sized for exactly the labels in use and zero-filled, so fields not set below read as 0.
    QByteArray b(int(AudioChannelLayoutSize(uint32_t(labels.size()))), '\0');
    auto *layout = reinterpret_cast<AudioChannelLayout *>(b.data());
    layout->mChannelLayoutTag = tag;
    layout->mChannelBitmap = bitmap;
    layout->mNumberChannelDescriptions = uint32_t(labels.size());
    for (size_t i = 0; i < labels.size(); ++i)
        layout->mChannelDescriptions[i].mChannelLabel = labels[i];
    return b;
}

} // namespace

// What the loading thread shares with the movie; the movie may go first.
struct Movie::Loader {
    QString path;
    // Weak, so that loading does not keep the movie alive. With a strong reference the movie's
    // destructor could run on the loading thread, which would then wait for itself.
    std::weak_ptr<Movie> movie;
    std::atomic<bool> cancel{false};

    // A duration of -1 leaves the movie's present length as it is. The queued call copies the weak
    // pointer, so it needs no Loader and does nothing once the movie is gone.
    void post(int32_t state, int64_t duration)
    {
        performOnMainThread([w = movie, state, duration] {
            if (auto m = w.lock())
                m->loaded(state, duration);
        });
    }

    // Runs on the loading thread: playable through once the sound decodes, complete once every
    // frame has been counted.
    void run()
    {
        OSStatus s = 0;
        auto f = ExtAudioFile::open(path, ExtAudioFile::Tracks::All, &s);
        if (!f)
            return post(kLoadStateError, -1);
        const uint32_t channels = f->clientFormat().mChannelsPerFrame;
        constexpr uint32_t kBlock = 16384;
        // One buffer per channel, laid end to end: channel c starts at sample c × 16384, and each
        // holds 16384 × 4 = 65536 bytes.
        std::vector<float> scratch(size_t(kBlock) * channels);
        std::vector<uint8_t> listMemory(AudioBufferListSize(channels));
        auto *list = reinterpret_cast<AudioBufferList *>(listMemory.data());
        int64_t frames = 0;
        for (bool first = true; !cancel.load(std::memory_order_relaxed); first = false) {
            // Set again on every round, so each read is offered full buffers whatever the last one
            // left in the list.
            list->mNumberBuffers = channels;
            for (uint32_t c = 0; c < channels; ++c)
                list->mBuffers[c] = {1, kBlock * 4, scratch.data() + size_t(c) * kBlock};
            uint32_t n = kBlock;
            if (f->read(&n, list) != 0)
                return post(kLoadStateError, -1);
            // n comes back as the frames really read. A 40000-frame file read in full blocks gives
            // 16384, 16384 and 7232, then 0, which ends the count at 40000. A cancelled run ends
            // without posting anything more.
            frames += n;
            if (first)
                post(kLoadStatePlaythroughOK, -1);
            if (n == 0)
                return post(kLoadStateComplete, frames);
        }
    }
};

std::shared_ptr<Movie> Movie::open(const QString &path, OSStatus *status)
{
    auto fail = [status](OSStatus s) {
        if (status)
            *status = s;
        return std::shared_ptr<Movie>();
    };
    quietMediaLibraries();
    // Only regular files: opening a pipe or a device could block for ever.
    if (path.isEmpty() || !QFileInfo(path).isFile())
        return fail(kExtAudioFileError_Open);
    // A file the audio reader finds damaged or unplayable is no movie either; one without sound,
    // or with protected sound, is still a movie object.
    OSStatus readable = 0;
    if (!ExtAudioFile::open(path, ExtAudioFile::Tracks::All, &readable) &&
        readable != kExtAudioFileError_NoAudio && readable != kExtAudioFileError_Protected)
        return fail(readable);
    const QByteArray p = QFile::encodeName(path);
    AVFormatContext *opened = nullptr;
    if (avformat_open_input(&opened, p.constData(), nullptr, nullptr) < 0)
        return fail(kExtAudioFileError_Open);
    // Takes ownership only now, because avformat_open_input frees the context itself when it
    // fails.
    const AVInputContextRef fmt(opened);
    if (avformat_find_stream_info(fmt.get(), nullptr) < 0)
        return fail(kExtAudioFileError_NoAudio);

    std::shared_ptr<Movie> m(new Movie);
    const bool quickTime = std::strncmp(fmt->iformat->name, "mov,", 4) == 0;
    for (unsigned i = 0; i < fmt->nb_streams; ++i) {
        const AVStream *st = fmt->streams[i];
        if (st->codecpar->codec_type != AVMEDIA_TYPE_AUDIO)
            continue;
        Track t;
        // The QuickTime demuxer marks the tracks the movie enables as default ones.
        t.enabled = !quickTime || (st->disposition & AV_DISPOSITION_DEFAULT);
        t.description = soundDescriptionOf(fmt.get(), st->codecpar);
        t.layout = layoutOf(st->codecpar->ch_layout);
        // The first sound track's rate becomes the movie's time scale, whether or not that track
        // is enabled.
        if (m->mTracks.empty())
            m->mTimeScale = st->codecpar->sample_rate;
        m->mTracks.push_back(std::move(t));
    }
    if (m->mTracks.empty() || m->mTimeScale <= 0) {
        m->mLoadState = kLoadStateComplete; // nothing to load
        if (status)
            *status = 0;
        return m;
    }

    if (fmt->duration_estimation_method != AVFMT_DURATION_FROM_BITRATE) {
        // The header states the length; the reader finds where the audible frames end.
        OSStatus s = 0;
        if (auto f = ExtAudioFile::open(path, ExtAudioFile::Tracks::All, &s))
            m->mDuration = std::max<int64_t>(0, f->lengthFrames());
        m->mLoadState = kLoadStateComplete;
    } else {
        // FFmpeg's duration is in microseconds: 2500000 at a rate of 44100 becomes 110250 frames.
        // This estimate stands until the loading thread has counted them all.
        if (fmt->duration != AV_NOPTS_VALUE && fmt->duration > 0)
            m->mDuration = av_rescale(fmt->duration, m->mTimeScale, AV_TIME_BASE);
        m->mLoadState = kLoadStatePlayable;
        // The thread starts last, when the state, the path and the weak pointer are in place. It
        // shares ownership of the Loader.
        m->mLoader = std::make_shared<Loader>();
        m->mLoader->path = path;
        m->mLoader->movie = m;
        m->mLoadThread = std::thread([loader = m->mLoader] { loader->run(); });
    }
    if (status)
        *status = 0;
    return m;
}

// Asks the thread to stop before waiting for it, so the wait lasts about one block's decoding and
// not the rest of the file.
Movie::~Movie()
{
    if (mLoader)
        mLoader->cancel = true;
    if (mLoadThread.joinable())
        mLoadThread.join();
}

void Movie::loaded(int32_t state, int64_t duration)
{
    std::function<void(int32_t)> callback;
    {
        std::lock_guard lock(mMutex);
        // Complete and error are final: a later post changes neither the state nor the length.
        if (mLoadState == kLoadStateComplete || mLoadState == kLoadStateError)
            return;
        mLoadState = state;
        if (duration >= 0)
            mDuration = duration;
        // Copied under the lock but called after it is released, so the callback may use the
        // movie's other methods.
        callback = mCallback;
    }
    if (callback)
        callback(state);
}

int32_t Movie::loadState() const
{
    std::lock_guard lock(mMutex);
    return mLoadState;
}

// The callback is not called for a state already reached, so a caller should also ask loadState.
void Movie::setLoadStateCallback(std::function<void(int32_t)> callback)
{
    std::lock_guard lock(mMutex);
    mCallback = std::move(callback);
}

int32_t Movie::timeScale() const
{
    std::lock_guard lock(mMutex);
    return mTimeScale;
}

int64_t Movie::duration() const
{
    std::lock_guard lock(mMutex);
    return mDuration;
}

uint32_t Movie::soundTrackCount() const
{
    std::lock_guard lock(mMutex);
    return uint32_t(mTracks.size());
}

bool Movie::soundTrackEnabled(uint32_t track) const
{
    std::lock_guard lock(mMutex);
    return track < mTracks.size() && mTracks[track].enabled;
}

QByteArray Movie::soundDescription(uint32_t track) const
{
    std::lock_guard lock(mMutex);
    return track < mTracks.size() ? mTracks[track].description : QByteArray();
}

// Passing a null layout only tests whether the track exists. Success can still give an empty
// array, when no layout is known.
OSStatus Movie::soundTrackLayout(uint32_t track, QByteArray *layout) const
{
    std::lock_guard lock(mMutex);
    if (track >= mTracks.size())
        return kMovieNoSuchTrack;
    if (layout)
        *layout = mTracks[track].layout;
    return 0;
}

// Accepts an empty array, which clears the layout, or a 12-byte header followed by 20 bytes per
// description. Only the movie object changes, not the file.
OSStatus Movie::setSoundTrackLayout(uint32_t track, const QByteArray &layout)
{
    if (!layout.isEmpty()) {
        if (layout.size() < 12)
            return kMovieBadLayout;
        uint32_t count = 0;
        std::memcpy(&count, layout.constData() + 8, 4);
        // Dividing avoids the overflow that multiplying a huge count by 20 could cause. An array
        // of 52 bytes has room for (52 - 12) / 20 = 2 descriptions, so a count of 3 is refused.
        if (count > (uint32_t(layout.size()) - 12) / 20)
            return kMovieBadLayout;
    }
    std::lock_guard lock(mMutex);
    if (track >= mTracks.size())
        return kMovieNoSuchTrack;
    mTracks[track].layout = layout;
    return 0;
}

} // namespace plat
