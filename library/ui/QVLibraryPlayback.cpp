/*
 * Drives one playback editor at a time for the track list and keeps the buttons, readout, meters
 * and indicator icon in step with it. The ways of starting a track meet in playTrack(), which
 * first calls stop() to drop the previous editor, then builds, configures and starts a new one.
 * From then on the editor reports back by two paths: key observations ("playing", "paused") update
 * the display, and delegate messages start a file that was still loading. The scan timer and the
 * previous/next controls choose a neighbour in the host's arranged list and go through playTrack()
 * again. The current track outlives stop(), so the next skip still knows where it was in the list.
 */
#include "QVLibraryPlayback.h"

#include "OVLAudioFileEditor.h"
#include "OVLLibrary.h"
#include "QVImages.h"
#include "QVLCDReadoutView.h"
#include "QVMeters.h"
#include "QVScrollingTextView.h"

#include "Clock.h"
#include "Defaults.h"
#include "LocalizedString.h"
#include "QVIdentity.h"

#include <QAction>
#include <QFileInfo>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QIcon>
#include <QLineEdit>
#include <QPixmap>
#include <QPushButton>
#include <QSlider>
#include <QTimer>
#include <QVBoxLayout>
#include <QWidget>

#include <cmath>

namespace {

// Takes the text as UTF-8 and looks it up in the "Library" string table.
QString localized(const char *text) { return plat::localizedString(QString::fromUtf8(text), QStringLiteral("Library")); }

// Image names handed out by iconForTrack(): the first while the track sounds, the second while it
// is paused.
const QString kOnIndicator = QStringLiteral("playback_on_indicator");
const QString kOffIndicator = QStringLiteral("playback_off_indicator");

// A missing key, or a value of another type, gives a null pointer, which same() then treats as no
// match.
OVLFileRef::Ptr fileOf(const QVariantMap &track, const char *key)
{
    return track.value(QString::fromLatin1(key)).value<OVLFileRef::Ptr>();
}

// Two null files do not count as equal, so tracks without files are not mistaken for each other.
bool same(const OVLFileRef::Ptr &a, const OVLFileRef::Ptr &b) { return a && b && a->isEqual(b.get()); }

// One shared file is enough: tracks match by original or by cached copy, so a track is still found
// when just one of the two is known. A track with neither file matches nothing, not even itself.
bool sameTrack(const QVariantMap &a, const QVariantMap &b)
{
    return same(fileOf(a, "Original"), fileOf(b, "Original")) || same(fileOf(a, "Cached"), fileOf(b, "Cached"));
}

// Builds a flat button sized to its picture plus 4 pixels each way, so a 16 x 16 image gives a 20
// x 20 button. Without the picture the tooltip text becomes the label, so the control stays
// usable.
QPushButton *imageButton(const QString &name, const QString &image, const QString &tip, QWidget *parent)
{
    auto *button = new QPushButton(parent);
    button->setObjectName(name);
    button->setToolTip(tip);
    button->setFlat(true);
    // Clicking a control leaves the keyboard focus where it was.
    button->setFocusPolicy(Qt::NoFocus);
    const QImage picture = QVImages::imageNamed(image);
    if (!picture.isNull()) {
        button->setIcon(QIcon(QPixmap::fromImage(picture)));
        button->setIconSize(picture.size());
        button->setFixedSize(picture.size() + QSize(4, 4));
    } else {
        button->setText(tip);
    }
    return button;
}

} // namespace

