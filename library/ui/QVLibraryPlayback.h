#pragma once
// Playback in the library window without an editor window: one playback editor at a time plays
// the chosen track with its stored editor settings; the controls above the track list (play or
// pause, previous and next as press-and-hold seek buttons and track skips, scan, stop, volume and
// the search field), the time readout, the ticker with the track's name and format, two level
// meters and the playing track's indicator icon follow it. Scan mode plays each track for 5 s.
//
// The window hosts it: it places controlsView() above its list, passes its list's keys to
// tableViewKeyDown(), applies filterChanged() to its list and shows trackIconChanged().
//
// Main thread only.
#include "OVLAudioEditor.h"
#include "OVLFileRef.h"

#include <QObject>
#include <QPointer>
#include <QVariantMap>

#include <memory>
#include <optional>

class QAbstractButton;
class QAction;
class QLineEdit;
class QPushButton;
class QSlider;
class QTimer;
class QVFileEditor;
class QVLCDReadoutView;
class QVLineMeter;
class QVScrollingTextView;
class QWidget;
class OVLLibrary;

// What the playback asks of the window's track list. Not owned.
class QVLibraryPlaybackHost {
public:
    virtual ~QVLibraryPlaybackHost() = default;
    // The tracks as the list shows them (filtered and sorted).
    virtual QList<QVariantMap> arrangedTracks() const = 0;
    virtual QList<QVariantMap> selectedTracks() const = 0;
};

class QVLibraryPlayback : public QObject, public OVLAudioEditorDelegate {
    Q_OBJECT
public:
    // How the previous and next controls were used: held down (a repeat of the button, an arrow
    // key) or released.
    enum class ControlEvent { Hold, Release };

    static constexpr int kScanMs = 5000;
    static constexpr int kReadoutMs = 500;
    static constexpr int kLevelsMs = 100;
    static constexpr int64_t kMinSeekIntervalMs = 500;

    // library: where a track's stored settings are read; null: the shared one.
    explicit QVLibraryPlayback(QVLibraryPlaybackHost *host, OVLLibrary *library = nullptr, QObject *parent = nullptr);
    ~QVLibraryPlayback() override;

    // The controls, readout, ticker and meters in one strip (made on first use).
    QWidget *controlsView();
    // The window's menu commands: Find, Play/Pause, Previous, Next, Scan, Stop.
    QList<QAction *> actions() const { return mActions; }

    // ---- filter
    // Empties the search field and gives it the focus.
    void find();
    void setFilter(const QString &filter);
    QString filter() const { return mFilterString; }
    // Whether the track's "fileFormat" or "name" holds the text, in any case; every track for an
    // empty text.
    static bool trackMatchesFilter(const QVariantMap &track, const QString &filter);

    // ---- playback
    // altHeld: the Alt key was down (scan mode follows it when a track is selected).
    void playPause(bool altHeld = false);
    void prevTrack(ControlEvent event);
    void nextTrack(ControlEvent event);
    // Scan mode on or off; plays the selected track unless the editor already plays.
    void scan(bool on);
    void stop();
    bool isScanning() const { return mIsScanning; }
    void setScanning(bool scanning);
    void nextScanTrack();
    void playSelectedTrack();
    // Plays the track (nothing: the first listed).
    void playTrack(const std::optional<QVariantMap> &track);
    // The list's key hook: left and right arrows seek (answered true: handled), Space toggles
    // playback and is answered false so that the list sees it too.
    bool tableViewKeyDown(int key);
    // Stops playback when the editor holds either file (the track is about to open elsewhere).
    void releaseFile(const OVLFileRef::Ptr &original, const OVLFileRef::Ptr &cached);

    // ---- readouts and volume
    void startReadoutUpdate();
    void stopReadoutUpdate();
    void readoutUpdate();
    void readoutProgressChanged();
    void startLevelUpdates();
    void stopLevelUpdates();
    void levelsUpdate();
    float volume() const { return mPlaybackVolume; }
    void setVolume(float volume);
    void updatePlaybackButton();

    // ---- state (the window and tests look at it)
    const std::shared_ptr<QVFileEditor> &playbackEditor() const { return mAudioFileEditor; }
    std::optional<QVariantMap> currentTrack() const { return mCurPlayingTrack; }
    // The playback indicator of a track ("playback_on_indicator", "playback_off_indicator"), or
    // empty for its own icon.
    QString iconForTrack(const QVariantMap &track) const;
    QString playButtonImageName() const { return mPlayButtonImage; }
    bool readoutUpdatesRunning() const;
    bool levelUpdatesRunning() const;
    bool scanTimerRunning() const;
    // The sink the playback editors play to (empty: the default output).
    void setOutputDevice(const QString &uid) { mOutputDevice = uid; }

    // ---- playback editor messages
    void editorDidBecomePlayable(OVLAudioEditor *editor) override;
    void editorDidFinishLoading(OVLAudioEditor *editor) override;

signals:
    void filterChanged(const QString &filter);
    // The track's indicator changed (iconForTrack tells the new one).
    void trackIconChanged(const QVariantMap &track);

private:
    void observeValueForKeyPath(const QString &key);
    void removeEditorObservers();
    void advance();
    void resetHold();
    bool isLoaded(const QVariantMap &track) const;
    int indexOfCurrentTrack(const QList<QVariantMap> &tracks) const;
    void setTrackIcon(const QString &icon);
    void startIfPlayable();
    void noteUnplayable();

    QVLibraryPlaybackHost *mHost = nullptr;
    OVLLibrary *mLibrary = nullptr;
    std::shared_ptr<QVFileEditor> mAudioFileEditor;
    int mEditorObserver = 0;
    double mAudioFileEditorDuration = 0;
    float mPlaybackVolume = 1.0f;
    QString mFilterString;
    std::optional<QVariantMap> mCurPlayingTrack;
    QString mCurrentIcon; // the playing track's indicator; empty for its own icon
    QTimer *mReadoutUpdateTimer = nullptr;
    QTimer *mLevelsUpdateTimer = nullptr;
    bool mIsScanning = false;
    QTimer *mScanTimer = nullptr;
    // Tracks skipped in a row in scan mode because they could not be played.
    int mScanSkips = 0;
    // Press-and-hold: whether a seek happened in this hold, when, how far; seeks stopped until
    // the next release.
    bool mPrevAudioControlEvent = false;
    int64_t mPrevTimeStamp = 0;
    float mPrevSeekDuration = 0;
    bool mIgnoreSeeks = false;
    QString mOutputDevice;
    QString mPlayButtonImage = QStringLiteral("play");

    QPointer<QWidget> mControlsView;
    QPushButton *mPlayPauseButton = nullptr;
    QPushButton *mScanButton = nullptr;
    QSlider *mVolumeSlider = nullptr;
    QLineEdit *mSearchField = nullptr;
    QVLCDReadoutView *mReadoutView = nullptr;
    QVScrollingTextView *mScrollingView = nullptr;
    QVLineMeter *mLeftMeter = nullptr;
    QVLineMeter *mRightMeter = nullptr;
    QList<QAction *> mActions;
};
