// The editor benchmarks' edit: cuts of half a second spread evenly, without fades, and the sox
// trim arguments that keep the same frames.
#pragma once

#include "OVLAudioFileEditor.h"

#include <cstdint>
#include <string>
#include <vector>

namespace bench {

// Cuts `cuts` spans from `e` (a source of `frames` frames at `rate`) and appends to `sox` (which
// ends with "trim") the spans kept: frames 1 to frames - 2 less the cuts, as the engine reads them.
inline void cutEvenly(OVLAudioFileEditor &e, int64_t frames, int64_t rate, int cuts, std::vector<std::string> &sox)
{
    e.repairEdits();
    for (auto &r : e.skippedRegions())
        r->setFadeLength(0);
    int64_t kept = 1;
    for (int i = 0; i < cuts; ++i) {
        const int64_t start = (i + 1) * (frames / (cuts + 1)), end = start + rate / 2 - 1;
        auto cut = OVLAudioRegion::regionAtIndex(start, end);
        cut->setFadeLength(0);
        e.addSkippedRegion(cut);
        sox.push_back("=" + std::to_string(kept) + "s");
        sox.push_back("=" + std::to_string(start) + "s");
        kept = end + 1;
    }
    sox.push_back("=" + std::to_string(kept) + "s");
    sox.push_back("=" + std::to_string(frames - 2) + "s");
}

} // namespace bench