QVLibraryPlayback::QVLibraryPlayback(QVLibraryPlaybackHost *host, OVLLibrary *library, QObject *parent)
    : QObject(parent), mHost(host), mLibrary(library)
{
    mReadoutUpdateTimer = new QTimer(this);
    mReadoutUpdateTimer->setInterval(kReadoutMs);
    connect(mReadoutUpdateTimer, &QTimer::timeout, this, &QVLibraryPlayback::readoutUpdate);
    mLevelsUpdateTimer = new QTimer(this);
    mLevelsUpdateTimer->setInterval(kLevelsMs);
    connect(mLevelsUpdateTimer, &QTimer::timeout, this, &QVLibraryPlayback::levelsUpdate);
    mScanTimer = new QTimer(this);
    // Single shot: each track started in scan mode arms it anew in playTrack(), so the time counts
    // from that track's start.
    mScanTimer->setSingleShot(true);
    mScanTimer->setInterval(kScanMs);
    connect(mScanTimer, &QTimer::timeout, this, &QVLibraryPlayback::nextScanTrack);

    // Makes a menu command owned by this object and adds it to mActions. The object name matters:
    // setScanning() finds the scan command by it.
    const auto action = [this](const QString &title, const QString &name, const QKeySequence &key, auto &&slot) {
        auto *a = new QAction(title, this);
        a->setObjectName(name);
        if (!key.isEmpty())
            a->setShortcut(key);
        connect(a, &QAction::triggered, this, slot);
        mActions << a;
        return a;
    };
    action(localized("Find"), QStringLiteral("find"), QKeySequence::Find, [this] { find(); });
    // The modifier is read when the command fires, since the triggered signal does not carry it.
    action(localized("Play/Pause"), QStringLiteral("playPause"), QKeySequence(), [this] {
        playPause(QGuiApplication::queryKeyboardModifiers() & Qt::AltModifier);
    });
    // Menu commands send a bare release with no hold before it, which the handler takes as a
    // single click.
    action(localized("Previous"), QStringLiteral("prevTrack"), QKeySequence(), [this] { prevTrack(ControlEvent::Release); });
    action(localized("Next"), QStringLiteral("nextTrack"), QKeySequence(), [this] { nextTrack(ControlEvent::Release); });
    // Toggles from mIsScanning rather than from the action's own check mark; setScanning() then
    // sets the mark to match.
    QAction *scanAction = action(localized("Scan"), QStringLiteral("scan"), QKeySequence(), [this] { scan(!mIsScanning); });
    scanAction->setCheckable(true);
    action(localized("Stop"), QStringLiteral("stop"), QKeySequence(), [this] { stop(); });
}

QVLibraryPlayback::~QVLibraryPlayback()
{
    // The observer's callback captures this object, so it goes first; otherwise stopping playback
    // below could call back into an object being destroyed.
    removeEditorObservers();
    if (mAudioFileEditor && mAudioFileEditor->isPlaying())
        mAudioFileEditor->stopPlayback();
    // The strip is created without a parent. If a parent widget has already deleted it, the
    // QPointer is null and this does nothing.
    delete mControlsView.data();
}

