/*
 * Wraps audio unit property, parameter and listener calls in static helpers that keep no state
 * between calls and mostly hand back the platform's status. Presets and class info travel as
 * QVariantMap; their setters end by notifying parameter listeners, so that observers see values
 * the unit changed in bulk. Both listener registrations create their listener and then share one
 * routine that attaches it to the parameters the unit lists. For a matrix mixer, setUpMatrixMixer
 * has to come before resetVolumesForMatrixMixer, which works from the bus counts and stream
 * formats it finds on the unit.
 */
#include "OVLAudioUnitUtils.h"

#include <vector>

namespace {

const QString kNumberKey = QStringLiteral("number");
const QString kNameKey = QStringLiteral("name");

QVariantMap presetDictionary(const AUPreset &p)
{
    return {{kNumberKey, int(p.presetNumber)}, {kNameKey, p.presetName}};
}

// Any failure of the query becomes nullopt, which lets getPresentPresetFromAudioUnit try a second
// property.
std::optional<QVariantMap> readPreset(AudioUnit unit, AudioUnitPropertyID id)
{
    AUPreset p;
    uint32_t size = sizeof(p);
    if (plat::AudioUnitGetProperty(unit, id, kAudioUnitScope_Global, 0, &p, &size) != 0)
        return std::nullopt;
    return presetDictionary(p);
}

// Adds up the channels over all buses of a scope, since matrix mixer volumes are addressed by
// channel and not by bus: two stereo buses give 4. On failure *outChannels is left untouched.
OSStatus busChannels(AudioUnit unit, AudioUnitScope scope, uint32_t *outChannels)
{
    uint32_t buses = 0, size = sizeof(buses);
    if (OSStatus s = plat::AudioUnitGetProperty(unit, kAudioUnitProperty_ElementCount, scope, 0,
                                                &buses, &size))
        return s;
    uint32_t channels = 0;
    for (uint32_t b = 0; b < buses; ++b) {
        AudioStreamBasicDescription f;
        // The size is in and out, so it is set again before each query.
        size = sizeof(f);
        if (OSStatus s = plat::AudioUnitGetProperty(unit, kAudioUnitProperty_StreamFormat, scope,
                                                    b, &f, &size))
            return s;
        channels += f.mChannelsPerFrame;
    }
    *outChannels = channels;
    return 0;
}

OSStatus setVolume(AudioUnit unit, AudioUnitElement element)
{
    return plat::AudioUnitSetParameter(unit, kMatrixMixerParam_Volume, kAudioUnitScope_Global,
                                       element, 1.0f, 0);
}

} // namespace

void OVLAudioUnitUtils::printASBD(const AudioStreamBasicDescription *) {}

OSStatus OVLAudioUnitUtils::getAudioUnit(AudioUnit *outUnit, AUNode node, AUGraph graph)
{
    return plat::AUGraphNodeInfo(graph, node, nullptr, outUnit);
}

OSStatus OVLAudioUnitUtils::setMaxRenderSlice(uint32_t frames, AudioUnit unit)
{
    return plat::AudioUnitSetProperty(unit, kAudioUnitProperty_MaximumFramesPerSlice,
                                      kAudioUnitScope_Global, 0, &frames, sizeof(frames));
}

OSStatus OVLAudioUnitUtils::getMaxRenderSlice(uint32_t *outFrames, AudioUnit unit)
{
    uint32_t size = sizeof(uint32_t);
    return plat::AudioUnitGetProperty(unit, kAudioUnitProperty_MaximumFramesPerSlice,
                                      kAudioUnitScope_Global, 0, outFrames, &size);
}

OSStatus OVLAudioUnitUtils::getVolume(float *, AudioUnit) { return 0; }

QVariantList OVLAudioUnitUtils::getFactoryPresetsFromAudioUnit(AudioUnit unit)
{
    // The property fills a list object, so the size passed is that of the object and not of its
    // entries. A failed query gives an empty list.
    AUPresetList presets;
    uint32_t size = sizeof(presets);
    QVariantList result;
    if (plat::AudioUnitGetProperty(unit, kAudioUnitProperty_FactoryPresets, kAudioUnitScope_Global,
                                   0, &presets, &size) == 0) {
        for (const AUPreset &p : presets)
            result.append(presetDictionary(p));
    }
    return result;
}

std::optional<QVariantMap> OVLAudioUnitUtils::getCurrentPresetFromAudioUnit(AudioUnit unit)
{
    return readPreset(unit, kAudioUnitProperty_CurrentPreset);
}

