#pragma once
// The recorder's per-block rules (trim silence, split by duration and by silence) and the reading
// of its source dictionaries, kept apart from the recorder so that each rule can be driven block
// by block.
#include "CoreAudioTypes.h"

#include <QString>
#include <QVariantList>
#include <QVariantMap>

#include <atomic>
#include <cstdint>
#include <optional>

// The modes keep these integer values: session files and scripts store them.
enum class OVLTrimMode : uint32_t {
    None = 0,
    RemoveSilence = 1,        // silent runs of the minimum length are cut out
    DropLeading = 2,          // silence before the first sound is dropped
    StopAtTrailing = 3,       // a long silence after sound ends the recording
    DropLeadingStopAtTrailing = 4,
};
// Every trim mode with the title a user chooses it by, in menu order; the menus that offer the
// modes are built from this table alone, so a title always names what its mode does.
struct OVLTrimModeTitle {
    OVLTrimMode mode;
    const char *title; // translated in the context "OVLTrimMode"
};
inline constexpr OVLTrimModeTitle kOVLTrimModeTitles[] = {
    {OVLTrimMode::None, QT_TRANSLATE_NOOP("OVLTrimMode", "Don't trim silence")},
    {OVLTrimMode::DropLeading, QT_TRANSLATE_NOOP("OVLTrimMode", "Trim silence at the start")},
    {OVLTrimMode::StopAtTrailing, QT_TRANSLATE_NOOP("OVLTrimMode", "Stop at the first long silence")},
    {OVLTrimMode::DropLeadingStopAtTrailing,
     QT_TRANSLATE_NOOP("OVLTrimMode", "Trim silence at the start, stop at the first long silence")},
    {OVLTrimMode::RemoveSilence, QT_TRANSLATE_NOOP("OVLTrimMode", "Remove every long silence")},
};
enum class OVLSplitMode : uint32_t { None = 0, ByDuration = 1, BySize = 2, BySilence = 3 };
enum class OVLPreviewMode : uint32_t { None = 0, PlayThrough = 1, LivePreview = 2 };

// A stored mode as the recorder takes it. A value no mode has means none: the rules never acted
// on one, and the stored value itself is left as it was.
constexpr OVLTrimMode OVLTrimModeFromValue(uint32_t value)
{
    return value <= uint32_t(OVLTrimMode::DropLeadingStopAtTrailing) ? OVLTrimMode(value) : OVLTrimMode::None;
}
constexpr OVLSplitMode OVLSplitModeFromValue(uint32_t value)
{
    return value <= uint32_t(OVLSplitMode::BySilence) ? OVLSplitMode(value) : OVLSplitMode::None;
}

// Largest absolute sample value among `count` floats. Real-time safe.
float OVLRecorderPeak(const float *samples, size_t count);
// The peak of an interleaved stereo block: all 2 x frames values of the first buffer (bounded by
// the buffer's byte size). Real-time safe.
float OVLRecorderBlockPeak(const AudioBufferList *block, uint32_t frames);

// Trim and split parameters and the counters the rules advance. Parameters are set on the main
// thread before the feeder runs; counters are advanced by the feeder thread and reset by the main
// thread (start, split), each read and written as a whole value.
struct OVLRecorderBlockState {
    OVLTrimMode mTrimMode = OVLTrimMode::None;
    float mTrimSilenceLevel = -1.0f;
    int64_t mTrimSilenceMinSampleCount = 0;
    OVLSplitMode mSplitMode = OVLSplitMode::None;
    float mSplitSilenceLevel = -1.0f;
    int64_t mSplitSilenceMinSampleCount = 0;
    int64_t mSplitMinSampleCount = 0;

    std::atomic<int64_t> mTotalSamplesCaptured{0};
    std::atomic<int64_t> mSamplesCaptured{0};
    std::atomic<int64_t> mSamplesCapturedDiscrepancy{0};
    std::atomic<int64_t> mNonSilenceSamplesCaptured{0};
    std::atomic<int64_t> mCurTrimSilenceSampleCount{0};
    std::atomic<int64_t> mCurSplitSilenceSampleCount{0};

    // The counters start over and the minimum lengths, in seconds, become frame counts at the
    // capture rate. Main thread, before the feeder runs the take.
    void startTake(double sampleRate, double trimSilenceMinSeconds, double splitSilenceMinSeconds,
                   double splitSeconds)
    {
        mCurTrimSilenceSampleCount = 0;
        mCurSplitSilenceSampleCount = 0;
        mNonSilenceSamplesCaptured = 0;
        mTrimSilenceMinSampleCount = int64_t(trimSilenceMinSeconds * sampleRate);
        mSplitSilenceMinSampleCount = int64_t(splitSilenceMinSeconds * sampleRate);
        mSplitMinSampleCount = int64_t(splitSeconds * sampleRate);
    }
    // A peak is needed only when one of the levels is 0 or more.
    bool needsPeak() const { return mTrimSilenceLevel >= 0 || mSplitSilenceLevel >= 0; }
};

// What to do with one mixed block.
struct OVLRecorderBlockDecision {
    bool write = true;       // write it (when recording or live previewing)
    bool mark = true;        // commit it with an end mark
    bool burnTail = false;   // take back every receiver's unmarked bytes first
    bool stop = false;       // trailing silence: clear recording and stop on the main thread
    bool split = false;      // open the next set on the main thread with splitDuration
    bool silenceSplit = false; // the split is a silence split: clear recording, split pending
    double splitDuration = 0;
};

// Applies the trim rules and, while recording, the split rules to one block of `frames` frames
// whose peak is `peak` (0 when no level is in use). Advances the silence counters; resets
// mSamplesCaptured (and the silence-split counters) when it decides a split. The caller writes
// the block and counts it. Runs on the feeder thread; allocates nothing.
OVLRecorderBlockDecision OVLRecorderDecideBlock(OVLRecorderBlockState &state, float peak,
                                                uint32_t frames, double sampleRate, bool recording);

// The application list handed to the capture driver for a "KEXT" source: without a bundle
// identifier the PID alone when there is one; for "AllAudio" the PID alone when there is one,
// else empty; any other identifier, followed by "com.apple.WebKit.PluginHost" when it begins
// with "org.webkit" in any case. A "BundleID" that is not a string and a "PID" that is not a
// number count as absent.
QVariantList OVLRecorderApplicationList(const QVariantMap &source);
// The source's "BundleID" when it is a string.
std::optional<QString> OVLRecorderSourceBundleID(const QVariantMap &source);
