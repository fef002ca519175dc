// LV2 plug-ins as units, against the swh plug-ins and a preset bundle of our own.
#include "LV2Catalog.h"
#include "PropertyList.h"
#include "UnitTestSupport.h"

#include <QDir>

#include <cmath>
#include <cstdlib>
#include <set>

using namespace unittest;

namespace {

// The test preset bundle joins the standard search path before anything scans it.
const bool kSearchPathSet = [] {
    // Runs while the namespace's constants are initialised, ahead of the test bodies that register
    // plug-ins. Setting the path inside a test could come too late for the scan.
    const std::string ours = QV_TEST_LV2_DIR;
    const char *old = std::getenv("LV2_PATH");
    // Setting LV2_PATH replaces the default search path. When it is unset or empty, the usual
    // directories are therefore spelled out here, or the installed plug-ins would no longer be
    // found.
    const std::string rest = old && *old ? old
                                         : QDir::homePath().toStdString() +
                                               "/.lv2:/usr/local/lib/lv2:/usr/lib/lv2";
    setenv("LV2_PATH", (ours + ":" + rest).c_str(), 1);
    return true;
}();

const QString kAmp = QStringLiteral("http://plugin.org.uk/swh-plugins/amp");
const QString kLatency = QStringLiteral("http://plugin.org.uk/swh-plugins/artificialLatency");
constexpr AudioUnitParameterID kAmpGain = 0;            // port index of "gain"
constexpr AudioUnitParameterID kLatencyDelayMs = 0;     // port index of "delay"

// Registers the plug-ins first, so a test can call it without any set-up, then walks the three
// unit types a plug-in may be listed under until the URI matches. Returns null if none does.
AudioComponent componentFor(const QString &uri)
{
    plat::LV2RegisterAudioUnits();
    for (uint32_t type : {kAudioUnitType_Effect, kAudioUnitType_MusicEffect,
                          kAudioUnitType_FormatConverter}) {
        const AudioComponentDescription any{type, 0, 0, 0, 0};
        for (AudioComponent c = plat::AudioComponentFindNext(nullptr, &any); c;
             c = plat::AudioComponentFindNext(c, &any))
            if (plat::LV2PluginURI(c) == uri)
                return c;
    }
    return nullptr;
}

// Owns one plug-in unit for the length of a test and converts to the raw handle for the calls.
// Both sides get the same planar float format before anyone initialises the unit.
struct LV2Unit {
    AudioUnit unit = nullptr;
    explicit LV2Unit(const QString &uri, uint32_t channels = 2)
    {
        AudioComponent c = componentFor(uri);
        // A constructor cannot use the fatal ASSERT, so the failure is recorded here and the
        // return below keeps a null component from being instantiated.
        EXPECT_NE(c, nullptr) << uri.toStdString();
        if (!c)
            return;
        EXPECT_EQ(plat::AudioComponentInstanceNew(c, &unit), 0);
        const AudioStreamBasicDescription f = floatFormat(44100, channels, true);
        EXPECT_EQ(setFormat(unit, kAudioUnitScope_Input, 0, f), 0);
        EXPECT_EQ(setFormat(unit, kAudioUnitScope_Output, 0, f), 0);
    }
    ~LV2Unit() { plat::AudioComponentInstanceDispose(unit); }
    operator AudioUnit() const { return unit; }
};

// The property is written into an existing QVariantMap, so the size passed is that of the map
// object and not of its contents.
QVariantMap classInfo(AudioUnit u)
{
    QVariantMap info;
    uint32_t size = sizeof(info);
    EXPECT_EQ(plat::AudioUnitGetProperty(u, kAudioUnitProperty_ClassInfo, kAudioUnitScope_Global, 0,
                                         &info, &size),
              0);
    return info;
}

// Hands the status back unchecked, since several callers expect a refusal.
OSStatus setClassInfo(AudioUnit u, const QVariantMap &info)
{
    return plat::AudioUnitSetProperty(u, kAudioUnitProperty_ClassInfo, kAudioUnitScope_Global, 0,
                                      &info, sizeof(info));
}

float parameter(AudioUnit u, AudioUnitParameterID id)
{
    // NaN equals nothing, so if the read fails and leaves the value alone, the caller's comparison
    // fails too.
    float v = NAN;
    EXPECT_EQ(plat::AudioUnitGetParameter(u, id, kAudioUnitScope_Global, 0, &v), 0);
    return v;
}

// Renders one block of a two-tone source (channel c: sine of 300 + 200c Hz).
std::vector<std::vector<float>> renderTones(AudioUnit u, uint32_t channels, uint32_t frames)
{
    // A new source for each call starts again at sample 0, which lets callers compare sample i of
    // the result with tone(c, i).
    CallbackSource src;
    src.sample = [](uint32_t c, uint64_t i) {
        return 0.5f * std::sin(2 * M_PI * (300 + 200 * c) * double(i) / 44100);
    };
    EXPECT_EQ(src.attach(u, 0), 0);
    Buffers out(floatFormat(44100, channels, true), frames);
    AudioUnitRenderActionFlags flags = 0;
    const AudioTimeStamp ts = sampleTime(0);
    EXPECT_EQ(plat::AudioUnitRender(u, &flags, &ts, 0, frames, out.list), 0);
    std::vector<std::vector<float>> result(channels);
    for (uint32_t c = 0; c < channels; ++c)
        result[c].assign(out.channel(c), out.channel(c) + frames);
    return result;
}

// Must stay the same expression as the callback in renderTones: the bypass test compares the two
// for exact equality.
float tone(uint32_t c, uint32_t i) { return 0.5f * std::sin(2 * M_PI * (300 + 200 * c) * double(i) / 44100); }

} // namespace

