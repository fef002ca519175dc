// The component registry and the AudioUnit... entry points.
#include "AudioUnitBase.h"
#include "BuiltInUnits.h"

#include <deque>
#include <mutex>

namespace plat {

namespace {

// Process-wide list of components. The mutex guards adding, replacing and searching; a deque keeps
// element addresses when it grows at the end, so a record's address can serve as the
// AudioComponent handle.
struct Registry {
    std::mutex lock;
    std::deque<AudioComponentRecord> records; // stable addresses: components are never removed
};

// Set on the thread that is registering the built-in units. Registration comes back through
// registry(), and entering call_once again with the same flag from inside its own callable would
// deadlock.
thread_local bool tlsRegisteringBuiltIns = false;

// The built-in units are registered on first use, before anything else can be found.
Registry &registry()
{
    static Registry r;
    static std::once_flag builtIns;
    if (!tlsRegisteringBuiltIns) {
        // Other threads that arrive during the registration wait here until it is finished, so
        // they do not see a partly filled list.
        std::call_once(builtIns, [] {
            tlsRegisteringBuiltIns = true;
            registerBuiltInAudioUnits();
            tlsRegisteringBuiltIns = false;
        });
    }
    return r;
}

// A zero code in want is a wildcard. A description with only the type kAudioUnitType_Effect set
// matches each registered effect, and one with all three codes zero matches every component. The
// flags and their mask take no part.
bool matches(const AudioComponentDescription &have, const AudioComponentDescription &want)
{
    return (!want.componentType || want.componentType == have.componentType) &&
           (!want.componentSubType || want.componentSubType == have.componentSubType) &&
           (!want.componentManufacturer ||
            want.componentManufacturer == have.componentManufacturer);
}

} // namespace

AudioComponent AudioComponentRegister(const AudioComponentDescription &description,
                                      const QString &name, uint32_t version,
                                      AudioComponentFactory factory)
{
    Registry &r = registry();
    std::lock_guard lock(r.lock);
    for (AudioComponentRecord &rec : r.records) {
        const AudioComponentDescription &d = rec.description;
        // Identity is the exact triple of codes; here zero is an ordinary value, unlike in
        // matches.
        if (d.componentType == description.componentType &&
            d.componentSubType == description.componentSubType &&
            d.componentManufacturer == description.componentManufacturer) {
            // Updated in place, so handles given out earlier stay valid and new instances made
            // through them use the new factory.
            rec.name = name;
            rec.version = version;
            rec.factory = factory;
            return &rec;
        }
    }
    r.records.push_back({description, name, version, factory});
    return &r.records.back();
}

AudioComponent AudioComponentFindNext(AudioComponent inComponent,
                                      const AudioComponentDescription *description)
{
    if (!description)
        return nullptr;
    Registry &r = registry();
    std::lock_guard lock(r.lock);
    // The search starts at once for a null inComponent; otherwise records are skipped up to and
    // including that one. A handle that is not in the list never sets passed, so the result is
    // null.
    bool passed = inComponent == nullptr;
    for (const AudioComponentRecord &rec : r.records) {
        if (!passed) {
            passed = &rec == inComponent;
            continue;
        }
        if (matches(rec.description, *description))
            return &rec;
    }
    return nullptr;
}

// Walks the matches with repeated searches, each taking the lock anew and starting from the front.
// A null description counts as 0.
uint32_t AudioComponentCount(const AudioComponentDescription *description)
{
    uint32_t n = 0;
    for (AudioComponent c = AudioComponentFindNext(nullptr, description); c;
         c = AudioComponentFindNext(c, description))
        ++n;
    return n;
}

OSStatus AudioComponentGetDescription(AudioComponent component, AudioComponentDescription *out)
{
    if (!component || !out)
        return kAudioParamError;
    *out = component->description;
    return 0;
}

OSStatus AudioComponentCopyName(AudioComponent component, QString *out)
{
    if (!component || !out)
        return kAudioParamError;
    // A repeated registration can assign the name at the same time, so the string is copied under
    // the registry lock.
    std::lock_guard lock(registry().lock);
    *out = component->name;
    return 0;
}

OSStatus AudioComponentGetVersion(AudioComponent component, uint32_t *out)
{
    if (!component || !out)
        return kAudioParamError;
    *out = component->version;
    return 0;
}

OSStatus AudioComponentInstanceNew(AudioComponent component, AudioComponentInstance *outInstance)
{
    if (!outInstance)
        return kAudioParamError;
    *outInstance = nullptr;
    if (!component)
        return kAudioParamError;
    AudioComponentFactory factory;
    {
        // Only the factory pointer is fetched under the lock. The factory itself runs unlocked, so
        // it may look up or register components without deadlocking on the registry mutex.
        std::lock_guard lock(registry().lock);
        factory = component->factory;
    }
    std::unique_ptr<AudioUnitBase> unit = factory ? factory(component) : nullptr;
    if (!unit)
        return kAudioComponentErr_NotFound;
    *outInstance = unit.release();
    return 0;
}

void forgetParameterListenersOf(AudioUnit unit); // AUParameterListener.cpp

// The order matters: listener registrations go first so that no delivery reads the unit, then
// output stops before the rendering resources are released, and the object is deleted last. Null
// counts as success here, unlike in the forwarding functions below.
OSStatus AudioComponentInstanceDispose(AudioComponentInstance instance)
{
    if (!instance)
        return 0;
    forgetParameterListenersOf(instance);
    instance->stopOutput();
    instance->uninitialize();
    delete instance;
    return 0;
}

AudioComponent AudioComponentInstanceGetComponent(AudioComponentInstance instance)
{
    return instance ? instance->component() : nullptr;
}

// This and the entry points below turn a null unit into kAudioParamError and otherwise pass the
// unit's own status back unchanged.
OSStatus AudioUnitInitialize(AudioUnit unit)
{
    return unit ? unit->initialize() : kAudioParamError;
}

OSStatus AudioUnitUninitialize(AudioUnit unit)
{
    return unit ? unit->uninitialize() : kAudioParamError;
}

OSStatus AudioUnitReset(AudioUnit unit, AudioUnitScope scope, AudioUnitElement element)
{
    return unit ? unit->reset(scope, element) : kAudioParamError;
}

// Starts a pull at one output bus. The unit's render checks the bus, buffers and initialised state
// itself, so nothing is checked here but the pointer.
OSStatus AudioUnitRender(AudioUnit unit, AudioUnitRenderActionFlags *ioActionFlags,
                         const AudioTimeStamp *inTimeStamp, uint32_t inOutputBusNumber,
                         uint32_t inNumberFrames, AudioBufferList *ioData)
{
    return unit ? unit->render(ioActionFlags, inTimeStamp, inOutputBusNumber, inNumberFrames, ioData)
                : kAudioParamError;
}

OSStatus AudioUnitAddRenderNotify(AudioUnit unit, AURenderCallback proc, void *refCon)
{
    return unit ? unit->addRenderNotify(proc, refCon) : kAudioParamError;
}

OSStatus AudioUnitRemoveRenderNotify(AudioUnit unit, AURenderCallback proc, void *refCon)
{
    return unit ? unit->removeRenderNotify(proc, refCon) : kAudioParamError;
}

OSStatus AudioUnitGetPropertyInfo(AudioUnit unit, AudioUnitPropertyID property, AudioUnitScope scope,
                                  AudioUnitElement element, uint32_t *outDataSize, bool *outWritable)
{
    return unit ? unit->getPropertyInfo(property, scope, element, outDataSize, outWritable)
                : kAudioParamError;
}

// The unit checks the property's scope and element before it looks at the buffer, so those errors
// come ahead of one about too little room.
OSStatus AudioUnitGetProperty(AudioUnit unit, AudioUnitPropertyID property, AudioUnitScope scope,
                              AudioUnitElement element, void *outData, uint32_t *ioDataSize)
{
    return unit ? unit->getProperty(property, scope, element, outData, ioDataSize)
                : kAudioParamError;
}

OSStatus AudioUnitSetProperty(AudioUnit unit, AudioUnitPropertyID property, AudioUnitScope scope,
                              AudioUnitElement element, const void *inData, uint32_t inDataSize)
{
    return unit ? unit->setProperty(property, scope, element, inData, inDataSize)
                : kAudioParamError;
}

OSStatus AudioUnitGetParameter(AudioUnit unit, AudioUnitParameterID parameter, AudioUnitScope scope,
                               AudioUnitElement element, AudioUnitParameterValue *outValue)
{
    return unit ? unit->getParameter(parameter, scope, element, outValue) : kAudioParamError;
}

OSStatus AudioUnitSetParameter(AudioUnit unit, AudioUnitParameterID parameter, AudioUnitScope scope,
                               AudioUnitElement element, AudioUnitParameterValue value, uint32_t)
{
    return unit ? unit->setParameter(parameter, scope, element, value) : kAudioParamError;
}

OSStatus AudioOutputUnitStart(AudioUnit unit)
{
    return unit ? unit->startOutput() : kAudioParamError;
}

// Disposal calls the unit's stopOutput as well, so a unit need not be stopped here before it is
// freed.
OSStatus AudioOutputUnitStop(AudioUnit unit)
{
    return unit ? unit->stopOutput() : kAudioParamError;
}

} // namespace plat
