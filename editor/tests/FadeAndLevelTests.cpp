/*
 * Checks the fade arithmetic and the level bookkeeping of the editor model on plain sample arrays.
 * The fade tests build a region with curve(), hand it to the static applyFade together with the
 * span of frames the array stands for, and compare the array, which is changed in place. One of
 * them runs the same ramp through sox and reads both WAV files back with wavSamples. The level
 * test needs a model instance, since peaks, sums and targets are held per track and the scale
 * factor is derived from them.
 */
#include "ModelOnlyEditor.h"
#include "TestSupport.h"

#include <QFile>
#include <QProcess>
#include <QtEndian>

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <vector>

namespace {

class LevelEditor : public ModelOnlyEditor {};

OVLAudioRegion curve(int64_t index, int64_t end, int32_t type, float parameter = 0)
{
    // Both bounds are inclusive, so curve(0, 99, ...) spans 100 frames. The parameter matters to
    // type 10 in the table below, where it is the gain itself.
    OVLAudioRegion r(index, end);
    r.setFadeType(type);
    r.setFadeParameter(parameter);
    return r;
}

} // namespace

TEST(AudioEditorFades, CurvesScaleTheCoveredElements)
{
    struct Case {
        const char *what;
        OVLAudioRegion fade, covered;
        float sample;
        std::vector<std::pair<uint32_t, float>> expected; // element, value
    };
    const OVLAudioRegion r0(0, 99);
    // With x = (i + 1) / 100 for element i, the expected gains are x and 1 - x for the linear
    // curves, their squares for the square ones, and log10(1 + 10x) or log10(1 + 10(1 - x)) for
    // the log ones. Element 49 has x = 0.5, hence log10(6). Element 98 of the log-in has gain
    // log10(10.9), about 1.037, so a sample of 1.0 must be clamped while 0.9 comes out near 0.934.
    // In the last row element 50 stands for frames 100 and 101, two frames into the fade, hence
    // 0.98.
    const Case cases[] = {
        {"linear out", curve(0, 99, 9), r0, 1.0f, {{0, 0.99f}, {98, 0.01f}, {99, 0.0f}}},
        {"linear in", curve(0, 99, 8), r0, 1.0f, {{0, 0.01f}, {49, 0.5f}, {99, 1.0f}}},
        {"square in", curve(0, 99, 5), r0, 1.0f, {{9, 0.01f}, {99, 1.0f}}},
        {"square out", curve(0, 99, 6), r0, 1.0f, {{89, 0.01f}, {99, 0.0f}}},
        {"log in at the middle", curve(0, 99, 2), r0, 0.5f, {{49, 0.5f * std::log10(6.0f)}}},
        {"log in near its end is clamped", curve(0, 99, 2), r0, 1.0f, {{98, 1.0f}, {99, 1.0f}}},
        {"log in near its end", curve(0, 99, 2), r0, 0.9f, {{98, 0.9f * std::log10(10.9f)}}},
        {"log out", curve(0, 99, 3), r0, 0.5f, {{49, 0.5f * std::log10(6.0f)}, {99, 0.0f}}},
        {"constant gain silences", curve(0, 99, 10, 0.0f), r0, 0.7f, {{0, 0.0f}, {50, 0.0f}, {99, 0.0f}}},
        {"constant gain", curve(0, 99, 10, 0.25f), r0, 0.8f, {{0, 0.2f}}},
        {"no curve still clamps", curve(0, 99, 0), r0, 1.5f, {{0, 1.0f}, {99, 1.0f}}},
        {"fade beside the window", curve(200, 299, 9), r0, 0.5f, {{0, 0.5f}, {99, 0.5f}}},
        // Two frames per element: the second half of the window only.
        {"part of the window", curve(100, 199, 9), OVLAudioRegion(0, 199), 1.0f,
         {{49, 1.0f}, {50, 0.98f}, {98, 0.02f}, {99, 0.0f}}},
    };
    for (const Case &c : cases) {
        std::vector<float> s(100, c.sample);
        OVLAudioEditor::applyFade(c.fade, s.data(), uint32_t(s.size()), 1, c.covered);
        for (const auto &[i, v] : c.expected)
            EXPECT_NEAR(s[i], v, 1e-5f) << c.what << " element " << i;
        // The table names a few elements per row; the range has to hold for the rest of the array
        // too.
        for (float v : s)
            EXPECT_TRUE(v >= -1.0f && v <= 1.0f) << c.what;
    }
    // A count of zero must leave the array alone although the fade and the window overlap.
    std::vector<float> none{0.5f};
    OVLAudioEditor::applyFade(curve(0, 99, 9), none.data(), 0, 1, OVLAudioRegion(0, 99));
    EXPECT_EQ(none[0], 0.5f);
    // A fade region of no length (it still meets the window) never divides by zero.
    OVLAudioRegion empty = curve(0, 0, 8);
    // The inclusive bounds 0 and 0 still mean one frame, so the length has to be set to zero
    // separately.
    empty.setLength(0);
    std::vector<float> one(4, 0.5f);
    OVLAudioEditor::applyFade(empty, one.data(), 4, 1, OVLAudioRegion(0, 3));
    for (float v : one)
        EXPECT_FALSE(std::isnan(v));
}

TEST(AudioEditorFades, LogCurvesStayInRangeAfterTheClamp)
{
    for (int32_t c : {2, 3}) {
        std::vector<float> s(1000);
        // Alternating signs test the clamp at both ends of the range. The log gain passes 1 where
        // x is above 0.9: element 998 of the log-in would give log10(10.99), about 1.041.
        for (size_t i = 0; i < s.size(); ++i)
            s[i] = (i % 2 ? 1.0f : -1.0f);
        OVLAudioEditor::applyFade(curve(0, 999, c), s.data(), 1000, 1, OVLAudioRegion(0, 999));
        for (float v : s)
            ASSERT_TRUE(v >= -1.0f && v <= 1.0f) << c;
    }
}

