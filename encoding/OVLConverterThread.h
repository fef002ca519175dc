#pragma once
// One encoding pipeline on a worker thread of its own: pulls linear PCM from one source per
// encoder (scratch ring-buffer files while recording, the edited audio during an export), runs
// the first source through the effects stage (or, when it has more channels than the main
// encoder takes, through a matrix mixer), lets every encoder pull what it needs and writes each
// encoder's packets into its file writer. Around that loop: pause, resume, finish (drain the
// sources) and stop; splits by size, carried out on the main thread while the thread waits;
// a live preview that decodes the main encoder's packets again, and a swap of the main encoder
// without a gap in the file or the preview (both in OVLConverterThreadLivePreview).
//
// Render statuses: 0 success; 667 nothing available this time (never a failure); any other
// status from a source (666 among them) ends the input of the encoder that pulled it; any other
// status from an encoder or writer is an error of the conversion (conversionError()).
//
// Ownership: the running thread holds a shared_ptr to the object, and so does the end's hand-over
// to the main thread, so the object and everything it owns outlive the loop whatever its owner
// does. Delegates are not owned: their owner clears them before going away.
//
// Threads: the control operations below are main-thread calls unless marked; the pipeline
// operations run on the conversion thread only.
#include "OVLAudioBuffers.h"
#include "OVLAudioConverter.h"
#include "OVLAudioFileWriting.h"
#include "OVLAudioGraph.h"
#include "OVLAudioSource.h"
#include "OVLConverterThreadDelegate.h"
#include "OVLConverterThreadLivePreview.h"
#include "OVLConverterThreadLivePreviewDelegate.h"

#include "AudioUnit.h"

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <semaphore>
#include <thread>
#include <vector>

class OVLAudioReceiver;

