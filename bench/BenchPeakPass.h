// The measured side of the peak-pass and Delete Silence benchmarks: open a file in a file editor
// and run the editor view's whole peak pass over it, then `after` (the model and the finished
// envelope) gives the exit status; 1 when the file does not open.
#pragma once

#include "OVLAudioFileEditor.h"
#include "OVLPeakEnvelope.h"

#include <QString>

#include <future>

namespace bench {

template <typename After>
int runWholePass(const char *path, After after)
{
    auto model = QVFileEditor::initWithPath(QString::fromLocal8Bit(path));
    if (!model)
        return 1;
    OVLPeakEnvelope envelope(model);
    std::promise<void> finished;
    envelope.start([&] { finished.set_value(); });
    finished.get_future().wait();
    return after(model, envelope);
}

} // namespace bench
