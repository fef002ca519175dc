/*
 * Reads and sets properties of one unit in an effects graph, addressed by its node number instead
 * of a kept unit pointer. Operations ask the graph for the unit through audioUnit() and then call
 * the platform's property functions, and both steps leave their status in the shared error field,
 * so a later call overwrites what an earlier one reported. When the unit or a value cannot be had,
 * the accessors return a neutral value such as false, 0, nullopt or an empty map.
 */
#include "OVLAudioGraphNode.h"

#include "OVLAudioGraph.h"
#include "OVLAudioUnitUtils.h"

#include <QDebug>

OVLAudioGraphNode::OVLAudioGraphNode(AUNode node, OVLAudioGraph *graph)
    : mGraph(graph), mNode(node)
{
}

AudioUnit OVLAudioGraphNode::audioUnit()
{
    AudioUnit unit = nullptr;
    error = OVLAudioUnitUtils::getAudioUnit(&unit, mNode, mGraph->graph());
    // Success without a unit counts as a failure, so callers need just one null test and
    // getError() still gives a reason.
    if (error == 0 && !unit)
        error = kAUGraphErr_NodeNotFound;
    return error == 0 ? unit : nullptr;
}

bool OVLAudioGraphNode::bypass()
{
    AudioUnit unit = audioUnit();
    if (!unit)
        return false;
    uint32_t value = 0, size = sizeof(value);
    error = plat::AudioUnitGetProperty(unit, kAudioUnitProperty_BypassEffect,
                                       kAudioUnitScope_Global, 0, &value, &size);
    return error == 0 && value != 0;
}

void OVLAudioGraphNode::setBypass(bool bypass)
{
    error = 0;
    AudioUnit unit = audioUnit();
    if (!unit)
        return;
    const uint32_t value = bypass ? 1 : 0;
    error = plat::AudioUnitSetProperty(unit, kAudioUnitProperty_BypassEffect,
                                       kAudioUnitScope_Global, 0, &value, sizeof(value));
}

bool OVLAudioGraphNode::bypassIsEditable()
{
    AudioUnit unit = audioUnit();
    if (!unit)
        return false;
    uint32_t size = 0;
    bool writable = false;
    error = plat::AudioUnitGetPropertyInfo(unit, kAudioUnitProperty_BypassEffect,
                                           kAudioUnitScope_Global, 0, &size, &writable);
    return error == 0 && writable;
}

namespace {
double secondsProperty(AudioUnit unit, AudioUnitPropertyID id, OSStatus *error)
{
    double value = 0;
    uint32_t size = sizeof(value);
    *error = plat::AudioUnitGetProperty(unit, id, kAudioUnitScope_Global, 0, &value, &size);
    return *error == 0 ? value : 0;
}
} // namespace

double OVLAudioGraphNode::latency()
{
    AudioUnit unit = audioUnit();
    return unit ? secondsProperty(unit, kAudioUnitProperty_Latency, &error) : 0;
}

double OVLAudioGraphNode::tailTime()
{
    AudioUnit unit = audioUnit();
    return unit ? secondsProperty(unit, kAudioUnitProperty_TailTime, &error) : 0;
}

uint32_t OVLAudioGraphNode::maxRequestFrames()
{
    AudioUnit unit = audioUnit();
    if (!unit)
        return 0;
    uint32_t frames = 0;
    error = OVLAudioUnitUtils::getMaxRenderSlice(&frames, unit);
    return error == 0 ? frames : 0;
}

std::optional<QVariantMap> OVLAudioGraphNode::serializableProperties()
{
    AudioUnit unit = audioUnit();
    if (!unit)
        return std::nullopt;
    std::optional<QVariantMap> info = OVLAudioUnitUtils::getClassInfoFromAudioUnit(unit);
    if (!info)
        return std::nullopt;
    // bypass() asks the unit again and gives false when the flag cannot be read, so a unit without
    // that property is stored as not bypassed.
    info->insert(kOVLAudioGraphBypassKey, bypass());
    return info;
}

QVariantMap OVLAudioGraphNode::properties()
{
    // The cache is filled at the end of a pass that found the unit. A missing unit is therefore
    // looked for again on the next call, while a later change of latency does not show in this
    // object.
    if (mCachedProperties)
        return *mCachedProperties;
    AudioUnit unit = audioUnit();
    if (!unit)
        return {};
    // Missing class info gives an empty map here, and the name and times are still added to it.
    QVariantMap p = OVLAudioUnitUtils::getClassInfoFromAudioUnit(unit).value_or(QVariantMap());
    QString name;
    const OSStatus s = plat::AudioComponentCopyName(plat::AudioComponentInstanceGetComponent(unit),
                                                    &name);
    if (s == 0)
        p.insert(QStringLiteral("name"), name);
    else
        error = s;
    p.insert(QStringLiteral("latency"), latency());
    p.insert(QStringLiteral("tailTime"), tailTime());
    mCachedProperties = p;
    return p;
}

QString OVLAudioGraphNode::description()
{
    QString text;
    QDebug(&text) << properties();
    return text;
}
