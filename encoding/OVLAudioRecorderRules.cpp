/*
 * Judges one block by its peak level: write it, drop it, write it unmarked, take back the unmarked
 * tail, stop, or split. Trim rules go first; split rules see a block only if trimming left it
 * undecided and a recording runs. A short silence is written without an end mark, so that it can
 * still be taken back if the run grows long. The state's counters carry these runs from block to
 * block.
 */
#include "OVLAudioRecorderRules.h"

#include <algorithm>
#include <cmath>

// An empty range gives 0. A NaN sample is passed over, because std::max keeps its first argument
// when the comparison fails.
float OVLRecorderPeak(const float *samples, size_t count)
{
    float peak = 0;
    for (size_t i = 0; i < count; ++i)
        peak = std::max(peak, std::fabs(samples[i]));
    return peak;
}

float OVLRecorderBlockPeak(const AudioBufferList *block, uint32_t frames)
{
    if (!block || block->mNumberBuffers == 0 || !block->mBuffers[0].mData)
        return 0;
    // Interleaved stereo: every value of every frame, so sound in either channel counts.
    const size_t wanted = size_t(frames) * 2;
    // A block of 512 frames wants 1024 floats, but a buffer of 2048 bytes holds 512, so just those
    // are read.
    const size_t available = block->mBuffers[0].mDataByteSize / sizeof(float);
    return OVLRecorderPeak(static_cast<const float *>(block->mBuffers[0].mData),
                           std::min(wanted, available));
}

namespace {

// A silent block lengthens the run of silence; the run's new length.
int64_t extendSilence(std::atomic<int64_t> &run, int64_t frames)
{
    const int64_t count = run.load() + frames;
    run = count;
    return count;
}

// The trim rules for one block; true when they decided its fate and the split rules must not run.
bool trimDecides(OVLRecorderBlockState &s, bool silent, int64_t n, OVLRecorderBlockDecision &d)
{
    const bool recorded = s.mTotalSamplesCaptured.load() != 0;
    const OVLTrimMode mode = s.mTrimMode;
    if (mode == OVLTrimMode::RemoveSilence) {
        if (!silent) {
            s.mCurTrimSilenceSampleCount = 0;
        } else if (!recorded) {
            if (s.mCurTrimSilenceSampleCount.load() >= s.mTrimSilenceMinSampleCount)
                d.burnTail = true;
            d.write = false;
            // With a minimum of 1000 frames and blocks of 512, the first silent block makes 512
            // and is written unmarked; the second makes 1024, so the tail is burned and this block
            // is dropped too.
            return true;
        } else if (extendSilence(s.mCurTrimSilenceSampleCount, n) >= s.mTrimSilenceMinSampleCount) {
            d.burnTail = true;
            d.write = false;
            return true;
        } else {
            d.mark = false;
        }
    } else if ((mode == OVLTrimMode::DropLeading || mode == OVLTrimMode::DropLeadingStopAtTrailing) && !recorded) {
        if (silent) {
            d.write = false;
            return true;
        }
    } else if ((mode == OVLTrimMode::StopAtTrailing || mode == OVLTrimMode::DropLeadingStopAtTrailing) && recorded) {
        if (!silent) {
            // Here the run must exceed the minimum: with 1024 and blocks of 512, the third silent
            // block (1536) stops the recording, not the second.
            s.mCurTrimSilenceSampleCount = 0;
        } else if (extendSilence(s.mCurTrimSilenceSampleCount, n) > s.mTrimSilenceMinSampleCount) {
            d.stop = true;
            d.write = false;
            return true;
        } else {
            d.mark = false;
        }
    }
    return false;
}

void splitByDuration(OVLRecorderBlockState &s, double rate, OVLRecorderBlockDecision &d)
{
    const int64_t captured = s.mSamplesCaptured.load();
    // The frames counted before this block decide. With a minimum of 44100 at 44100 Hz, 44032
    // frames go on, while 44544 split with a duration of about 1.01 seconds.
    if (captured > s.mSplitMinSampleCount) {
        d.split = true;
        d.splitDuration = double(captured) / rate;
        s.mSamplesCaptured = 0;
    }
}

void splitBySilence(OVLRecorderBlockState &s, float peak, int64_t n, double rate, OVLRecorderBlockDecision &d)
{
    const bool silent = s.mSplitSilenceLevel >= 0 && peak <= s.mSplitSilenceLevel;
    const int64_t captured = s.mSamplesCaptured.load();
    if (captured == 0) {
        // A new file never begins with silence.
        if (silent)
            d.write = false;
        return;
    }
    if (!silent) {
        s.mNonSilenceSamplesCaptured = s.mNonSilenceSamplesCaptured.load() + n;
        s.mCurSplitSilenceSampleCount = 0;
        return;
    }
    const int64_t count = extendSilence(s.mCurSplitSilenceSampleCount, n);
    // Silence splits nothing until sound has been counted since the last split. After that, with a
    // minimum of 2000 and blocks of 512, three silent blocks are written unmarked and the fourth
    // (2048) splits.
    if (s.mNonSilenceSamplesCaptured.load() == 0 || count < s.mSplitSilenceMinSampleCount) {
        d.mark = false;
        return;
    }
    d.split = true;
    d.silenceSplit = true;
    d.splitDuration = double(captured) / rate;
    d.burnTail = true;
    d.write = false;
    s.mNonSilenceSamplesCaptured = 0;
    // Back at zero, the rest of the same silence falls under the rule for a new file and is
    // dropped.
    s.mSamplesCaptured = 0;
    s.mCurSplitSilenceSampleCount = 0;
}

} // namespace

