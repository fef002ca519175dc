#pragma once
// Registration of the units written here (called once by the component registry).
namespace plat {
void registerBuiltInAudioUnits();
} // namespace plat