// Builds the strip on the first call and returns the same widget afterwards. If the widget has
// been deleted meanwhile, the QPointer is null and a new strip is built, taking scan state and
// volume from the members.
QWidget *QVLibraryPlayback::controlsView()
{
    if (mControlsView)
        return mControlsView;
    auto *view = new QWidget;
    view->setObjectName(QStringLiteral("mPlaybackControlsView"));
    auto *row = new QHBoxLayout(view);
    row->setContentsMargins(6, 4, 6, 4);
    QPushButton *prev = imageButton(QStringLiteral("prevTrack"), QStringLiteral("prev"), localized("Previous"), view);
    mPlayPauseButton = imageButton(QStringLiteral("mPlayPauseButton"), QStringLiteral("play"), localized("Play"), view);
    QPushButton *next = imageButton(QStringLiteral("nextTrack"), QStringLiteral("next"), localized("Next"), view);
    // A held button repeats: each repeat is a hold, the release ends it.
    for (QPushButton *seek : {prev, next}) {
        seek->setAutoRepeat(true);
        seek->setAutoRepeatDelay(400);
        seek->setAutoRepeatInterval(100);
    }
    // On an auto-repeat click the button is still down, which makes it a hold; the click from
    // letting go arrives with the button up. A quick press therefore yields just one release, and
    // a long one yields holds followed by a release.
    connect(prev, &QPushButton::clicked, this, [this, prev] { prevTrack(prev->isDown() ? ControlEvent::Hold : ControlEvent::Release); });
    connect(next, &QPushButton::clicked, this, [this, next] { nextTrack(next->isDown() ? ControlEvent::Hold : ControlEvent::Release); });
    connect(mPlayPauseButton, &QPushButton::clicked, this,
            [this] { playPause(QGuiApplication::queryKeyboardModifiers() & Qt::AltModifier); });
    mScanButton = imageButton(QStringLiteral("scan"), QStringLiteral("scan"), localized("Scan"), view);
    mScanButton->setCheckable(true);
    mScanButton->setChecked(mIsScanning);
    connect(mScanButton, &QPushButton::clicked, this, [this](bool on) { scan(on); });
    QPushButton *stopButton = imageButton(QStringLiteral("stop"), QStringLiteral("stop"), localized("Stop"), view);
    connect(stopButton, &QPushButton::clicked, this, &QVLibraryPlayback::stop);
    mVolumeSlider = new QSlider(Qt::Horizontal, view);
    mVolumeSlider->setObjectName(QStringLiteral("volume"));
    mVolumeSlider->setRange(0, 100);
    // Set before the signal is connected, so building the strip does not call setVolume() and
    // write the stored volume.
    mVolumeSlider->setValue(int(std::lround(mPlaybackVolume * 100)));
    mVolumeSlider->setFixedWidth(80);
    connect(mVolumeSlider, &QSlider::valueChanged, this, [this](int v) { setVolume(float(v) / 100.0f); });

    auto *display = new QWidget(view);
    auto *displayColumn = new QVBoxLayout(display);
    displayColumn->setContentsMargins(0, 0, 0, 0);
    displayColumn->setSpacing(2);
    mScrollingView = new QVScrollingTextView(display);
    mScrollingView->setObjectName(QStringLiteral("mScrollingView"));
    // Two lines high: a message rising out and the next one following a band's height below stand
    // a line apart instead of running together, and the centred line stands whole.
    mScrollingView->setMinimumSize(220, 2 * mScrollingView->fontMetrics().lineSpacing());
    mReadoutView = new QVLCDReadoutView(display);
    mReadoutView->setObjectName(QStringLiteral("mReadoutView"));
    mReadoutView->setMinimumSize(220, 22);
    connect(mReadoutView, &QVLCDReadoutView::action, this, &QVLibraryPlayback::readoutProgressChanged);
    displayColumn->addWidget(mScrollingView);
    displayColumn->addWidget(mReadoutView);
    mLeftMeter = new QVLineMeter(QRect(0, 0, 6, 40), view);
    mLeftMeter->setObjectName(QStringLiteral("mLeftMeter"));
    mLeftMeter->awakeFromNib();
    mRightMeter = new QVLineMeter(QRect(0, 0, 6, 40), view);
    mRightMeter->setObjectName(QStringLiteral("mRightMeter"));
    mRightMeter->awakeFromNib();

    mSearchField = new QLineEdit(view);
    mSearchField->setObjectName(QStringLiteral("mSearchField"));
    mSearchField->setPlaceholderText(localized("Search"));
    mSearchField->setClearButtonEnabled(true);
    mSearchField->setMaximumWidth(180);
    connect(mSearchField, &QLineEdit::textChanged, this, &QVLibraryPlayback::setFilter);

    row->addWidget(prev);
    row->addWidget(mPlayPauseButton);
    row->addWidget(next);
    row->addWidget(mScanButton);
    row->addWidget(stopButton);
    row->addWidget(mVolumeSlider);
    row->addStretch(1);
    row->addWidget(mLeftMeter);
    row->addWidget(display);
    row->addWidget(mRightMeter);
    row->addStretch(1);
    row->addWidget(mSearchField);
    mControlsView = view;
    // The button was made with the "play" image; playback may already be running when the strip is
    // first built, so bring it up to date.
    updatePlaybackButton();
    return view;
}

// ---- filter

void QVLibraryPlayback::find()
{
    // Makes sure the search field exists before it is used.
    controlsView();
    mSearchField->clear();
    mSearchField->setFocus();
}

// Reached both from typing in the search field and from calls in code, and announces a real change
// once.
void QVLibraryPlayback::setFilter(const QString &filter)
{
    if (filter == mFilterString)
        return;
    // Stored before the field is touched: setText() emits textChanged, which calls this method
    // again, and that inner call must find the filters equal and return.
    mFilterString = filter;
    if (mSearchField && mSearchField->text() != filter)
        mSearchField->setText(filter);
    emit filterChanged(mFilterString);
}

bool QVLibraryPlayback::trackMatchesFilter(const QVariantMap &track, const QString &filter)
{
    if (filter.isEmpty())
        return true;
    return track.value(QStringLiteral("fileFormat")).toString().contains(filter, Qt::CaseInsensitive) ||
           track.value(QStringLiteral("name")).toString().contains(filter, Qt::CaseInsensitive);
}

// ---- playback

bool QVLibraryPlayback::isLoaded(const QVariantMap &track) const
{
    if (!mAudioFileEditor)
        return false;
    const OVLFileRef::Ptr file = mAudioFileEditor->fileRef();
    return same(fileOf(track, "Original"), file) || same(fileOf(track, "Cached"), file);
}

// Gives -1 when there is no current track or the filter has hidden it; the callers then fall back
// to the first listed track.
int QVLibraryPlayback::indexOfCurrentTrack(const QList<QVariantMap> &tracks) const
{
    if (!mCurPlayingTrack)
        return -1;
    for (int i = 0; i < tracks.size(); ++i)
        if (sameTrack(tracks[i], *mCurPlayingTrack))
            return i;
    return -1;
}

