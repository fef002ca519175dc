// The converter thread end to end: a position-encoded source through AAC in M4A and MP3 at once,
// split by size; a swap of the main encoder into a new format; the live preview against the
// encoded file; a conversion through a real effects chain; stopping, ownership and a refused
// swap. Files are checked with ffprobe and decoded with ffmpeg; decoded audio is located in the
// input by cross-correlation.
#include "FourCC.h"
#include "LV2Catalog.h"
#include "OVLAudioFileWriter.h"
#include "OVLAudioUnitUtils.h"
#include "OVLConverterThread.h"
#include "OVLCoreAudioConverter.h"
#include "OVLLameConverter.h"
#include "OVLPushAudioPlayer.h"

#include "TestFiles.h"
#include "TestSupport.h"

#include <QFileInfo>
#include <QRegularExpression>

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

namespace {

constexpr double kRate = 44100;
constexpr uint32_t kM4A = plat::fourcc("m4af");
constexpr uint32_t kMP3 = plat::fourcc("MPG3");

// Band-limited noise whose every sample is a function of its position, so that any decoded
// window can be found again in the input.
float positionNoise(int64_t n)
{
    auto h = [](uint64_t v) {
        v ^= v >> 33;
        v *= 0xff51afd7ed558ccdULL;
        v ^= v >> 33;
        v *= 0xc4ceb9fe1a85ec53ULL;
        v ^= v >> 33;
        return float(double(v >> 11) / double(1ULL << 53) - 0.5);
    };
    float s = 0;
    for (int k = 0; k < 6; ++k)
        s += h(uint64_t(n - k));
    return 0.25f * s;
}

const std::vector<float> &inputSignal(int64_t frames)
{
    static std::vector<float> x;
    if (int64_t(x.size()) < frames) {
        x.resize(size_t(frames));
        for (int64_t n = 0; n < frames; ++n)
            x[size_t(n)] = positionNoise(n);
    }
    return x;
}

// The edited audio of an export (or a scratch file): stereo float, non-interleaved. Left is the
// position noise, right the same noise further on. After the last frame: 666, or, when it
// behaves as a scratch file, 667 until flushed and then 0 with no frames.
class PositionSource : public OVLAudioSource {
public:
    PositionSource(int64_t frames, bool scratchLike = false) : mFrames(frames), mScratchLike(scratchLike)
    {
        inputSignal(frames + 200000);
    }
    OSStatus renderFrames(uint32_t *ioFrames, AudioBufferList *ioData, uint32_t *, const AudioTimeStamp *,
                          const void *) override
    {
        const int64_t call = ++mCalls;
        if (mNoDataEvery && call % mNoDataEvery == 0)
            return noFrames(ioFrames, ioData, kOVLAudioNoDataYet);
        const int64_t n = std::min<int64_t>(*ioFrames, mFrames - mPos);
        if (n <= 0)
            return noFrames(ioFrames, ioData,
                            mScratchLike ? (mFlushing ? 0 : kOVLAudioNoDataYet) : kOVLAudioEndOfStream);
        const auto &x = inputSignal(mFrames + 200000);
        auto *l = static_cast<float *>(ioData->mBuffers[0].mData);
        auto *r = static_cast<float *>(ioData->mBuffers[1].mData);
        for (int64_t i = 0; i < n; ++i) {
            l[i] = x[size_t(mPos + i)];
            r[i] = x[size_t(mPos + i + 100000)];
        }
        ioData->mBuffers[0].mDataByteSize = ioData->mBuffers[1].mDataByteSize = uint32_t(n * 4);
        *ioFrames = uint32_t(n);
        mPos += n;
        mDelivered = mPos;
        if (mAt && mPos >= mAtFrame) {
            auto f = std::move(mAt);
            mAt = nullptr;
            f();
        }
        return 0;
    }
    AudioStreamBasicDescription audioDescription() override
    {
        return OVLAudioUnitUtils::nonInterleavedCanonicalASBD();
    }
    uint32_t maxRequestFrames() override { return 4096; }
    OSStatus setMaxRequestFrames(uint32_t) override { return 0; }
    bool isFlushing() override { return mFlushing; }
    int64_t framesAvailable() override { return mFlushing ? mFrames - mPos : -1; }
    void flush() override { mFlushing = true; }