class OVLConverterThread : public OVLAudioConverterDataSource,
                           public std::enable_shared_from_this<OVLConverterThread> {
public:
    using Encoders = OVLConverterThreadDelegate::Encoders;
    using FileWriters = OVLConverterThreadDelegate::FileWriters;
    using AudioSources = std::vector<std::shared_ptr<OVLAudioSource>>;

    // A paused, not started converter thread over encoders (the first is the main encoder),
    // writers (mapped to encoders by track) and one source per encoder in the same order. Null
    // when the lists do not fit, or the decoder, the matrix mixer or an allocation fails.
    static std::shared_ptr<OVLConverterThread> initWithEncoders(const Encoders &encoders,
                                                                const FileWriters &fileWriters,
                                                                const AudioSources &audioSources);
    ~OVLConverterThread() override;

    // ---- control
    // Starts the effects graph (its status is returned, no thread started) and the thread, which
    // prepares and then waits until resumeConversion(). A thread is started once only (-50).
    OSStatus start();
    // Holds the loop at the top of its next cycle until resumeConversion(). Pause and resume
    // alternate; a second pause is ignored.
    void pauseConversion();
    void resumeConversion();
    // Drains the sources (they are flushed) and ends when every encoder has finished.
    void finishConversion();
    // Ends after the current cycle; returns once the thread has left its loop.
    // converterFinished() still reaches the delegate later, on the main thread.
    void stopConversion();
    // Waits until the conversion thread has ended (at once when called on that thread).
    // Main-thread work the thread waits for (a split) is carried out meanwhile.
    void join();
    bool isRunning() const { return mRunning.load(); }

    Encoders encoders() const { return mEncoders; }
    FileWriters fileWriters() const { return mFileWriters; }
    // The files of the writers the thread ended with (its writers are gone by then), so that the
    // delegate knows which files a finished thread wrote last. Main thread.
    std::vector<OVLFileRef::Ptr> finishedFiles() const { return mFinishedFiles; }
    AudioSources audioSources() const { return mAudioSources; }
    // The sources that also take written frames (scratch files), in source order.
    std::vector<std::shared_ptr<OVLAudioReceiver>> audioReceivers() const;
    std::shared_ptr<OVLAudioConverter> decoder() const { return mDecoder; }
    // The effects graph of the first source. Its input is the frames the thread has just pulled
    // from that source, so it only ever renders audio that is there: a source with nothing ready
    // (667) is never seen by the graph, which would take it for the end of its input.
    std::shared_ptr<OVLAudioGraph> graph() const { return mMainGraph; }

    // The effects-graph array.
    void setGraphSettings(const QVariantList &settings);
    void setBypassGraph(bool bypass) { mBypassGraph = bypass; }
    bool bypassGraph() const { return mBypassGraph.load(); }
    void setEnableGraphOnNextCycle(bool enable) { mEnableGraphOnNextCycle = enable; }
    // Installed by the loop at its next cycle.
    void swapMainEncoder(std::shared_ptr<OVLAudioConverter> encoder);
    // Makes the thread the decoder's data source. Conversion thread, or before start().
    void setDecoder(std::shared_ptr<OVLAudioConverter> decoder);
    // The conversion thread zeroes the preview's counters at its next cycle.
    void setLivePreviewDelegate(OVLConverterThreadLivePreviewDelegate *delegate);
    OVLConverterThreadLivePreviewDelegate *livePreviewDelegate() const { return mPreview->delegate(); }
    void setDelegate(OVLConverterThreadDelegate *delegate) { mDelegate = delegate; }
    OVLConverterThreadDelegate *delegate() const { return mDelegate.load(); }
    void setRealTime(bool realTime) { mRealTime = realTime; }
    bool realTime() const { return mRealTime.load(); }
    // Split size in bytes of the main encoder's output: 1 to 32767 are stored as 32768; 0 = none.
    void setMaxEncodeAmount(uint32_t bytes);
    uint32_t maxEncodeAmount() const { return mMaxEncodeAmount.load(); }
    void setConvertUntilStopped(bool v) { mConvertUntilStopped = v; }
    bool convertUntilStopped() const { return mConvertUntilStopped.load(); }
    // 0 ... 1 (0.5 is the normal priority); applied at the next cycle.
    void setThreadPriority(float priority);
    float threadPriority() const { return mThreadPriority.load(); }
    // Bytes waiting in the first source when it is a scratch file, else 0. Any thread.
    uint32_t amountLeftToEncode();
    // Hands bytes to the scratch file of source `track`. The writer's thread.
    OSStatus addBytes(const void *bytes, uint32_t size, uint32_t track);
    // Tells a loop that found nothing ready that its sources have something now (it otherwise
    // looks again after a short while). Any thread; real-time safe: no lock, no allocation,
    // never waits.
    void wake();
    // The last step's status once ended: 0 after a clean end, else the failure.
    OSStatus conversionError() const { return mConversionError.load(); }
    // The status of the last refused encoder swap (0 when none was refused).
    OSStatus swapError() const { return mSwapError.load(); }

    // ---- pipeline (conversion thread)
    // PCM for an encoder, or encoded packets for the live-preview decoder.
    OSStatus converter(OVLAudioConverter *converter, uint32_t *ioPackets, AudioBufferList *ioData,
                       AudioStreamPacketDescription **outPacketDescriptions) override;
    OVLAudioFileWriting *fileWriterForConverter(const OVLAudioConverter *converter, uint32_t *outTrack);
    int32_t inputIndexForFileWriter(const OVLAudioFileWriting *writer, uint32_t track);
    // The matrix mixer's input, inside its render.
    OSStatus inputMixerCallback(AudioUnitRenderActionFlags *ioFlags, const AudioTimeStamp *timeStamp,
                                uint32_t bus, uint32_t numFrames, AudioBufferList *ioData);
    OSStatus setupDownMixer();

private:
    class StagedFrames;

    OVLConverterThread();
    OSStatus makeDecoder(std::shared_ptr<OVLAudioConverter> *outDecoder);
    OSStatus beginConversion();
    void conversionThread();
    // One cycle's steps of the running encoders; false when none is running any more. `last` is
    // the status of the last step, `failure` keeps the first failure, `produced` whether any
    // step gave output.
    bool runEncoders(OVLConverterThreadLivePreviewDelegate *preview, OSStatus &last, OSStatus &failure, bool &produced);
    // Encoder i's steps of one cycle (a secondary catches up with the main encoder); the last status.
    OSStatus runEncoder(size_t i, bool previewing, OSStatus &failure, bool &produced);
    // After a split has drained the encoders: ready again, with the next files open.
    OSStatus startNextFiles();
    OSStatus encodeStep(size_t index, OVLAudioConverter *encoder, uint32_t *ioPackets,
                        AudioBufferList *list, AudioStreamPacketDescription *descriptions,
                        OVLAudioFileWriting *writer, uint32_t track);
    OSStatus pullPCM(OVLAudioConverter *caller, uint32_t *ioPackets, AudioBufferList *list);
    OSStatus pullPackets(uint32_t *ioPackets, AudioBufferList *list,
                         AudioStreamPacketDescription **outDescriptions);
    OSStatus directPull(size_t index, bool isMain, uint32_t *ioCount, AudioBufferList *list);
    OSStatus renderFirstSource(uint32_t *ioCount, AudioBufferList *list);
    OSStatus endInput(uint32_t *ioPackets, AudioBufferList *list);
    void pointAtConverterInput(AudioBufferList *list, uint32_t bytes);
    uint32_t allowedSecondaryFrames(size_t index) const;
    void updateMainEncoder(bool atFileBoundary);
    bool swapNeedsNewFiles();
    void updateFileWriters();
    void writePrimingToFiles();
    void converterFinished();
    void applyThreadPriority();
    void runOnMainThreadAndWait(std::function<void()> work);
    void waitForData();
    void servicePendingMainWork();

    // Owned lists; index 0 of mEncoders is the main encoder.
    Encoders mEncoders;
    FileWriters mFileWriters;
    std::shared_ptr<OVLAudioConverter> mMainEncoder;
    std::shared_ptr<OVLAudioConverter> mDecoder;
    std::atomic<bool> mRunning{false};
    // The pause gate: held by the loop for each cycle's body and by a pauser.
    std::binary_semaphore mConversionLock{1};
    AudioSources mAudioSources;
    std::vector<AudioTimeStamp> mTimeStamps;
    std::vector<AudioStreamBasicDescription> mInputASBDs;
    std::vector<uint8_t> mEncodersRunning;
    std::vector<AudioStreamPacketDescription> mOutputPacketDescriptions;
    uint32_t mMaxPackets = 32768;
    OVLAudioBufferListPtr mSourceInputBufferList;
    uint32_t mSourceInputBufferListSize = 16384;
    // The live preview and the swap's bridge; there from creation on.
    std::unique_ptr<OVLConverterThreadLivePreview> mPreview;
    std::atomic<OVLConverterThreadDelegate *> mDelegate{nullptr};
    std::atomic<bool> mThreadPriorityChanged{false};
    std::atomic<float> mThreadPriority{0.1f};
    std::atomic<bool> mRealTime{true};
    uint32_t mNumBytesEncoded = 0;
    std::atomic<uint32_t> mMaxEncodeAmount{0};
    std::atomic<bool> mEnableGraphOnNextCycle{false};
    std::atomic<bool> mBypassGraph{false};
    std::shared_ptr<OVLAudioGraph> mMainGraph;
    // The first source's frames of the current pull, handed to the graph (or the mixer) as its
    // input; the list has one buffer per source channel.
    std::unique_ptr<StagedFrames> mStagedSource;
    OVLAudioBufferListPtr mStagingBufferList;
    OVLAudioBufferListPtr mConverterInputBufferList;
    uint32_t mConverterInputBufferSize = 2048;
    bool mDoneConverting = false;
    bool mNeedsDownMixing = false;
    bool mDownMixerSetup = false;
    plat::AudioUnitRef mDownMixerMatrixMixer;
    AudioTimeStamp mDownMixerTimeStamp{};
    std::shared_ptr<OVLAudioConverter> mNewMainEncoder;
    std::mutex mSwapEncoderLock;
    std::atomic<bool> mHasNewMainEncoder{false};
    OVLAudioBufferListPtr mTempInputBufferList; // no memory of its own
    std::atomic<bool> mConvertUntilStopped{false};
    std::atomic<bool> mPaused{false};
    std::atomic<OSStatus> mConversionError{0};

    // Where the loop stands between files. Conversion thread only.
    enum class Phase : uint8_t {
        Converting,
        // Past the split size the main encoder's input has ended, so that it hands over all it
        // holds before its file closes; every encoder drains to that point, and encoders that run
        // dry do not end the conversion. Then the next files take over.
        DrainingToSplit,
        // The same before a new main encoder that needs files of its own.
        DrainingToSwap,
    };
    Phase mPhase = Phase::Converting;
    // How the loop is to end: raised by control calls, failures and finished encoders, never
    // lowered. WhenEncodersAreDone ends it (rather than splitting) once every encoder has
    // finished; AfterThisCycle ends it after the current cycle.
    enum class Ending : uint8_t { No, WhenEncodersAreDone, AfterThisCycle };
    std::atomic<Ending> mEnding{Ending::No};
    void raiseEnding(Ending ending)
    {
        Ending now = mEnding.load();
        while (now < ending && !mEnding.compare_exchange_weak(now, ending)) {
        }
    }
    std::atomic<OSStatus> mSwapError{0};

    std::vector<OVLFileRef::Ptr> mFinishedFiles;
    // Signalled by wake() while the loop waits on it (nothing was ready); a wake that comes
    // between the loop's look and its wait costs at most the idle poll.
    int mWakeFd = -1;
    std::atomic<bool> mWaiting{false};
    std::thread mThread;
    std::atomic<bool> mStarted{false};
    std::thread::id mThreadId;
    // Main-thread work the conversion thread waits for, and the thread's end.
    std::mutex mHandOffMutex;
    std::condition_variable mHandOffCondition;
    std::function<void()> mMainWork;
    bool mMainWorkPending = false;
    bool mThreadEnded = false;
};