QString QVLibraryPlayback::iconForTrack(const QVariantMap &track) const
{
    return mCurPlayingTrack && sameTrack(track, *mCurPlayingTrack) ? mCurrentIcon : QString();
}

// Repeated calls with the same icon emit nothing, so playTrack() and the observer may both report
// the start of playback.
void QVLibraryPlayback::setTrackIcon(const QString &icon)
{
    if (icon == mCurrentIcon || !mCurPlayingTrack)
        return;
    mCurrentIcon = icon;
    emit trackIconChanged(*mCurPlayingTrack);
}

// Switches the mode and its two check marks but does not arm the timer. Each call, even with an
// unchanged value, also restarts the count of unplayable tracks.
void QVLibraryPlayback::setScanning(bool scanning)
{
    mIsScanning = scanning;
    mScanSkips = 0;
    if (!scanning)
        mScanTimer->stop();
    // setChecked() emits neither clicked nor triggered, so marking the button and the action does
    // not call scan() again.
    if (mScanButton)
        mScanButton->setChecked(scanning);
    for (QAction *a : mActions)
        if (a->objectName() == QLatin1String("scan"))
            a->setChecked(scanning);
}

// With a selection, the button acts on the first selected track; without one, it starts, resumes
// or pauses whatever the editor holds and leaves scan mode alone. The editor's isPlaying() stays
// true during a pause, hence the separate paused test.
void QVLibraryPlayback::playPause(bool altHeld)
{
    const QList<QVariantMap> selected = mHost ? mHost->selectedTracks() : QList<QVariantMap>();
    if (!selected.isEmpty()) {
        // Must come before playSelectedTrack(), because playTrack() arms the scan timer by this
        // flag. A plain press with a selection thus ends a running scan.
        setScanning(altHeld);
        const bool playing = mAudioFileEditor && mAudioFileEditor->isPlaying();
        const bool paused = playing && mAudioFileEditor->isPaused();
        if (isLoaded(selected.first())) {
            if (!playing)
                playSelectedTrack();
            else if (paused)
                mAudioFileEditor->resumePlayback();
            else
                mAudioFileEditor->pausePlayback();
        } else if (!playing || paused) {
            // Another track is selected than the one loaded: if nothing sounds, start the selected
            // one.
            playSelectedTrack();
        } else {
            // While something else sounds, the first press just pauses it; a second press finds it
            // paused and starts the selected track.
            mAudioFileEditor->pausePlayback();
        }
    } else if (mAudioFileEditor) {
        if (!mAudioFileEditor->isPlaying()) {
            const OVLAudioRegion::Ptr all = mAudioFileEditor->absoluteTotalRegion();
            mAudioFileEditor->playRegion(all.get());
        } else if (mAudioFileEditor->isPaused()) {
            mAudioFileEditor->resumePlayback();
        } else {
            mAudioFileEditor->pausePlayback();
        }
    }
    updatePlaybackButton();
}

void QVLibraryPlayback::scan(bool on)
{
    setScanning(on);
    if (!(mAudioFileEditor && mAudioFileEditor->isPlaying()))
        playSelectedTrack();
}

// An id of 0 means no observer is registered, so a second call does nothing.
void QVLibraryPlayback::removeEditorObservers()
{
    if (mAudioFileEditor && mEditorObserver)
        mAudioFileEditor->removeKeyObserver(mEditorObserver);
    mEditorObserver = 0;
}

// Detaches the editor, stops it, resets the display and lets the editor go. Both mIsScanning and
// mCurPlayingTrack are kept: playTrack() calls this between two scanned tracks, and the skips find
// their place by the current track.
void QVLibraryPlayback::stop()
{
    if (mAudioFileEditor) {
        const bool wasPlaying = mAudioFileEditor->isPlaying();
        removeEditorObservers();
        // Cut off before playback stops, so that a late loading message from this editor does not
        // reach us.
        mAudioFileEditor->setDelegate(nullptr);
        if (wasPlaying)
            mAudioFileEditor->stopPlayback();
        // The observation is gone: what it would have done when the playback stopped.
        setTrackIcon(QString());
        stopReadoutUpdate();
        stopLevelUpdates();
        // The editor may still be telling us something: let go of it afterwards.
        QTimer::singleShot(0, this, [editor = std::move(mAudioFileEditor)] {});
        mAudioFileEditor = nullptr;
    }
    mScanTimer->stop();
    updatePlaybackButton();
}

// Does nothing unless the editor's file equals one of the two given; null arguments match nothing.
void QVLibraryPlayback::releaseFile(const OVLFileRef::Ptr &original, const OVLFileRef::Ptr &cached)
{
    if (!mAudioFileEditor)
        return;
    const OVLFileRef::Ptr file = mAudioFileEditor->fileRef();
    if (same(original, file) || same(cached, file))
        stop();
}

