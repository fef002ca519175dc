#pragma once
// Plain-C audio utilities: stereo (de)interleaving and the device utilities (AudioUtilDevice...).
// Buffer lists are made by OVLAllocateAudioBufferList (OVLAudioBuffers.h).
#include "AudioHardware.h"
#include "CoreAudioTypes.h"

#include <QString>
#include <QStringList>

#include <vector>

// out[2i] = left[i], out[2i+1] = right[i] for bytesPerChannel/4 samples. Real-time safe.
OSStatus AudioUtilInterleave(const float *left, const float *right, uint32_t bytesPerChannel,
                             float *out);
// The opposite; 1 (nothing written) when bytes is not a whole number of stereo frames.
OSStatus AudioUtilDeinterleave(const float *in, uint32_t bytes, float *left, float *right);

// ---- Devices ----------------------------------------------------------------------------------
// Questions about the sound devices, answered by the device layer at the time of the call. Any
// thread but an I/O thread. Status: 0 or the device layer's status.
// A null UID returns 0 and leaves *device; an unknown one sets it to 0 and returns the error.
OSStatus AudioUtilDeviceForUID(const QString &uid, AudioDeviceID *device);
// Channels of the device's input stream format.
OSStatus AudioUtilDeviceInputChannelCount(AudioDeviceID device, uint32_t *count);
// Data sources of the device with that UID on one side; names, identifiers and count are always
// stored (count = the number of identifiers even when a name could not be read).
OSStatus AudioUtilCopyDataSources(const QString &uid, bool isInput, QStringList *names,
                                  std::vector<uint32_t> *ids, uint32_t *count);
bool AudioUtilDeviceHasInput(AudioDeviceID device);
bool AudioUtilDeviceHasOutput(AudioDeviceID device);
// Names and UIDs of every device with input (output), in the layer's order. On failure the lists
// are not stored and *count holds the devices listed before it.
OSStatus AudioUtilCopyInputDevices(QStringList *names, QStringList *uids, uint32_t *count);
OSStatus AudioUtilCopyOutputDevices(QStringList *names, QStringList *uids, uint32_t *count);
OSStatus AudioUtilDeviceName(AudioDeviceID device, QString *name);
OSStatus AudioUtilDefaultInputDevice(AudioDeviceID *device);
OSStatus AudioUtilDefaultOutputDevice(AudioDeviceID *device);
// Input volume in decibels: settable, range, and set on every channel (scaled: value is a
// fraction 0..1 of the range).
bool AudioUtilDeviceHasVolume(AudioDeviceID device);
OSStatus AudioUtilGetVolume(AudioDeviceID device, float *minimum, float *maximum);
OSStatus AudioUtilSetVolume(AudioDeviceID device, float value, bool scaled);
// Prints the description to the standard error stream.
void AudioUtilDumpFormats(const AudioStreamBasicDescription *desc);
