#pragma once
// The device layer: the sound server's sources (input devices) and sinks (output devices) as
// numbered devices with properties, property listeners and I/O streams.
//
// Devices. A number names one server source or sink for as long as it exists and is never given
// to another device (not even after the server restarts). Every device has one side: a source
// has one input stream, a sink one output stream. UID = the server's name of the device, name =
// its description, data sources = its ports (numbered from 1 in the server's order).
//
// Threads. Queries, setters and listener registration may be called from any thread except an
// I/O thread; each blocks for at most a few server round trips. Listeners run on the layer's
// single notification thread, never on the caller's; they may call any function of this layer
// but must not wait for the main thread. I/O callbacks run on the stream's own I/O thread: they
// must not allocate, log or block (see IOStream below).
//
// Status. 0 on success; kAudioHardwareNotRunningError while no sound server is reachable (the
// layer never starts one and reconnects by itself when one appears); kAudioHardwareBadDeviceError
// for a number that names no device (any more); kAudioHardwareUnknownPropertyError for a
// property the device does not have.
//
// Ownership. Results are returned by value; an IOStream belongs to its creator until
// ioStreamDispose.
#include "CoreAudioTypes.h"
#include "FourCC.h"

#include <QString>
#include <QStringList>

#include <cstdint>
#include <vector>

using AudioObjectID = uint32_t;
using AudioDeviceID = uint32_t;

constexpr AudioDeviceID kAudioDeviceUnknown = 0;

// Statuses of the device layer (the platform's published four-character codes).
enum : OSStatus {
    kAudioHardwareNotRunningError = plat::fourcc("stop"),
    kAudioHardwareUnspecifiedError = plat::fourcc("what"),
    kAudioHardwareUnknownPropertyError = plat::fourcc("who?"),
    kAudioHardwareBadPropertySizeError = plat::fourcc("!siz"),
    kAudioHardwareIllegalOperationError = plat::fourcc("nope"),
    kAudioHardwareBadDeviceError = plat::fourcc("!dev"),
    kAudioHardwareBadStreamError = plat::fourcc("!str"),
    kAudioHardwareUnsupportedOperationError = plat::fourcc("unop"),
    kAudioDeviceUnsupportedFormatError = plat::fourcc("!dat"),
};

// Properties that listeners name (and that the callers' code names when it adds listeners).
enum : uint32_t {
    kAudioHardwarePropertyDevices = plat::fourcc("dev#"),
    kAudioHardwarePropertyDefaultInputDevice = plat::fourcc("dIn "),
    kAudioHardwarePropertyDefaultOutputDevice = plat::fourcc("dOut"),
    kAudioHardwarePropertyDefaultSystemOutputDevice = plat::fourcc("sOut"),
    kAudioHardwarePropertyDeviceForUID = plat::fourcc("duid"),
    kAudioDevicePropertyDeviceIsAlive = plat::fourcc("livn"),
    kAudioDevicePropertyNominalSampleRate = plat::fourcc("nsrt"),
    kAudioDevicePropertyAvailableNominalSampleRates = plat::fourcc("nsr#"),
    kAudioDevicePropertyDeviceNameCFString = plat::fourcc("lnam"),
    kAudioDevicePropertyDeviceUID = plat::fourcc("uid "),
    kAudioDevicePropertyStreams = plat::fourcc("stm#"),
    kAudioStreamPropertyDirection = plat::fourcc("sdir"),
    kAudioDevicePropertyStreamFormatMatch = plat::fourcc("sfmm"),
    kAudioDevicePropertyDataSource = plat::fourcc("ssrc"),
    kAudioDevicePropertyDataSources = plat::fourcc("ssc#"),
    kAudioDevicePropertyDataSourceNameForIDCFString = plat::fourcc("lscn"),
    kAudioDevicePropertyPreferredChannelsForStereo = plat::fourcc("dch2"),
    kAudioDevicePropertyVolumeRangeDecibels = plat::fourcc("vdb#"),
    kAudioDevicePropertyVolumeDecibels = plat::fourcc("vold"),
    kAudioDevicePropertyTransportType = plat::fourcc("tran"),
    kAudioDevicePropertyIcon = plat::fourcc("icon"),
};

