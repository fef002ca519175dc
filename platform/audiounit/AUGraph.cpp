/*
 * Keeps a graph of audio units as two lists: the wiring as edited, and the wiring the units were
 * last given. Applying compares the two, sets properties on the units whose input buses differ,
 * then copies the first list over the second. In a stopped graph the calling thread does this; in
 * a running one an update raises a flag, and the head unit's pre-render notification applies the
 * edits on the rendering thread unless an edit batch is open. Opening makes the units and closing
 * disposes them, while the edited wiring outlives both, so a reopened graph is wired as before.
 */
#include "AUGraph.h"

#include "AudioUnitBase.h"

#include <pthread.h>

#include <algorithm>
#include <chrono>
#include <mutex>
#include <thread>

namespace plat {

// The state behind an AUGraph handle. The lists, the nodes, the head and the plain flags are used
// with the lock held; the atomics are also read without it, by the rendering thread or by a
// waiting update.
class AUGraphObject {
public:
    // One node of the graph. Its id stays the same for life, while its position in the vector
    // shifts when an earlier node is removed.
    struct Node {
        AUNode id;
        AudioComponentDescription description;
        // Null while the graph is closed.
        AudioUnit unit = nullptr;
    };

    std::mutex lock;
    std::vector<Node> nodes;
    // Ids start at 1, which leaves 0 free to mean "no source" in setInteraction.
    AUNode nextId = 1;
    std::vector<AUNodeInteraction> desired; // the graph as edited
    std::vector<AUNodeInteraction> applied; // what the units were last given
    // Kept apart from the head so that they can be installed again on whichever unit becomes the
    // head later.
    std::vector<AURenderCallbackStruct> notifies;
    bool open = false, initialized = false;
    std::atomic<bool> running{false};
    // An update is waiting for the rendering thread. apply() clears it, and AUGraphUpdate polls it
    // to learn that the edits have arrived.
    std::atomic<bool> pending{false};
    // Edit batches open on configuring threads; read by the rendering thread with the lock held,
    // so a batch's edits (each under the lock) never reach the units one by one.
    std::atomic<int> openBatches{0};
    // Stored at each pre-render and meaningful only while running is set; 0 until the first render
    // after a start.
    std::atomic<pthread_t> renderThread{0};
    // Borrowed from one of the nodes; disposeUnit clears it when that unit goes.
    AudioUnit head = nullptr;

    // The pointer leads into the nodes vector, so adding or removing a node invalidates it.
    Node *find(AUNode id)
    {
        for (Node &n : nodes)
            if (n.id == id)
                return &n;
        return nullptr;
    }

    // True when both feed the same input bus, whatever their kinds: a connection into bus 0 of
    // node 3 matches a callback on bus 0 of node 3. This is what lets one kind replace the other.
    static bool sameTarget(const AUNodeInteraction &a, const AUNodeInteraction &b)
    {
        // The type says which union member may be read.
        const auto destOf = [](const AUNodeInteraction &x) {
            return x.nodeInteractionType == kAUNodeInteraction_Connection
                       ? std::pair(x.nodeInteraction.connection.destNode,
                                   x.nodeInteraction.connection.destInputNumber)
                       : std::pair(x.nodeInteraction.inputCallback.destNode,
                                   x.nodeInteraction.inputCallback.destInputNumber);
        };
        return destOf(a) == destOf(b);
    }

    // Same input bus, same kind and same source. For callbacks both the procedure and its refCon
    // must match.
    static bool same(const AUNodeInteraction &a, const AUNodeInteraction &b)
    {
        if (a.nodeInteractionType != b.nodeInteractionType || !sameTarget(a, b))
            return false;
        if (a.nodeInteractionType == kAUNodeInteraction_Connection)
            return a.nodeInteraction.connection.sourceNode == b.nodeInteraction.connection.sourceNode &&
                   a.nodeInteraction.connection.sourceOutputNumber ==
                       b.nodeInteraction.connection.sourceOutputNumber;
        return a.nodeInteraction.inputCallback.cback.inputProc ==
                   b.nodeInteraction.inputCallback.cback.inputProc &&
               a.nodeInteraction.inputCallback.cback.inputProcRefCon ==
                   b.nodeInteraction.inputCallback.cback.inputProcRefCon;
    }