    // Runs f on the converter thread once the source has delivered `frame` frames.
    void at(int64_t frame, std::function<void()> f)
    {
        mAtFrame = frame;
        mAt = std::move(f);
    }
    int mNoDataEvery = 0;
    int64_t delivered() const { return mDelivered.load(); }
    int64_t calls() const { return mCalls.load(); }

private:
    OSStatus noFrames(uint32_t *ioFrames, AudioBufferList *ioData, OSStatus status)
    {
        *ioFrames = 0;
        for (uint32_t b = 0; b < ioData->mNumberBuffers; ++b)
            ioData->mBuffers[b].mDataByteSize = 0;
        return status;
    }
    int64_t mFrames;
    bool mScratchLike;
    int64_t mPos = 0;
    std::atomic<int64_t> mDelivered{0};
    std::atomic<bool> mFlushing{false};
    std::atomic<int64_t> mCalls{0};
    int64_t mAtFrame = 0;
    std::function<void()> mAt;
};

// The editor's side of an export: next files named "<base><n>.<ext>", one per current writer,
// of the current writer's type (MP3 when the main encoder now makes MP3).
class EditorDouble : public OVLConverterThreadDelegate {
public:
    FileWriters nextAudioFilesForConverters(const Encoders &encoders, const FileWriters &writers) override
    {
        FileWriters next;
        for (size_t i = 0; i < writers.size(); ++i) {
            const AudioStreamBasicDescription out = *encoders[i]->outputDescription();
            uint32_t type = writers[i]->fileType();
            QString ext = writers[i]->fileExtension();
            if (out.mFormatID == kAudioFormatMPEGLayer3 && type != kMP3) {
                type = kMP3;
                ext = QStringLiteral("mp3");
            }
            QString base = writers[i]->file()->path();
            base = base.left(base.lastIndexOf('.')).remove(QRegularExpression(QStringLiteral("\\d+$")));
            QString path;
            for (int n = 0; n < 10000; ++n)
                if (!QFileInfo::exists(path = base + QString::number(n) + '.' + ext))
                    break;
            auto w = OVLAudioFileWriter::initWithPath(path, type, out);
            EXPECT_TRUE(w) << path.toStdString();
            void *cookie = nullptr;
            uint32_t size = 0;
            if (encoders[i]->getCompressionMagicCookie(&cookie, &size) == 0 && cookie && size)
                w->setMagicCookie(cookie, size);
            std::free(cookie);
            next.push_back(w);
        }
        return next;
    }
    void addFileWriters(const FileWriters &writers) override
    {
        for (size_t i = 0; i < writers.size(); ++i)
            files[i].push_back(writers[i]->file()->path());
    }
    void converterFinished(OVLConverterThread *thread) override
    {
        finished = true;
        error = thread->conversionError();
        writersLeft = thread->fileWriters().size();
        for (const auto &f : thread->finishedFiles())
            finishedFiles.push_back(f ? f->path() : QString());
    }
    void converterThreadDidFailToSwapEncoder(OVLConverterThread *, OSStatus status) override { swapFailure = status; }

