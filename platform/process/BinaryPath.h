#pragma once
// Where this process's code lives, for files installed beside it.
#include <QString>

namespace plat {

// The canonical path of the program or shared library that holds `address` (one of the caller's
// functions). The loader may name a program as it was started, a bare name, so a program is
// named by /proc. Empty when neither is known.
QString binaryContaining(const void *address);

} // namespace plat
