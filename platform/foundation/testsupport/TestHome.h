#pragma once
// For executables that run the program itself.
#include <QString>

namespace plat::test {

// Points HOME and the XDG folders (cache, config, data, music, runtime; no shared data folders)
// into a folder of the process's own, so that a program under test keeps its defaults, lock and
// files there; made before the application object. The home's path.
QString useHomeOfItsOwn();

} // namespace plat::test
