#pragma once
// Parameter listeners: callbacks told about parameter changes that someone announces with
// AUParameterListenerNotify (setting a parameter does not announce it by itself). Callbacks run
// on the thread that created the listener, from its Qt event loop, at most once per notification
// interval (changes in between are gathered into one call per parameter, with the value read
// when the call is made).
#include "AudioUnit.h"

namespace plat {
struct AUListenerRecord;
}
using AUParameterListenerRef = plat::AUListenerRecord *;
using AUEventListenerRef = plat::AUListenerRecord *;

struct AudioUnitParameter {
    AudioUnit mAudioUnit;
    AudioUnitParameterID mParameterID;
    AudioUnitScope mScope;
    AudioUnitElement mElement;
};

// Any parameter of the unit, in AUParameterListenerNotify.
constexpr AudioUnitParameterID kAUParameterListener_AnyParameter = 0xFFFFFFFF;

enum : uint32_t { kAudioUnitEvent_ParameterValueChange = 0 };

struct AudioUnitEvent {
    uint32_t mEventType;
    union {
        AudioUnitParameter mParameter;
    } mArgument;
};

using AUParameterListenerProc = void (*)(void *inRefCon, void *inObject,
                                         const AudioUnitParameter *inParameter,
                                         AudioUnitParameterValue inValue);
using AUEventListenerProc = void (*)(void *inCallbackRefCon, void *inObject,
                                     const AudioUnitEvent *inEvent, uint64_t inEventHostTime,
                                     AudioUnitParameterValue inParameterValue);

namespace plat {

// Main or worker thread with a Qt event loop.
OSStatus AUListenerCreate(AUParameterListenerProc proc, void *refCon,
                          double notificationIntervalSeconds, AUParameterListenerRef *outListener);
OSStatus AUEventListenerCreate(AUEventListenerProc proc, void *refCon,
                               double notificationIntervalSeconds,
                               double valueChangeGranularitySeconds, AUEventListenerRef *outListener);
// Destroy on the thread that created the listener; no callback runs after it returns.
OSStatus AUListenerDispose(AUParameterListenerRef listener);
OSStatus AUListenerAddParameter(AUParameterListenerRef listener, void *object,
                                const AudioUnitParameter *parameter);
OSStatus AUListenerRemoveParameter(AUParameterListenerRef listener, void *object,
                                   const AudioUnitParameter *parameter);
// Announces a change to every listener of the parameter (kAUParameterListener_AnyParameter: of
// any parameter of the unit) except sendingListener, and except registrations made with
// sendingObject when that is not null. Any thread but a real-time one.
OSStatus AUParameterListenerNotify(AUParameterListenerRef sendingListener, void *sendingObject,
                                   const AudioUnitParameter *parameter);

} // namespace plat
