#pragma once
// The recorder's capture engine and what it was made for: builds it from the recorder's source
// list, keeps it made ahead of the press while no take runs, tells whether it still fits the
// default devices, starts it for a take and stops it at the end, and holds the device listeners
// and process observers made with it. Main thread, except deviceAliveListener (the device
// layer's notification thread).
#include "AudioHardware.h"
#include "NotificationCenter.h"

#include <QList>
#include <QStringList>
#include <QVariantList>

#include <atomic>
#include <functional>
#include <memory>

class OVLAudioInput;

class OVLAudioRecorderInput {
public:
    // What the engine's events reach in the recorder.
    struct Owner {
        std::function<void(const plat::Notification &)> applicationTerminated;
        std::function<void(const plat::Notification &)> applicationLaunched;
        std::function<void()> deviceRemoved;            // any thread
        std::function<void()> deviceRemovedOnMainThread; // the recorder's own notification
        std::function<void()> postMainThreadRequest;     // from any thread
    };

    // recorder: the sender the device-removed notification is observed from. sources,
    // sendTracks and description are the recorder's: read at each making, description written
    // when the engine is complete.
    OVLAudioRecorderInput(const void *recorder, const QVariantList &sources, const bool &sendTracks,
                          AudioStreamBasicDescription &description, Owner owner);
    ~OVLAudioRecorderInput();
    OVLAudioRecorderInput(const OVLAudioRecorderInput &) = delete;
    OVLAudioRecorderInput &operator=(const OVLAudioRecorderInput &) = delete;

    OVLAudioInput *engine() const { return mEngine.get(); }
    // Makes the engine anew from the sources: a status of the platform or engine, or
    // kOVLRecorderNoSourceErr; the engine stays, half made, after a failure.
    OSStatus create();
    // Releases the engine; its device listeners stay until removeDeviceListeners.
    void release();
    // Releases the engine and its device listeners.
    void drop();
    void removeDeviceListeners(OSStatus *lastFailure);
    // Ends the process observers (the recorder's end).
    void stopObserving();

    bool realtimeKext() const { return mRealtimeKext; }
    // An engine not running is made again with the new setting.
    void setRealtimeKext(bool realtime);
    // Whether the process that ended (its termination notice's dictionary) leaves an application
    // source with none of its processes: a process source's own process, or the last running
    // process of a program source's application.
    bool capturedApplicationQuit(const QVariantMap &ended) const;

    // ---- making ahead of the press
    void setKeepReady(bool keep);
    bool keepsReady() const { return mKeepReady; }
    // Asks the main thread to make the engine ahead; nothing when it is not kept ready.
    void requestPrepared();
    // Whether a request is waiting and the engine is still kept ready; clears the request.
    bool takePrepareRequest() { return mPrepareRequested.exchange(false) && mKeepReady; }
    // Makes the engine now, its sources hearing nothing until the press; a failure is left for the
    // press to report.
    void prepareAhead();
    // Drops an engine made ahead that is not running.
    void dropIdle();
    // Drops an engine made ahead that no longer fits what it was made for.
    void dropStale();

    // ---- a take
    // While the sources start for a take the feeder waits: startSources starts the sources only.
    bool holdsFeeder() const { return mHoldFeeder; }
    // Makes the engine when needed and starts the sources with startSources (the recorder's
    // startAudioInput), the feeder held; an engine made ahead that fails to start is made anew.
    OSStatus startForTake(const std::function<OSStatus()> &startSources);
    // Stops the sources, lets the feeder take what they still hold while recording is set, stops
    // the feeder and releases the engine, then asks for the next one made ahead.
    void stopForEnd(const std::atomic<bool> &recording, OSStatus *captureStatus, OSStatus *feederStatus);

private:
    static OSStatus deviceAliveListener(AudioDeviceID device, uint32_t channel, bool isInput,
                                        uint32_t property, void *clientData);
    bool stillFits() const;
    void startOver();
    void observeProcesses();
    OSStatus addApplicationSource(const QVariantMap &source, AudioStreamBasicDescription *format);
    OSStatus addDeviceSource(const QVariantMap &source, AudioStreamBasicDescription *format);
    void listenForLoss(AudioDeviceID device);
    OSStatus buildGraph(double sampleRate);

    const void *mRecorder;
    const QVariantList &mSources;
    const bool &mSendTracks;
    AudioStreamBasicDescription &mDescription;
    Owner mOwner;

    std::unique_ptr<OVLAudioInput> mEngine;
    bool mRealtimeKext = false;
    // What each application source captures: processes by number, or applications by identifier.
    struct CapturedApplication {
        QList<qint64> processes;
        QStringList programs;
    };
    QList<CapturedApplication> mApplications;
    QVariantList mDevices;
    // What the sources were made for: the default devices then (0: not used).
    AudioDeviceID mMadeForOutput = 0;
    AudioDeviceID mMadeForInput = 0;
    bool mKeepReady = false;
    bool mHoldFeeder = false;
    std::atomic<bool> mPrepareRequested{false};
    plat::ObserverGuard mTerminateObserver;
    plat::ObserverGuard mLaunchObserver;
    // Keeps the process notifier looking while a source names an application or a process.
    std::shared_ptr<void> mProcessWatch;
    plat::ObserverGuard mDeviceRemovedObserver;
    bool mObservingDeviceRemoved = false;
    QList<AudioDeviceID> mListenedDevices;
};