OVLRecorderBlockDecision OVLRecorderDecideBlock(OVLRecorderBlockState &s, float peak,
                                                uint32_t frames, double sampleRate, bool recording)
{
    OVLRecorderBlockDecision d;
    const bool peakComputed = s.needsPeak();
    const int64_t n = frames;
    const double rate = sampleRate > 0 ? sampleRate : 1;

    if (peakComputed && s.mTrimMode != OVLTrimMode::None && s.mTrimSilenceLevel >= 0
        && trimDecides(s, peak <= s.mTrimSilenceLevel, n, d))
        return d;
    // A mark cleared by trimming stays cleared through the split rules below, which can clear it
    // but do not set it.
    if (!recording)
        return d;
    if (s.mSplitMode == OVLSplitMode::ByDuration)
        splitByDuration(s, rate, d);
    else if (s.mSplitMode == OVLSplitMode::BySilence && peakComputed)
        splitBySilence(s, peak, n, rate, d);
    return d;
}

QVariantList OVLRecorderApplicationList(const QVariantMap &source)
{
    const std::optional<QString> bundleID = OVLRecorderSourceBundleID(source);
    const QVariant pidValue = source.value(QStringLiteral("PID"));
    std::optional<qint64> pid;
    switch (pidValue.typeId()) {
    case QMetaType::Int:
    case QMetaType::UInt:
    case QMetaType::LongLong:
    case QMetaType::ULongLong:
    case QMetaType::Long:
    case QMetaType::ULong:
    case QMetaType::Short:
    case QMetaType::UShort:
    case QMetaType::Double:
    case QMetaType::Float:
        pid = pidValue.toLongLong();
        break;
    default:
        break;
    }
    QVariantList list;
    if (!bundleID || *bundleID == QLatin1String("AllAudio")) {
        if (pid)
            list.append(*pid);
        return list;
    }
    list.append(*bundleID);
    if (bundleID->toLower().startsWith(QLatin1String("org.webkit")))
        list.append(QStringLiteral("com.apple.WebKit.PluginHost"));
    return list;
}

std::optional<QString> OVLRecorderSourceBundleID(const QVariantMap &source)
{
    const QVariant v = source.value(QStringLiteral("BundleID"));
    // A missing key yields an invalid QVariant, which fails this test as well.
    if (v.typeId() != QMetaType::QString)
        return std::nullopt;
    return v.toString();
}
