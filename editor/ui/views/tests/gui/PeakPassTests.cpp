/*
 * Tests the background pass that reduces audio to one peak per bucket of frames for the waveform.
 * A file made by sox gives real samples with an independent decoding to compare against, while an
 * in-memory source gives computed samples and lets a test hold the reading thread at a chosen
 * read. Most tests set an editor on a view, start the pass with a listener and run the event loop
 * until the finish message arrives. They then compare buckets, progress and stored envelopes.
 * Others cancel midway or hand back an envelope stored earlier.
 */
#include "OVLAudioEditorView.h"
#include "OVLAudioFileEditor.h"
#include "OVLPeakEnvelope.h"

#include "CoreAudioTypes.h"
#include "TestSupport.h"

#include <QCoreApplication>
#include <QFile>
#include <QThread>
#include <QtEndian>

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <limits>
#include <mutex>
#include <sstream>
#include <thread>

namespace {

// Counts the peak pass's messages and checks that each comes on the main thread.
struct Listener : OVLAudioEditorViewSampleUpdateDelegate, OVLAudioEditorViewDelegate {
    int begins = 0, updates = 0, finishes = 0, viewFinishes = 0;
    bool offMainThread = false;
    // The flag is only ever set, so a single message from another thread is still seen at the end.
    void check() { offMainThread |= QThread::currentThread() != QCoreApplication::instance()->thread(); }
    void editorViewDidBeginSampleUpdate(OVLAudioEditorView *) override { check(), ++begins; }
    void editorViewDidUpdateSamples(OVLAudioEditorView *) override { check(), ++updates; }
    void editorViewDidFinishSampleUpdate(OVLAudioEditorView *) override { check(), ++finishes; }
};
// Stands in as the view's own delegate, to tell which side hears of the end: a pass that ran
// reports to the delegate it was started with, an envelope already complete reports here.
struct ViewListener : OVLAudioEditorViewDelegate {
    int finishes = 0;
    void editorViewDidFinishSampleUpdate(OVLAudioEditorView *) override { ++finishes; }
};

TEST(PeakEnvelope, BucketCounts)
{
    // The cases fit one bucket per frame up to 4096 frames, then one per 256 frames rounded down,
    // with a ceiling of 262144. So 4097 / 256 gives 16 and 7938000 / 256 gives 31007, while
    // 100000000 frames hit the ceiling and get about 381 frames per bucket.
    struct Case {
        int64_t frames;
        uint32_t buckets;
    } cases[] = {{0, 0},       {1, 1},         {4096, 4096},        {4097, 16},
                 {7938000, 31007}, {67108864, 262144}, {100000000, 262144}};
    for (const auto &c : cases)
        EXPECT_EQ(OVLPeakEnvelope::bucketCountForLength(c.frames), c.buckets) << c.frames;
    EXPECT_NEAR(100000000.0 / 262144, 381.47, 0.01);
}

// A 3-minute 44.1 kHz stereo file of noise made by sox, and its samples as sox decodes them.
class PeakPassFile : public ::testing::Test {
protected:
    // Runs once for the suite, since making and decoding three minutes of noise is slow. 180 s at
    // 44100 Hz gives the 7938000 frames the tests count on.
    static void SetUpTestSuite()
    {
        // Set before a view or model is made, so that settings looked up through it land in the
        // scratch directory.
        qputenv("XDG_CONFIG_HOME", (plat::test::scratchDir() + "/config").toUtf8());
        wav = plat::test::scratchDir() + "/noise.wav";
        ASSERT_TRUE(plat::test::runTool("sox", {"-n", "-r", "44100", "-c", "2", "-b", "16", wav, "synth", "180",
                                                "pinknoise", "pinknoise", "vol", "0.6"}));
        const QString raw = plat::test::scratchDir() + "/noise.f32";
        ASSERT_TRUE(plat::test::runTool("sox", {wav, "-t", "raw", "-e", "floating-point", "-b", "32", raw}));
        QFile f(raw);
        ASSERT_TRUE(f.open(QIODevice::ReadOnly));
        const QByteArray bytes = f.readAll();
        // Four bytes per sample, left and right interleaved: frame f is at 2f and 2f + 1.
        decoded.resize(size_t(bytes.size()) / 4);
        if (!decoded.empty())
            std::memcpy(decoded.data(), bytes.constData(), decoded.size() * 4);
    }
    // The peak of frames [s, e) of both channels, from sox's decoding.
    static float peak(int64_t s, int64_t e)
    {
        // The end is exclusive and an empty range gives 0. The larger magnitude of the two
        // channels counts, whatever its sign.
        float p = 0;
        for (int64_t f = s; f < e; ++f)
            p = std::max({p, std::fabs(decoded[size_t(2 * f)]), std::fabs(decoded[size_t(2 * f + 1)])});
        return p;
    }
    static std::vector<float> floats(const QByteArray &data)
    {
        // Bytes beyond the last whole float are dropped. The empty case skips the copy, as memcpy
        // must not be given a null pointer.
        std::vector<float> v(size_t(data.size()) / 4);
        if (!v.empty())
            std::memcpy(v.data(), data.constData(), v.size() * 4);
        return v;
    }
    static inline QString wav;
    static inline std::vector<float> decoded;
};

TEST_F(PeakPassFile, EveryBucketIsThePeakOfItsFrames)
{
    auto model = QVFileEditor::initWithPath(wav);
    ASSERT_TRUE(model);
    ASSERT_EQ(model->absoluteTotalRegion()->length(), 7938000);
    // Also guards peak(), which indexes the decoded samples without a bounds check.
    ASSERT_EQ(decoded.size(), size_t(2 * 7938000));
    OVLAudioEditorView view;
    Listener listener;
    ViewListener viewListener;
    view.setDelegate(&viewListener);
    view.setAudioEditor(model);
    ASSERT_EQ(view.numHighLevelSamples(), 31007u);
    // The ratio is about 256.0067, not 256, so bucket edges drift: bucket 149 covers frames 38144
    // up to 38401, 257 of them. Edges must be computed from the ratio in double and then
    // truncated, as below; adding up a fixed 256 would go wrong from there on.
    const double r = 7938000.0 / 31007;
    EXPECT_FLOAT_EQ(view.highLevelSampleRatio(), float(r));

    view.updateHighLevelSamplesWithDelegate(&listener);
    EXPECT_EQ(listener.begins, 1);
    EXPECT_TRUE(view.isLoading());
    ASSERT_TRUE(plat::test::runUntil([&] { return listener.finishes == 1; }, std::chrono::minutes(3)));
    EXPECT_FALSE(listener.offMainThread);
    EXPECT_FALSE(view.isLoading());
    EXPECT_EQ(view.highLevelUpdateTimer(), nullptr);
    EXPECT_EQ(viewListener.finishes, 0);
    // An index and not a count: 31007 buckets end at 31006.
    ASSERT_EQ(view.numHighLevelSamplesCompleted(), 31006u) << "the index of the last bucket written";

    const auto buckets = floats(view.samplesForTrack(0));
    ASSERT_EQ(buckets.size(), 31007u);
    float max = 0;
    for (uint32_t i = 0; i < 31007; ++i) {
        const int64_t s = int64_t(r * i), e = int64_t(r * (i + 1));
        ASSERT_EQ(buckets[i], peak(s, e)) << "bucket " << i;
        max = std::max(max, buckets[i]);
    }
    EXPECT_TRUE(view.samplesForTrack(1).isEmpty()) << "one stereo track";
    // The native maximum may exceed full scale; the normalized one is capped at 1.
    EXPECT_EQ(model->samplesNativeMaxForTrack(0), max);
    EXPECT_EQ(model->normalizedMaxForTrack(0), std::min(1.0f, max));
    EXPECT_EQ(*view.waveformApproximation(), buckets);

    // The stored form, read back by a tool we did not write.
    const QByteArray stored = view.samplesCacheForTrack(0, true);
    // The stored form takes as many buckets as the completed number says. After a full pass that
    // is 31006, so the final bucket is not in it.
    ASSERT_EQ(stored.size(), 31006 * 4);
    const QString path = plat::test::scratchDir() + "/cache.bin";
    {
        QFile f(path);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(stored);
    }
    // Without -An the offsets would be read as values, and without -v od would replace repeated
    // lines by an asterisk, which would end the number loop early.
    std::istringstream od(plat::test::shellOutput("od --endian=big -t f4 -An -v '" + path.toStdString() + "'"));
    std::vector<double> read;
    for (double v; od >> v;)
        read.push_back(v);
    ASSERT_EQ(read.size(), 31006u);
    // Every 97th value is enough to expose a wrong byte order or a shift. The tolerance is for the
    // decimal digits od prints.
    for (size_t i = 0; i < read.size(); i += 97)
        EXPECT_NEAR(read[i], buckets[i], 1e-6 * std::max(1.0f, buckets[i])) << i;
    EXPECT_TRUE(view.samplesCacheForTrack(1, true).isEmpty());

    // A finished envelope handed back starts nothing and reports the end at once.
    OVLAudioEditorView again;
    again.setDelegate(&viewListener);
    again.setAudioEditor(model);
    // 31006 stored buckets bring the completed number to the same value a full pass leaves, which
    // is why the view takes the envelope as finished though it is one bucket short of 31007.
    again.setSamplesCache(stored, 0, true);
    EXPECT_EQ(again.numHighLevelSamplesCompleted(), 31006u);
    EXPECT_EQ(floats(again.samplesCacheForTrack(0, false)), std::vector<float>(buckets.begin(), buckets.end() - 1));
    Listener second;
    again.updateHighLevelSamplesWithDelegate(&second);
    // Still 0 after the real pass above, so this one message comes from the second view.
    EXPECT_EQ(viewListener.finishes, 1);
    EXPECT_EQ(second.begins, 0);
    EXPECT_FALSE(again.isLoading());
    EXPECT_EQ(again.highLevelUpdateTimer(), nullptr);
}

TEST_F(PeakPassFile, AnotherReaderDuringThePassGetsExactSamples)
{
    auto model = QVFileEditor::initWithPath(wav);
    ASSERT_TRUE(model);
    OVLAudioEditorView view;
    view.setAudioEditor(model);
    Listener listener;
    // As playback's producer does: seek and read the edited audio under the model's lock.
    std::atomic<bool> stop{false};
    std::atomic<int> reads{0}, wrong{0};
    std::thread reader([&] {
        std::vector<float> left(1024), right(1024);
        // AudioBufferList declares a single buffer and is extended in place, so two buffers need
        // storage of the computed size.
        alignas(AudioBufferList) unsigned char storage[AudioBufferListSize(2)];
        auto *list = reinterpret_cast<AudioBufferList *>(storage);
        for (int64_t k = 0; !stop.load(); ++k) {
            // Away from the end regions that fence the source.
            const int64_t pos = 4096 + (k * 7919 * 256) % (7938000 - 8192);
            // Filled in again for each read, so that every call starts with full byte sizes
            // whatever the last one wrote back.
            list->mNumberBuffers = 2;
            list->mBuffers[0] = {1, 1024 * 4, left.data()};
            list->mBuffers[1] = {1, 1024 * 4, right.data()};
            uint32_t n = 1024;
            // A copy is passed because the call takes a pointer and could change it; the
            // comparison needs the original position.
            int64_t at = pos;
            model->readPacketsAtLocation(&at, &n, list, true, false);
            for (uint32_t i = 0; i < n; ++i)
                if (left[i] != decoded[size_t(2 * (pos + i))] || right[i] != decoded[size_t(2 * (pos + i) + 1)])
                    ++wrong;
            ++reads;
        }
    });
    view.updateHighLevelSamplesWithDelegate(&listener);
    // Kept in a variable and asserted only after the join: an ASSERT that returned here would
    // destroy a running std::thread and end the process.
    const bool finished = plat::test::runUntil([&] { return listener.finishes == 1; }, std::chrono::minutes(3));
    stop = true;
    reader.join();
    ASSERT_TRUE(finished);
    // Without a single read, zero wrong samples would prove nothing.
    EXPECT_GT(reads.load(), 0);
    EXPECT_EQ(wrong.load(), 0);
    const auto buckets = floats(view.samplesForTrack(0));
    const double r = 7938000.0 / 31007;
    int bad = 0;
    for (uint32_t i = 0; i < 31007; ++i)
        bad += buckets[i] != peak(int64_t(r * i), int64_t(r * (i + 1)));
    EXPECT_EQ(bad, 0);
}

// A source of `frames` stereo frames whose samples tell their position; reads can be held, and
// every seek is recorded.
class GatedSource : public OVLAudioEditor {
public:
    explicit GatedSource(int64_t frames) : mFrames(frames) {}

