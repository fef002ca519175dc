#pragma once
// For executables that run the program itself.
#include <QString>

namespace plat::test {

// Every test process has HOME and the XDG folders (cache, config, data, music, runtime) in a folder
// of its own, made by the test main. This also hides the shared data folders, so that a program
// under test finds none of the machine's desktop entries or data; the home's path.
QString useHomeOfItsOwn();

} // namespace plat::test