TEST(LV2Units, PlugInsAreComponentsWithStableCodesAndMakerNames)
{
    ASSERT_TRUE(kSearchPathSet);
    EXPECT_GE(plat::LV2RegisterAudioUnits(), 100u); // swh-lv2 alone brings 107
    // Registering again must neither add components nor change the count returned, as componentFor
    // does it on every lookup.
    EXPECT_EQ(plat::LV2RegisterAudioUnits(), plat::LV2RegisterAudioUnits());

    for (const char *uri : {"http://plugin.org.uk/swh-plugins/amp",
                            "http://plugin.org.uk/swh-plugins/delay_n",
                            "http://plugin.org.uk/swh-plugins/hardLimiter"}) {
        SCOPED_TRACE(uri);
        AudioComponent c = componentFor(QString::fromLatin1(uri));
        ASSERT_NE(c, nullptr);
        AudioComponentDescription d{};
        ASSERT_EQ(plat::AudioComponentGetDescription(c, &d), 0);
        EXPECT_EQ(d.componentType, kAudioUnitType_Effect);
        // The subtype follows from the URI alone and the manufacturer from the maker's name alone,
        // so neither depends on the order in which plug-ins are found.
        EXPECT_EQ(d.componentSubType, plat::LV2SubtypeForURI(QString::fromLatin1(uri)));
        EXPECT_EQ(d.componentManufacturer, plat::LV2ManufacturerForMaker("Steve Harris"));
        // Takes each code apart into its four bytes, every one of which must be a letter or a
        // digit.
        for (uint32_t code : {d.componentSubType, d.componentManufacturer})
            for (int shift : {0, 8, 16, 24})
                EXPECT_TRUE(std::isalnum(int((code >> shift) & 0xFF))) << code;
        QString name;
        ASSERT_EQ(plat::AudioComponentCopyName(c, &name), 0);
        EXPECT_TRUE(name.startsWith("Steve Harris: ")) << name.toStdString();
    }
    QString name;
    plat::AudioComponentCopyName(componentFor(kAmp), &name);
    EXPECT_EQ(name, "Steve Harris: Simple amplifier");
    EXPECT_TRUE(plat::LV2PluginURI(nullptr).isEmpty());

    // No two components share their codes.
    const AudioComponentDescription any{kAudioUnitType_Effect, 0, 0, 0, 0};
    // insert() reports false for a pair that is already there. Two effects may share a maker or a
    // subtype, but not both.
    std::set<std::pair<uint32_t, uint32_t>> seen;
    for (AudioComponent c = plat::AudioComponentFindNext(nullptr, &any); c;
         c = plat::AudioComponentFindNext(c, &any)) {
        AudioComponentDescription d{};
        plat::AudioComponentGetDescription(c, &d);
        EXPECT_TRUE(seen.insert({d.componentSubType, d.componentManufacturer}).second);
    }
}

