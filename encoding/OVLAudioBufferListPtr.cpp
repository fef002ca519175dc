/*
 * Pairs the allocation of a buffer list with its release and refuses a list whose buffers lack
 * memory.
 */
#include "OVLAudioBufferListPtr.h"

#include "OVLAudioBuffers.h"

void OVLAudioBufferListDeleter::operator()(AudioBufferList *list) const
{
    OVLFreeAudioBufferList(list);
}

OVLAudioBufferListPtr OVLMakeAudioBufferList(uint32_t count, uint32_t bytes)
{
    OVLAudioBufferListPtr list(OVLAllocateAudioBufferList(count, bytes));
    if (!list || !bytes)
        return list;
    // On a missing buffer the early return lets the deleter release the partial list.
    for (uint32_t b = 0; b < count; ++b)
        if (!list->mBuffers[b].mData)
            return nullptr;
    return list;
}