// Takes the first of several selected tracks. With none selected it passes nothing on, and
// playTrack() falls back to the first listed track.
void QVLibraryPlayback::playSelectedTrack()
{
    const QList<QVariantMap> selected = mHost ? mHost->selectedTracks() : QList<QVariantMap>();
    playTrack(selected.isEmpty() ? std::nullopt : std::optional<QVariantMap>(selected.first()));
}

// Replaces the editor and starts the track. A track without a usable file still becomes the
// current one, with no editor, so that a scan can step on from it.
void QVLibraryPlayback::playTrack(const std::optional<QVariantMap> &wanted)
{
    // Runs while mCurPlayingTrack is still the old track, so the signal that clears the indicator
    // names the right row.
    stop();
    std::optional<QVariantMap> track = wanted;
    if (!track && mHost) {
        const QList<QVariantMap> listed = mHost->arrangedTracks();
        if (!listed.isEmpty())
            track = listed.first();
    }
    std::shared_ptr<QVFileEditor> editor;
    if (track) {
        const OVLFileRef::Ptr original = fileOf(*track, "Original");
        const OVLFileRef::Ptr cached = fileOf(*track, "Cached");
        const OVLFileRef::Ptr file = original ? original : cached;
        std::optional<QVariantMap> settings;
        // Stored editor settings are looked up by the original file, so a track with just a cached
        // copy plays without them.
        if (original) {
            OVLLibrary *library = mLibrary ? mLibrary : OVLLibrary::sharedLibrary();
            if (const auto meta = library ? library->getMetaForFile(original) : std::nullopt)
                if (meta->contains(QStringLiteral("AudioFileEditorSettings")))
                    settings = meta->value(QStringLiteral("AudioFileEditorSettings")).toMap();
        }
        const QString path = file ? file->path() : QString();
        if (!path.isEmpty())
            editor = QVFileEditor::initWithPath(path);
        if (editor) {
            editor->setDelegate(this);
            if (!mOutputDevice.isEmpty())
                editor->setOutputDevice(mOutputDevice);
            // A damaged settings dictionary is the editor's to refuse; playback goes on without.
            if (settings)
                editor->setSettings(*settings);
            // Changes reported while the editor is still being set up are ignored, because
            // mAudioFileEditor is null until the assignment below.
            mEditorObserver = editor->addKeyObserver([this](const QString &key) { observeValueForKeyPath(key); });
            editor->setPlaybackVolume(1.0f);
        }
    }
    // Assigned before playRegion(), since the observer and the delegate methods work on this
    // member.
    mAudioFileEditor = editor;
    mCurPlayingTrack = track;
    mCurrentIcon.clear();
    // The listed length stands in on the readout while the file is loading; a value that is not
    // finite counts as unknown.
    mAudioFileEditorDuration = track ? track->value(QStringLiteral("duration")).toDouble() : 0;
    if (!std::isfinite(mAudioFileEditorDuration))
        mAudioFileEditorDuration = 0;
    // Armed before playback is tried, so loading time counts towards the 5 seconds and a file that
    // takes longer is skipped.
    if (mIsScanning)
        mScanTimer->start();
    if (editor && editor->canPlay() && !editor->isLoading()) {
        const OVLAudioRegion::Ptr all = editor->absoluteTotalRegion();
        editor->playRegion(all.get());
    }
    if (editor && editor->isPlaying()) {
        mScanSkips = 0;
        setTrackIcon(kOnIndicator);
        updatePlaybackButton();
        startReadoutUpdate();
        startLevelUpdates();
    } else if (!editor || !editor->isLoading()) {
        // One that is still loading plays once it can.
        noteUnplayable();
    }
}

// In scan mode the next track is tried at once, but a pass over the whole list with nothing
// played ends the scan instead of trying again without end.
void QVLibraryPlayback::noteUnplayable()
{
    if (!mIsScanning)
        return;
    const int listed = mHost ? int(mHost->arrangedTracks().size()) : 0;
    if (++mScanSkips >= std::max(listed, 1)) {
        setScanning(false);
        stop();
        return;
    }
    // Goes through the event loop, since nextScanTrack() leads back to playTrack() and a long run
    // of bad files would otherwise nest calls ever deeper. The flag is tested again because the
    // scan may have been switched off meanwhile.
    QTimer::singleShot(0, this, [this] {
        if (mIsScanning)
            nextScanTrack();
    });
}

