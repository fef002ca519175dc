/*
 * Exercises the audio unit helpers against real units: matrix mixer volumes, presets, saved state,
 * parameter listeners, graph nodes and stream formats. openMixer supplies an initialised mixer
 * with chosen channel counts, and OldPresetUnit is a small registered effect whose presets and
 * parameters have known values. Most tests put a unit into a state that differs from the expected
 * result, call the helper, and read back through the plain AudioUnit calls. Units opened as raw
 * handles are disposed of by the test, whereas those from openUnit or a graph are released by
 * their owner.
 */
#include "AudioUnitBase.h"
#include "FourCC.h"
#include "OVLAudioUnitUtils.h"
#include "TestSupport.h"

#include <gtest/gtest.h>

namespace {

// Each vector has one entry per bus, giving that bus's channel count: {4} is one bus of four
// channels and {1, 1} is two mono buses. The bus counts are set first, since a format can only be
// given to an existing bus, and the unit is initialised last. Failures are reported with EXPECT
// because ASSERT cannot be used in a function that returns a value. The caller disposes of the
// unit.
AudioUnit openMixer(const std::vector<uint32_t> &inputChannels,
                    const std::vector<uint32_t> &outputChannels)
{
    const AudioComponentDescription d{kAudioUnitType_Mixer, kAudioUnitSubType_MatrixMixer,
                                      kAudioUnitManufacturer_System, 0, 0};
    AudioUnit unit = nullptr;
    EXPECT_EQ(plat::AudioComponentInstanceNew(plat::AudioComponentFindNext(nullptr, &d), &unit), 0);
    EXPECT_EQ(OVLAudioUnitUtils::setUpMatrixMixer(unit, uint32_t(inputChannels.size()),
                                                  uint32_t(outputChannels.size())), 0);
    const auto setChannels = [&](AudioUnitScope scope, const std::vector<uint32_t> &channels) {
        for (uint32_t b = 0; b < channels.size(); ++b) {
            AudioStreamBasicDescription f = OVLAudioUnitUtils::nonInterleavedCanonicalASBD();
            f.mChannelsPerFrame = channels[b];
            EXPECT_EQ(plat::AudioUnitSetProperty(unit, kAudioUnitProperty_StreamFormat, scope, b,
                                                 &f, sizeof(f)), 0);
        }
    };
    setChannels(kAudioUnitScope_Input, inputChannels);
    setChannels(kAudioUnitScope_Output, outputChannels);
    EXPECT_EQ(plat::AudioUnitInitialize(unit), 0);
    return unit;
}

// Parameter 0 is the mixer's volume, and the element says which one: a crosspoint, a single
// channel or the master. Starting at -1 keeps a failed read from looking like a real volume.
float volume(AudioUnit unit, AudioUnitElement element)
{
    float v = -1;
    EXPECT_EQ(plat::AudioUnitGetParameter(unit, 0, kAudioUnitScope_Global, element, &v), 0);
    return v;
}

TEST(OVLAudioUnitUtils, ResetVolumesRoutesInputChannelsRoundTheOutputs)
{
    // Input channels are counted across all buses and dealt round the outputs, so input i goes to
    // i modulo the number of output channels. With four inputs and two outputs, 0 and 2 go to
    // output 0, and 1 and 3 go to output 1. Two inputs on a single output both land on 0.
    const struct {
        std::vector<uint32_t> in, out;
        std::vector<std::pair<uint32_t, uint32_t>> on; // crosspoints at 1 after the reset
        std::pair<uint32_t, uint32_t> kept;            // set to 0.7 before, still 0.7 after
    } cases[] = {
        {{2}, {1}, {{0, 0}, {1, 0}}, {0, 0}},
        {{2, 2}, {2}, {{0, 0}, {1, 1}, {2, 0}, {3, 1}}, {0, 1}},
        {{4}, {1, 1}, {{0, 0}, {1, 1}, {2, 0}, {3, 1}}, {1, 0}},
    };
    for (const auto &c : cases) {
        AudioUnit m = openMixer(c.in, c.out);
        // The reset opens the routed crosspoints but does not close the others. In the first case
        // 0 to 0 is routed, so its 0.7 becomes 1; in the other two cases the crosspoint lies off
        // the routing and keeps 0.7.
        const bool keptIsRouted = std::count(c.on.begin(), c.on.end(), c.kept) > 0;
        ASSERT_EQ(OVLAudioUnitUtils::matrixMixerUnit(m, 0.7f, c.kept.first, c.kept.second), 0);
        // Moves the master away from 1 so that the 1.0 checked below can only come from the reset.
        ASSERT_EQ(plat::AudioUnitSetParameter(m, 0, 0, kMatrixMixerMasterElement, 0.3f, 0), 0);
        EXPECT_EQ(OVLAudioUnitUtils::resetVolumesForMatrixMixer(m), 0);
        EXPECT_EQ(volume(m, kMatrixMixerMasterElement), 1.0f);
        for (const auto &[i, j] : c.on)
            EXPECT_EQ(volume(m, matrixMixerCrosspoint(i, j)), 1.0f) << i << "→" << j;
        EXPECT_EQ(volume(m, matrixMixerCrosspoint(c.kept.first, c.kept.second)),
                  keptIsRouted ? 1.0f : 0.7f);
        // The high half of the element is the input channel and the low half the output, with
        // 0xFFFF for none. This is the volume of output channel 0, and the next one is that of
        // input channel 1.
        EXPECT_EQ(volume(m, 0xFFFF0000), 1.0f);
        EXPECT_EQ(volume(m, (1u << 16) | 0xFFFF), 1.0f);
        plat::AudioComponentInstanceDispose(m);
    }
}

// A unit with factory presets that knows only the older current-preset property.
class OldPresetUnit : public plat::AudioUnitBase {
public:
    explicit OldPresetUnit(AudioComponent c) : AudioUnitBase(c, 1, 1)
    {
        // The IDs 0 and 5 are not consecutive, so code that mistakes a parameter's position for
        // its ID gets caught.
        defineParameters({{0, "Depth", 0, 0, 1, 0.5f}, {5, "Rate", 0, 0, 10, 1}});
    }
    OSStatus getPropertyInfo(AudioUnitPropertyID id, AudioUnitScope s, AudioUnitElement e,
                             uint32_t *size, bool *w) override
    {
        // Refusing the newer property makes the helpers fall back to the older current-preset one.
        if (id == kAudioUnitProperty_PresentPreset)
            return kAudioUnitErr_InvalidProperty;
        return AudioUnitBase::getPropertyInfo(id, s, e, size, w);
    }

protected:
    OSStatus renderBus(AudioUnitRenderActionFlags *, const AudioTimeStamp &, uint32_t, uint32_t,
                       AudioBufferList *) override
    {
        return 0;
    }
    // The numbers match neither the order nor the positions in the list, so a mix-up of preset
    // number and index shows.
    AUPresetList factoryPresets() const override { return {{3, "Slow"}, {1, "Fast"}}; }
    OSStatus applyFactoryPreset(int32_t n) override
    {
        // The 1 is the position in the list of parameters, not an ID: it sets Rate, whose ID is 5.
        // Preset 3 gives 0.5 and the other gives 8.
        setParameterValue(1, n == 3 ? 0.5f : 8.0f);
        return 0;
    }
};

// Registers the effect with a factory that builds an OldPresetUnit, then opens an instance. The
// caller disposes of it.
AudioUnit openOldPresetUnit()
{
    AudioComponent c = plat::AudioComponentRegister(
        {kAudioUnitType_Effect, plat::fourcc("oldp"), plat::fourcc("test"), 0, 0}, "Test: Old presets", 1,
        [](AudioComponent c) { return std::unique_ptr<plat::AudioUnitBase>(new OldPresetUnit(c)); });
    AudioUnit unit = nullptr;
    EXPECT_EQ(plat::AudioComponentInstanceNew(c, &unit), 0);
    return unit;
}

TEST(OVLAudioUnitUtils, PresetsThroughEitherPresetProperty)
{
    AudioUnit unit = openOldPresetUnit();
    const QVariantList factory = OVLAudioUnitUtils::getFactoryPresetsFromAudioUnit(unit);
    ASSERT_EQ(factory.size(), 2);
    EXPECT_EQ(factory[0].toMap().value("number").toInt(), 3);
    EXPECT_EQ(factory[1].toMap().value("name").toString(), "Fast");

    // The second entry is "Fast", number 1, so Rate must become 8. Reading the parameter below
    // shows that the preset was applied and not just remembered by name.
    EXPECT_EQ(OVLAudioUnitUtils::setPresentPreset(factory[1].toMap(), unit), 0);
    const auto present = OVLAudioUnitUtils::getPresentPresetFromAudioUnit(unit);
    ASSERT_TRUE(present.has_value());
    EXPECT_EQ(present->value("name").toString(), "Fast");
    float rate = 0;
    ASSERT_EQ(plat::AudioUnitGetParameter(unit, 5, 0, 0, &rate), 0);
    EXPECT_EQ(rate, 8.0f);
    // No factory preset has the number 42, so the call must fail instead of storing an unknown
    // preset.
    EXPECT_NE(OVLAudioUnitUtils::setPresentPreset({{"number", 42}, {"name", "x"}}, unit), 0);

    AudioUnit mixer = openMixer({2}, {2});
    EXPECT_TRUE(OVLAudioUnitUtils::getFactoryPresetsFromAudioUnit(mixer).isEmpty());
    // getVolume can return 0 without writing a value, as it does for this mixer, so a caller has
    // to initialise the variable.
    float untouched = 5.0f;
    EXPECT_EQ(OVLAudioUnitUtils::getVolume(&untouched, mixer), 0);
    EXPECT_EQ(untouched, 5.0f);
    plat::AudioComponentInstanceDispose(mixer);
    plat::AudioComponentInstanceDispose(unit);
}

// What the listener was told, in order; the two vectors grow together, so the same index belongs
// to the same call.
struct Heard {
    std::vector<AudioUnitParameterID> ids;
    std::vector<float> values;
};

// ref is the Heard passed as the last argument at registration, which must outlive the listener.
void heardParameter(void *ref, void *, const AudioUnitParameter *p, float value)
{
    static_cast<Heard *>(ref)->ids.push_back(p->mParameterID);
    static_cast<Heard *>(ref)->values.push_back(value);
}

TEST(OVLAudioUnitUtils, ClassInfoRestoresStateAndTellsEveryParameterListener)
{
    AudioUnit unit = openOldPresetUnit();
    Heard heard;
    AUParameterListenerRef listener = nullptr;
    ASSERT_EQ(OVLAudioUnitUtils::registerListenerProcForAllProperties(&heardParameter, unit,
                                                                      &listener, &heard), 0);
    // 7 is saved in the class info and then overwritten with 2, so a Rate of 7 afterwards proves
    // the restore.
    ASSERT_EQ(plat::AudioUnitSetParameter(unit, 5, 0, 0, 7.0f, 0), 0);
    const auto info = OVLAudioUnitUtils::getClassInfoFromAudioUnit(unit);
    ASSERT_TRUE(info.has_value());
    ASSERT_EQ(plat::AudioUnitSetParameter(unit, 5, 0, 0, 2.0f, 0), 0);
    EXPECT_EQ(OVLAudioUnitUtils::setClassInfo(*info, unit), 0);
    // Listeners are told through the event loop, so it has to run. Two calls are expected, one per
    // parameter, including Depth, whose value did not change. The direct AudioUnitSetParameter
    // calls must not be heard, or the IDs would not be 0 and 5.
    ASSERT_TRUE(plat::test::runUntil([&] { return heard.ids.size() == 2; }));
    EXPECT_EQ(heard.ids, (std::vector<AudioUnitParameterID>{0, 5}));
    EXPECT_EQ(heard.values[1], 7.0f);

    // State that names another component type must be refused rather than loaded into this unit.
    QVariantMap wrong = *info;
    wrong["type"] = 1;
    EXPECT_EQ(OVLAudioUnitUtils::setClassInfo(wrong, unit), kAudioUnitErr_InvalidPropertyValue);
    plat::AUListenerDispose(listener);
    plat::AudioComponentInstanceDispose(unit);
}

TEST(OVLAudioUnitUtils, GraphNodesSlicesAndCanonicalFormats)
{
    AUGraph graph = nullptr;
    ASSERT_EQ(plat::NewAUGraph(&graph), 0);
    const AudioComponentDescription d{kAudioUnitType_Output, kAudioUnitSubType_GenericOutput,
                                      kAudioUnitManufacturer_System, 0, 0};
    AUNode node = 0;
    ASSERT_EQ(plat::AUGraphAddNode(graph, &d, &node), 0);
    // Opening the graph is what creates the units of its nodes, so the unit can be fetched only
    // after this.
    ASSERT_EQ(plat::AUGraphOpen(graph), 0);
    AudioUnit unit = nullptr;
    ASSERT_EQ(OVLAudioUnitUtils::getAudioUnit(&unit, node, graph), 0);
    ASSERT_NE(unit, nullptr);
    ASSERT_EQ(OVLAudioUnitUtils::setMaxRenderSlice(2048, unit), 0);
    uint32_t frames = 0;
    ASSERT_EQ(OVLAudioUnitUtils::getMaxRenderSlice(&frames, unit), 0);
    EXPECT_EQ(frames, 2048u);
    // Disposing of the graph also disposes of its units, so unit must be neither used nor disposed
    // of afterwards.
    plat::DisposeAUGraph(graph);

    const AudioStreamBasicDescription a = OVLAudioUnitUtils::canonicalASBD();
    const AudioStreamBasicDescription b = OVLAudioUnitUtils::nonInterleavedCanonicalASBD();
    // 9 is the float flag 1 plus the packed flag 8, and 41 adds 32 for non-interleaved.
    // Interleaved stereo takes 2 * 4 = 8 bytes per frame; non-interleaved sizes describe a single
    // channel and so give 4.
    EXPECT_EQ(a.mFormatFlags, 9u);
    EXPECT_EQ(a.mBytesPerFrame, 8u);
    EXPECT_EQ(b.mFormatFlags, 41u);
    EXPECT_EQ(b.mBytesPerPacket, 4u);
    EXPECT_EQ(b.mSampleRate, 44100.0);
    EXPECT_EQ(b.mChannelsPerFrame, 2u);
}

} // namespace