    std::vector<QString> files[2];
    bool finished = false;
    OSStatus error = -1;
    size_t writersLeft = 99;
    std::vector<QString> finishedFiles;
    OSStatus swapFailure = 0;
};

class PreviewDouble : public OVLConverterThreadLivePreviewDelegate {
public:
    bool isLivePreviewing() override { return true; }
    OSStatus startLivePreview() override { return 0; }
    OSStatus stopLivePreview() override { return 0; }
    void writePreviewBufferList(AudioBufferList *list, uint32_t frames) override
    {
        const auto *l = static_cast<const float *>(list->mBuffers[0].mData);
        left.insert(left.end(), l, l + frames);
    }
    void converterThread(OVLConverterThread *, bool) override {}
    void beginSwitch(uint32_t) override { ++begins; }
    void finishSwitch(int32_t) override { ++finishes; }
    uint32_t readBufferFrames() override { return 0; }
    std::vector<float> left;
    int begins = 0, finishes = 0;
};

std::string run(const std::string &cmd, std::string *out = nullptr)
{
    std::string s;
    FILE *p = popen(cmd.c_str(), "r");
    char buf[65536];
    size_t n;
    while (p && (n = fread(buf, 1, sizeof buf, p)) > 0)
        s.append(buf, n);
    if (p)
        pclose(p);
    if (out)
        *out = s;
    return s;
}

using plat::test::probeDuration;

// The audio frames of the file's first stream, as its container says (edit list included).
int64_t probeFrames(const QString &path)
{
    return std::atoll(
        run("ffprobe -v error -show_entries stream=duration_ts -of csv=p=0 '" + path.toStdString() + "'").c_str());
}

// The first channel as ffmpeg decodes it.
std::vector<float> decodeLeft(const QString &path, uint32_t channels = 2)
{
    std::string raw;
    run("ffmpeg -v error -i '" + path.toStdString() + "' -f f32le -acodec pcm_f32le -ac " + std::to_string(channels) +
            " -",
        &raw);
    std::vector<float> left(raw.size() / (4 * channels));
    const auto *f = reinterpret_cast<const float *>(raw.data());
    for (size_t i = 0; i < left.size(); ++i)
        left[i] = f[channels * i];
    return left;
}

// The offset o with y[n] ≈ x[n + o], searched around `center`.
int64_t locate(const std::vector<float> &y, const std::vector<float> &x, int64_t center, int64_t window0,
               double *outScore = nullptr, int64_t range = 4200)
{
    const int64_t w = 2048;
    double best = -1;
    int64_t bestO = center;
    for (int64_t o = center - range; o <= center + range; ++o) {
        if (window0 + o < 0 || window0 + o + w > int64_t(x.size()) || window0 + w > int64_t(y.size()))
            continue;
        double c = 0, ex = 0, ey = 0;
        for (int64_t i = 0; i < w; ++i) {
            const double a = y[size_t(window0 + i)], b = x[size_t(window0 + i + o)];
            c += a * b;
            ex += b * b;
            ey += a * a;
        }
        const double score = c / std::sqrt(ex * ey + 1e-20);
        if (score > best) {
            best = score;
            bestO = o;
        }
    }
    if (outScore)
        *outScore = best;
    return bestO;
}

// One past the last decoded index that still carries input (blocks of 64 frames).
int64_t contentEnd(const std::vector<float> &y, const std::vector<float> &x, int64_t o, int64_t inputFrames)
{
    for (int64_t end = int64_t(y.size()) / 64 * 64; end >= 64; end -= 64) {
        double sig = 0, res = 0;
        for (int64_t n = end - 64; n < end; ++n) {
            const double ref = (n + o >= 0 && n + o < inputFrames) ? x[size_t(n + o)] : 0.0;
            sig += ref * ref;
            res += (y[size_t(n)] - ref) * (y[size_t(n)] - ref);
        }
        if (sig > 0 && res < 0.25 * sig)
            return end;
    }
    return 0;
}

// The first decoded index that carries input (blocks of 64 frames).
int64_t contentStart(const std::vector<float> &y, const std::vector<float> &x, int64_t o, int64_t inputFrames)
{
    for (int64_t begin = 0; begin + 64 <= int64_t(y.size()); begin += 64) {
        double sig = 0, res = 0;
        for (int64_t n = begin; n < begin + 64; ++n) {
            const double ref = (n + o >= 0 && n + o < inputFrames) ? x[size_t(n + o)] : 0.0;
            sig += ref * ref;
            res += (y[size_t(n)] - ref) * (y[size_t(n)] - ref);
        }
        if (sig > 0 && res < 0.25 * sig)
            return begin;
    }
    return int64_t(y.size());
}

struct Coverage {
    std::vector<int64_t> starts, ends; // input frames held by each file
    double excessFrames = 0;           // decoded frames beyond the content, all files
};

// Where each file's content lies in the input; each file is searched for after the previous one.
Coverage cover(const std::vector<QString> &files, int64_t inputFrames, int64_t expectedStart = 0)
{
    const auto &x = inputSignal(inputFrames + 200000);
    Coverage c;
    for (size_t k = 0; k < files.size(); ++k) {
        SCOPED_TRACE(files[k].toStdString());
        const double seconds = probeDuration(files[k]);
        EXPECT_GT(seconds, 0.0) << "ffprobe reads the file";
        const std::vector<float> y = decodeLeft(files[k]);
        EXPECT_GT(y.size(), 16384u);
        double score = 0;
        // Codec delays are below 3000 frames, each file's its own: an M4A's edit list leaves out
        // the priming that an MP3 decoder may still put out.
        const int64_t o = locate(y, x, expectedStart - 1500, 8192, &score, 1600);
        EXPECT_GT(score, 0.9);
        const int64_t first = contentStart(y, x, o, inputFrames);
        const int64_t start = first + o;
        const int64_t end = contentEnd(y, x, o, inputFrames) + o;
        c.starts.push_back(start);
        c.ends.push_back(end);
        c.excessFrames += seconds * kRate - double(first) - double(end - start);
        expectedStart = end;
    }
    return c;
}

std::shared_ptr<OVLAudioConverter> aacEncoder(uint32_t bitRate)
{
    auto e = OVLCoreAudioConverter::initWithFileType(kM4A);
    EXPECT_TRUE(e);
    EXPECT_EQ(e->setBitRate(bitRate), 0);
    return e;
}

std::shared_ptr<OVLAudioConverter> aacEncoder() { return aacEncoder(128000); }

std::shared_ptr<OVLAudioConverter> mp3Encoder()
{
    auto e = OVLLameConverter::initWithFileType(kMP3);
    EXPECT_TRUE(e);
    return e;
}

std::shared_ptr<OVLAudioFileWriting> writer(const QString &name, uint32_t type, OVLAudioConverter &encoder)
{
    auto w = OVLAudioFileWriter::initWithPath(plat::test::scratchDir() + '/' + name, type, *encoder.outputDescription());
    EXPECT_TRUE(w);
    return w;
}

// A whole export faster than real time. With every core busy a minute of AAC and MP3 has taken
// over 60 s; ctest ends a test at 300 s.
constexpr std::chrono::seconds kExportWait{240};

// The export's calling order; waits for the end on the main loop.
void runExport(OVLConverterThread &t, EditorDouble &editor)
{
    t.setDelegate(&editor);
    t.setRealTime(false);
    t.setBypassGraph(true);
    ASSERT_EQ(t.start(), 0);
    t.resumeConversion();
    ASSERT_TRUE(plat::test::runUntil([&] { return editor.finished; }, kExportWait));
}

// The stored effects chain of one LV2 amp at the given gain, as the recorder's settings hold it.
QVariantList ampChain(float gainDb)
{
    const QString uri = QStringLiteral("http://plugin.org.uk/swh-plugins/amp");
    plat::LV2RegisterAudioUnits();
    const AudioComponentDescription any{kAudioUnitType_Effect, 0, 0, 0, 0};
    QVariantMap entry;
    for (AudioComponent c = plat::AudioComponentFindNext(nullptr, &any); c; c = plat::AudioComponentFindNext(c, &any))
        if (plat::LV2PluginURI(c) == uri) {
            AudioComponentDescription d{};
            plat::AudioComponentGetDescription(c, &d);
            entry = {{"componentType", qint64(d.componentType)},
                     {"componentSubType", qint64(d.componentSubType)},
                     {"componentManufacturer", qint64(d.componentManufacturer)}};
        }
    auto g = OVLAudioGraph::create();
    auto amp = g && !entry.isEmpty() ? g->addNodeWithDictionary(entry) : nullptr;
    if (!amp) {
        ADD_FAILURE() << "not available: " << uri.toStdString();
        return {};
    }
    EXPECT_EQ(plat::AudioUnitSetParameter(amp->audioUnit(), 0 /* gain, dB */, kAudioUnitScope_Global, 0, gainDb, 0), 0);
    return g->serializableArray();
}

// The recorder's side of a live preview: the decoded audio goes into a push player (whose device
// output never starts), and an output cycle of 512 frames reads it whenever the read ring holds
// `lag` frames behind what was pushed, as a device would that lags the producer. `played` is what came out.
class PlayerPreview : public OVLConverterThreadLivePreviewDelegate {
public:
    struct Player : OVLPushAudioPlayer {
        using OVLPushAudioPlayer::initPush;
        OSStatus initializeOutputUnit() override { return 0; }
        OSStatus startOutputUnit() override { return 0; }
        OSStatus stopOutputUnit() override { return 0; }
        OSStatus uninitializeOutputUnit() override { return 0; }
    };
    explicit PlayerPreview(uint32_t lag) : mLag(lag), mOut(2 * 512)
    {
        mPlayer = std::make_shared<Player>();
        EXPECT_TRUE(mPlayer->initPush(0, OVLAudioUnitUtils::nonInterleavedCanonicalASBD()));
        EXPECT_EQ(mPlayer->play(), 0);
    }
    bool isLivePreviewing() override { return true; }
    OSStatus startLivePreview() override { return 0; }
    OSStatus stopLivePreview() override { return 0; }
    void writePreviewBufferList(AudioBufferList *list, uint32_t frames) override
    {
        mPlayer->pushFrames(frames, list);
        mPushed += frames;
        while (mPushed > int64_t(played.size()) + mLag)
            cycle();
    }
    void converterThread(OVLConverterThread *, bool) override {}
    void beginSwitch(uint32_t frames) override
    {
        ++begins;
        inFlight.push_back(frames);
        mPlayer->beginSwitch(frames);
    }
    void finishSwitch(int32_t difference) override
    {
        ++finishes;
        mPlayer->finishSwitch(uint32_t(difference));
    }
    uint32_t readBufferFrames() override { return mPlayer->readBufferFrameCount(); }
    // Plays out what is left.
    void drain()
    {
        while (mPlayer->readBufferFrameCount() >= 512)
            cycle();
    }
    std::vector<float> played;
    std::vector<uint32_t> inFlight;
    int begins = 0, finishes = 0;

private:
    void cycle()
    {
        struct {
            uint32_t mNumberBuffers = 2;
            AudioBuffer mBuffers[2];
        } list;
        list.mBuffers[0] = {1, 512 * 4, mOut.data()};
        list.mBuffers[1] = {1, 512 * 4, mOut.data() + 512};
        uint32_t frames = 512, flags = 0;
        AudioTimeStamp ts{};
        mPlayer->renderFrames(&frames, reinterpret_cast<AudioBufferList *>(&list), &flags, &ts, nullptr);
        played.insert(played.end(), mOut.begin(), mOut.begin() + 512);
    }
    uint32_t mLag;
    int64_t mPushed = 0;
    std::vector<float> mOut;
    std::shared_ptr<Player> mPlayer;
};

// Blocks of 256 frames of y[from, to) that do not hold x shifted by o: a residual of more than 0.7
// of the signal, where coding noise stays well below and silence, start-up output or audio from
// elsewhere (a gap or a repeat) reach 1 or more.
std::vector<int64_t> badBlocks(const std::vector<float> &y, const std::vector<float> &x, int64_t o, int64_t from,
                               int64_t to)
{
    std::vector<int64_t> bad;
    for (int64_t b = from; b + 256 <= to && b + 256 <= int64_t(y.size()); b += 256) {
        double sig = 0, res = 0;
        for (int64_t n = b; n < b + 256; ++n) {
            const double ref = n + o >= 0 && n + o < int64_t(x.size()) ? x[size_t(n + o)] : 0.0;
            sig += ref * ref;
            res += (y[size_t(n)] - ref) * (y[size_t(n)] - ref);
        }
        if (!(res < 0.7 * sig))
            bad.push_back(b);
    }
    return bad;
}

std::shared_ptr<OVLAudioConverter> aacEncoder(uint32_t bitRate);

} // namespace