    OSStatus readPackets(uint32_t *ioFrames, AudioBufferList *ioData) override
    {
        {
            std::unique_lock<std::mutex> lock(mMutex);
            // Counted before the wait, so a held read is already part of reads().
            ++mReads;
            mInRead = true;
            mChanged.notify_all();
            // The lock is given up only while the budget is 0. A read that passes at once sets and
            // clears mInRead under one lock, so other threads don't see it; waitUntilInRead()
            // therefore answers to held reads. A positive budget is used up one by one, and -1 is
            // never reduced.
            mChanged.wait(lock, [&] { return mBudget != 0; });
            if (mBudget > 0)
                --mBudget;
            mInRead = false;
        }
        // At or past the end the clamp gives 0 frames, and near the end only what is left.
        const uint32_t n = uint32_t(std::clamp<int64_t>(mFrames - mCurReadLocation, 0, *ioFrames));
        for (uint32_t k = 0; k < ioData->mNumberBuffers; ++k) {
            auto *out = static_cast<float *>(ioData->mBuffers[k].mData);
            // The first channel rises towards 0.5 and the others fall towards -1. Halfway through,
            // the values are 0.25 and -0.5, so a bucket's peak comes from its last frame in the
            // second channel.
            for (uint32_t i = 0; i < n; ++i)
                out[i] = float(mCurReadLocation + i) / float(mFrames) * (k ? -1.0f : 0.5f);
            ioData->mBuffers[k].mDataByteSize = n * 4;
        }
        // Moves on by what was delivered, so reads in sequence need no seek and the list of seeks
        // stays short.
        mCurReadLocation += n;
        *ioFrames = n;
        return 0;
    }
    OSStatus readPackets(uint32_t *ioFrames, AudioBufferList *, AudioStreamPacketDescription *, bool, bool) override
    {
        *ioFrames = 0;
        return 0;
    }
    OSStatus getExtractionAudioDescription(AudioStreamBasicDescription *out) override
    {
        *out = {};
        out->mSampleRate = 44100;
        out->mChannelsPerFrame = 2;
        return 0;
    }
    OVLAudioRegion::Ptr absoluteTotalRegion() const override
    {
        return OVLAudioRegion::regionAtIndexWithLength(0, mFrames);
    }
    OVLAudioRegion::Ptr totalRegionVisible(bool) const override { return absoluteTotalRegion(); }
    int64_t totalLengthVisible(bool) const override { return mFrames; }
    void setReadLocation(int64_t frame) override
    {
        std::lock_guard<std::mutex> lock(mMutex);
        mSeeks.push_back(frame);
        mCurReadLocation = frame;
    }
    Markers visibleMarkers() const override { return {}; }

