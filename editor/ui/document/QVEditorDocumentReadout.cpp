/*
 * Feeds the document's time readout and level meters from the engine through two repeating timers,
 * and turns a drag of the readout into a playhead move. Each start call stops its own timer first,
 * so there is at most one of each kind. The ticks ask the document for its engine afresh, so a
 * replaced engine is picked up without a restart. The begin, change and end calls of a drag
 * bracket a scrub when the engine scrubs and is not playing.
 */
#include "QVEditorDocumentReadout.h"

#include "OVLAudioEditorView.h"
#include "OVLAudioFileEditor.h"
#include "OVLFormatters.h"
#include "QVAudioFileEditor.h"
#include "QVMeters.h"

#include <QLabel>
#include <QTimer>

QVEditorDocumentReadout::QVEditorDocumentReadout(QVAudioFileEditor &document, QVEditorDocumentOutlets &ui)
    : d(document), ui(ui), mDurationFormatter(std::make_unique<OVLDurationFormatter>())
{
    mDurationFormatter->setIncludeMinutes(true);
    mDurationFormatter->setIncludeMilliseconds(false);
    mDurationFormatter->setSingleZero(true);
}

QVEditorDocumentReadout::~QVEditorDocumentReadout() = default;

const std::shared_ptr<QVFileEditor> &QVEditorDocumentReadout::engine() const
{
    return d.audioFileEditor();
}

void QVEditorDocumentReadout::readoutUpdate()
{
    if (!engine() || engine()->isLoading() || !ui.readoutView)
        return;
    const int64_t position = engine()->relativePlaybackLocation();
    const float rate = engine()->samplesPerSecond();
    // A location at or below zero, or a rate that is not positive, shows 0 instead of a negative
    // or undefined time; 66150 samples at 44100 per second show 1.5.
    ui.readoutView->setCurrentTime(position > 0 && rate > 0 ? double(position) / double(rate) : 0.0);
    ui.readoutView->setDuration(engine()->duration());
    if (ui.durationTextField)
        ui.durationTextField->setText(mDurationFormatter->stringForObjectValue(double(engine()->duration())));
}

void QVEditorDocumentReadout::startReadoutUpdate()
{
    stopReadoutUpdate();
    mReadoutUpdateTimer = new QTimer(&d);
    mReadoutUpdateTimer->setInterval(500);
    QObject::connect(mReadoutUpdateTimer, &QTimer::timeout, &d, [this] { readoutUpdate(); });
    mReadoutUpdateTimer->start();
}

void QVEditorDocumentReadout::stopReadoutUpdate()
{
    // Deleting the timer ends its connection too. The pointer must then be null, because the next
    // start or stop deletes it again.
    delete mReadoutUpdateTimer;
    mReadoutUpdateTimer = nullptr;
}

void QVEditorDocumentReadout::startLevelUpdates()
{
    stopLevelUpdates();
    mLevelsUpdateTimer = new QTimer(&d);
    mLevelsUpdateTimer->setInterval(50);
    QObject::connect(mLevelsUpdateTimer, &QTimer::timeout, &d, [this] { levelsUpdate(); });
    mLevelsUpdateTimer->start();
    // Shows the levels now, not one interval later.
    levelsUpdate();
}

void QVEditorDocumentReadout::stopLevelUpdates()
{
    delete mLevelsUpdateTimer;
    mLevelsUpdateTimer = nullptr;
    // Without further ticks the meters would hold their last level, so they drop to zero here.
    if (ui.leftMeter)
        ui.leftMeter->setFloatValue(0);
    if (ui.rightMeter)
        ui.rightMeter->setFloatValue(0);
}

void QVEditorDocumentReadout::levelsUpdate()
{
    if (!engine())
        return;
    if (ui.leftMeter)
        ui.leftMeter->setFloatValue(engine()->leftOutputLevel());
    if (ui.rightMeter)
        ui.rightMeter->setFloatValue(engine()->rightOutputLevel());
}

void QVEditorDocumentReadout::readoutProgressChanged()
{
    if (!engine() || !ui.readoutView || !ui.readoutView->isTracking())
        return;
    const float rate = engine()->samplesPerSecond();
    engine()->setRelativePlaybackLocation(int64_t(float(ui.readoutView->currentTime()) * rate));
    if (ui.editorView)
        ui.editorView->update();
    // Scrubs when stopped or paused; during playback the move alone is enough.
    if (!(engine()->isPlaying() && !engine()->isPaused()) && engine()->scrubs())
        engine()->scrubAtLocation(engine()->playbackLocation());
}

void QVEditorDocumentReadout::readoutViewDidBeginTracking(QVLCDReadoutView *)
{
    if (engine() && !(engine()->isPlaying() && !engine()->isPaused()) && engine()->scrubs())
        engine()->startScrub();
}

void QVEditorDocumentReadout::readoutViewDidEndTracking(QVLCDReadoutView *)
{
    if (engine() && !(engine()->isPlaying() && !engine()->isPaused()) && engine()->scrubs())
        engine()->endScrub();
}