TEST(OVLConverterThread, SplitsAacAndMp3BySizeWithoutGapOrRepeat)
{
    const int64_t frames = int64_t(60 * kRate);
    auto aac = aacEncoder(), mp3 = mp3Encoder();
    auto m4a = writer("split0.m4a", kM4A, *aac), mpeg = writer("split0.mp3", kMP3, *mp3);
    auto t = OVLConverterThread::initWithEncoders({aac, mp3}, {m4a, mpeg},
                                                  {std::make_shared<PositionSource>(frames),
                                                   std::make_shared<PositionSource>(frames)});
    ASSERT_TRUE(t);
    EditorDouble editor;
    editor.files[0].push_back(m4a->file()->path());
    editor.files[1].push_back(mpeg->file()->path());
    t->setMaxEncodeAmount(250000); // about 15 s of AAC at 128 kbit/s
    ASSERT_NO_FATAL_FAILURE(runExport(*t, editor));
    EXPECT_EQ(editor.error, 0);
    EXPECT_EQ(editor.writersLeft, 0u);
    ASSERT_GE(editor.files[0].size(), 4u);
    ASSERT_EQ(editor.files[1].size(), editor.files[0].size());

    // Padding per file: one frame; LAME also pads its MDCT overlap (576) at the end.
    const std::pair<const char *, double> codecs[] = {{"AAC", 1024}, {"MP3", 1152 + 576}};
    std::vector<int64_t> mainStarts;
    for (int e = 0; e < 2; ++e) {
        SCOPED_TRACE(codecs[e].first);
        const Coverage c = cover(editor.files[e], frames);
        ASSERT_EQ(c.starts.size(), editor.files[e].size());
        EXPECT_NEAR(c.starts.front(), 0, 64);
        EXPECT_NEAR(c.ends.back(), frames, 128);
        for (size_t k = 1; k < c.starts.size(); ++k)
            EXPECT_NEAR(c.starts[k], c.ends[k - 1], 128) << "join " << k << ": gap or repeat";
        // The whole input, plus at most one encoder frame of padding per file.
        EXPECT_GE(c.excessFrames, -128.0 * double(c.starts.size()));
        EXPECT_LE(c.excessFrames, codecs[e].second * double(c.starts.size()));
        if (e == 0)
            mainStarts = c.starts;
        else // the secondary encoder's files split where the main encoder's did
            for (size_t k = 1; k < c.starts.size(); ++k)
                EXPECT_NEAR(c.starts[k], mainStarts[k], 128);
    }
    // Each M4A file says where its audio starts and ends, leaving out the priming and padding:
    // together they hold the input to the frame.
    int64_t held = 0;
    for (const QString &f : editor.files[0]) {
        const int64_t n = probeFrames(f);
        EXPECT_GT(n, 0) << f.toStdString();
        held += n;
    }
    EXPECT_EQ(held, frames);
}