TEST(LV2Units, ParametersComeFromControlPorts)
{
    LV2Unit amp(kAmp);
    uint32_t size = 0;
    ASSERT_EQ(plat::AudioUnitGetPropertyInfo(amp, kAudioUnitProperty_ParameterList,
                                             kAudioUnitScope_Global, 0, &size, nullptr),
              0);
    // The list is an array of 32-bit IDs, so 4 bytes means exactly one parameter.
    ASSERT_EQ(size, 4u);
    AudioUnitParameterInfo info{};
    size = sizeof(info);
    // For this property the element argument carries the parameter ID, not a bus number.
    ASSERT_EQ(plat::AudioUnitGetProperty(amp, kAudioUnitProperty_ParameterInfo,
                                         kAudioUnitScope_Global, kAmpGain, &info, &size),
              0);
    EXPECT_STREQ(info.name, "Amps gain (dB)");
    EXPECT_EQ(info.minValue, -70.0f);
    EXPECT_EQ(info.maxValue, 70.0f);
    EXPECT_EQ(info.defaultValue, 0.0f);
    EXPECT_EQ(parameter(amp, kAmpGain), 0.0f);
    // A value out of range is accepted and limited, not refused: 100 succeeds and reads back as
    // 70.
    EXPECT_EQ(plat::AudioUnitSetParameter(amp, kAmpGain, kAudioUnitScope_Global, 0, 100.0f, 0), 0);
    EXPECT_EQ(parameter(amp, kAmpGain), 70.0f); // clamped to the port's range
}

TEST(LV2Units, MonoPlugInRunsOncePerChannelAndBypassPassesInput)
{
    LV2Unit amp(kAmp);
    ASSERT_EQ(plat::AudioUnitSetParameter(amp, kAmpGain, kAudioUnitScope_Global, 0, -6.0f, 0), 0);
    ASSERT_EQ(plat::AudioUnitInitialize(amp), 0);
    // Decibels to a factor: -6 dB is 10^(-0.3), about 0.501.
    const float gain = std::pow(10.0f, -6.0f / 20.0f);
    // The channels carry 300 Hz and 500 Hz, so an output taken from the wrong channel would not
    // match.
    auto out = renderTones(amp, 2, 512);
    for (uint32_t c = 0; c < 2; ++c)
        for (uint32_t i = 0; i < 512; i += 37)
            ASSERT_NEAR(out[c][i], tone(c, i) * gain, 1e-5) << c << " " << i;

    // Bypass is switched on while the gain is still -6 dB. The exact match below shows that the
    // input is passed on untouched and not merely scaled by something near 1.
    const uint32_t on = 1;
    ASSERT_EQ(plat::AudioUnitSetProperty(amp, kAudioUnitProperty_BypassEffect,
                                         kAudioUnitScope_Global, 0, &on, sizeof(on)),
              0);
    out = renderTones(amp, 2, 512);
    for (uint32_t c = 0; c < 2; ++c)
        for (uint32_t i = 0; i < 512; i += 37)
            ASSERT_EQ(out[c][i], tone(c, i));
}

TEST(LV2Units, LatencyComesFromTheLatencyPort)
{
    LV2Unit unit(kLatency);
    // The delay is set before initialising, so that the latency read afterwards already reflects
    // it.
    ASSERT_EQ(plat::AudioUnitSetParameter(unit, kLatencyDelayMs, kAudioUnitScope_Global, 0, 10.0f, 0),
              0);
    ASSERT_EQ(plat::AudioUnitInitialize(unit), 0);
    double latency = -1;
    uint32_t size = sizeof(latency);
    ASSERT_EQ(plat::AudioUnitGetProperty(unit, kAudioUnitProperty_Latency, kAudioUnitScope_Global, 0,
                                         &latency, &size),
              0);
    // Latency is in seconds: 10 ms is 441 frames at 44100 Hz, and one frame of rounding is
    // allowed.
    EXPECT_NEAR(latency, 0.010, 1.0 / 44100);

    LV2Unit amp(kAmp);
    ASSERT_EQ(plat::AudioUnitInitialize(amp), 0);
    ASSERT_EQ(plat::AudioUnitGetProperty(amp, kAudioUnitProperty_Latency, kAudioUnitScope_Global, 0,
                                         &latency, &size),
              0);
    // The variable still held about 0.010 from the first unit, so this zero must have been written
    // by the second.
    EXPECT_EQ(latency, 0.0);
}