std::optional<QVariantMap> OVLAudioUnitUtils::getPresentPresetFromAudioUnit(AudioUnit unit)
{
    // Falls back to the current preset for units that do not answer the present preset property;
    // setPresentPreset tries the two in the same order.
    if (auto p = readPreset(unit, kAudioUnitProperty_PresentPreset))
        return p;
    return readPreset(unit, kAudioUnitProperty_CurrentPreset);
}

OSStatus OVLAudioUnitUtils::setPresentPreset(const QVariantMap &preset, AudioUnit unit)
{
    // A missing number reads as 0 and a missing name as an empty string. A negative int survives
    // the unsigned step: -1 becomes 4294967295 and the cast brings back -1.
    const AUPreset p{int32_t(preset.value(kNumberKey).toUInt()), preset.value(kNameKey).toString()};
    if (plat::AudioUnitSetProperty(unit, kAudioUnitProperty_PresentPreset, kAudioUnitScope_Global,
                                   0, &p, sizeof(p)) != 0) {
        if (OSStatus s = plat::AudioUnitSetProperty(unit, kAudioUnitProperty_CurrentPreset,
                                                    kAudioUnitScope_Global, 0, &p, sizeof(p)))
            return s;
    }
    // Reached once one of the two properties was accepted; if both fail, the second one's status
    // is returned and listeners hear nothing.
    return notifyParameterListeners(unit);
}

std::optional<QVariantMap> OVLAudioUnitUtils::getClassInfoFromAudioUnit(AudioUnit unit)
{
    QVariantMap info;
    uint32_t size = sizeof(info);
    if (plat::AudioUnitGetProperty(unit, kAudioUnitProperty_ClassInfo, kAudioUnitScope_Global, 0,
                                   &info, &size) != 0)
        return std::nullopt;
    return info;
}

OSStatus OVLAudioUnitUtils::setClassInfo(const QVariantMap &classInfo, AudioUnit unit)
{
    const OSStatus set = plat::AudioUnitSetProperty(unit, kAudioUnitProperty_ClassInfo,
                                                    kAudioUnitScope_Global, 0, &classInfo,
                                                    sizeof(classInfo));
    // Listeners are notified even when setting failed. The notification's own error takes
    // precedence in the result; otherwise the status of the set is returned.
    const OSStatus notified = notifyParameterListeners(unit);
    return notified != 0 ? notified : set;
}

OSStatus OVLAudioUnitUtils::notifyParameterListeners(AudioUnit unit)
{
    // The wildcard parameter ID stands for all of the unit's parameters, so one call covers a
    // change whose extent is not known here.
    const AudioUnitParameter any{unit, kAUParameterListener_AnyParameter, kAudioUnitScope_Global, 0};
    return plat::AUParameterListenerNotify(nullptr, nullptr, &any);
}

namespace {
// Serves both kinds of listener. It covers global scope, element 0; parameters in other scopes are
// not attached.
OSStatus addAllParameters(AudioUnit unit, AUParameterListenerRef listener, OSStatus created)
{
    uint32_t size = 0;
    if (OSStatus s = plat::AudioUnitGetPropertyInfo(unit, kAudioUnitProperty_ParameterList,
                                                    kAudioUnitScope_Global, 0, &size, nullptr))
        return s;
    // The first call gives the list's size in bytes, the second fills it: 40 bytes make 10 IDs.
    // The second call may report fewer bytes, so the vector is cut to what was delivered, and no
    // leftover zero is taken for an ID.
    std::vector<AudioUnitParameterID> ids(size / sizeof(AudioUnitParameterID));
    if (OSStatus s = plat::AudioUnitGetProperty(unit, kAudioUnitProperty_ParameterList,
                                                kAudioUnitScope_Global, 0, ids.data(), &size))
        return s;
    ids.resize(size / sizeof(AudioUnitParameterID));
    OSStatus result = created;
    for (AudioUnitParameterID id : ids) {
        const AudioUnitParameter p{unit, id, kAudioUnitScope_Global, 0};
        // One refused parameter does not stop the rest from being added; the last failure is what
        // the caller gets.
        if (OSStatus s = plat::AUListenerAddParameter(listener, nullptr, &p))
            result = s;
    }
    return result;
}
} // namespace

OSStatus OVLAudioUnitUtils::registerListenerProcForAllProperties(AUParameterListenerProc proc,
                                                                 AudioUnit unit,
                                                                 AUParameterListenerRef *listenerOut,
                                                                 void *refCon)
{
    if (!listenerOut)
        return kAudioParamError;
    const OSStatus created = plat::AUListenerCreate(proc, refCon, 1.0, listenerOut);
    // When creation fails, *listenerOut is not used and the creation status is returned.
    return created != 0 ? created : addAllParameters(unit, *listenerOut, created);
}

