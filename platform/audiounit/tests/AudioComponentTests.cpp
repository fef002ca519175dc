/*
 * Registers two small units of its own, a gain and an instance counter, and drives them through
 * the public component, unit and graph calls. The first test looks up built-in and registered
 * components. The second takes one gain unit through saved state, presets, rendering and bypass in
 * a fixed order, so each step starts from the gain the step before left. The last test watches a
 * shared count of living units while owners are moved, reassigned and reset, with and without an
 * opened graph.
 */
#include "AUGraph.h"
#include "AudioUnitBase.h"
#include "FourCC.h"
#include "UnitTestSupport.h"

using namespace unittest;

namespace {

// A unit registered by the test: the registry is open to units written elsewhere.
class GainUnit : public plat::AudioUnitBase {
public:
    // The parameter has ID 7 but index 0. Callers outside use the ID, while parameterValue and
    // setParameterValue inside the unit take the index.
    explicit GainUnit(AudioComponent c) : AudioUnitBase(c, 1, 1)
    {
        defineParameters({{7, "Gain", kAudioUnitParameterUnit_LinearGain, 0.0f, 4.0f, 1.0f}});
    }

protected:
    // Pulls the input straight into the output buffers and scales it there, so no scratch buffer
    // is needed. A failed pull is returned before any sample is scaled.
    OSStatus renderBus(AudioUnitRenderActionFlags *, const AudioTimeStamp &ts, uint32_t,
                       uint32_t frames, AudioBufferList *out) override
    {
        if (OSStatus s = pullInputInto(0, ts, frames, out))
            return s;
        // Treats each buffer as one float per frame, which holds for planar float only. An
        // interleaved stereo buffer has twice as many samples as frames.
        for (uint32_t k = 0; k < out->mNumberBuffers; ++k)
            for (uint32_t i = 0; i < frames; ++i)
                static_cast<float *>(out->mBuffers[k].mData)[i] *= parameterValue(0);
        return 0;
    }
    bool supportsBypass() const override { return true; }
    AUPresetList factoryPresets() const override { return {{0, "Double"}, {1, "Half"}}; }
    // Number 0 gives 2.0 and every other number gives 0.5, so an unknown number has to be refused
    // before it gets here. The test below expects that for preset 9.
    OSStatus applyFactoryPreset(int32_t n) override
    {
        setParameterValue(0, n == 0 ? 2.0f : 0.5f);
        return 0;
    }
};

constexpr AudioComponentDescription kGain{kAudioUnitType_Effect, plat::fourcc("gain"), plat::fourcc("test"), 0, 0};

// Both gain tests call this, so one process may register the same description twice. They rely
// only on the handle that comes back.
AudioComponent registerGain()
{
    return plat::AudioComponentRegister(kGain, "Test: Gain", 3, [](AudioComponent c) {
        return std::unique_ptr<plat::AudioUnitBase>(new GainUnit(c));
    });
}

TEST(AudioComponent, BuiltInsAndRegisteredUnitsAreFound)
{
    const struct {
        uint32_t type, subtype;
        const char *name;
    } builtIns[] = {{kAudioUnitType_Output, kAudioUnitSubType_GenericOutput, "System: Generic Output"},
                    {kAudioUnitType_FormatConverter, kAudioUnitSubType_AUConverter,
                     "System: Format Converter"},
                    {kAudioUnitType_FormatConverter, kAudioUnitSubType_Varispeed, "System: Varispeed"},
                    {kAudioUnitType_Mixer, kAudioUnitSubType_MatrixMixer, "System: Matrix Mixer"}};
    for (const auto &b : builtIns) {
        const AudioComponentDescription d = systemDescription(b.type, b.subtype);
        AudioComponent c = plat::AudioComponentFindNext(nullptr, &d);
        ASSERT_NE(c, nullptr) << b.name;
        QString name;
        ASSERT_EQ(plat::AudioComponentCopyName(c, &name), 0);
        EXPECT_EQ(name, QString::fromUtf8(b.name));
    }
    // The system's own converters are those two, whatever units the process has registered
    // besides (plug-ins, other tests' units).
    const AudioComponentDescription converters = systemDescription(kAudioUnitType_FormatConverter, 0);
    // A zero subtype is a wildcard here, so both the plain converter and Varispeed are counted.
    EXPECT_EQ(plat::AudioComponentCount(&converters), 2u);

    // A registered unit is found among the effects, once.
    AudioComponent gain = registerGain();
    const AudioComponentDescription effects{kAudioUnitType_Effect, 0, 0, 0, 0};
    int found = 0;
    // Each search resumes after the component found last, and null ends the walk. Comparing
    // handles makes a unit that is listed twice show up as 2.
    for (AudioComponent c = plat::AudioComponentFindNext(nullptr, &effects); c;
         c = plat::AudioComponentFindNext(c, &effects))
        found += c == gain;
    EXPECT_EQ(found, 1);
    // With the full description the first search must give this very handle, and a search resumed
    // after it must find nothing more.
    EXPECT_EQ(plat::AudioComponentFindNext(nullptr, &kGain), gain);
    EXPECT_EQ(plat::AudioComponentFindNext(gain, &kGain), nullptr);
}

TEST(AudioComponent, ClassInfoPresetsAndBypassOfARegisteredUnit)
{
    AudioComponent c = registerGain();
    AudioUnit unit = nullptr;
    ASSERT_EQ(plat::AudioComponentInstanceNew(c, &unit), 0);
    // 3.0 differs from the default of 1.0, so the saved state holds something that a fresh unit
    // would not.
    ASSERT_EQ(plat::AudioUnitSetParameter(unit, 7, kAudioUnitScope_Global, 0, 3.0f, 0), 0);
    QVariantMap info;
    uint32_t size = sizeof(info);
    ASSERT_EQ(plat::AudioUnitGetProperty(unit, kAudioUnitProperty_ClassInfo, kAudioUnitScope_Global,
                                         0, &info, &size), 0);
    EXPECT_EQ(info.value("subtype").toLongLong(), plat::fourcc("gain"));
    EXPECT_EQ(info.value("manufacturer").toLongLong(), plat::fourcc("test"));

    // Moves the gain away from the saved value first. Without this the 3.0 read back would prove
    // nothing, as it would still be there from before.
    ASSERT_EQ(plat::AudioUnitSetParameter(unit, 7, kAudioUnitScope_Global, 0, 1.0f, 0), 0);
    ASSERT_EQ(plat::AudioUnitSetProperty(unit, kAudioUnitProperty_ClassInfo, kAudioUnitScope_Global,
                                         0, &info, sizeof(info)), 0);
    float v = 0;
    ASSERT_EQ(plat::AudioUnitGetParameter(unit, 7, kAudioUnitScope_Global, 0, &v), 0);
    EXPECT_EQ(v, 3.0f) << "class info restores the state";

    // Same state under another subtype: it must be refused even though the rest of the map is
    // valid.
    QVariantMap other = info;
    other["subtype"] = qint64(1);
    EXPECT_EQ(plat::AudioUnitSetProperty(unit, kAudioUnitProperty_ClassInfo, kAudioUnitScope_Global,
                                         0, &other, sizeof(other)),
              kAudioUnitErr_InvalidPropertyValue);

    // The preset is chosen by number alone, as its name is left empty. The "Half" read back
    // therefore comes from the unit's own list. Choosing it also sets the gain to 0.5, which the
    // render below depends on.
    const AUPreset half{1, QString()};
    ASSERT_EQ(plat::AudioUnitSetProperty(unit, kAudioUnitProperty_PresentPreset,
                                         kAudioUnitScope_Global, 0, &half, sizeof(half)), 0);
    AUPreset now;
    size = sizeof(now);
    ASSERT_EQ(plat::AudioUnitGetProperty(unit, kAudioUnitProperty_PresentPreset,
                                         kAudioUnitScope_Global, 0, &now, &size), 0);
    EXPECT_EQ(now.presetName, "Half");
    const AUPreset unknown{9, QString()};
    EXPECT_EQ(plat::AudioUnitSetProperty(unit, kAudioUnitProperty_PresentPreset,
                                         kAudioUnitScope_Global, 0, &unknown, sizeof(unknown)),
              kAudioUnitErr_InvalidPropertyValue);

    // Bypass passes the input through; rendering needs initialisation first.
    CallbackSource one;
    // A constant input of 1.0 makes each output sample equal to the gain in force.
    one.sample = [](uint32_t, uint64_t) { return 1.0f; };
    ASSERT_EQ(one.attach(unit, 0), 0);
    Buffers b(floatFormat(44100, 2, true), 8);
    const AudioTimeStamp ts = sampleTime(0);
    EXPECT_EQ(plat::AudioUnitRender(unit, nullptr, &ts, 0, 8, b.list), kAudioUnitErr_Uninitialized);
    ASSERT_EQ(plat::AudioUnitInitialize(unit), 0);
    ASSERT_EQ(plat::AudioUnitRender(unit, nullptr, &ts, 0, 8, b.list), 0);
    // 1.0 × 0.5 = 0.5, so the gain of "Half" survived both the refused preset 9 and the
    // initialisation.
    EXPECT_EQ(b.channel(0)[3], 0.5f);
    const uint32_t on = 1;
    ASSERT_EQ(plat::AudioUnitSetProperty(unit, kAudioUnitProperty_BypassEffect,
                                         kAudioUnitScope_Global, 0, &on, 4), 0);
    ASSERT_EQ(plat::AudioUnitRender(unit, nullptr, &ts, 0, 8, b.list), 0);
    EXPECT_EQ(b.channel(0)[3], 1.0f);

    // The slice size is fixed once the unit is initialised, so the change must fail at this point
    // in the test.
    uint32_t slice = 512;
    EXPECT_EQ(plat::AudioUnitSetProperty(unit, kAudioUnitProperty_MaximumFramesPerSlice,
                                         kAudioUnitScope_Global, 0, &slice, 4),
              kAudioUnitErr_Initialized);
    plat::AudioComponentInstanceDispose(unit);
}

// Counts the units alive, so that an owner that leaks or frees twice shows.
class CountedUnit : public plat::AudioUnitBase {
public:
    // One count shared by all instances, raised in the constructor and lowered in the destructor.
    // A leak leaves it above the expected value and a double free takes it below.
    static inline int alive = 0;
    explicit CountedUnit(AudioComponent c) : AudioUnitBase(c, 1, 1) { ++alive; }
    ~CountedUnit() override { --alive; }

protected:
    OSStatus renderBus(AudioUnitRenderActionFlags *, const AudioTimeStamp &ts, uint32_t,
                       uint32_t frames, AudioBufferList *out) override
    {
        return pullInputInto(0, ts, frames, out);
    }
};

constexpr AudioComponentDescription kCounted{kAudioUnitType_Effect, plat::fourcc("cnt "),
                                             plat::fourcc("test"), 0, 0};

TEST(AudioComponent, OwnersFreeTheirUnitsAndGraphsOnceWhenTheyGo)
{
    AudioComponent c = plat::AudioComponentRegister(kCounted, "Test: Counted", 1, [](AudioComponent c) {
        return std::unique_ptr<plat::AudioUnitBase>(new CountedUnit(c));
    });
    // Hands each new unit directly to an owner. The check is an EXPECT because a fatal ASSERT
    // needs a function that returns void.
    auto make = [c] {
        AudioUnit raw = nullptr;
        EXPECT_EQ(plat::AudioComponentInstanceNew(c, &raw), 0);
        return plat::AudioUnitRef(raw);
    };
    {
        plat::AudioUnitRef a = make();
        ASSERT_EQ(CountedUnit::alive, 1);
        // The unit is initialised first, so its owner later has to free one that is in use, not
        // just a fresh one.
        ASSERT_EQ(plat::AudioUnitInitialize(a.get()), 0);
        plat::AudioUnitRef b = std::move(a); // the unit moves, it is not copied or freed
        EXPECT_EQ(a, nullptr);
        EXPECT_EQ(CountedUnit::alive, 1);
        // The new unit is built before the assignment frees the old one, so the count goes 1, 2,
        // 1.
        b = make(); // the one held before goes
        EXPECT_EQ(CountedUnit::alive, 1);
        // An owner that holds nothing also goes out of scope here, and must leave the count alone.
        plat::AudioUnitRef none;
    }
    EXPECT_EQ(CountedUnit::alive, 0);

    // A graph's units are the graph's: its owner frees them with it, open or not.
    for (bool open : {false, true}) {
        AUGraph raw = nullptr;
        ASSERT_EQ(plat::NewAUGraph(&raw), 0);
        plat::AUGraphRef graph(raw);
        AUNode node = 0;
        // Adding a node only records the description. The unit itself is made by AUGraphOpen, so
        // the count is still 0 in the closed case.
        ASSERT_EQ(plat::AUGraphAddNode(graph.get(), &kCounted, &node), 0);
        if (open) {
            ASSERT_EQ(plat::AUGraphOpen(graph.get()), 0);
            EXPECT_EQ(CountedUnit::alive, 1);
        }
        plat::AUGraphRef moved = std::move(graph);
        // Resetting the owner that was moved from must not touch the graph, so an opened graph
        // still has its one unit afterwards.
        graph.reset();
        EXPECT_EQ(CountedUnit::alive, open ? 1 : 0);
        moved.reset();
        EXPECT_EQ(CountedUnit::alive, 0);
    }
}

} // namespace