// A paused track keeps its place: the timer has run out and is not rearmed here, but when playback
// resumes, observeValueForKeyPath() starts it again.
void QVLibraryPlayback::nextScanTrack()
{
    if (mAudioFileEditor && mAudioFileEditor->isPlaying() && mAudioFileEditor->isPaused())
        return;
    nextTrack(ControlEvent::Release);
}

// Ends a press-and-hold, so the next one begins with the smallest step.
void QVLibraryPlayback::resetHold()
{
    mPrevAudioControlEvent = false;
    mPrevSeekDuration = 0;
    mIgnoreSeeks = false;
}

void QVLibraryPlayback::advance()
{
    if (mAudioFileEditor && mAudioFileEditor->isPlaying())
        mAudioFileEditor->stopPlayback();
    const QList<QVariantMap> listed = mHost ? mHost->arrangedTracks() : QList<QVariantMap>();
    if (listed.isEmpty())
        return;
    // Wraps round: after index 2 of three tracks comes 0. A current track that is not listed also
    // leads to 0.
    const int at = indexOfCurrentTrack(listed);
    playTrack(listed[at < 0 || at + 1 >= listed.size() ? 0 : at + 1]);
}

// Holding seeks backwards in growing steps. A release without a hold before it rewinds the track
// or, near its start, goes to the previous one; a release that ends a hold just clears the hold
// state.
void QVLibraryPlayback::prevTrack(ControlEvent event)
{
    const std::shared_ptr<QVFileEditor> editor = mAudioFileEditor;
    if (event == ControlEvent::Hold) {
        if (mIgnoreSeeks || !editor || !editor->isPlaying() || editor->isPaused())
            return;
        const int64_t now = plat::Clock::nowMSecs();
        // The button repeats every 100 ms, but seeks are at least 500 ms apart; the repeats in
        // between are dropped.
        if (mPrevAudioControlEvent && now - mPrevTimeStamp < kMinSeekIntervalMs)
            return;
        // Seconds to jump: 6, then 10.5, then 13.875, approaching 24 the longer the hold lasts.
        const float step = mPrevSeekDuration * 0.75f + 6.0f;
        const int64_t position = editor->relativePlaybackLocation() - int64_t(step * editor->samplesPerSecond());
        // At 44100 samples per second, 4 seconds in, a 6 second step gives 176400 - 264600 =
        // -88200, so playback goes to 0. Further repeats are then ignored until the release, which
        // in turn does not change the track.
        if (position < 0) {
            editor->setRelativePlaybackLocation(0);
            mIgnoreSeeks = true;
            return;
        }
        editor->setRelativePlaybackLocation(position);
        mPrevSeekDuration = step;
        mPrevAudioControlEvent = true;
        mPrevTimeStamp = now;
        return;
    }
    if (!mPrevAudioControlEvent && !mIgnoreSeeks && editor) {
        // More than a second in, go back to the start. At 44100 samples per second, position 50000
        // rewinds, while 30000 goes on to the previous track.
        if (editor->relativePlaybackLocation() > int64_t(editor->samplesPerSecond())) {
            editor->setRelativePlaybackLocation(0);
        } else if (editor->isPlaying()) {
            editor->stopPlayback();
            const QList<QVariantMap> listed = mHost ? mHost->arrangedTracks() : QList<QVariantMap>();
            if (!listed.isEmpty()) {
                const int at = indexOfCurrentTrack(listed);
                // Wraps from the first track to the last; a current track that is not listed gives
                // the first.
                playTrack(listed[at < 0 ? 0 : at == 0 ? listed.size() - 1 : at - 1]);
            }
        }
    }
    resetHold();
}

// Holding seeks forwards with the same growing steps as prevTrack(). A release without a hold
// before it skips to the next track.
void QVLibraryPlayback::nextTrack(ControlEvent event)
{
    if (event == ControlEvent::Hold) {
        const std::shared_ptr<QVFileEditor> editor = mAudioFileEditor;
        if (mIgnoreSeeks || !editor)
            return;
        const int64_t now = plat::Clock::nowMSecs();
        if (mPrevAudioControlEvent && now - mPrevTimeStamp < kMinSeekIntervalMs)
            return;
        const float step = mPrevSeekDuration * 0.75f + 6.0f;
        const double rate = editor->samplesPerSecond();
        const int64_t position = editor->relativePlaybackLocation() + int64_t(step * rate);
        // Seeking stops one second short of the end. In a 60 second track the limit is 59: from 50
        // a 6 second step lands on 56, and the following 10.5 second step would pass the limit and
        // moves to the next track.
        const int64_t limit = editor->totalLengthVisible(false) - int64_t(rate);
        if (position <= limit) {
            editor->setRelativePlaybackLocation(position);
            mPrevSeekDuration = step;
            mPrevAudioControlEvent = true;
            mPrevTimeStamp = now;
            return;
        }
        // Past the end: on to the next track, and the rest of this hold is ignored.
        mPrevAudioControlEvent = false;
        // Keeps the repeats of this same press from seeking in the new track, and its release from
        // skipping a second one.
        mIgnoreSeeks = true;
        advance();
        mPrevAudioControlEvent = false;
        mPrevSeekDuration = 0;
        return;
    }
    if (!mPrevAudioControlEvent && !mIgnoreSeeks)
        advance();
    resetHold();
}

