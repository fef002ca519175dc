#pragma once
// Audio components and units: processing blocks identified by type, subtype and manufacturer
// codes, with properties addressed by (property, scope, element), parameters, render callbacks
// and a pull model: rendering a unit's output bus pulls its input buses, each fed by another
// unit's output (a connection) or by a render callback.
//
// Threads. Everything except AudioUnitRender, AudioUnitGetParameter, AudioUnitSetParameter and
// the render callbacks is for configuring threads. Render, parameter reads and writes are
// real-time safe (no allocation, no lock a configuring thread can hold for long). Configuration
// that reallocates (stream formats, element counts, maximum frames per slice) must not overlap a
// render of the same unit unless the unit says otherwise (the format converter accepts a new
// format between renders on the rendering thread itself).
//
// Ownership. AudioComponentInstanceNew hands out a unit that the caller frees with
// AudioComponentInstanceDispose, best through an AudioUnitRef (units owned by a graph are freed
// by the graph). Property values
// that are objects (class info, presets, names) are copied in and out.
#include "CoreAudioTypes.h"
#include "FourCC.h"

#include <QString>
#include <QVariantMap>

#include <cstdint>
#include <memory>
#include <vector>

namespace plat {
class AudioUnitBase;
struct AudioComponentRecord;
} // namespace plat

using AudioUnit = plat::AudioUnitBase *;
using AudioComponentInstance = AudioUnit;
using AudioComponent = const plat::AudioComponentRecord *;
using AudioUnitPropertyID = uint32_t;
using AudioUnitParameterID = uint32_t;
using AudioUnitScope = uint32_t;
using AudioUnitElement = uint32_t;
using AudioUnitParameterValue = float;
using AudioUnitRenderActionFlags = uint32_t;

struct AudioComponentDescription {
    uint32_t componentType;
    uint32_t componentSubType;
    uint32_t componentManufacturer;
    uint32_t componentFlags;
    uint32_t componentFlagsMask;
};

// Component types, subtypes and the system's manufacturer code.
enum : uint32_t {
    kAudioUnitType_Output = plat::fourcc("auou"),
    kAudioUnitType_MusicDevice = plat::fourcc("aumu"),
    kAudioUnitType_MusicEffect = plat::fourcc("aumf"),
    kAudioUnitType_FormatConverter = plat::fourcc("aufc"),
    kAudioUnitType_Effect = plat::fourcc("aufx"),
    kAudioUnitType_Mixer = plat::fourcc("aumx"),
    kAudioUnitType_Generator = plat::fourcc("augn"),

    kAudioUnitSubType_GenericOutput = plat::fourcc("genr"),
    kAudioUnitSubType_HALOutput = plat::fourcc("ahal"),
    kAudioUnitSubType_DefaultOutput = plat::fourcc("def "),
    kAudioUnitSubType_AUConverter = plat::fourcc("conv"),
    kAudioUnitSubType_Varispeed = plat::fourcc("vari"),
    kAudioUnitSubType_MatrixMixer = plat::fourcc("mxmx"),

    kAudioUnitManufacturer_System = plat::fourcc("appl"),
};

enum : uint32_t {
    kAudioUnitScope_Global = 0,
    kAudioUnitScope_Input = 1,
    kAudioUnitScope_Output = 2,
    kAudioUnitScope_Group = 3,
};

// Properties, with the type of their value.
enum : AudioUnitPropertyID {
    kAudioUnitProperty_ClassInfo = 0,              // QVariantMap (the unit's whole state)
    kAudioUnitProperty_MakeConnection = 1,         // AudioUnitConnection; element = input bus
    kAudioUnitProperty_SampleRate = 2,             // double
    kAudioUnitProperty_ParameterList = 3,          // AudioUnitParameterID[]
    kAudioUnitProperty_ParameterInfo = 4,          // AudioUnitParameterInfo; element = parameter
    kAudioUnitProperty_StreamFormat = 8,           // AudioStreamBasicDescription
    kAudioUnitProperty_ElementCount = 11,          // uint32_t
    kAudioUnitProperty_Latency = 12,               // double, seconds
    kAudioUnitProperty_MaximumFramesPerSlice = 14, // uint32_t
    kAudioUnitProperty_TailTime = 20,              // double, seconds
    kAudioUnitProperty_BypassEffect = 21,          // uint32_t
    kAudioUnitProperty_LastRenderError = 22,       // OSStatus
    kAudioUnitProperty_SetRenderCallback = 23,     // AURenderCallbackStruct; element = input bus
    kAudioUnitProperty_FactoryPresets = 24,        // AUPresetList
    kAudioUnitProperty_CurrentPreset = 28,         // AUPreset (older form)
    kAudioUnitProperty_PresentPreset = 36,         // AUPreset
    kAudioUnitProperty_MeteringMode = 3007,        // uint32_t