OSStatus OVLAudioUnitUtils::registerAUEventListenerProcForAllProperties(
    AUEventListenerProc proc, AudioUnit unit, AUEventListenerRef *listenerOut, void *refCon)
{
    if (!listenerOut)
        return kAudioParamError;
    const OSStatus created = plat::AUEventListenerCreate(proc, refCon, 0.25, 0.25, listenerOut);
    return created != 0 ? created : addAllParameters(unit, *listenerOut, created);
}

OSStatus OVLAudioUnitUtils::matrixMixerUnit(AudioUnit unit, float setCrosspointVolume,
                                            uint32_t atInput, uint32_t atOutput)
{
    // The element packs the input channel into the high 16 bits and the output channel into the
    // low 16: input 1 to output 3 is 0x00010003. The mask keeps a large output number from
    // spilling into the input half.
    return plat::AudioUnitSetParameter(unit, kMatrixMixerParam_Volume, kAudioUnitScope_Global,
                                       (atInput << 16) | (atOutput & 0xFFFF), setCrosspointVolume, 0);
}

OSStatus OVLAudioUnitUtils::resetVolumesForMatrixMixer(AudioUnit unit)
{
    uint32_t inputs = 0, outputs = 0;
    // If either channel count cannot be read, no volume is changed and the result is still 0.
    if (busChannels(unit, kAudioUnitScope_Input, &inputs) != 0 ||
        busChannels(unit, kAudioUnitScope_Output, &outputs) != 0)
        return 0;
    // A signal passes the input, crosspoint, output and master volumes in turn, and a zero in one
    // of them silences it, so all four stages are set. The statuses of these calls are not
    // collected.
    setVolume(unit, kMatrixMixerMasterElement);
    for (uint32_t j = 0; j < outputs; ++j)
        setVolume(unit, 0xFFFF0000 | j);
    if (inputs > 0) {
        for (uint32_t i = 0; i < inputs; ++i)
            setVolume(unit, (i << 16) | 0xFFFF);
        for (uint32_t i = 0; i < inputs; ++i)
            matrixMixerUnit(unit, 1.0f, i, outputs ? i % outputs : 0);
    }
    return 0;
}

OSStatus OVLAudioUnitUtils::setUpMatrixMixer(AudioUnit unit, uint32_t inputBuses, uint32_t outputBuses)
{
    // The input count goes first; if it is refused, the output count is left as it was. The 4 is
    // the byte size of the uint32_t passed.
    if (OSStatus s = plat::AudioUnitSetProperty(unit, kAudioUnitProperty_ElementCount,
                                                kAudioUnitScope_Input, 0, &inputBuses, 4))
        return s;
    return plat::AudioUnitSetProperty(unit, kAudioUnitProperty_ElementCount, kAudioUnitScope_Output,
                                      0, &outputBuses, 4);
}

AudioStreamBasicDescription OVLAudioUnitUtils::canonicalASBD()
{
    // Flags 9 are float (1) plus packed (8). Two channels of 4 bytes share a frame, hence 8 bytes
    // per frame and per packet.
    return {44100, kAudioFormatLinearPCM, 9, 8, 1, 8, 2, 32, 0};
}

AudioStreamBasicDescription OVLAudioUnitUtils::nonInterleavedCanonicalASBD()
{
    // Flags 41 add non-interleaved (32) to the 9 above. Each channel has its own buffer, so the
    // byte sizes count one channel, 4 bytes, while the channel count stays 2.
    return {44100, kAudioFormatLinearPCM, 41, 4, 1, 4, 2, 32, 0};
}

plat::AudioUnitRef OVLAudioUnitUtils::openUnit(uint32_t type, uint32_t subtype, OSStatus *status)
{
    const AudioComponentDescription d{type, subtype, kAudioUnitManufacturer_System, 0, 0};
    // A null start begins the search at the first component, and the first match is taken.
    AudioComponent c = plat::AudioComponentFindNext(nullptr, &d);
    AudioUnit unit = nullptr;
    const OSStatus s = c ? plat::AudioComponentInstanceNew(c, &unit) : 1;
    if (status)
        *status = s;
    // The returned reference owns the unit; after a failure it is null, whatever the call left in
    // the variable.
    return plat::AudioUnitRef(s == 0 ? unit : nullptr);
}

OSStatus OVLAudioUnitUtils::setFormat(AudioUnit unit, AudioUnitScope scope,
                                      AudioUnitElement element,
                                      const AudioStreamBasicDescription &format)
{
    return plat::AudioUnitSetProperty(unit, kAudioUnitProperty_StreamFormat, scope, element,
                                      &format, sizeof(format));
}