bool QVLibraryPlayback::tableViewKeyDown(int key)
{
    switch (key) {
    case Qt::Key_Left:
        prevTrack(ControlEvent::Hold);
        return true;
    case Qt::Key_Right:
        nextTrack(ControlEvent::Hold);
        return true;
    case Qt::Key_Space:
        playPause(QGuiApplication::queryKeyboardModifiers() & Qt::AltModifier);
        return false;
    default:
        return false;
    }
}

void QVLibraryPlayback::observeValueForKeyPath(const QString &key)
{
    // This copy keeps the editor alive through the method, even if a slot reached by
    // trackIconChanged() calls stop().
    const std::shared_ptr<QVFileEditor> editor = mAudioFileEditor;
    if (!editor)
        return;
    if (key == QLatin1String("playing")) {
        if (editor->isPlaying()) {
            mScanSkips = 0;
            setTrackIcon(kOnIndicator);
            startReadoutUpdate();
            startLevelUpdates();
        } else {
            setTrackIcon(QString());
            stopReadoutUpdate();
            stopLevelUpdates();
        }
        updatePlaybackButton();
    } else if (key == QLatin1String("paused")) {
        if (editor->isPlaying()) {
            if (!editor->isPaused()) {
                setTrackIcon(kOnIndicator);
                startReadoutUpdate();
                startLevelUpdates();
                // A paused track held the scan; it goes on from here.
                if (mIsScanning && !mScanTimer->isActive())
                    mScanTimer->start();
            } else {
                setTrackIcon(kOffIndicator);
                stopReadoutUpdate();
                stopLevelUpdates();
            }
        }
        updatePlaybackButton();
    }
}

// Called for both delegate messages. If the first one started playback, the second finds the
// editor playing and returns.
void QVLibraryPlayback::startIfPlayable()
{
    const std::shared_ptr<QVFileEditor> editor = mAudioFileEditor;
    if (!editor || !editor->canPlay() || editor->isPlaying())
        return;
    const OVLAudioRegion::Ptr all = editor->absoluteTotalRegion();
    editor->playRegion(all.get());
    if (!editor->isPlaying()) {
        updatePlaybackButton();
        startReadoutUpdate();
        startLevelUpdates();
        // While loading goes on, a later message tries again; once it is over, the track counts as
        // unplayable for the scan.
        if (!editor->isLoading())
            noteUnplayable();
    }
}

void QVLibraryPlayback::editorDidBecomePlayable(OVLAudioEditor *editor)
{
    // A message from an editor that has since been replaced is ignored.
    if (editor == mAudioFileEditor.get())
        startIfPlayable();
}

void QVLibraryPlayback::editorDidFinishLoading(OVLAudioEditor *editor)
{
    if (editor == mAudioFileEditor.get())
        startIfPlayable();
}

// ---- readouts and volume

void QVLibraryPlayback::startReadoutUpdate()
{
    mReadoutUpdateTimer->stop();
    const std::shared_ptr<QVFileEditor> editor = mAudioFileEditor;
    if (!editor)
        return;
    // Shows the position at once instead of after the first 500 ms tick.
    readoutUpdate();
    if (mScrollingView) {
        const OVLFileRef::Ptr file = editor->fileRef();
        QStringList messages{file ? OVLLibrary::baseName(file) : QString()};
        // Without a format description the ticker shows the name alone.
        if (const QString format = editor->audioSettingsDescription(); !format.isEmpty())
            messages << format;
        mScrollingView->setMessages(messages);
        mScrollingView->setAnimates(true);
    }
    mReadoutUpdateTimer->start();
}

void QVLibraryPlayback::stopReadoutUpdate() { mReadoutUpdateTimer->stop(); }