    // Reads let through before the next one is held; -1 for all.
    void setBudget(int reads)
    {
        std::lock_guard<std::mutex> lock(mMutex);
        mBudget = reads;
        // One condition variable serves both the held read and a test waiting for it, so all
        // waiters are woken.
        mChanged.notify_all();
    }
    bool waitUntilInRead()
    {
        std::unique_lock<std::mutex> lock(mMutex);
        // Gives false after 30 seconds, so a pass that never reads fails the test instead of
        // hanging it.
        return mChanged.wait_for(lock, std::chrono::seconds(30), [&] { return mInRead; });
    }
    int reads() const
    {
        std::lock_guard<std::mutex> lock(mMutex);
        return mReads;
    }
    bool inRead() const
    {
        std::lock_guard<std::mutex> lock(mMutex);
        return mInRead;
    }
    std::vector<int64_t> seeks() const
    {
        std::lock_guard<std::mutex> lock(mMutex);
        return mSeeks;
    }

private:
    const int64_t mFrames;
    // Mutable because the const getters lock it too.
    mutable std::mutex mMutex;
    std::condition_variable mChanged;
    int mBudget = -1;
    bool mInRead = false;
    int mReads = 0;
    std::vector<int64_t> mSeeks;
};

TEST(PeakPass, HalfAnEnvelopeResumesWhereItStopped)
{
    auto source = std::make_shared<GatedSource>(1000000);
    OVLAudioEditorView view;
    view.setAudioEditor(source);
    const uint32_t n = view.numHighLevelSamples();
    ASSERT_EQ(n, 3906u);
    // The source itself would give about 0.000255 for bucket 0, so 0.25 found there later can only
    // be the stored value.
    std::vector<float> half(n / 2, 0.25f);
    QByteArray stored(int(half.size() * 4), Qt::Uninitialized);
    for (size_t i = 0; i < half.size(); ++i)
        qToBigEndian(half[i], stored.data() + 4 * i);
    view.setSamplesCache(stored, 0, true);
    view.setSamplesCache(stored, 1, true); // a track the model does not have: ignored
    ASSERT_EQ(view.numHighLevelSamplesCompleted(), n / 2);

    Listener listener;
    view.updateHighLevelSamplesWithDelegate(&listener);
    ASSERT_TRUE(plat::test::runUntil([&] { return listener.finishes == 1; }));
    ASSERT_FALSE(source->seeks().empty());
    // 1953 of 3906 buckets are stored, so the pass must start at frame 500000.
    EXPECT_EQ(source->seeks().front(), int64_t(double(n / 2) / n * 1000000));
    EXPECT_EQ(source->seeks().size(), 1u) << "later reads follow on";
    const auto buckets = view.samplesForTrack(0);
    float first;
    std::memcpy(&first, buckets.constData(), 4);
    EXPECT_EQ(first, 0.25f) << "stored buckets stay";
    // The last bucket ends at the last frame: its peak is the right channel's, nearly 1.
    float last;
    std::memcpy(&last, buckets.constData() + 4 * (n - 1), 4);
    EXPECT_FLOAT_EQ(last, 999999.0f / 1000000);
}

// Two sound tracks of two channels each.
class TwoTrackSource : public GatedSource {
public:
    using GatedSource::GatedSource;
    int trackCount() const override { return 2; }
    OSStatus getExtractionAudioDescription(AudioStreamBasicDescription *out) override
    {
        // Called first because it clears the whole description; the channel count has to be set
        // afterwards.
        GatedSource::getExtractionAudioDescription(out);
        out->mChannelsPerFrame = 4;
        return 0;
    }
};

TEST(PeakPass, BothTracksApproximatedToTheLastBucket)
{
    auto source = std::make_shared<TwoTrackSource>(1000000);
    OVLAudioEditorView view;
    view.setAudioEditor(source);
    const uint32_t n = view.numHighLevelSamples();
    Listener listener;
    view.updateHighLevelSamplesWithDelegate(&listener);
    ASSERT_TRUE(plat::test::runUntil([&] { return listener.finishes == 1; }));
    const auto approximation = view.waveformApproximation();
    ASSERT_EQ(approximation->size(), n);
    // The loudest stretch is the end: a last bucket left at 0 reads as silence there.
    EXPECT_GT(approximation->back(), 0.999f);
}

TEST(PeakPass, ProgressOnEveryTickAndCancelWaitsForTheThread)
{
    auto source = std::make_shared<GatedSource>(1000000);
    OVLAudioEditorView view;
    view.setAudioEditor(source);
    // Set before the pass starts, so its very first read is held.
    source->setBudget(0);
    Listener listener;
    view.updateHighLevelSamplesWithDelegate(&listener);
    ASSERT_TRUE(source->waitUntilInRead());
    const QTimer *timer = view.highLevelUpdateTimer();
    ASSERT_NE(timer, nullptr);
    EXPECT_EQ(timer->interval(), 200);
    int ticks = 0;
    // Connected after the view's own handler, and Qt calls slots in the order of connection, so
    // the view has sent its update when the tick is counted. The event loop has not run since the
    // start, so no tick was missed.
    QObject::connect(timer, &QTimer::timeout, &view, [&] { ++ticks; });
    // A few buckets, then the pass is held while the timer ticks.
    source->setBudget(20);
    ASSERT_TRUE(plat::test::runUntil([&] { return ticks >= 2 && view.numHighLevelSamplesCompleted() >= 19; }));
    EXPECT_EQ(listener.updates, ticks);
    // The model follows the buckets found so far, its target capped at full scale.
    EXPECT_GT(source->samplesNativeMaxForTrack(0), 0.0f);
    EXPECT_EQ(source->normalizedMaxForTrack(0), std::min(1.0f, source->samplesNativeMaxForTrack(0)));

    // Cancel blocks until the pass leaves its loop: release the held read only once the main
    // thread waits in it.
    ASSERT_TRUE(source->waitUntilInRead());
    const int mainThread = plat::test::currentThreadId();
    std::thread release([&] {
        // Order matters: opened earlier, the source would let the pass read on before the cancel
        // was asked for, and the count below would differ.
        plat::test::waitUntilThreadBlocks(mainThread);
        source->setBudget(-1);
    });
    const int readsBefore = source->reads();
    view.cancelHighLevelSamplesUpdate();
    release.join();
    EXPECT_EQ(source->reads(), readsBefore) << "no read after the held one";
    EXPECT_FALSE(source->inRead());
    EXPECT_FALSE(view.isLoading());
    // The timer's end is awaited in the event loop, not expected on return from the cancel.
    ASSERT_TRUE(plat::test::runUntil([&] { return view.highLevelUpdateTimer() == nullptr; }));
    EXPECT_EQ(listener.finishes, 0) << "a cancel drops the delegate";
    EXPECT_LT(view.numHighLevelSamplesCompleted(), view.numHighLevelSamples() - 1);
}

TEST(PeakPass, BucketsLongerThanAReadBuffer)
{
    // 9 x 10^9 frames: 262144 buckets of about 34332 frames, more than one 131072-byte buffer.
    const int64_t frames = 9000000000;
    auto source = std::make_shared<GatedSource>(frames);
    OVLAudioEditorView view;
    view.setAudioEditor(source);
    ASSERT_EQ(view.numHighLevelSamples(), 262144u);
    Listener listener;
    view.updateHighLevelSamplesWithDelegate(&listener);
    ASSERT_TRUE(plat::test::runUntil([&] { return view.numHighLevelSamplesCompleted() >= 3; }));
    // Three buckets are enough; the full pass would take over half a million reads.
    view.cancelHighLevelSamplesUpdate();
    const double r = double(frames) / 262144;
    const auto buckets = view.samplesForTrack(0);
    // For bucket 1 the end is int(68664.55) = 68664, so the last frame is 68663.
    for (uint32_t i = 1; i < 3; ++i) {
        float got;
        std::memcpy(&got, buckets.constData() + 4 * i, 4);
        // The right channel falls to -(position / frames): the bucket's last frame is its peak.
        EXPECT_EQ(got, float(int64_t(r * (i + 1)) - 1) / float(frames)) << i;
    }
    EXPECT_GE(source->reads(), 6) << "two reads per bucket";
}

TEST(PeakPass, StoredEnvelopesOfAnyShape)
{
    auto source = std::make_shared<GatedSource>(5000);
    OVLAudioEditorView view;
    view.setAudioEditor(source);
    ASSERT_EQ(view.numHighLevelSamples(), 19u);
    const float nan = std::numeric_limits<float>::quiet_NaN(), inf = std::numeric_limits<float>::infinity();
    // Only whole floats count: 3 bytes give none and 7 give one. Excess is cut at the 19 buckets
    // of a 5000-frame source, and values that are not finite are taken in. Going from 19 to 3
    // shows that a new envelope replaces the old one.
    struct Case {
        QByteArray data;
        uint32_t completed;
    } cases[] = {
        {QByteArray(), 0},
        {QByteArray(3, '\x01'), 0},
        {QByteArray(7, '\x01'), 1},
        {QByteArray(19 * 4 + 40, '\x01'), 19},
        {QByteArray(reinterpret_cast<const char *>(std::array<float, 3>{nan, inf, -inf}.data()), 12), 3},
    };
    for (const auto &c : cases) {
        view.setSamplesCache(c.data, 0, false);
        EXPECT_EQ(view.numHighLevelSamplesCompleted(), c.completed);
        EXPECT_EQ(view.samplesCacheForTrack(0, true).size(), int(c.completed * 4));
    }
    // The source has one track, so both indices are out of range and must leave nothing behind.
    view.setSamplesCache(QByteArray(8, '\x01'), -1, true);
    view.setSamplesCache(QByteArray(8, '\x01'), 2, true);
    EXPECT_TRUE(view.samplesForTrack(2).isEmpty());
    EXPECT_TRUE(view.samplesForTrack(-1).isEmpty());
    // The approximation a caller holds outlives a new envelope.
    auto held = view.waveformApproximation();
    view.setAudioEditor(std::make_shared<GatedSource>(100));
    EXPECT_EQ(held->size(), 19u);
    EXPECT_EQ(view.waveformApproximation()->size(), 100u);
}

} // namespace
