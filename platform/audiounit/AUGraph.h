#pragma once
// Graphs of units: nodes (each owning one unit, made when the graph is open), connections from a
// node's output bus to another node's input bus, and render callbacks on input buses. The first
// output node ('auou') is the head: rendering it renders the graph, and the graph's render
// notifications are its notifications.
//
// Edits (connections, callbacks, node removal) change the graph's description at once (the
// interaction queries see them) and reach the units when the graph is updated. While the graph
// is not initialised they reach the units at once. While it runs, an update requested from any
// thread other than the rendering thread is applied by the rendering thread itself at the start
// of its next render, so a render always sees either the old or the new wiring whole; the
// non-blocking AUGraphUpdate then reports "not updated yet", and asking again from the rendering
// thread (for instance in a render notification) applies it and reports "updated".
//
// Threads: configuring calls take the graph's lock; the rendering thread only tries it.
// Applying an update on the rendering thread allocates nothing (units added to a running graph
// must be initialised by whoever adds them).
#include "AudioUnit.h"

#include <cstdint>
#include <memory>

using AUNode = int32_t;

namespace plat {
class AUGraphObject;
}
using AUGraph = plat::AUGraphObject *;

enum : uint32_t {
    kAUNodeInteraction_Connection = 1,
    kAUNodeInteraction_InputCallback = 2,
};

struct AUNodeConnection {
    AUNode sourceNode;
    uint32_t sourceOutputNumber;
    AUNode destNode;
    uint32_t destInputNumber;
};

struct AUNodeRenderCallback {
    AUNode destNode;
    AudioUnitElement destInputNumber;
    AURenderCallbackStruct cback;
};

struct AUNodeInteraction {
    uint32_t nodeInteractionType;
    union {
        AUNodeConnection connection;
        AUNodeRenderCallback inputCallback;
    } nodeInteraction;
};

enum : OSStatus {
    kAUGraphErr_NodeNotFound = -10860,
    kAUGraphErr_InvalidConnection = -10861,
    kAUGraphErr_OutputNodeErr = -10862,
    kAUGraphErr_CannotDoInCurrentContext = -10863,
    kAUGraphErr_InvalidAudioUnit = -10864,
};

namespace plat {

OSStatus NewAUGraph(AUGraph *outGraph);
// Stops, closes (freeing every unit) and frees the graph.
OSStatus DisposeAUGraph(AUGraph graph);

// Sole owner of a graph made with NewAUGraph (let it fill a plain pointer and hand that to the
// owner); disposes it, units and all.
struct AUGraphDisposer {
    void operator()(AUGraph graph) const { DisposeAUGraph(graph); }
};
using AUGraphRef = std::unique_ptr<AUGraphObject, AUGraphDisposer>;

OSStatus AUGraphOpen(AUGraph graph);       // makes the nodes' units
OSStatus AUGraphClose(AUGraph graph);      // frees them
OSStatus AUGraphInitialize(AUGraph graph); // updates, then initialises every unit
OSStatus AUGraphUninitialize(AUGraph graph);
OSStatus AUGraphStart(AUGraph graph); // initialises and updates when needed, starts the head
OSStatus AUGraphStop(AUGraph graph);
OSStatus AUGraphIsOpen(AUGraph graph, bool *outIsOpen);
OSStatus AUGraphIsInitialized(AUGraph graph, bool *outIsInitialized);
OSStatus AUGraphIsRunning(AUGraph graph, bool *outIsRunning); // real-time safe

// A node whose component is not registered: kAudioComponentErr_NotFound (when the graph is open).
OSStatus AUGraphAddNode(AUGraph graph, const AudioComponentDescription *description,
                        AUNode *outNode);
// Drops the node's interactions and frees its unit. While the graph runs and the rendering
// thread still uses the unit: kAUGraphErr_CannotDoInCurrentContext (update, then try again).
OSStatus AUGraphRemoveNode(AUGraph graph, AUNode node);
OSStatus AUGraphGetNodeCount(AUGraph graph, uint32_t *outCount);
OSStatus AUGraphGetIndNode(AUGraph graph, uint32_t index, AUNode *outNode);
// Either out pointer may be null; the unit is null while the graph is not open.
OSStatus AUGraphNodeInfo(AUGraph graph, AUNode node, AudioComponentDescription *outDescription,
                         AudioUnit *outAudioUnit);

// A connection or callback replaces whatever fed that input bus before.
OSStatus AUGraphConnectNodeInput(AUGraph graph, AUNode sourceNode, uint32_t sourceOutputNumber,
                                 AUNode destNode, uint32_t destInputNumber);
OSStatus AUGraphSetNodeInputCallback(AUGraph graph, AUNode destNode, uint32_t destInputNumber,
                                     const AURenderCallbackStruct *callback);
OSStatus AUGraphDisconnectNodeInput(AUGraph graph, AUNode destNode, uint32_t destInputNumber);
OSStatus AUGraphClearConnections(AUGraph graph);
OSStatus AUGraphGetNumberOfInteractions(AUGraph graph, uint32_t *outCount);
OSStatus AUGraphGetInteractionInfo(AUGraph graph, uint32_t index, AUNodeInteraction *out);
// Interactions in which the node is source or destination.
OSStatus AUGraphCountNodeInteractions(AUGraph graph, AUNode node, uint32_t *outCount);
OSStatus AUGraphGetNodeInteractions(AUGraph graph, AUNode node, uint32_t *ioCount,
                                    AUNodeInteraction *out);

// outIsUpdated null: applies the edits, waiting (up to 2 s) for the rendering thread when the
// graph runs. Otherwise never waits: *outIsUpdated says whether the edits reached the units.
// While a batch is open the rendering thread applies nothing: the null form then answers
// kAUGraphErr_CannotDoInCurrentContext at once rather than wait.
OSStatus AUGraphUpdate(AUGraph graph, bool *outIsUpdated);

// The edits of one change, made between these two calls, reach a running graph's units together:
// a render sees all of them or none, even while an earlier change still waits for the rendering
// thread. Batches nest. Configuring thread.
OSStatus AUGraphBeginEdits(AUGraph graph);
OSStatus AUGraphEndEdits(AUGraph graph);

class AUGraphEditBatch {
public:
    explicit AUGraphEditBatch(AUGraph graph) : mGraph(graph) { AUGraphBeginEdits(mGraph); }
    ~AUGraphEditBatch() { AUGraphEndEdits(mGraph); }
    AUGraphEditBatch(const AUGraphEditBatch &) = delete;
    AUGraphEditBatch &operator=(const AUGraphEditBatch &) = delete;

private:
    AUGraph mGraph;
};

OSStatus AUGraphAddRenderNotify(AUGraph graph, AURenderCallback proc, void *refCon);
OSStatus AUGraphRemoveRenderNotify(AUGraph graph, AURenderCallback proc, void *refCon);

} // namespace plat