    // A connection involves the nodes at both ends, a callback just the node it feeds.
    static bool involves(const AUNodeInteraction &x, AUNode node)
    {
        if (x.nodeInteractionType == kAUNodeInteraction_Connection)
            return x.nodeInteraction.connection.sourceNode == node ||
                   x.nodeInteraction.connection.destNode == node;
        return x.nodeInteraction.inputCallback.destNode == node;
    }

    // Compares position by position, so order counts. Setting A again in [A, B] gives [B, A],
    // which reads as a change; apply() then finds both entries unchanged, touches no unit and
    // merely copies the new order.
    bool hasChanges() const
    {
        if (desired.size() != applied.size())
            return true;
        for (size_t i = 0; i < desired.size(); ++i)
            if (!same(desired[i], applied[i]))
                return true;
        return false;
    }

    // After every edit, so that applying on the rendering thread never allocates.
    void edited()
    {
        // Copying a vector into one whose capacity is already large enough reuses its storage,
        // which apply() relies on when it assigns applied.
        applied.reserve(desired.capacity());
        // Before initialisation no render can be using the wiring, so edits go straight to the
        // units. Once initialised they wait for an update, a start or a node removal.
        if (open && !initialized)
            apply(true);
    }

    bool onRenderThread() const
    {
        // The running test comes first because the stored thread may be left over from an earlier
        // run.
        return running.load() && pthread_equal(renderThread.load(), pthread_self());
    }

    // With the lock held. mayAllocate: not on the rendering thread of a running graph.
    OSStatus apply(bool mayAllocate)
    {
        // Without units there is nothing to wire. The edits stay in desired until AUGraphOpen
        // applies them.
        if (!open)
            return 0;
        OSStatus first = 0;
        // Remembers the first failure while the remaining edits are still tried.
        const auto note = [&first](OSStatus s) {
            if (s != 0 && first == 0)
                first = s;
        };
        // First pass: silence the input buses that nothing feeds any more. With 1→3 on bus 0 and
        // 2→3 on bus 1 applied, and just the first still desired, bus 1 of node 3 is cleared here
        // and the second pass skips bus 0.
        for (const AUNodeInteraction &old : applied) {
            bool kept = false;
            for (const AUNodeInteraction &now : desired)
                kept = kept || sameTarget(old, now);
            // A bus that has a new source is left alone, since the second pass overwrites it.
            if (kept)
                continue;
            const bool isConnection = old.nodeInteractionType == kAUNodeInteraction_Connection;
            const AUNode dest = isConnection ? old.nodeInteraction.connection.destNode
                                             : old.nodeInteraction.inputCallback.destNode;
            const uint32_t bus = isConnection ? old.nodeInteraction.connection.destInputNumber
                                              : old.nodeInteraction.inputCallback.destInputNumber;
            // The node may have been removed, or may have no unit.
            if (Node *n = find(dest); n && n->unit) {
                // Connections and callbacks are both cleared by setting a null render callback on
                // the bus.
                const AURenderCallbackStruct none{nullptr, nullptr};
                n->unit->setProperty(kAudioUnitProperty_SetRenderCallback, kAudioUnitScope_Input,
                                     bus, &none, sizeof(none));
            }
        }
        // Second pass: hand over just the interactions that are new or different, so units whose
        // inputs did not change are not disturbed.
        for (const AUNodeInteraction &now : desired) {
            bool unchanged = false;
            for (const AUNodeInteraction &old : applied)
                unchanged = unchanged || same(old, now);
            if (unchanged)
                continue;
            if (now.nodeInteractionType == kAUNodeInteraction_Connection) {
                const AUNodeConnection &c = now.nodeInteraction.connection;
                Node *src = find(c.sourceNode), *dst = find(c.destNode);
                if (!src || !dst || !src->unit || !dst->unit) {
                    note(kAUGraphErr_NodeNotFound);
                    continue;
                }
                const AudioUnitConnection conn{src->unit, c.sourceOutputNumber, c.destInputNumber};
                note(dst->unit->setProperty(kAudioUnitProperty_MakeConnection, kAudioUnitScope_Input,
                                            c.destInputNumber, &conn, sizeof(conn)));
            } else {
                const AUNodeRenderCallback &c = now.nodeInteraction.inputCallback;
                Node *dst = find(c.destNode);
                if (!dst || !dst->unit) {
                    note(kAUGraphErr_NodeNotFound);
                    continue;
                }
                note(dst->unit->setProperty(kAudioUnitProperty_SetRenderCallback,
                                            kAudioUnitScope_Input, c.destInputNumber, &c.cback,
                                            sizeof(c.cback)));
            }
        }
        applied = desired; // capacity reserved in edited(): no allocation
        // Releases an AUGraphUpdate that is waiting for this flag.
        pending.store(false);
        // Covers units added after the graph was initialised. It is skipped on the rendering
        // thread because initialising may allocate.
        if (mayAllocate && initialized) {
            for (Node &n : nodes)
                if (n.unit && !n.unit->isInitialized())
                    note(n.unit->initialize());
        }
        return first;
    }

