#pragma once
// What a converter thread needs of whoever runs it (the recorder, the editor's export): the next
// files of a size split and the news that it has ended. Implementations are not owned by the
// thread; the owner clears the thread's delegate before it goes away.
#include "CoreAudioTypes.h"

#include <memory>
#include <vector>

class OVLAudioConverter;
class OVLAudioFileWriting;
class OVLConverterThread;

class OVLConverterThreadDelegate {
public:
    using Encoders = std::vector<std::shared_ptr<OVLAudioConverter>>;
    using FileWriters = std::vector<std::shared_ptr<OVLAudioFileWriting>>;

    virtual ~OVLConverterThreadDelegate() = default;

    // Main thread, while the converter thread waits. The writers for the next files of a split
    // (or of an encoder swap that changes the format), in writer order: created, tagged, given
    // the encoder's magic cookie, ready for enterThread() and beginWritingSession(). The thread
    // starts their sessions and ends those of the current writers.
    virtual FileWriters nextAudioFilesForConverters(const Encoders &encoders,
                                                    const FileWriters &fileWriters) = 0;
    // Main thread: the writers just taken into use at a split.
    virtual void addFileWriters(const FileWriters &) {}
    // Main thread, after every writer's session has ended; thread->conversionError() tells how
    // the conversion ended.
    virtual void converterFinished(OVLConverterThread *thread) = 0;
    // Main thread, without the converter thread waiting: a swap of the main encoder was refused
    // (its decoder could not be made); the previous encoder goes on.
    virtual void converterThreadDidFailToSwapEncoder(OVLConverterThread *, OSStatus) {}
};
