#include "OVLAudioEditorViewRegion.h"

OVLAudioRegion::Ptr OVLAudioEditorViewRegion::copy() const
{
    auto out = OVLAudioRegion::copy();
    if (auto *v = dynamic_cast<OVLAudioEditorViewRegion *>(out.get())) {
        v->mAlpha = mAlpha;
        v->mConsumer = mConsumer;
    }
    return out;
}