TEST(AudioEditorLevels, ScaleFactors)
{
    struct Case {
        float native, target;
        bool applies;
        float factor;
    };
    // The factor is target / native, as in 1.0 / 0.5 = 2. A native peak of 0 gives 0 instead of a
    // division by zero, and with normalization off the factor is 1 whatever the peaks are.
    const Case cases[] = {{0.5f, 1.0f, true, 2.0f}, {0.0f, 1.0f, true, 0.0f}, {0.5f, 1.0f, false, 1.0f},
                          {0.0f, 3.0f, false, 1.0f}, {1.0f, 0.25f, true, 0.25f}};
    for (const Case &c : cases) {
        // A new editor for each row, because the next two checks rely on untouched defaults of
        // 1.0.
        LevelEditor e;
        EXPECT_EQ(e.samplesNativeMaxForTrack(1), 1.0f);
        EXPECT_EQ(e.normalizedMaxForTrack(1), 1.0f);
        e.setAppliesNormalization(c.applies);
        e.setSamplesNativeMax(c.native, 1);
        e.setNormalizedMaxWithDict({{"track", 1u}, {"normalizedMax", c.target}});
        EXPECT_EQ(e.normalizeScaleFactorForTrack(1), c.factor);
        EXPECT_EQ(e.normalizeScaleFactorForTrack(0), 1.0f); // track 0 keeps its own values
        // Native peak times factor gives the target back only when scaling is on and the peak
        // isn't zero.
        if (c.applies && c.native > 0) {
            EXPECT_EQ(e.maxAfterNormalizationForTrack(1), c.target);
        }
    }
    LevelEditor e;
    e.setMaxAfterNormalization(0.5f, 0);
    e.setSum(3.5, 0);
    e.setSquaredSamplesSum(7.25, 1);
    e.setRMS(0.125, 1);
    EXPECT_EQ(e.normalizedMaxForTrack(0), 0.5f);
    EXPECT_EQ(e.sumForTrack(0), 3.5);
    EXPECT_EQ(e.squaredSamplesSumForTrack(1), 7.25);
    EXPECT_EQ(e.rmsForTrack(1), 0.125);
    e.setSum(1, 5); // tracks beyond two are outside the model
    EXPECT_EQ(e.sumForTrack(5), 0);
}

namespace {

// The float samples of a WAV file's data chunk.
std::vector<float> wavSamples(const QString &path)
{
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly))
        return {};
    const QByteArray b = f.readAll();
    // Chunks start after the 12 bytes of RIFF header. Each has a 4-byte id and a little-endian
    // size, so 8 bytes must remain before either is read.
    for (qsizetype at = 12; at + 8 <= b.size();) {
        const QByteArray id = b.mid(at, 4);
        const quint32 size = qFromLittleEndian<quint32>(b.constData() + at + 4);
        if (id == "data") {
            // The declared size is capped by the bytes really left in the file, then divided by 4
            // bytes per float.
            std::vector<float> s(std::min<qsizetype>(size, b.size() - at - 8) / 4);
            if (!s.empty())
                memcpy(s.data(), b.constData() + at + 8, s.size() * 4);
            return s;
        }
        // Chunks are padded to an even length, and the pad byte isn't counted in the size.
        at += 8 + size + (size & 1);
    }
    return {};
}

} // namespace

// A tool we did not write agrees on a linear fade-in over the first second of 44.1 kHz audio.
TEST(AudioEditorFades, LinearFadeInMatchesSox)
{
    const QString dir = plat::test::scratchDir();
    const QString in = dir + "/in.wav", out = dir + "/out.wav";
    QProcess sox;
    sox.start("sox", {"-n", "-r", "44100", "-c", "1", "-b", "32", "-e", "floating-point", in, "synth", "2", "sine", "441", "vol", "0.9"});
    ASSERT_TRUE(sox.waitForFinished(60000));
    ASSERT_EQ(sox.exitCode(), 0) << sox.readAllStandardError().toStdString();
    sox.start("sox", {in, out, "fade", "t", "1"});
    ASSERT_TRUE(sox.waitForFinished(60000));
    ASSERT_EQ(sox.exitCode(), 0) << sox.readAllStandardError().toStdString();

    std::vector<float> ours = wavSamples(in);
    const std::vector<float> theirs = wavSamples(out);
    ASSERT_EQ(ours.size(), 88200u);
    ASSERT_EQ(theirs.size(), ours.size());
    // applyFade overwrites its input, and the tolerance below needs the unfaded samples.
    const std::vector<float> original = ours;
    // The window is the whole file but the fade ends at frame 44099, so the second half must come
    // through unchanged.
    OVLAudioEditor::applyFade(curve(0, 44099, OVLAudioRegion::kCurveLinearIn), ours.data(),
                              uint32_t(ours.size()), 1, OVLAudioRegion(0, int64_t(ours.size()) - 1));
    // The two may place an element's gain one element apart: one step of the ramp.
    const float step = 1.0f / 44100;
    // A gain that is one step off changes a sample in proportion to its size: at 0.9 the allowance
    // is 0.9 / 44100, about 2.0e-5, plus 1e-6 for rounding.
    for (size_t i = 0; i < ours.size(); ++i)
        ASSERT_NEAR(ours[i], theirs[i], std::fabs(original[i]) * step + 1e-6f) << i;
}