    kAudioOutputUnitProperty_CurrentDevice = 2000,    // AudioDeviceID (uint32_t)
    kAudioOutputUnitProperty_IsRunning = 2001,        // uint32_t, read only
    kAudioOutputUnitProperty_ChannelMap = 2002,       // int32_t[], one per channel of the scope
    kAudioOutputUnitProperty_EnableIO = 2003,         // uint32_t; input scope 1, output scope 0
    kAudioOutputUnitProperty_SetInputCallback = 2005, // AURenderCallbackStruct
};

// Parameters of the built-in units.
enum : AudioUnitParameterID {
    kVarispeedParam_PlaybackRate = 0,  // ratio, 0.25 ... 4
    kVarispeedParam_PlaybackCents = 1, // -2400 ... 2400, the same setting in cents

    kMatrixMixerParam_Volume = 0,
    kMatrixMixerParam_Enable = 1,
    kMatrixMixerParam_PreAveragePower = 1000, // decibels, input scope, element = input channel
    kMatrixMixerParam_PrePeakHoldLevel = 2000,
    kMatrixMixerParam_PostAveragePower = 3000, // decibels, output scope, element = output channel
    kMatrixMixerParam_PostPeakHoldLevel = 4000,

    kHALOutputParam_Volume = 14, // linear gain of the output stream
};

// Matrix mixer volume elements in the global scope.
constexpr AudioUnitElement kMatrixMixerMasterElement = 0xFFFFFFFF;
constexpr AudioUnitElement matrixMixerCrosspoint(uint32_t input, uint32_t output)
{
    return (input << 16) | (output & 0xFFFF);
}

enum : AudioUnitRenderActionFlags {
    kAudioUnitRenderAction_PreRender = 1u << 2,
    kAudioUnitRenderAction_PostRender = 1u << 3,
    kAudioUnitRenderAction_OutputIsSilence = 1u << 4,
    kAudioUnitRenderAction_PostRenderError = 1u << 8,
};

// Statuses.
enum : OSStatus {
    kAudioUnitErr_InvalidProperty = -10879,
    kAudioUnitErr_InvalidParameter = -10878,
    kAudioUnitErr_InvalidElement = -10877,
    kAudioUnitErr_NoConnection = -10876,
    kAudioUnitErr_FailedInitialization = -10875,
    kAudioUnitErr_TooManyFramesToProcess = -10874,
    kAudioUnitErr_FormatNotSupported = -10868,
    kAudioUnitErr_Uninitialized = -10867,
    kAudioUnitErr_InvalidScope = -10866,
    kAudioUnitErr_PropertyNotWritable = -10865,
    kAudioUnitErr_CannotDoInCurrentContext = -10863,
    kAudioUnitErr_InvalidPropertyValue = -10851,
    kAudioUnitErr_PropertyNotInUse = -10850,
    kAudioUnitErr_Initialized = -10849,
    kAudioComponentErr_NotFound = -10864, // no registered component answers the description
};

// Render callback: fills ioData (buffers of the input bus's format, mDataByteSize set to
// frames × bytes per frame, memory owned by the unit). Raising OutputIsSilence in *ioActionFlags
// tells the unit to treat the block as silence whatever the buffers hold.
using AURenderCallback = OSStatus (*)(void *inRefCon, AudioUnitRenderActionFlags *ioActionFlags,
                                      const AudioTimeStamp *inTimeStamp, uint32_t inBusNumber,
                                      uint32_t inNumberFrames, AudioBufferList *ioData);

struct AURenderCallbackStruct {
    AURenderCallback inputProc;
    void *inputProcRefCon;
};

struct AudioUnitConnection {
    AudioUnit sourceAudioUnit; // null disconnects the input bus
    uint32_t sourceOutputNumber;
    uint32_t destInputNumber;
};

struct AUPreset {
    int32_t presetNumber; // negative for a user preset
    QString presetName;
};
using AUPresetList = std::vector<AUPreset>;

enum : uint32_t {
    kAudioUnitParameterUnit_Generic = 0,
    kAudioUnitParameterUnit_Indexed = 1, // whole numbers only
    kAudioUnitParameterUnit_Boolean = 2,
    kAudioUnitParameterUnit_Seconds = 4,
    kAudioUnitParameterUnit_Hertz = 8,
    kAudioUnitParameterUnit_Cents = 9,
    kAudioUnitParameterUnit_Decibels = 13,
    kAudioUnitParameterUnit_LinearGain = 14,
    kAudioUnitParameterUnit_Rate = 21,

    kAudioUnitParameterFlag_IsReadable = 1u << 30,
    kAudioUnitParameterFlag_IsWritable = 1u << 31,
};

struct AudioUnitParameterInfo {
    char name[64]; // UTF-8, zero-terminated
    uint32_t unit;
    AudioUnitParameterValue minValue;
    AudioUnitParameterValue maxValue;
    AudioUnitParameterValue defaultValue;
    uint32_t flags;
};

