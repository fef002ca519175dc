/*
 * Registers the built-in audio units with the component registry. Each add() call pairs a type and
 * subtype with a factory instantiated from make(), and registerHALOutputUnits() adds the device
 * units.
 */
#include "BuiltInUnits.h"

#include "FormatConverterUnit.h"
#include "HALOutputUnit.h"
#include "MatrixMixerUnit.h"
#include "VarispeedUnit.h"

namespace plat {

namespace {
constexpr uint32_t kBuiltInVersion = 0x00010000;

// Extra constructor arguments are template parameters, so each instantiation is a plain function
// whose address serves as a factory. That is how FormatConverterUnit is registered twice,
// differing only in its isOutputUnit flag.
template <class Unit, auto... Args>
std::unique_ptr<AudioUnitBase> make(AudioComponent component)
{
    return std::make_unique<Unit>(component, Args...);
}

void add(uint32_t type, uint32_t subtype, const char *name, AudioComponentFactory factory)
{
    AudioComponentRegister({type, subtype, kAudioUnitManufacturer_System, 0, 0},
                           QStringLiteral("System: ") + QString::fromUtf8(name), kBuiltInVersion,
                           factory);
}
} // namespace

void registerBuiltInAudioUnits()
{
    add(kAudioUnitType_FormatConverter, kAudioUnitSubType_AUConverter, "Format Converter",
        &make<FormatConverterUnit, false>);
    add(kAudioUnitType_Output, kAudioUnitSubType_GenericOutput, "Generic Output",
        &make<FormatConverterUnit, true>);
    add(kAudioUnitType_FormatConverter, kAudioUnitSubType_Varispeed, "Varispeed",
        &make<VarispeedUnit>);
    add(kAudioUnitType_Mixer, kAudioUnitSubType_MatrixMixer, "Matrix Mixer", &make<MatrixMixerUnit>);
    registerHALOutputUnits();
}

} // namespace plat