namespace {

// A writer that refuses every write once it holds `room` bytes, as a full volume does.
class FullVolumeWriter : public OVLAudioFileWriting {
public:
    FullVolumeWriter(std::shared_ptr<OVLAudioFileWriting> inner, int64_t room) : mInner(std::move(inner)), mRoom(room) {}
    OSStatus writeBytes(const void *bytes, uint32_t size, uint32_t n, const AudioStreamPacketDescription *d, uint32_t t) override
    {
        if (mInner->amountWritten() + size > mRoom)
            return plat::kAudioFileDiskFullError;
        return mInner->writeBytes(bytes, size, n, d, t);
    }
    OVLFileRef::Ptr file() override { return mInner->file(); }
    uint32_t fileType() override { return mInner->fileType(); }
    QString fileExtension() override { return mInner->fileExtension(); }
    uint32_t hfsType() override { return mInner->hfsType(); }
    bool addTrack() override { return mInner->addTrack(); }
    uint32_t trackCount() override { return mInner->trackCount(); }
    void setTags(const std::optional<QVariantMap> &tags) override { mInner->setTags(tags); }
    std::optional<QVariantMap> tags() override { return mInner->tags(); }
    OSStatus setMagicCookie(const void *c, uint32_t l) override { return mInner->setMagicCookie(c, l); }
    OSStatus enterThread() override { return mInner->enterThread(); }
    OSStatus beginWritingSession() override { return mInner->beginWritingSession(); }
    OSStatus endWritingSession() override { return mInner->endWritingSession(); }
    OSStatus exitThread() override { return mInner->exitThread(); }
    int64_t amountWritten() override { return mInner->amountWritten(); }
    OSStatus writePrimeInfo(OVLAudioFilePrimeInfo p, uint32_t m) override { return mInner->writePrimeInfo(p, m); }

private:
    std::shared_ptr<OVLAudioFileWriting> mInner;
    int64_t mRoom;
};

} // namespace

// The writer of any encoder that fails ends the conversion with its status, also when the
// encoders after it in the same cycle go on well.
TEST(OVLConverterThread, AWritersFailureIsTheConversionsErrorWhicheverEncoderItServes)
{
    for (size_t failing = 0; failing < 2; ++failing) {
        SCOPED_TRACE(failing == 0 ? "main encoder" : "second encoder");
        const int64_t frames = int64_t(30 * kRate);
        auto aac = aacEncoder(), mp3 = mp3Encoder();
        std::shared_ptr<OVLAudioFileWriting> m4a = writer(QStringLiteral("full%1.m4a").arg(failing), kM4A, *aac);
        std::shared_ptr<OVLAudioFileWriting> mpeg = writer(QStringLiteral("full%1.mp3").arg(failing), kMP3, *mp3);
        (failing == 0 ? m4a : mpeg) = std::make_shared<FullVolumeWriter>(failing == 0 ? m4a : mpeg, 40000);
        auto t = OVLConverterThread::initWithEncoders({aac, mp3}, {m4a, mpeg},
                                                      {std::make_shared<PositionSource>(frames),
                                                       std::make_shared<PositionSource>(frames)});
        ASSERT_TRUE(t);
        EditorDouble editor;
        ASSERT_NO_FATAL_FAILURE(runExport(*t, editor));
        EXPECT_EQ(editor.error, plat::kAudioFileDiskFullError);
        // It ended where the volume did, not at the end of the input.
        EXPECT_LT(probeDuration(m4a->file()->path()), 10.0);
        EXPECT_LT(probeDuration(mpeg->file()->path()), 10.0);
    }
}

TEST(OVLConverterThread, SwapIntoAnotherFormatContinuesInANewFile)
{
    const int64_t frames = int64_t(20 * kRate);
    auto aac = aacEncoder();
    auto m4a = writer("swap0.m4a", kM4A, *aac);
    auto source = std::make_shared<PositionSource>(frames);
    auto t = OVLConverterThread::initWithEncoders({aac}, {m4a}, {source});
    ASSERT_TRUE(t);
    auto mp3 = mp3Encoder();
    OVLConverterThread *raw = t.get();
    source->at(int64_t(8 * kRate), [raw, mp3] { raw->swapMainEncoder(mp3); });
    EditorDouble editor;
    editor.files[0].push_back(m4a->file()->path());
    ASSERT_NO_FATAL_FAILURE(runExport(*t, editor));
    EXPECT_EQ(editor.error, 0);
    EXPECT_EQ(t->swapError(), 0);
    EXPECT_EQ(t->encoders()[0], mp3);
    ASSERT_EQ(editor.files[0].size(), 2u);
    EXPECT_TRUE(editor.files[0][1].endsWith(".mp3"));
    EXPECT_EQ(editor.finishedFiles, std::vector<QString>{editor.files[0][1]}) << "the ended thread names its last file";

    const Coverage c = cover(editor.files[0], frames);
    ASSERT_EQ(c.starts.size(), 2u);
    EXPECT_NEAR(c.starts[0], 0, 64);
    EXPECT_GT(c.ends[0], int64_t(7 * kRate));
    EXPECT_NEAR(c.starts[1], c.ends[0], 128) << "no gap or repeat at the swap";
    EXPECT_NEAR(c.ends[1], frames, 128) << "together the files hold the whole input";
}