// Class-info dictionary keys every unit writes; "data" holds the unit's own state.
inline const QString kAUPresetTypeKey = QStringLiteral("type");
inline const QString kAUPresetSubtypeKey = QStringLiteral("subtype");
inline const QString kAUPresetManufacturerKey = QStringLiteral("manufacturer");
inline const QString kAUPresetVersionKey = QStringLiteral("version");
inline const QString kAUPresetNameKey = QStringLiteral("name");
inline const QString kAUPresetDataKey = QStringLiteral("data");

namespace plat {

// ---- Components ---------------------------------------------------------------------------------

// Makes a unit of a registered component; the unit is uninitialised. Never null.
using AudioComponentFactory = std::unique_ptr<AudioUnitBase> (*)(AudioComponent component);

// Adds a component to the process-wide registry (the built-in units are there from the start).
// name is "Maker: Unit name". A description that is already registered is replaced. Any thread.
AudioComponent AudioComponentRegister(const AudioComponentDescription &description,
                                      const QString &name, uint32_t version,
                                      AudioComponentFactory factory);
// The next registered component after inComponent (null: the first) whose codes equal the
// description's non-zero type, subtype and manufacturer. Null when there is none.
AudioComponent AudioComponentFindNext(AudioComponent inComponent,
                                      const AudioComponentDescription *description);
uint32_t AudioComponentCount(const AudioComponentDescription *description);
OSStatus AudioComponentGetDescription(AudioComponent component, AudioComponentDescription *out);
OSStatus AudioComponentCopyName(AudioComponent component, QString *out);
OSStatus AudioComponentGetVersion(AudioComponent component, uint32_t *out);

OSStatus AudioComponentInstanceNew(AudioComponent component, AudioComponentInstance *outInstance);
// Uninitialises and frees the unit. Null is allowed.
OSStatus AudioComponentInstanceDispose(AudioComponentInstance instance);

// Sole owner of a unit made with AudioComponentInstanceNew (let it fill a plain pointer and hand
// that to the owner); disposes it. Never for a unit that a graph owns.
struct AudioUnitDisposer {
    void operator()(AudioUnit unit) const { AudioComponentInstanceDispose(unit); }
};
using AudioUnitRef = std::unique_ptr<AudioUnitBase, AudioUnitDisposer>;
AudioComponent AudioComponentInstanceGetComponent(AudioComponentInstance instance);

// ---- Units --------------------------------------------------------------------------------------

OSStatus AudioUnitInitialize(AudioUnit unit);
OSStatus AudioUnitUninitialize(AudioUnit unit);
// Clears the unit's running state (delay lines, meters); parameters are kept.
OSStatus AudioUnitReset(AudioUnit unit, AudioUnitScope scope, AudioUnitElement element);

// ioData's buffers must match the output bus's format (one per channel when non-interleaved)
// with room for the frames in mDataByteSize, which is set to the bytes rendered. Real-time.
OSStatus AudioUnitRender(AudioUnit unit, AudioUnitRenderActionFlags *ioActionFlags,
                         const AudioTimeStamp *inTimeStamp, uint32_t inOutputBusNumber,
                         uint32_t inNumberFrames, AudioBufferList *ioData);
// Called before (PreRender) and after (PostRender) every render of the unit, on the rendering
// thread. At most 8 per unit.
OSStatus AudioUnitAddRenderNotify(AudioUnit unit, AURenderCallback proc, void *refCon);
OSStatus AudioUnitRemoveRenderNotify(AudioUnit unit, AURenderCallback proc, void *refCon);

OSStatus AudioUnitGetPropertyInfo(AudioUnit unit, AudioUnitPropertyID property, AudioUnitScope scope,
                                  AudioUnitElement element, uint32_t *outDataSize,
                                  bool *outWritable);
// *ioDataSize gives the room at outData and receives the size written.
OSStatus AudioUnitGetProperty(AudioUnit unit, AudioUnitPropertyID property, AudioUnitScope scope,
                              AudioUnitElement element, void *outData, uint32_t *ioDataSize);
OSStatus AudioUnitSetProperty(AudioUnit unit, AudioUnitPropertyID property, AudioUnitScope scope,
                              AudioUnitElement element, const void *inData, uint32_t inDataSize);

OSStatus AudioUnitGetParameter(AudioUnit unit, AudioUnitParameterID parameter, AudioUnitScope scope,
                               AudioUnitElement element, AudioUnitParameterValue *outValue);
OSStatus AudioUnitSetParameter(AudioUnit unit, AudioUnitParameterID parameter, AudioUnitScope scope,
                               AudioUnitElement element, AudioUnitParameterValue value,
                               uint32_t inBufferOffsetInFrames);

// Output units: a generic output only marks itself running; device outputs start their I/O.
OSStatus AudioOutputUnitStart(AudioUnit unit);
OSStatus AudioOutputUnitStop(AudioUnit unit);

} // namespace plat
