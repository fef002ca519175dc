#pragma once
// The capture service's writer on the sound server: one monitor stream per captured sink input
// (the playback stream of one application), followed as streams come and go, mixed into whole
// chunks of the client's ring on the server connection's own thread as the audio arrives (a
// timer of that thread writes silence while nothing plays).
#include "AudioCaptureService.h"
#include "PulseConnection.h"

#include <QStringList>

#include <pulse/pulseaudio.h>

#include <array>
#include <atomic>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>


namespace plat {

// Who plays a sink input: its process and the names of its program, from the stream's own
// properties and, for a process the stream does not name, from its client's. PipeWire's own
// clients (pw-play and what else plays through PipeWire's API) name theirs only on the client,
// and there as PipeWire saw the connection's peer.
struct StreamOwner {
    qint64 pid = -1;
    std::set<std::string> names; // program file names and application names
    std::vector<qint64> ancestors; // the process's parent, its parent's, ... (filled by the engine)
    bool ofApplications = false;   // it or an ancestor belongs to a chosen application (the engine's)
};
StreamOwner streamOwner(const pa_proplist *stream, const pa_proplist *client);
// The parent chain of a running process, nearest first; empty when it is gone.
std::vector<qint64> processAncestors(qint64 pid);

// What a capture request asks for: processes included and left out, applications whose every
// process is taken, including those that start later (neither processes nor applications:
// every process), and the programs of the chosen applications, by name. A stream is taken when
// its process or one of that process's ancestors is included or belongs to a chosen
// application; the names only decide for a stream whose process is not known: another process
// of the same program is another application, unless its application is chosen.
struct CaptureSelection {
    std::set<qint64> include, exclude;
    std::set<std::string> names;
    QStringList applications; // desktop-file identifiers or executable paths
    bool choosesProcesses() const { return !include.empty() || !applications.isEmpty(); }
    bool wants(const StreamOwner &owner) const;
};

class PulseCaptureEngine {
public:
    // Connects to the sound server and checks the request: -200 without a server or when none of
    // the devices (sink names) exists. include: processes to capture (empty: every process);
    // exclude: processes left out; names: programs captured whatever their process. Client thread.
    static int32_t create(std::unique_ptr<PulseCaptureEngine> *out, uint32_t rate,
                          uint32_t channels, const QStringList &devices, CaptureSelection selection);
    ~PulseCaptureEngine();

    // Starts following sink inputs and writing chunks into the ring. held: the monitor streams
    // are made corked and nothing is written until run(), so that a capture made ahead starts
    // without making anything at the press and hears nothing before it. Client thread.
    int32_t start(std::unique_ptr<CaptureRingWriter> ring, bool held = false);
    // Uncorks the streams of a held capture and starts writing. Client thread.
    int32_t run();
    // false moves the captured sink inputs to a private silent sink (their monitor streams follow
    // them, so capture goes on) as soon as that sink runs in short blocks, within about two
    // seconds of the first call; true moves them back before returning. Client thread.
    int32_t setAudible(bool audible);

    // How many sink inputs are being captured right now (for tests and diagnostics).
    int capturedStreamCount();

private:
    struct Slot {
        PulseCaptureEngine *engine = nullptr;
        // Server thread only:
        pa_stream *stream = nullptr;
        uint32_t sinkInput = 0xFFFFFFFFu;
        uint32_t sink = 0xFFFFFFFFu;
        bool dead = false;
        std::vector<float> fifo;
        size_t head = 0, count = 0; // frames
        bool primed = false;
        bool fresh = false; // nothing mixed yet since the stream was opened
        bool active = false;
        // When the frame after the fifo's last was played (monotonic ns; 0: nothing yet), and the
        // frames of the chunks written without this stream's audio since: if that audio was only
        // late, it arrives in their place and is dropped, so what follows keeps its own time.
        uint64_t tailHost = 0;
        size_t owed = 0;
        bool corked = false; // made corked while held, not uncorked yet
    };
    void uncork(Slot &slot);
    static constexpr int kMaxStreams = 32;

    PulseCaptureEngine() = default;
    bool waitOperation(pa_operation *op, int timeoutMs = 5000);
    void evaluate(const pa_sink_input_info *info);
    std::optional<bool> matchesProcess(const pa_sink_input_info *info); // nullopt: not yet known
    void openSlot(uint32_t sinkInput, uint32_t sink);
    void closeSlot(Slot &slot);
    void reapDeadSlots();
    int32_t applyAudible(bool audible);
    void moveBackAll();
    void moveCapturedToSilentSink();
    static void keepaliveRead(pa_stream *s, size_t bytes, void *self);
    // firstHost: when the first of the frames was played.
    void push(Slot &slot, const float *frames, size_t count, uint64_t firstHost);
    void writeDueChunks();
    static void writeTimer(pa_mainloop_api *, pa_time_event *, const struct timeval *, void *self);

    static void contextState(pa_context *c, void *self);
    static void subscribeEvent(pa_context *c, pa_subscription_event_type_t type, uint32_t idx,
                               void *self);
    static void sinkInputInfo(pa_context *c, const pa_sink_input_info *i, int eol, void *self);
    static void clientInfo(pa_context *c, const pa_client_info *i, int eol, void *self);
    void forgetClients();
    static void streamRead(pa_stream *s, size_t bytes, void *slot);
    static void streamState(pa_stream *s, void *slot);

    // First, so that it goes last: the destructor closes it before the members its callbacks reach.
    PulseConnection mPulse{"qv-app-capture", "Quavix Studio capture"};

    uint32_t mRate = 0, mChannels = 0;
    std::set<std::string> mDevices;
    std::map<uint32_t, std::string> mSinks; // sink index -> name
    CaptureSelection mSelection;
    // Clients' properties (a copy each), by client index; server thread. A client looked up on
    // behalf of a sink input that names no process has that sink input evaluated again when
    // its answer comes.
    std::map<uint32_t, pa_proplist *> mClients;
    std::map<uint32_t, std::set<uint32_t>> mClientWaiters;
    std::unique_ptr<CaptureRingWriter> mRing;
    CaptureGeometry mGeometry;
    // Server thread only (or with the loop lock held), like everything below that the callbacks touch.
    std::array<Slot, kMaxStreams> mSlots;
    std::vector<float> mMix;
    uint64_t mNextChunk = 0; // host time by which the next chunk is due without audio
    pa_time_event *mWriteTimer = nullptr;
    uint64_t mTimerArmedAt = 0; // host time the write timer fires at; 0: off
    bool mStarted = false;
    bool mHeld = false; // streams corked, nothing written (run() ends it)
    bool mAudibleWanted = true; // what setAudible asked for while held
    bool mAudible = true;
    uint32_t mMuteModule = 0xFFFFFFFFu;
    uint32_t mMuteSink = 0xFFFFFFFFu;
    std::string mMuteSinkName;
    // Keeps the silent sink in short blocks; the moves wait until it has delivered audio, since
    // a fresh null sink renders in blocks of seconds and would leave a gap in the capture.
    pa_stream *mKeepalive = nullptr;
    bool mMuteWarm = false;
    std::map<uint32_t, std::string> mMoved; // sink input -> the sink it came from
    std::atomic<int32_t> mServerStatus{0};
};

} // namespace plat