TEST(OVLConverterThread, LivePreviewDeliversWhatTheFileHolds)
{
    const int64_t frames = int64_t(10 * kRate);
    auto aac = aacEncoder();
    auto m4a = writer("preview.m4a", kM4A, *aac);
    auto source = std::make_shared<PositionSource>(frames);
    source->mNoDataEvery = 7; // nothing ready now and then: not an end, not a failure
    auto t = OVLConverterThread::initWithEncoders({aac}, {m4a}, {source});
    ASSERT_TRUE(t);
    PreviewDouble preview;
    t->setLivePreviewDelegate(&preview);
    EditorDouble editor;
    ASSERT_NO_FATAL_FAILURE(runExport(*t, editor));
    EXPECT_EQ(editor.error, 0);

    const std::vector<float> file = decodeLeft(m4a->file()->path());
    ASSERT_GT(preview.left.size(), size_t(frames) - 4096);
    ASSERT_GT(file.size(), size_t(frames));
    // Same packets, same decoder family: equal once aligned.
    const int64_t o = locate(file, preview.left, 0, 8192);
    double err = 0, sig = 0;
    for (int64_t n = 4096; n + o < int64_t(preview.left.size()) - 4096 && n < int64_t(file.size()); ++n) {
        const double d = file[size_t(n)] - preview.left[size_t(n + o)];
        err += d * d;
        sig += double(file[size_t(n)]) * file[size_t(n)];
    }
    EXPECT_GT(10 * std::log10(sig / (err + 1e-20)), 40.0) << "offset " << o;
    EXPECT_EQ(preview.begins, 0);
}

// A recording's scratch file through an amp at -6 dB, into 16-bit PCM: the file holds the whole
// input at half level, in stereo and, down-mixed for a mono encoder, the left channel alone. The
// source often has nothing ready (667), which the graph must never see as its end, and no silence
// may enter the file for it.
TEST(OVLConverterThread, EffectsChainProcessesEveryFrameOfAStallingSource)
{
    constexpr uint32_t kWAVE = plat::fourcc("WAVE"); // 16-bit PCM, so that the level is measured exactly
    for (const uint32_t channels : {2u, 1u}) {
        SCOPED_TRACE(channels == 2 ? "stereo" : "down-mixed to mono");
        const int64_t frames = int64_t(8 * kRate);
        auto source = std::make_shared<PositionSource>(frames, true);
        source->mNoDataEvery = 3;
        AudioStreamBasicDescription in{}, out{};
        OVLFillFloatPCMDescription(&in, channels, true);
        out = {kRate, kAudioFormatLinearPCM, kAudioFormatFlagIsSignedInteger | kAudioFormatFlagIsPacked,
               2 * channels, 1, 2 * channels, channels, 16, 0};
        std::shared_ptr<OVLAudioConverter> pcm = OVLCoreAudioConverter::initWithInputDescription(in, out, 0, 0);
        ASSERT_TRUE(pcm);
        const QString name = QStringLiteral("effects%1.wav").arg(channels);
        auto wav = writer(name, kWAVE, *pcm);
        auto t = OVLConverterThread::initWithEncoders({pcm}, {wav}, {source});
        ASSERT_TRUE(t);
        t->setGraphSettings(ampChain(-6.0f));
        ASSERT_EQ(t->graph()->nodes().size(), 1u);
        EditorDouble editor;
        t->setDelegate(&editor);
        ASSERT_FALSE(t->bypassGraph());
        ASSERT_EQ(t->start(), 0);
        t->resumeConversion();
        // Everything delivered; then nothing ready for a while, and the recording still runs.
        ASSERT_TRUE(plat::test::runUntil([&] { return source->delivered() == frames; }, std::chrono::seconds(60)));
        const int64_t asked = source->calls();
        ASSERT_TRUE(plat::test::runUntil([&] { return source->calls() >= asked + 2; }, std::chrono::seconds(60)));
        EXPECT_TRUE(t->isRunning());
        EXPECT_FALSE(t->graph()->isOutOfData());
        t->finishConversion();
        ASSERT_TRUE(plat::test::runUntil([&] { return editor.finished; }, kExportWait));
        EXPECT_EQ(editor.error, 0);

        const auto &x = inputSignal(frames + 200000);
        const std::vector<float> y = decodeLeft(wav->file()->path(), channels);
        ASSERT_GE(y.size(), size_t(frames));
        // The same alignment at the start and at the end: no gap and no repeat in between.
        const int64_t head = locate(y, x, 0, 8192, nullptr, 64);
        double score = 0;
        const int64_t tail = locate(y, x, head, frames - head - 8192, &score, 64);
        EXPECT_GT(score, 0.9);
        EXPECT_EQ(tail, head);
        // Level: least-squares gain against the left input (and against the right, dropped when
        // down-mixed), over the middle.
        double xl = 0, xr = 0, ll = 0;
        for (int64_t n = 8192; n + head < frames - 8192; ++n) {
            const double left = x[size_t(n + head)], right = x[size_t(n + head + 100000)];
            xl += y[size_t(n)] * left;
            xr += y[size_t(n)] * right;
            ll += left * left;
        }
        EXPECT_NEAR(xl / ll, std::pow(10.0, -6.0 / 20.0), 1e-3);
        EXPECT_NEAR(xr / ll, 0.0, 0.01);
        // Exactly the input's length: no silent block added for a stall or at the end.
        EXPECT_NEAR(probeDuration(wav->file()->path()) * kRate, double(frames), 2.0);
    }
}

