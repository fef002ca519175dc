#pragma once
// Told of changes to a running effects graph once the rendering thread has applied them.
class OVLAudioGraph;

class OVLAudioGraphDelegate {
public:
    virtual ~OVLAudioGraphDelegate() = default;
    // Main thread, some time after the change; the graph does not wait for it. Reload the list
    // of units here.
    virtual void audioGraphUpdated(OVLAudioGraph *graph) = 0;
};
