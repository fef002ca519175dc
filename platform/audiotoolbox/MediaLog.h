#pragma once
// The media libraries log progress and warnings to stderr at their default level; this system
// reports failures through statuses instead, so only their errors are kept.
#include "Libav.h"

namespace plat {

inline void quietMediaLibraries()
{
    static const bool done = (av_log_set_level(AV_LOG_ERROR), true);
    (void)done;
}

} // namespace plat