void QVLibraryPlayback::readoutUpdate()
{
    const std::shared_ptr<QVFileEditor> editor = mAudioFileEditor;
    if (!editor || !editor->canPlay() || !mReadoutView)
        return;
    const int64_t position = editor->relativePlaybackLocation();
    const double rate = editor->samplesPerSecond();
    // Samples to seconds: 88200 at 44100 per second shows 2.0. A rate of 0 or a position before
    // the start shows 0.
    const double current = position > 0 && rate > 0 ? double(position) / rate : 0.0;
    double duration = editor->duration();
    // While the file is loading, the length from the track list is preferred to the editor's own.
    if (editor->isLoading() && mAudioFileEditorDuration > 0)
        duration = mAudioFileEditorDuration;
    mReadoutView->setCurrentTime(std::isfinite(current) ? current : 0.0);
    mReadoutView->setDuration(std::isfinite(duration) && duration > 0 ? duration : 0.0);
    mReadoutView->drawImmediate();
}

void QVLibraryPlayback::readoutProgressChanged()
{
    const std::shared_ptr<QVFileEditor> editor = mAudioFileEditor;
    // Acts just while the user is dragging in the readout, so that a time set by readoutUpdate()
    // is not turned into a seek.
    if (!editor || !mReadoutView || !mReadoutView->isTracking())
        return;
    editor->setRelativePlaybackLocation(int64_t(editor->samplesPerSecond() * mReadoutView->currentTime()));
}

void QVLibraryPlayback::startLevelUpdates()
{
    mLevelsUpdateTimer->start();
}

void QVLibraryPlayback::stopLevelUpdates()
{
    mLevelsUpdateTimer->stop();
    // With the timer stopped no tick would lower the meters again, so they are set to zero here.
    if (mLeftMeter)
        mLeftMeter->setFloatValue(0);
    if (mRightMeter)
        mRightMeter->setFloatValue(0);
}

void QVLibraryPlayback::levelsUpdate()
{
    const std::shared_ptr<QVFileEditor> editor = mAudioFileEditor;
    if (!editor)
        return;
    if (mLeftMeter)
        mLeftMeter->setFloatValue(editor->leftOutputLevel());
    if (mRightMeter)
        mRightMeter->setFloatValue(editor->rightOutputLevel());
}

bool QVLibraryPlayback::readoutUpdatesRunning() const { return mReadoutUpdateTimer->isActive(); }
bool QVLibraryPlayback::levelUpdatesRunning() const { return mLevelsUpdateTimer->isActive(); }
bool QVLibraryPlayback::scanTimerRunning() const { return mScanTimer->isActive(); }

void QVLibraryPlayback::setVolume(float volume)
{
    // std::clamp() passes NaN through, and NaN has no slider position.
    if (!std::isfinite(volume))
        return;
    volume = std::clamp(volume, 0.0f, 1.0f);
    mPlaybackVolume = volume;
    float stored = volume;
    if (mAudioFileEditor) {
        mAudioFileEditor->setPlaybackVolume(volume);
        // The stored value is the one the editor reports back; without an editor it is the clamped
        // request.
        stored = mAudioFileEditor->playbackVolume();
    }
    plat::Defaults::standard(QStringLiteral(QV_APP_ID)).setValue(QStringLiteral("LibraryVolume"), double(stored));
    if (mVolumeSlider && mVolumeSlider->value() != int(std::lround(volume * 100))) {
        // The slider holds whole percents. For 0.375 it moves to 38, and without the blocker its
        // signal would call back with 0.38 and overwrite the exact volume.
        const QSignalBlocker quiet(mVolumeSlider);
        mVolumeSlider->setValue(int(std::lround(volume * 100)));
    }
}

void QVLibraryPlayback::updatePlaybackButton()
{
    const bool playing = mAudioFileEditor && mAudioFileEditor->isPlaying() && !mAudioFileEditor->isPaused();
    // Recorded even before the strip exists, since playButtonImageName() reads it.
    mPlayButtonImage = playing ? QStringLiteral("pause") : QStringLiteral("play");
    if (!mPlayPauseButton)
        return;
    const QImage picture = QVImages::imageNamed(mPlayButtonImage);
    // If the picture is missing the old icon stays, but the property and the tooltip below still
    // change.
    if (!picture.isNull()) {
        QIcon icon(QPixmap::fromImage(picture));
        const QImage pressed = QVImages::optionalImageNamed(mPlayButtonImage + QStringLiteral("_pressed"));
        if (!pressed.isNull())
            icon.addPixmap(QPixmap::fromImage(pressed), QIcon::Active);
        mPlayPauseButton->setIcon(icon);
    }
    mPlayPauseButton->setProperty("imageName", mPlayButtonImage);
    mPlayPauseButton->setToolTip(playing ? localized("Pause") : localized("Play"));
}
