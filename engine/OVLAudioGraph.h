#pragma once
// A chain of effect units between an audio source and whoever pulls audio. The units sit in a
// platform graph that always ends in a generic output unit; the first unit pulls the source
// through an input callback, and callers pull the end of the chain with renderFrames, so a graph
// is itself a source and graphs and players stack.
//
// Threads. The chain is edited on a configuring thread (normally the main thread). One consumer
// at a time renders (renderFrames, under the render mutex). Adding and moving units while the
// graph runs never waits for the renderer: the rendering thread applies the change in its render
// notification and the delegate hears of it on the main thread afterwards. Removing a unit holds
// the render mutex, so a render waits for the removal.
//
// Stored form (effects-graph array): one node dictionary per unit in chain order (the unit's
// class info plus the key QV_APP_ID ".bypass"), then {"OVLAudioGraphIsEnabled": bool}.
#include "AUGraph.h"
#include "FourCC.h"
#include "OVLAudioGraphDelegate.h"
#include "OVLAudioGraphNode.h"
#include "OVLAudioGraphUpdates.h"
#include "OVLAudioSource.h"

#include "Error.h"

#include <QVariantList>
#include <QVariantMap>

#include <atomic>
#include <memory>
#include <mutex>
#include <vector>

// Load error of setWithArray: NSCocoaErrorDomain, code '!lod', the failed node dictionaries
// under this key.
constexpr int32_t kOVLAudioGraphLoadError = plat::fourcc("!lod");
inline const QString kOVLAudioGraphAudioUnitsFailedToLoadKey =
    QStringLiteral("OVLAudioGraphAudioUnitsFailedToLoad");
inline const QString kOVLAudioGraphIsEnabledKey = QStringLiteral("OVLAudioGraphIsEnabled");

class OVLAudioGraph : public OVLAudioSource, public std::enable_shared_from_this<OVLAudioGraph> {
public:
    using NodeList = std::vector<std::shared_ptr<OVLAudioGraphNode>>;

    // A stopped graph with an empty chain; null when any step fails.
    static std::shared_ptr<OVLAudioGraph> create();
    ~OVLAudioGraph() override;
    OVLAudioGraph(const OVLAudioGraph &) = delete;
    OVLAudioGraph &operator=(const OVLAudioGraph &) = delete;

    // Not owned; must outlive the graph's renders.
    void setInputSource(OVLAudioSource *source) { mInputSource.store(source); }
    OVLAudioSource *inputSource() const { return mInputSource.load(); }

    // ---- Source (rendering thread) ----
    // Always whole blocks; *ioFrames is not changed. 666 once the source has ended. A graph that
    // is not running renders silence.
    OSStatus renderFrames(uint32_t *ioFrames, AudioBufferList *ioData, uint32_t *ioRenderFlags,
                          const AudioTimeStamp *timeStamp, const void *sender) override;
    // The front unit's input callback; also called directly by disabled renders.
    OSStatus inputCallback(AudioUnitRenderActionFlags *ioFlags, const AudioTimeStamp *timeStamp,
                           uint32_t bus, uint32_t frames, AudioBufferList *ioData);
    // The graph's render notification: applies a deferred chain change. Always 0.
    OSStatus renderCallback(AudioUnitRenderActionFlags *ioFlags, const AudioTimeStamp *timeStamp,
                            uint32_t bus, uint32_t frames, AudioBufferList *ioData);

    AudioStreamBasicDescription audioDescription() override { return mAudioDescription; }
    // Not while rendering.
    OSStatus setAudioDescription(const AudioStreamBasicDescription &description);
    uint32_t maxRequestFrames() override { return mMaxRenderSlice; }
    OSStatus setMaxRequestFrames(uint32_t frames) override;
    uint32_t internalMaxRequestFrames();
    int64_t framesAvailable() override { return 512; }

    OSStatus start();
    OSStatus stop();
    bool isRunning();
    OSStatus reset();
    void preroll();