TEST(OVLConverterThread, StoppedWhileNothingIsReadyEndsCleanlyAndOutlivesItsOwner)
{
    auto source = std::make_shared<PositionSource>(0, true); // a scratch file nobody writes to
    auto aac = aacEncoder();
    auto m4a = writer("stopped.m4a", kM4A, *aac);
    auto t = OVLConverterThread::initWithEncoders({aac}, {m4a}, {source});
    ASSERT_TRUE(t);
    EditorDouble editor;
    t->setDelegate(&editor);
    t->setConvertUntilStopped(true);
    ASSERT_EQ(t->start(), 0);
    EXPECT_EQ(t->start(), kAudioParamError) << "started once only";
    t->resumeConversion();
    // Asked again after a "nothing ready" answer: the loop went on past it.
    ASSERT_TRUE(plat::test::runUntil([&] { return source->calls() >= 2; }, std::chrono::seconds(60)));
    EXPECT_TRUE(t->isRunning()) << "nothing ready (667) through the effects graph is not the end";
    EXPECT_FALSE(t->graph()->isOutOfData());
    t->stopConversion();
    EXPECT_FALSE(t->isRunning()) << "the loop has ended when stopConversion returns";
    std::weak_ptr<OVLConverterThread> weak = t;
    t.reset(); // the thread and the end's hand-over keep it alive
    EXPECT_FALSE(weak.expired());
    ASSERT_TRUE(plat::test::runUntil([&] { return editor.finished; }));
    EXPECT_EQ(editor.error, 0) << "667 is nothing yet, never a failure";
    EXPECT_EQ(editor.writersLeft, 0u);
    ASSERT_TRUE(plat::test::runUntil([&] { return weak.expired(); }));
}

TEST(OVLConverterThread, RefusedSwapKeepsThePreviousEncoderAndSaysSo)
{
    // An encoder for which no decoder can be made.
    class Undecodable : public OVLAudioConverter {
    public:
        OSStatus getInputDescription(AudioStreamBasicDescription *d) override
        {
            *d = OVLAudioUnitUtils::nonInterleavedCanonicalASBD();
            return 0;
        }
    };
    const int64_t frames = int64_t(6 * kRate);
    auto aac = aacEncoder();
    auto m4a = writer("refused.m4a", kM4A, *aac);
    auto source = std::make_shared<PositionSource>(frames);
    auto t = OVLConverterThread::initWithEncoders({aac}, {m4a}, {source});
    ASSERT_TRUE(t);
    OVLConverterThread *raw = t.get();
    auto bad = std::make_shared<Undecodable>();
    source->at(int64_t(2 * kRate), [raw, bad] { raw->swapMainEncoder(bad); });
    EditorDouble editor;
    editor.files[0].push_back(m4a->file()->path());
    ASSERT_NO_FATAL_FAILURE(runExport(*t, editor));
    ASSERT_TRUE(plat::test::runUntil([&] { return editor.swapFailure != 0; }));
    EXPECT_EQ(t->swapError(), 1);
    EXPECT_EQ(t->encoders()[0], aac) << "the encoder list and the main encoder agree";
    EXPECT_EQ(editor.error, 0);
    // The file that was closed for the swap is followed by one of the same kind.
    ASSERT_EQ(editor.files[0].size(), 2u);
    EXPECT_TRUE(editor.files[0][1].endsWith(".m4a"));
    const Coverage c = cover(editor.files[0], frames);
    EXPECT_NEAR(c.starts[1], c.ends[0], 128);
    EXPECT_NEAR(c.ends.back(), frames, 128) << "the previous encoder went on to the end";
}

TEST(OVLConverterThread, SettingsAndWriterMapping)
{
    auto aac = aacEncoder(), mp3 = mp3Encoder();
    auto t = OVLConverterThread::initWithEncoders({aac, mp3}, {}, {std::make_shared<PositionSource>(1),
                                                                   std::make_shared<PositionSource>(1)});
    ASSERT_TRUE(t);
    EXPECT_FALSE(OVLConverterThread::initWithEncoders({aac, mp3}, {}, {std::make_shared<PositionSource>(1)}))
        << "one source per encoder";
    t->setMaxEncodeAmount(1000);
    EXPECT_EQ(t->maxEncodeAmount(), 32768u);
    t->setMaxEncodeAmount(0);
    EXPECT_EQ(t->maxEncodeAmount(), 0u);
    EXPECT_EQ(t->fileWriterForConverter(aac.get(), nullptr), nullptr);
    EXPECT_FLOAT_EQ(t->threadPriority(), 0.1f);
    EXPECT_TRUE(t->decoder());
    EXPECT_TRUE(t->audioReceivers().empty()) << "only scratch files take written frames";
}


