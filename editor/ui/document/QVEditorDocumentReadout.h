#pragma once
// The editor document's readout and meters: the time and duration shown while the engine plays
// (a timer every half second), the output levels (every 50 ms), and the readout dragged to move
// the playhead, scrubbing when the engine scrubs. Owned by the document; main thread only.
#include "QVLCDReadoutView.h"

#include <memory>

class OVLDurationFormatter;
class QTimer;
class QVAudioFileEditor;
class QVFileEditor;
struct QVEditorDocumentOutlets;

class QVEditorDocumentReadout : public QVLCDReadViewDelegate {
public:
    // Reads the document's engine; the timers are the document's children.
    QVEditorDocumentReadout(QVAudioFileEditor &document, QVEditorDocumentOutlets &ui);
    ~QVEditorDocumentReadout() override;

    void readoutUpdate();
    void startReadoutUpdate();
    void stopReadoutUpdate();
    void startLevelUpdates();
    void stopLevelUpdates();
    void levelsUpdate();
    const QTimer *readoutUpdateTimer() const { return mReadoutUpdateTimer; }
    const QTimer *levelsUpdateTimer() const { return mLevelsUpdateTimer; }
    // The readout's action: while it is dragged the playhead follows it.
    void readoutProgressChanged();
    void readoutViewDidBeginTracking(QVLCDReadoutView *view) override;
    void readoutViewDidEndTracking(QVLCDReadoutView *view) override;

private:
    const std::shared_ptr<QVFileEditor> &engine() const;

    QVAudioFileEditor &d;
    QVEditorDocumentOutlets &ui;
    std::unique_ptr<OVLDurationFormatter> mDurationFormatter;
    QTimer *mReadoutUpdateTimer = nullptr;
    QTimer *mLevelsUpdateTimer = nullptr;
};