    bool enabled() const { return mEnabled.load(); }
    void setEnabled(bool enabled) { mEnabled.store(enabled); }
    bool isOutOfData() const { return mOutOfData.load(); }
    void setOutOfData(bool outOfData) { mOutOfData.store(outOfData); }
    bool buffersRealtimeAudio() const;
    void setBuffersRealtimeAudio(bool buffers) { mBuffersRealtimeAudio.store(buffers); }
    // The last rendered block (two buffers), written by the rendering thread without a lock:
    // for display only.
    const AudioBufferList *realtimeAudioBufferList() const { return mRealtimeAudioBufferList; }
    // Copies the latest complete block out: frames per buffer, at most maxFrames; 0 when none.
    // Either pointer may be null. The render thread skips its copy of a block while this runs,
    // so it never waits. Any thread but the rendering one.
    uint32_t copyRealtimeAudio(float *left, float *right, uint32_t maxFrames) const;

    OVLAudioGraphDelegate *delegate() const { return mDelegate; }
    void setDelegate(OVLAudioGraphDelegate *delegate) { mDelegate = delegate; }

    // ---- Chain ----
    // A unit entry ("componentType"...) or a node dictionary ("type"...); appended at the end of
    // the chain, with the dictionary's class info when it has "data". Null on failure.
    std::shared_ptr<OVLAudioGraphNode> addNodeWithDictionary(const QVariantMap &dictionary);
    // An unconnected node whose unit is ready for the chain.
    OSStatus addNode(AUNode *outNode, uint32_t type, uint32_t subtype, uint32_t manufacturer);
    OSStatus connectNode(AUNode source, AUNode destination);
    OSStatus removeConnection(AUNode node);
    OSStatus moveNode(AUNode node, AUNode beforeNode);
    OSStatus moveOVLNode(const OVLAudioGraphNode &node, const OVLAudioGraphNode &beforeNode)
    {
        return moveNode(node.node(), beforeNode.node());
    }
    OSStatus removeNode(AUNode node);
    OSStatus removeAllNodes();
    int32_t nodeCount();
    AUNode outputNode() const { return mOutputNode; }
    std::shared_ptr<OVLAudioGraphNode> outputOVLNode();
    // The chain from the front unit to the last one before the output node.
    NodeList nodes();
    NodeList asArray() { return nodes(); }
    void markDirty() { mContentDirty.store(true); }
    OSStatus updateCallback();

    QVariantList serializableArray();
    // Units that cannot be created are reported through *error ('!lod') and the rest loaded.
    void setWithArray(const QVariantList &array, plat::Error *error = nullptr);

    AUGraph graph() const { return mGraph.get(); }

    // Keyed archives hold no state of a graph (done at start-up; any thread).
    static void registerArchiveClass();

private:
    OVLAudioGraph();
    bool init();
    OSStatus connectionsOf(AUNode node, AUNode *prev, bool *hasPrev, AUNode *next, bool *hasNext);
    OSStatus updateNow();
    void watchForAppliedUpdate();
    static void pollAppliedUpdate(std::weak_ptr<OVLAudioGraph> weak);

    plat::AUGraphRef mGraph;
    AUNode mOutputNode = 0;
    AudioUnit mOutputUnit = nullptr;
    AUNode mFrontNode = 0;
    AURenderCallbackStruct mInputCallback{};
    AudioStreamBasicDescription mAudioDescription{};
    std::atomic<OVLAudioSource *> mInputSource{nullptr};
    std::atomic<bool> mContentDirty{true};
    NodeList mContentArray;
    uint32_t mMaxRenderSlice = 32768;
    std::atomic<bool> mOutOfData{false};
    std::atomic<bool> mBuffersRealtimeAudio{false};
    static constexpr uint32_t mRealtimeAudioBufferListSize = 131072;
    AudioBufferList *mRealtimeAudioBufferList = nullptr;
    // Held by a reader copying the block out; the render thread only ever tries it.
    mutable std::mutex mRealtimeCopyLock;
    AudioBufferList *mPullingBufferList = nullptr;
    uint32_t mPullingCapacity = 0;
    std::mutex pRenderMutex;
    OVLAudioGraphDelegate *mDelegate = nullptr;
    std::atomic<bool> mEnabled{true};

    // Deferred changes: asked for, applied by the rendering thread, told on the main thread.
    OVLAudioGraphUpdates mUpdates;
    std::atomic<bool> mWatching{false};
};