    // Runs first among the head unit's render notifications, on the rendering thread.
    static OSStatus headNotify(void *refCon, AudioUnitRenderActionFlags *flags,
                               const AudioTimeStamp *, uint32_t, uint32_t, AudioBufferList *)
    {
        auto *g = static_cast<AUGraphObject *>(refCon);
        // Wiring changes just before a render begins, never between its start and its post-render
        // call.
        if (!(*flags & kAudioUnitRenderAction_PreRender))
            return 0;
        // Recorded at every pre-render, so a change of rendering thread is noticed.
        g->renderThread.store(pthread_self());
        // The first look at pending avoids touching the lock in ordinary renders. Only trying the
        // lock keeps the rendering thread from blocking behind a configuring call; when it is
        // taken, pending stays set and the next render tries again.
        if (g->pending.load() && g->lock.try_lock()) {
            // Asked again under the lock, because another thread may have applied the edits in
            // between. With a batch open, pending also stays set for a later render.
            if (g->pending.load() && g->openBatches.load() == 0)
                g->apply(false);
            g->lock.unlock();
        }
        return 0;
    }

    // Chooses the first output unit in node order and keeps an existing head. Does nothing while
    // the nodes have no units, so it is called after units are made and after the head is removed.
    void findHead()
    {
        if (head)
            return;
        for (Node &n : nodes) {
            if (n.unit && n.description.componentType == kAudioUnitType_Output) {
                head = n.unit;
                // Added before the client's notifications, so that pending edits are in place when
                // those run.
                head->addRenderNotify(&headNotify, this);
                for (const AURenderCallbackStruct &cb : notifies)
                    head->addRenderNotify(cb.inputProc, cb.inputProcRefCon);
                return;
            }
        }
    }

    OSStatus makeUnit(Node &n)
    {
        AudioComponent c = AudioComponentFindNext(nullptr, &n.description);
        if (!c)
            return kAudioComponentErr_NotFound;
        return AudioComponentInstanceNew(c, &n.unit);
    }

    // Forgets the head before its unit is freed, so that no later call reaches it through the
    // stale pointer.
    void disposeUnit(Node &n)
    {
        if (n.unit == head)
            head = nullptr;
        AudioComponentInstanceDispose(n.unit);
        n.unit = nullptr;
    }

