#pragma once
// The recorder's converter sets: making each set's encoders, writers and scratch files, the set
// the feeder writes into, the spare set a split switches to, the converter threads started and
// not yet finished, the threads held while another drains into the live preview, and when a set
// can be freed. Main thread, except the operations marked for the feeder thread (real time:
// atomics only).
#include "CoreAudioTypes.h"
#include "Error.h"

#include <QString>
#include <QVariantMap>

#include <atomic>
#include <memory>
#include <optional>
#include <vector>

class OVLAudioConverter;
class OVLAudioFileWriting;
class OVLConverterThread;
class OVLConverterThreadDelegate;
class RingBufferFile;

class OVLAudioRecorderSets {
public:
    // One converter thread with the scratch files the feeder writes into, in receiver order.
    struct Set {
        std::shared_ptr<OVLConverterThread> thread;
        std::vector<std::shared_ptr<RingBufferFile>> receivers;
        uint64_t replacedAtCycle = 0; // feeder cycle when it stopped being current
        bool finished = false;
        // During live preview a thread that replaces one still draining into the preview waits,
        // paused, until that one has finished: both would otherwise push into the player at once.
        const OVLConverterThread *heldFor = nullptr;
        bool finishWhenReleased = false; // it was finished while held
    };

    // One output file of a set: its format settings, its path, and the tracks, each with an
    // encoder and a scratch file of its own.
    struct FileSpec {
        QVariantMap format;
        QString path;
        int trackCount = 1;
        bool lossless = false;     // the file takes the scratch format, whatever the settings say
        bool pathOptional = false; // an empty path means encoders without a file
        bool reportError = false;  // a writer's failure is kept in error
    };

    OVLAudioRecorderSets();
    ~OVLAudioRecorderSets();
    OVLAudioRecorderSets(const OVLAudioRecorderSets &) = delete;
    OVLAudioRecorderSets &operator=(const OVLAudioRecorderSets &) = delete;

    // ---- making
    // A set's thread (not started) reporting to delegate; null when a part could not be made.
    std::shared_ptr<OVLConverterThread> make(const std::vector<FileSpec> &files,
                                             const AudioStreamBasicDescription &scratchFormat,
                                             double captureRate, OVLConverterThreadDelegate *delegate,
                                             std::optional<plat::Error> &error);
    // What an encoder to output takes from the scratch files.
    static AudioStreamBasicDescription encoderInput(const AudioStreamBasicDescription &output,
                                                    double captureRate);
    // The writer a size split continues prevFileWriter's file in: the next free numbered name,
    // its tracks and the encoder's magic cookie; into or out of MP3 the file type changes with
    // the encoder (fileType, the recorder's, when it is not MP3, else M4A). Null on failure.
    static std::shared_ptr<OVLAudioFileWriting>
    continuingWriter(const std::shared_ptr<OVLAudioConverter> &encoder,
                     const std::shared_ptr<OVLAudioFileWriting> &prevFileWriter, uint32_t fileType);
    // A file cut short by the process's death is finished at the next start from this journal.
    static void keepRecoveryJournal(OVLAudioFileWriting &writer);

    Set *ofThread(const OVLConverterThread *thread) const;
    Set *current() const { return mCurrent.load(); }
    void setCurrent(Set *set);
    // The feeder switched away from thread's set at its next cycle.
    void markReplaced(const OVLConverterThread *thread);
    // Frees what neither the feeder nor a running thread can still reach: the sets but the
    // current one, the spare and that of currentThread.
    void releaseFinished(bool feederRunning, const std::shared_ptr<OVLConverterThread> &currentThread);

    // ---- threads started and not yet finished, oldest first
    const std::vector<std::shared_ptr<OVLConverterThread>> &running() const { return mRunning; }
    bool isRunning(const std::shared_ptr<OVLConverterThread> &thread) const;
    void startRunning(const std::shared_ptr<OVLConverterThread> &thread);
    // Starts a thread that takes over from previous (null when none), holding it while previous
    // still plays into the live preview (previewing: previous is the preview's).
    void startReplacing(const std::shared_ptr<OVLConverterThread> &thread,
                        const std::shared_ptr<OVLConverterThread> &previous, bool previewing);
    // finishConversion, or noted for when a held thread is released.
    void finish(const std::shared_ptr<OVLConverterThread> &thread);
    // thread reported its end: threads held for it go on.
    void ended(const OVLConverterThread *thread);

    // ---- the spare set of a duration or silence split, made ready on the main thread so that
    // the feeder switches to it at the exact block where it decides the split
    bool hasSpare() const { return mSpareSet; }
    void keepSpare(const OVLConverterThread *thread);
    // Takes the spare for a split; switchedByFeeder: the feeder writes into it already.
    std::shared_ptr<OVLConverterThread> adoptSpare(bool *switchedByFeeder);
    // Drops the spare and its files, unless the feeder has switched to it.
    void discardSpare();
    // The spare when the feeder has switched to it (it is the current set), no longer a spare.
    Set *takeSpareSwitchedTo();

    // ---- feeder thread
    // A cycle begins: the set it writes into.
    Set *beginCycle()
    {
        mFeederCycles.fetch_add(1);
        Set *set = mCurrent.load();
        mCycleSet = set;
        return set;
    }
    Set *cycleSet() const { return mCycleSet; }
    Set *takeSpareForFeeder() { return mSpare.exchange(nullptr); }
    void switchFeederTo(Set *set) { mCurrent.store(set); }

private:
    std::vector<std::shared_ptr<OVLConverterThread>> mRunning;
    std::vector<std::unique_ptr<Set>> mSets;
    std::atomic<Set *> mCurrent{nullptr}; // read by the feeder
    // mSpare is taken by the feeder; mSpareSet stays until the main thread adopts or discards it.
    std::atomic<Set *> mSpare{nullptr};
    Set *mSpareSet = nullptr;
    Set *mCycleSet = nullptr; // feeder: the set of this cycle
    std::atomic<uint64_t> mFeederCycles{0};
};
