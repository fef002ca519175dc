#pragma once
// A light stand-in for one unit of an effects graph, used to list, reorder, bypass and remove
// units. It does not own its unit and asks the graph for it on every call; several objects may
// stand for the same node. The graph must outlive it. Configuring threads only.
#include "AUGraph.h"
#include "AudioUnit.h"
#include "QVIdentity.h"

#include <QString>
#include <QVariantMap>

#include <optional>

class OVLAudioGraph;

// Key of the bypass flag in a stored node dictionary.
inline const QString kOVLAudioGraphBypassKey = QStringLiteral(QV_APP_ID ".bypass");

class OVLAudioGraphNode {
public:
    OVLAudioGraphNode(AUNode node, OVLAudioGraph *graph);

    AUNode node() const { return mNode; }
    // Status of the last failing unit operation (0 when the last one succeeded).
    OSStatus getError() const { return error; }

    AudioUnit audioUnit();
    bool bypass();
    void setBypass(bool bypass);
    bool bypassIsEditable();
    bool enabled() { return bypassIsEditable(); }
    void setEnabled(bool) {}
    void setBypassIsEditable(bool) {}
    double latency();  // seconds
    double tailTime(); // seconds
    uint32_t maxRequestFrames();

    // The stored form: the unit's class info with the bypass flag; nullopt without unit or
    // class info.
    std::optional<QVariantMap> serializableProperties();
    // Class info plus "name", "latency" and "tailTime"; computed once.
    QVariantMap properties();
    QString description();

private:
    OVLAudioGraph *mGraph;
    AUNode mNode;
    OSStatus error = 0;
    std::optional<QVariantMap> mCachedProperties;
};