// Built-in units open owned; a unit that does not exist opens as null with status 1. A format set
// through the shared setter reads back from the owned unit.
TEST(OVLAudioUnitUtils, OpensOwnedBuiltInUnitsAndSetsTheirFormats)
{
    struct Case {
        uint32_t type, subtype;
        bool exists;
    };
    const Case cases[] = {
        {kAudioUnitType_Mixer, kAudioUnitSubType_MatrixMixer, true},
        {kAudioUnitType_FormatConverter, kAudioUnitSubType_AUConverter, true},
        {kAudioUnitType_Mixer, plat::fourcc("none"), false},
    };
    for (const Case &c : cases) {
        // Neither of the expected results, so a status that openUnit left unset would show.
        OSStatus status = -1;
        plat::AudioUnitRef unit = OVLAudioUnitUtils::openUnit(c.type, c.subtype, &status);
        EXPECT_EQ(bool(unit), c.exists) << c.subtype;
        EXPECT_EQ(status, c.exists ? 0 : 1) << c.subtype;
        if (!unit)
            continue;
        AudioStreamBasicDescription f = OVLAudioUnitUtils::nonInterleavedCanonicalASBD();
        // Differs from the 44100 of the canonical format, so the rate read back shows that this
        // format arrived.
        f.mSampleRate = 48000;
        ASSERT_EQ(OVLAudioUnitUtils::setFormat(unit.get(), kAudioUnitScope_Output, 0, f), 0);
        AudioStreamBasicDescription read{};
        uint32_t size = sizeof(read);
        ASSERT_EQ(plat::AudioUnitGetProperty(unit.get(), kAudioUnitProperty_StreamFormat,
                                             kAudioUnitScope_Output, 0, &read, &size),
                  0);
        EXPECT_EQ(read.mSampleRate, 48000);
    }
}