// A recording with live preview whose format changes twice: AAC 128 kbit/s to 96 kbit/s (the same
// file goes on) and then to MP3 (a new file). The preview, played through a push player, and the
// files hold the input once and in order: the frames in flight at the first swap are encoded
// again and neither lost nor repeated, no decoder's start-up output or padding is played, and the
// file's splice carries audio throughout.
TEST(OVLConverterThread, FormatChangesDuringAPreviewLeaveNoGapInThePreviewOrTheFiles)
{
    for (const uint32_t lag : {4096u, 20000u}) {
        SCOPED_TRACE(testing::Message() << "player lag " << lag);
        const int64_t frames = int64_t(10 * kRate);
        const int64_t firstSwap = int64_t(3 * kRate), secondSwap = int64_t(6.5 * kRate);
        auto aac = aacEncoder(128000);
        auto m4a = writer(QStringLiteral("preview-swap%1-0.m4a").arg(lag), kM4A, *aac);
        auto source = std::make_shared<PositionSource>(frames);
        auto t = OVLConverterThread::initWithEncoders({aac}, {m4a}, {source});
        ASSERT_TRUE(t);
        auto aac96 = aacEncoder(96000);
        auto mp3 = mp3Encoder();
        OVLConverterThread *raw = t.get();
        source->at(firstSwap, [raw, aac96, source, raw2 = raw, secondSwap, mp3] {
            raw->swapMainEncoder(aac96);
            source->at(secondSwap, [raw2, mp3] { raw2->swapMainEncoder(mp3); });
        });
        PlayerPreview preview(lag);
        t->setLivePreviewDelegate(&preview);
        EditorDouble editor;
        editor.files[0].push_back(m4a->file()->path());
        ASSERT_NO_FATAL_FAILURE(runExport(*t, editor));
        EXPECT_EQ(editor.error, 0);
        EXPECT_EQ(t->encoders()[0], mp3);
        preview.drain();

        EXPECT_EQ(preview.begins, 1) << "the swap within the file is bridged";
        EXPECT_EQ(preview.finishes, 1);
        ASSERT_EQ(preview.inFlight.size(), 1u);
        // In flight: at least the encoder's frame and its look-ahead; never seconds.
        EXPECT_GE(preview.inFlight[0], 1024u);
        EXPECT_LT(preview.inFlight[0], 8192u);

        const auto &x = inputSignal(frames + 200000);
        const std::vector<float> &y = preview.played;
        ASSERT_GT(y.size(), size_t(frames) - 4096);
        // The preview starts with the first input frame and stays aligned to the end.
        double score = 0;
        EXPECT_EQ(locate(y, x, 0, 4096, &score, 2000), 0);
        EXPECT_GT(score, 0.9);
        const int64_t tailAt = int64_t(y.size()) - 8192;
        EXPECT_EQ(locate(y, x, 0, tailAt, &score, 4000), 0) << "a gap or repeat shifts the rest";
        EXPECT_GT(score, 0.9);
        const std::vector<int64_t> bad = badBlocks(y, x, 0, 0, int64_t(y.size()) - 64);
        // One block of 256 frames may carry the splice itself.
        EXPECT_LE(bad.size(), 1u) << "first bad block at " << (bad.empty() ? -1 : bad.front());

        // The files: the m4a holds [0, second swap) through the first swap, the mp3 the rest.
        ASSERT_EQ(editor.files[0].size(), 2u);
        // The bytes made: the MP3 encoder carries the closed file's counts (whoever opens the next
        // file reads and resets them there), so it holds those of both files, less their headers.
        EXPECT_NEAR(double(mp3->convertedAmount()),
                    double(QFileInfo(editor.files[0][0]).size() + QFileInfo(editor.files[0][1]).size()), 4096.0);
        const Coverage c = cover(editor.files[0], frames);
        ASSERT_EQ(c.starts.size(), 2u);
        EXPECT_NEAR(c.starts[0], 0, 64);
        EXPECT_NEAR(c.starts[1], c.ends[0], 128);
        EXPECT_NEAR(c.ends[1], frames, 128);
        const std::vector<float> file = decodeLeft(editor.files[0][0]);
        const int64_t o = locate(file, x, 0, 8192, nullptr, 1600);
        EXPECT_EQ(locate(file, x, o, int64_t(file.size()) - 16384, &score, 3000), o)
            << "the splice neither loses nor repeats frames";
        const std::vector<int64_t> fileBad = badBlocks(file, x, o, std::max<int64_t>(0, -o), c.ends[0] - o - 2048);
        EXPECT_LE(fileBad.size(), 1u) << "first bad block at " << (fileBad.empty() ? -1 : fileBad.front() + o);
    }
}


// Without a preview, a bit-rate change within the file is spliced the same way: the new encoder
// takes over at the last frame the previous one's packets carry. Down-mixed for a mono encoder,
// the frames in flight are fed again through the mixer.
TEST(OVLConverterThread, BitRateChangeWithoutAPreviewLeavesNoGapInTheFile)
{
    for (const uint32_t channels : {2u, 1u}) {
        SCOPED_TRACE(channels == 2 ? "stereo" : "down-mixed to mono");
        const int64_t frames = int64_t(8 * kRate);
        auto aac = aacEncoder(128000), aac96 = aacEncoder(96000);
        ASSERT_EQ(aac->setNumberChannels(channels), 0);
        ASSERT_EQ(aac96->setNumberChannels(channels), 0);
        auto m4a = writer(QStringLiteral("bitrate%1.m4a").arg(channels), kM4A, *aac);
        auto source = std::make_shared<PositionSource>(frames);
        auto t = OVLConverterThread::initWithEncoders({aac}, {m4a}, {source});
        ASSERT_TRUE(t);
        OVLConverterThread *raw = t.get();
        source->at(int64_t(3 * kRate), [raw, aac96] { raw->swapMainEncoder(aac96); });
        EditorDouble editor;
        ASSERT_NO_FATAL_FAILURE(runExport(*t, editor));
        EXPECT_EQ(editor.error, 0);
        EXPECT_EQ(t->encoders()[0], aac96);
        EXPECT_EQ(aac96->samplesConverted(), frames) << "the file's count goes on through the change";
        // The byte counts go on too: float in, the packets of both bit rates out.
        EXPECT_NEAR(double(aac96->amountConverted()), double(frames) * 4 * channels, 8.0);
        const double seconds = double(frames) / kRate;
        EXPECT_GT(double(aac96->convertedAmount()), seconds * 96000 / 8 * 0.9);
        EXPECT_LT(double(aac96->convertedAmount()), seconds * 128000 / 8 * 1.1);

        const auto &x = inputSignal(frames + 200000);
        const std::vector<float> file = decodeLeft(m4a->file()->path(), channels);
        double score = 0;
        const int64_t o = locate(file, x, 0, 8192, &score, 1600);
        EXPECT_GT(score, 0.9);
        EXPECT_EQ(locate(file, x, o, int64_t(file.size()) - 16384, &score, 3000), o) << "no frame lost or repeated";
        const Coverage c = cover({m4a->file()->path()}, frames);
        EXPECT_NEAR(c.ends[0], frames, 128);
        EXPECT_LE(badBlocks(file, x, o, std::max<int64_t>(0, -o), c.ends[0] - o - 2048).size(), 1u);
    }
}