TEST(LV2Units, ClassInfoCarriesURIAndStateToAnotherInstance)
{
    LV2Unit a(kAmp), b(kAmp);
    ASSERT_EQ(plat::AudioUnitSetParameter(a, kAmpGain, kAudioUnitScope_Global, 0, -12.5f, 0), 0);
    const QVariantMap info = classInfo(a);
    EXPECT_EQ(info.value("uri").toString(), kAmp);
    EXPECT_FALSE(info.value("data").toByteArray().isEmpty());
    // The second unit is initialised before it gets the state, so the restore has to reach a
    // plug-in that is already running. The first unit only supplies its setting and is never
    // initialised.
    ASSERT_EQ(plat::AudioUnitInitialize(b), 0);
    ASSERT_EQ(setClassInfo(b, info), 0);
    EXPECT_EQ(parameter(b, kAmpGain), -12.5f);
    // The restored setting is what the plug-in runs with.
    const auto out = renderTones(b, 2, 64);
    // -12.5 dB is a factor of about 0.237. The parameter read above could be right while the
    // plug-in ran with the old gain, so the sound is checked as well.
    EXPECT_NEAR(out[1][10], tone(1, 10) * std::pow(10.0f, -12.5f / 20.0f), 1e-5);

    // State of another plug-in, or bytes that are no state at all, are refused and change nothing.
    QVariantMap foreign = info;
    // Only the outer URI is changed. The data still belongs to the amplifier, so the refusal has
    // to come from the URI.
    foreign["uri"] = kLatency;
    EXPECT_NE(setClassInfo(b, foreign), 0);
    // Malformed text, raw bytes, a property list that is an array where a map is needed, and a
    // well-formed map whose own URI names the other plug-in. The outer URI stays right in each
    // case, so the data itself must be checked.
    const QList<QByteArray> junk = {
        "((", "@prefix x: <y> .", "\x01\x02\xff",
        plat::dataFromPropertyList(QVariantList{1, 2}, plat::PlistFormat::Binary),
        plat::dataFromPropertyList(QVariantMap{{"uri", kLatency}}, plat::PlistFormat::Binary)};
    for (const QByteArray &bytes : junk) {
        QVariantMap bad = info;
        bad["data"] = bytes;
        EXPECT_NE(setClassInfo(b, bad), 0) << bytes.toHex().toStdString();
    }
    // After all those refusals the setting is still the one restored at the start, so none was
    // applied in part.
    EXPECT_EQ(parameter(b, kAmpGain), -12.5f);
    // Port values of the wrong kind or out of range are skipped or clamped.
    QVariantMap odd = info;
    // The gain of 1e9 is limited to the port's maximum of 70, and "nonsense" matches no port of
    // the plug-in. Neither makes the whole state fail.
    odd["data"] = plat::dataFromPropertyList(
        QVariantMap{{"uri", kAmp}, {"ports", QVariantMap{{"gain", 1e9}, {"nonsense", "x"}}}},
        plat::PlistFormat::Binary);
    EXPECT_EQ(setClassInfo(b, odd), 0);
    EXPECT_EQ(parameter(b, kAmpGain), 70.0f);
}

TEST(LV2Units, FactoryPresetsComeFromThePlugInsPresets)
{
    LV2Unit amp(kAmp);
    AUPresetList presets;
    uint32_t size = sizeof(presets);
    ASSERT_EQ(plat::AudioUnitGetProperty(amp, kAudioUnitProperty_FactoryPresets,
                                         kAudioUnitScope_Global, 0, &presets, &size),
              0);
    // The one preset, "Quiet", sets the gain to -20. Choosing it must change the parameter and
    // also leave its name in the class info.
    ASSERT_EQ(presets.size(), 1u);
    EXPECT_EQ(presets[0].presetName, "Quiet");
    ASSERT_EQ(plat::AudioUnitSetProperty(amp, kAudioUnitProperty_PresentPreset,
                                         kAudioUnitScope_Global, 0, &presets[0], sizeof(AUPreset)),
              0);
    EXPECT_EQ(parameter(amp, kAmpGain), -20.0f);
    EXPECT_EQ(classInfo(amp).value("name").toString(), "Quiet");

    // A plug-in without presets must succeed with an empty list, not fail. The list still holds
    // the amplifier's preset at this point, so the call has to replace it.
    LV2Unit limiter(QStringLiteral("http://plugin.org.uk/swh-plugins/hardLimiter"));
    size = sizeof(presets);
    ASSERT_EQ(plat::AudioUnitGetProperty(limiter, kAudioUnitProperty_FactoryPresets,
                                         kAudioUnitScope_Global, 0, &presets, &size),
              0);
    EXPECT_TRUE(presets.empty());
}