    // Needs the lock held and the graph open. Wires the units before initialising them. After a
    // failure, units that did initialise stay so, and a second attempt skips them through the
    // isInitialized test.
    OSStatus initializeLocked()
    {
        OSStatus s = apply(true);
        initialized = true;
        for (Node &n : nodes)
            if (n.unit && !n.unit->isInitialized())
                if (OSStatus e = n.unit->initialize(); e && !s)
                    s = e;
        if (s != 0)
            initialized = false;
        return s;
    }
};

OSStatus NewAUGraph(AUGraph *outGraph)
{
    if (!outGraph)
        return kAudioParamError;
    *outGraph = new AUGraphObject;
    return 0;
}

OSStatus DisposeAUGraph(AUGraph graph)
{
    if (!graph)
        return kAudioParamError;
    // Stopping comes first, and both calls take and release the lock themselves, so it is free
    // when the object is deleted.
    AUGraphStop(graph);
    AUGraphClose(graph);
    delete graph;
    return 0;
}

OSStatus AUGraphOpen(AUGraph g)
{
    if (!g)
        return kAudioParamError;
    std::lock_guard lock(g->lock);
    if (g->open)
        return 0;
    for (auto &n : g->nodes) {
        if (!n.unit) {
            if (OSStatus s = g->makeUnit(n)) {
                // One missing component undoes the whole opening: every unit made so far is
                // disposed and the graph stays closed.
                for (auto &m : g->nodes)
                    AudioComponentInstanceDispose(m.unit), m.unit = nullptr;
                return s;
            }
        }
    }
    // Must precede apply(), which does nothing on a closed graph.
    g->open = true;
    // The units are new and carry no wiring, so every desired interaction has to count as a
    // change.
    g->applied.clear();
    g->findHead();
    return g->apply(true);
}

OSStatus AUGraphClose(AUGraph g)
{
    if (!g)
        return kAudioParamError;
    std::lock_guard lock(g->lock);
    // The head must stop pulling before the units it pulls from are freed.
    if (g->running.load() && g->head)
        AudioOutputUnitStop(g->head);
    g->running.store(false);
    for (auto &n : g->nodes)
        g->disposeUnit(n);
    // Only the applied list is dropped; desired keeps the wiring for the next opening.
    g->applied.clear();
    g->open = false;
    g->initialized = false;
    return 0;
}

OSStatus AUGraphInitialize(AUGraph g)
{
    if (!g)
        return kAudioParamError;
    std::lock_guard lock(g->lock);
    if (!g->open)
        return kAUGraphErr_CannotDoInCurrentContext;
    return g->initializeLocked();
}

OSStatus AUGraphUninitialize(AUGraph g)
{
    if (!g)
        return kAudioParamError;
    std::lock_guard lock(g->lock);
    if (g->running.load() && g->head)
        AudioOutputUnitStop(g->head);
    g->running.store(false);
    // Units and their wiring remain, so the graph is still open, and edits made from now on reach
    // the units at once.
    for (auto &n : g->nodes)
        if (n.unit)
            n.unit->uninitialize();
    g->initialized = false;
    return 0;
}

OSStatus AUGraphStart(AUGraph g)
{
    if (!g)
        return kAudioParamError;
    std::lock_guard lock(g->lock);
    if (g->running.load())
        return 0;
    if (!g->open)
        return kAUGraphErr_CannotDoInCurrentContext;
    // An initialised graph may hold edits made since the last update, and units added since;
    // apply(true) deals with both.
    OSStatus s = g->initialized ? g->apply(true) : g->initializeLocked();
    if (s != 0)
        return s;
    // Only an output node can drive the graph.
    if (!g->head)
        return kAUGraphErr_OutputNodeErr;
    if ((s = AudioOutputUnitStart(g->head)) != 0)
        return s;
    // Forgets the thread of an earlier run; headNotify records the current one at the next
    // pre-render.
    g->renderThread.store(0);
    g->running.store(true);
    return 0;
}

OSStatus AUGraphStop(AUGraph g)
{
    if (!g)
        return kAudioParamError;
    std::lock_guard lock(g->lock);
    if (!g->running.load())
        return 0;
    OSStatus s = g->head ? AudioOutputUnitStop(g->head) : 0;
    g->running.store(false);
    // No render will come to pick up a waiting update, so it is applied here, which also ends the
    // wait in AUGraphUpdate.
    if (g->pending.load())
        g->apply(true);
    return s;
}

OSStatus AUGraphIsOpen(AUGraph g, bool *out)
{
    if (!g || !out)
        return kAudioParamError;
    std::lock_guard lock(g->lock);
    *out = g->open;
    return 0;
}

OSStatus AUGraphIsInitialized(AUGraph g, bool *out)
{
    if (!g || !out)
        return kAudioParamError;
    std::lock_guard lock(g->lock);
    *out = g->initialized;
    return 0;
}

OSStatus AUGraphIsRunning(AUGraph g, bool *out)
{
    if (!g || !out)
        return kAudioParamError;
    *out = g->running.load();
    return 0;
}

OSStatus AUGraphAddNode(AUGraph g, const AudioComponentDescription *description, AUNode *outNode)
{
    if (!g || !description || !outNode)
        return kAudioParamError;
    std::lock_guard lock(g->lock);
    // A closed graph just stores the description; AUGraphOpen makes the unit later.
    AUGraphObject::Node n{g->nextId, *description, nullptr};
    if (g->open) {
        if (OSStatus s = g->makeUnit(n))
            return s;
    }
    // Advanced only after success, so a failed call uses up no id.
    ++g->nextId;
    g->nodes.push_back(n);
    // The new node becomes the head if it is an output node and there was none.
    g->findHead();
    *outNode = n.id;
    return 0;
}

OSStatus AUGraphRemoveNode(AUGraph g, AUNode node)
{
    if (!g)
        return kAudioParamError;
    std::lock_guard lock(g->lock);
    auto *n = g->find(node);
    if (!n)
        return kAUGraphErr_NodeNotFound;
    // Taken out of desired even if the removal is refused below, so that an update followed by a
    // second call succeeds.
    std::erase_if(g->desired, [node](const AUNodeInteraction &x) {
        return AUGraphObject::involves(x, node);
    });
    g->edited();
    if (g->running.load()) {
        // Asks the applied list, since that is the wiring the rendering thread is working with.
        const bool inUse = std::any_of(g->applied.begin(), g->applied.end(),
                                       [node](const AUNodeInteraction &x) {
                                           return AUGraphObject::involves(x, node);
                                       });
        if (inUse) {
            // The next render outside a batch unhooks the unit, after which the caller can try
            // again.
            g->pending.store(true);
            return kAUGraphErr_CannotDoInCurrentContext;
        }
    } else if (OSStatus s = g->apply(true)) {
        (void)s; // the node goes whatever its neighbours said
    }
    // Noted before disposeUnit clears both pointers.
    const bool wasHead = n->unit && n->unit == g->head;
    g->disposeUnit(*n);
    std::erase_if(g->nodes, [node](const AUGraphObject::Node &x) { return x.id == node; });
    // Another output node, if there is one, takes over along with the graph's notifications.
    if (wasHead)
        g->findHead();
    return 0;
}

OSStatus AUGraphGetNodeCount(AUGraph g, uint32_t *outCount)
{
    if (!g || !outCount)
        return kAudioParamError;
    std::lock_guard lock(g->lock);
    *outCount = uint32_t(g->nodes.size());
    return 0;
}

OSStatus AUGraphGetIndNode(AUGraph g, uint32_t index, AUNode *outNode)
{
    if (!g || !outNode)
        return kAudioParamError;
    std::lock_guard lock(g->lock);
    if (index >= g->nodes.size())
        return kAUGraphErr_NodeNotFound;
    *outNode = g->nodes[index].id;
    return 0;
}

OSStatus AUGraphNodeInfo(AUGraph g, AUNode node, AudioComponentDescription *outDescription,
                         AudioUnit *outAudioUnit)
{
    if (!g)
        return kAudioParamError;
    std::lock_guard lock(g->lock);
    auto *n = g->find(node);
    if (!n)
        return kAUGraphErr_NodeNotFound;
    if (outDescription)
        *outDescription = n->description;
    if (outAudioUnit)
        *outAudioUnit = n->unit;
    return 0;
}

namespace {
// Shared by connections and callbacks: checks the nodes, then replaces whatever fed the same input
// bus, so desired holds at most one entry for a bus. A source of 0 means a callback, which has no
// source node to check.
OSStatus setInteraction(AUGraph g, const AUNodeInteraction &x, AUNode dest, AUNode source)
{
    std::lock_guard lock(g->lock);
    if (!g->find(dest) || (source && !g->find(source)))
        return kAUGraphErr_NodeNotFound;
    std::erase_if(g->desired, [&x](const AUNodeInteraction &y) {
        return AUGraphObject::sameTarget(x, y);
    });
    // Appended at the end, so replacing an entry changes its index in the interaction queries.
    g->desired.push_back(x);
    g->edited();
    return 0;
}
} // namespace

OSStatus AUGraphConnectNodeInput(AUGraph g, AUNode sourceNode, uint32_t sourceOutputNumber,
                                 AUNode destNode, uint32_t destInputNumber)
{
    if (!g)
        return kAudioParamError;
    // A node feeding itself directly is refused; longer loops are not looked for.
    if (sourceNode == destNode)
        return kAUGraphErr_InvalidConnection;
    AUNodeInteraction x{};
    x.nodeInteractionType = kAUNodeInteraction_Connection;
    x.nodeInteraction.connection = {sourceNode, sourceOutputNumber, destNode, destInputNumber};
    return setInteraction(g, x, destNode, sourceNode);
}

OSStatus AUGraphSetNodeInputCallback(AUGraph g, AUNode destNode, uint32_t destInputNumber,
                                     const AURenderCallbackStruct *callback)
{
    if (!g || !callback)
        return kAudioParamError;
    AUNodeInteraction x{};
    x.nodeInteractionType = kAUNodeInteraction_InputCallback;
    x.nodeInteraction.inputCallback = {destNode, destInputNumber, *callback};
    return setInteraction(g, x, destNode, 0);
}

OSStatus AUGraphDisconnectNodeInput(AUGraph g, AUNode destNode, uint32_t destInputNumber)
{
    if (!g)
        return kAudioParamError;
    std::lock_guard lock(g->lock);
    if (!g->find(destNode))
        return kAUGraphErr_NodeNotFound;
    // Only the destination fields matter to sameTarget, so this key also removes a render callback
    // on that bus. Disconnecting a bus that nothing feeds succeeds and changes nothing.
    AUNodeInteraction key{};
    key.nodeInteractionType = kAUNodeInteraction_Connection;
    key.nodeInteraction.connection = {0, 0, destNode, destInputNumber};
    std::erase_if(g->desired, [&key](const AUNodeInteraction &y) {
        return AUGraphObject::sameTarget(key, y);
    });
    g->edited();
    return 0;
}

OSStatus AUGraphClearConnections(AUGraph g)
{
    if (!g)
        return kAudioParamError;
    std::lock_guard lock(g->lock);
    // Render callbacks go too, since both kinds share this list.
    g->desired.clear();
    g->edited();
    return 0;
}

OSStatus AUGraphGetNumberOfInteractions(AUGraph g, uint32_t *outCount)
{
    if (!g || !outCount)
        return kAudioParamError;
    std::lock_guard lock(g->lock);
    *outCount = uint32_t(g->desired.size());
    return 0;
}

OSStatus AUGraphGetInteractionInfo(AUGraph g, uint32_t index, AUNodeInteraction *out)
{
    if (!g || !out)
        return kAudioParamError;
    std::lock_guard lock(g->lock);
    // Indexes run over the edited list and hold only until the next edit.
    if (index >= g->desired.size())
        return kAudioParamError;
    *out = g->desired[index];
    return 0;
}

OSStatus AUGraphCountNodeInteractions(AUGraph g, AUNode node, uint32_t *outCount)
{
    if (!g || !outCount)
        return kAudioParamError;
    std::lock_guard lock(g->lock);
    if (!g->find(node))
        return kAUGraphErr_NodeNotFound;
    *outCount = uint32_t(std::count_if(g->desired.begin(), g->desired.end(),
                                       [node](const AUNodeInteraction &x) {
                                           return AUGraphObject::involves(x, node);
                                       }));
    return 0;
}

OSStatus AUGraphGetNodeInteractions(AUGraph g, AUNode node, uint32_t *ioCount,
                                    AUNodeInteraction *out)
{
    if (!g || !ioCount || (*ioCount && !out))
        return kAudioParamError;
    std::lock_guard lock(g->lock);
    if (!g->find(node))
        return kAUGraphErr_NodeNotFound;
    // ioCount brings in the room in out and takes back the number written. With three matches and
    // room for two, two are written and the call still returns 0; AUGraphCountNodeInteractions
    // gives the full number.
    uint32_t n = 0;
    for (const AUNodeInteraction &x : g->desired) {
        if (AUGraphObject::involves(x, node) && n < *ioCount)
            out[n++] = x;
    }
    *ioCount = n;
    return 0;
}

OSStatus AUGraphUpdate(AUGraph g, bool *outIsUpdated)
{
    if (!g)
        return kAudioParamError;
    if (!outIsUpdated) {
        {
            // The lock is held for this block only. Kept during the wait below, it would make the
            // rendering thread's try_lock fail each time, and the wait would run to its deadline.
            std::lock_guard lock(g->lock);
            if (!g->hasChanges())
                return 0;
            if (!g->running.load())
                return g->apply(true);
            // The rendering thread leaves pending alone while a batch is open, so waiting could
            // outlast the deadline. The request stays set and is served after the batch ends.
            if (g->openBatches.load() > 0) {
                g->pending.store(true);
                return kAUGraphErr_CannotDoInCurrentContext;
            }
            // Waiting here would block the very thread that has to do the work.
            if (g->onRenderThread())
                return g->apply(false);
            g->pending.store(true);
        }
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
        // Ends when a render has applied the edits or when the graph stops, since AUGraphStop
        // applies pending edits itself.
        while (g->pending.load() && g->running.load()) {
            if (std::chrono::steady_clock::now() > deadline)
                return kAUGraphErr_CannotDoInCurrentContext;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return 0;
    }
    *outIsUpdated = false;
    // This form may run on the rendering thread, so it does not wait for the lock. If another
    // thread holds it, the answer is "not updated yet" and the caller asks again.
    std::unique_lock lock(g->lock, std::try_to_lock);
    if (!lock.owns_lock())
        return 0;
    if (!g->hasChanges()) {
        *outIsUpdated = true;
        return 0;
    }
    // Applies here if nothing is rendering, or if this is the rendering thread and no batch is
    // open. The argument to apply() permits allocation in the first case only.
    if (!g->running.load() || (g->onRenderThread() && g->openBatches.load() == 0)) {
        const OSStatus s = g->apply(!g->running.load());
        *outIsUpdated = true;
        return s;
    }
    // Left for the next pre-render; a later call that finds no changes reports true.
    g->pending.store(true);
    return 0;
}

OSStatus AUGraphBeginEdits(AUGraph g)
{
    if (!g)
        return kAudioParamError;
    // Just a count, taken without the lock. Edits made inside the batch still change desired at
    // once.
    g->openBatches.fetch_add(1);
    return 0;
}

OSStatus AUGraphEndEdits(AUGraph g)
{
    if (!g)
        return kAudioParamError;
    // Lowers the count but never below zero: a failed exchange reloads open, and the loop stops at
    // 0, so an end without a matching begin returns the error. Ending a batch requests no update;
    // edits with none pending still need AUGraphUpdate.
    int open = g->openBatches.load();
    while (open > 0 && !g->openBatches.compare_exchange_weak(open, open - 1)) {
    }
    return open > 0 ? 0 : kAUGraphErr_CannotDoInCurrentContext;
}

OSStatus AUGraphAddRenderNotify(AUGraph g, AURenderCallback proc, void *refCon)
{
    if (!g || !proc)
        return kAudioParamError;
    std::lock_guard lock(g->lock);
    // Remembered even without a head, so that findHead can install it once there is one.
    g->notifies.push_back({proc, refCon});
    return g->head ? g->head->addRenderNotify(proc, refCon) : 0;
}

OSStatus AUGraphRemoveRenderNotify(AUGraph g, AURenderCallback proc, void *refCon)
{
    if (!g || !proc)
        return kAudioParamError;
    std::lock_guard lock(g->lock);
    // Procedure and refCon must both match, and repeated registrations of the pair all leave the
    // list.
    std::erase_if(g->notifies, [&](const AURenderCallbackStruct &cb) {
        return cb.inputProc == proc && cb.inputProcRefCon == refCon;
    });
    return g->head ? g->head->removeRenderNotify(proc, refCon) : 0;
}

} // namespace plat