// Transport types (kAudioDevicePropertyTransportType).
enum : uint32_t {
    kAudioDeviceTransportTypeUnknown = 0,
    kAudioDeviceTransportTypeBuiltIn = plat::fourcc("bltn"),
    kAudioDeviceTransportTypePCI = plat::fourcc("pci "),
    kAudioDeviceTransportTypeUSB = plat::fourcc("usb "),
    kAudioDeviceTransportTypeFireWire = plat::fourcc("1394"),
    kAudioDeviceTransportTypeBluetooth = plat::fourcc("blue"),
    kAudioDeviceTransportTypeNetwork = plat::fourcc("ntwk"),
    kAudioDeviceTransportTypeWireless = plat::fourcc("wrls"),
    kAudioDeviceTransportTypeVirtual = plat::fourcc("virt"),
    kAudioDeviceTransportTypeOther = plat::fourcc("othr"),
};

namespace plat {

// 0 while the layer is connected to a sound server, else kAudioHardwareNotRunningError.
OSStatus audioHardwareStatus();
// While one lives on a thread, the reads made there see the devices as the server had them at
// the first: one round trip for a whole listing instead of one per read. Keep it to one pass.
class AudioHardwareReadScope {
public:
    AudioHardwareReadScope();
    ~AudioHardwareReadScope();
    AudioHardwareReadScope(const AudioHardwareReadScope &) = delete;
    AudioHardwareReadScope &operator=(const AudioHardwareReadScope &) = delete;
};

// Connects to the sound server and reads its devices on a thread of its own, so that a program
// can do so while it starts and find them read at its first call. Returns at once.
void prepareAudioHardware();

// ---- Hardware ---------------------------------------------------------------------------------
// Every device in the order the layer first saw them.
OSStatus audioDevices(std::vector<AudioDeviceID> &out);
// Defaults are 0 ("none") when the server has none; the system output is the default output.
OSStatus defaultInputDevice(AudioDeviceID &out);
OSStatus defaultOutputDevice(AudioDeviceID &out);
OSStatus defaultSystemOutputDevice(AudioDeviceID &out);
// kAudioHardwareBadDeviceError when no device has that UID.
OSStatus deviceForUID(const QString &uid, AudioDeviceID &out);

// ---- Device properties --------------------------------------------------------------------------
// alive is false (status 0) for a number that named a device which has gone.
OSStatus deviceIsAlive(AudioDeviceID device, bool &alive);
OSStatus deviceUID(AudioDeviceID device, QString &out);
OSStatus deviceName(AudioDeviceID device, QString &out);
// Streams on one side: 1 for the device's own side, 0 for the other.
OSStatus deviceStreamCount(AudioDeviceID device, bool isInput, uint32_t &count);
// The device's own format on its side: packed interleaved 32-bit float at the nominal rate with
// the device's channel count (what an I/O stream without conversion would carry).
OSStatus deviceStreamFormat(AudioDeviceID device, bool isInput, AudioStreamBasicDescription &out);
// The channels (counting from 1) that carry left and right.
OSStatus devicePreferredStereoChannels(AudioDeviceID device, bool isInput, uint32_t out[2]);
OSStatus deviceNominalSampleRate(AudioDeviceID device, double &out);
struct SampleRateRange {
    double mMinimum;
    double mMaximum;
};
OSStatus deviceAvailableSampleRates(AudioDeviceID device, std::vector<SampleRateRange> &out);
OSStatus deviceTransportType(AudioDeviceID device, uint32_t &out);
// What the server says of a device's kind, for choosing its icon: "device.icon_name",
// "device.form_factor", "device.bus" and "device.class", each empty when unset. Untrusted text.
struct DeviceIconHints {
    QString iconName, formFactor, bus, deviceClass;
    bool isInput = false;
};
OSStatus deviceIconHints(AudioDeviceID device, DeviceIconHints &out);
// The server's "device.vendor.id" and "device.product.id" (USB devices); 0 where unset or unreadable.
OSStatus deviceUSBIdentity(AudioDeviceID device, uint16_t &vendor, uint16_t &product);

// Data sources (the device's ports) on the device's side; identifiers are never 0.
OSStatus deviceDataSources(AudioDeviceID device, bool isInput, std::vector<uint32_t> &out);
OSStatus deviceDataSourceName(AudioDeviceID device, bool isInput, uint32_t source, QString &out);
OSStatus deviceDataSource(AudioDeviceID device, bool isInput, uint32_t &out);
OSStatus deviceDataSourceSettable(AudioDeviceID device, bool isInput, bool &settable);
OSStatus setDeviceDataSource(AudioDeviceID device, bool isInput, uint32_t source);

// Volume in decibels; channel 0 is the master, 1..n the device's channels. Setting the master
// scales all channels alike. Values at or below the range's minimum mute.
OSStatus deviceVolumeRangeDecibels(AudioDeviceID device, uint32_t channel, bool isInput,
                                   float &minimum, float &maximum);
OSStatus deviceVolumeDecibels(AudioDeviceID device, uint32_t channel, bool isInput, float &out);
OSStatus deviceVolumeSettable(AudioDeviceID device, uint32_t channel, bool isInput, bool &settable);
OSStatus setDeviceVolumeDecibels(AudioDeviceID device, uint32_t channel, bool isInput, float dB);

// ---- Property listeners ---------------------------------------------------------------------------
// Hardware properties: kAudioHardwarePropertyDevices, ...DefaultInputDevice,
// ...DefaultOutputDevice, ...DefaultSystemOutputDevice.
using HardwarePropertyListenerProc = OSStatus (*)(uint32_t property, void *clientData);
// Device properties: kAudioDevicePropertyDeviceIsAlive (the device has gone),
// ...NominalSampleRate, ...VolumeDecibels, ...DataSource, ...DataSources (the list of ports),
// ...DeviceNameCFString. The proc gets
// the channel and side it was registered with.
using DevicePropertyListenerProc = OSStatus (*)(AudioDeviceID device, uint32_t channel,
                                                bool isInput, uint32_t property, void *clientData);

// Adding the same (proc, clientData) for the same property twice registers it once. A listener
// hears the changes made after it was added, none from before (also when their notices are still
// on the way to others). After a remove returns, that listener does not run any more and is not running (unless the remove is
// called from that listener itself). Removing an unknown listener: kAudioHardwareIllegalOperationError.
// Device listeners may be added for any number the layer has handed out, even one of a device
// that has gone (they then never fire).
OSStatus addHardwarePropertyListener(uint32_t property, HardwarePropertyListenerProc proc,
                                     void *clientData);
OSStatus removeHardwarePropertyListener(uint32_t property, HardwarePropertyListenerProc proc,
                                        void *clientData);
OSStatus addDevicePropertyListener(AudioDeviceID device, uint32_t channel, bool isInput,
                                   uint32_t property, DevicePropertyListenerProc proc,
                                   void *clientData);
OSStatus removeDevicePropertyListener(AudioDeviceID device, uint32_t channel, bool isInput,
                                      uint32_t property, DevicePropertyListenerProc proc,
                                      void *clientData);

// ---- I/O streams ----------------------------------------------------------------------------------
// One record or playback stream on one device, with its own server connection and I/O thread.
//
// Client format: linear PCM, 32-bit float, native endian, interleaved or not, any channel count
// and rate (the server converts rate and channels); else kAudioDeviceUnsupportedFormatError.
//
// Input: the I/O proc is called with the number of frames ready (at most maxFrames) and the time
// stamp of the first of them; it takes them with ioStreamRender, which converts them into the
// caller's buffer list (only valid inside the proc; frames not taken are dropped).
// Output: the I/O proc fills ioData (the stream's own list in the client format, frames long);
// a non-zero result plays silence for that block.
//
// Time stamps: mSampleTime counts client frames since creation; mHostTime is the monotonic time
// (HostTime.h) at which the first frame reached (input) or will reach (output) the device;
// mRateScalar is the measured ratio of host time per frame to nominal time per frame (1 until
// measured; above 1 when the device runs slow), for drift correction between devices.
//
// A stream whose device goes away or whose server fails stops delivering; ioStreamIsAlive then
// answers false and the device's alive listeners fire.
struct IOStream;

// Runs on the stream's I/O thread.
using IOStreamInputProc = OSStatus (*)(void *refCon, IOStream *stream, const AudioTimeStamp *time,
                                       uint32_t frames);
// Runs on the stream's I/O thread.
using IOStreamOutputProc = OSStatus (*)(void *refCon, IOStream *stream, const AudioTimeStamp *time,
                                        uint32_t frames, AudioBufferList *ioData);

struct IOStreamConfig {
    AudioDeviceID device = 0;
    bool isInput = true;
    AudioStreamBasicDescription format{};
    // Input only: client channel i carries device channel channelMap[i] (counting from 0; -1 for
    // silence). Empty: the server remixes the device's channels to the client's.
    std::vector<int32_t> channelMap;
    uint32_t maxFrames = 4096;   // most frames per I/O proc call
    uint32_t latencyFrames = 0;  // wanted device latency; 0: about 10 ms
    IOStreamInputProc inputProc = nullptr;
    IOStreamOutputProc outputProc = nullptr;
    void *refCon = nullptr;
};

// Created stopped. *out is null on failure.
OSStatus ioStreamCreate(const IOStreamConfig &config, IOStream **out);
// Start and stop are no-ops in the state the stream already has. After ioStreamStop returns the
// proc is not running and is not called again until the next start.
OSStatus ioStreamStart(IOStream *stream);
OSStatus ioStreamStop(IOStream *stream);
bool ioStreamIsRunning(IOStream *stream);
bool ioStreamIsAlive(IOStream *stream);
// Moves the stream to another device (0: the default of its side), keeping format and state.
OSStatus ioStreamSetDevice(IOStream *stream, AudioDeviceID device);
AudioDeviceID ioStreamDevice(IOStream *stream);
// Linear gain applied to output streams (1 = unchanged). Any thread.
void ioStreamSetVolume(IOStream *stream, float gain);
float ioStreamVolume(IOStream *stream);
// Stops and frees the stream; the proc is not running when it returns. Null is allowed.
OSStatus ioStreamDispose(IOStream *stream);

// Real-time: only inside an input proc. Converts up to frames ready frames into list (the
// client format's layout; each buffer's mDataByteSize gives its room and is set to the bytes
// written). kAudioHardwareIllegalOperationError outside an input proc.
OSStatus ioStreamRender(IOStream *stream, uint32_t frames, AudioBufferList *list);

// ---- Test hooks -------------------------------------------------------------------------------------
// Streams on this device opened from now on run at ratio × the nominal rate while the device
// keeps reporting its nominal rate, and their time stamps carry a rate scalar of exactly
// 1 / ratio (as a device whose clock is off would). 1 (or 0) ends the simulation.
void setDeviceRateRatioForTesting(AudioDeviceID device, double ratio);
// Makes the device report another nominal rate and fires its nominal-rate listeners, as a
// device whose rate the user changed. 0 returns to the server's rate (and fires again).
void setDeviceNominalRateForTesting(AudioDeviceID device, double rate);
// Gives the device these ports (data sources 1..n, the first selected), as a card with several
// inputs has: selecting one is kept here, not sent to the server, and fires the data-source
// listeners as a real switch does.
void setDevicePortsForTesting(AudioDeviceID device, const QStringList &ports);

} // namespace plat
