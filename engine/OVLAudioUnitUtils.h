#pragma once
// Small operations on audio units shared by the graphs, mixers, players, the capture engine and
// the encoders: node look-up, maximum slice, presets, class info with listener notification,
// listeners for every parameter, matrix mixer set-up and volumes, and the two canonical stream
// descriptions. Holds no state; any thread, within the rules of the unit touched.
//
// Preset dictionary: "number" (signed 32-bit) and "name" (string).
#include "AUGraph.h"
#include "AUParameterListener.h"
#include "AudioUnit.h"

#include <QVariantList>
#include <QVariantMap>

#include <memory>
#include <optional>

class OVLAudioUnitUtils {
public:
    // A new instance of a built-in unit; null when there is none (*status 1) or it cannot be
    // made (*status the instantiation's status).
    static plat::AudioUnitRef openUnit(uint32_t type, uint32_t subtype, OSStatus *status = nullptr);
    static OSStatus setFormat(AudioUnit unit, AudioUnitScope scope, AudioUnitElement element,
                              const AudioStreamBasicDescription &format);

    static void printASBD(const AudioStreamBasicDescription *description);
    static OSStatus getAudioUnit(AudioUnit *outUnit, AUNode node, AUGraph graph);
    static OSStatus setMaxRenderSlice(uint32_t frames, AudioUnit unit);
    static OSStatus getMaxRenderSlice(uint32_t *outFrames, AudioUnit unit);
    // Answers 0 and leaves *outVolume as it is.
    static OSStatus getVolume(float *outVolume, AudioUnit unit);

    static QVariantList getFactoryPresetsFromAudioUnit(AudioUnit unit);
    static std::optional<QVariantMap> getCurrentPresetFromAudioUnit(AudioUnit unit);
    static std::optional<QVariantMap> getPresentPresetFromAudioUnit(AudioUnit unit);
    static OSStatus setPresentPreset(const QVariantMap &preset, AudioUnit unit);
    static std::optional<QVariantMap> getClassInfoFromAudioUnit(AudioUnit unit);
    static OSStatus setClassInfo(const QVariantMap &classInfo, AudioUnit unit);

    // Listener callbacks run on the calling thread's event loop; the caller disposes the
    // listener (plat::AUListenerDispose), which is handed out even when adding parameters fails.
    static OSStatus registerListenerProcForAllProperties(AUParameterListenerProc proc, AudioUnit unit,
                                                         AUParameterListenerRef *listenerOut,
                                                         void *refCon);
    static OSStatus registerAUEventListenerProcForAllProperties(AUEventListenerProc proc,
                                                                AudioUnit unit,
                                                                AUEventListenerRef *listenerOut,
                                                                void *refCon);

    // Matrix mixers: crosspoint (input, output & 0xFFFF) volume; unity master and channel volumes
    // with input channel i routed to output channel i mod outputs; bus counts.
    static OSStatus matrixMixerUnit(AudioUnit unit, float setCrosspointVolume, uint32_t atInput,
                                    uint32_t atOutput);
    static OSStatus resetVolumesForMatrixMixer(AudioUnit unit);
    static OSStatus setUpMatrixMixer(AudioUnit unit, uint32_t inputBuses, uint32_t outputBuses);

    // 44100 Hz 32-bit float stereo, interleaved (flags 9) and non-interleaved (flags 41).
    static AudioStreamBasicDescription canonicalASBD();
    static AudioStreamBasicDescription nonInterleavedCanonicalASBD();

private:
    static OSStatus notifyParameterListeners(AudioUnit unit);
};
