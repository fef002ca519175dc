#pragma once
// A capture session: owns the audio source (the capture service client), optionally the screen
// side, a record store and an index stream, and starts, stops and closes them together.
//
// All session operations run on the caller's thread and take no lock: the caller serialises them.
// The audio consumer runs on its own thread and touches only the client and `audio`'s counters.
//
// Screen side: the screen creators, the playback openers and every operation marked "screen side"
// below are defined with the screen grabbers, record store and index (AVCaptureScreen.cpp). A
// session with a screen or a store sets `screenHooks`; Start, Stop, Close and the destructor call
// through it, so an audio-only session needs none of that code.
#include "AVCaptureScreen.h"
#include "AVCaptureTypes.h"
#include "PFRegion.h"

#include <QByteArray>
#include <QStringList>
#include <QVariantList>

#include <cstdint>
#include <memory>

class AVCapture;
class AVCaptureQuavix;
class AVCaptureStore;
class AVCaptureIndex;
struct AVCaptureIndexEntry;
struct AVCaptureScreen; // the screen side's own state, defined in AVCaptureScreen.cpp

// What AVCapture::GetInfo fills.
struct AVCaptureInfo {
    uint8_t hasAudio;
    AudioStreamBasicDescription audio;
    uint64_t audioFrames;
    uint64_t audioBytes;
    uint8_t hasVideo;
    float x, y, width, height;
    float frameRate;
    uint32_t keyInterval;
    uint64_t codedBytes;
    uint64_t rawBytes;
    uint64_t frameTimeMicros;
    uint64_t framesCaptured;
    uint16_t streamCount;
};

// Frees the screen side's state through the function the screen side installs with it, so that
// an audio-only session needs none of that code.
struct AVCaptureScreenDeleter {
    void (*free)(AVCaptureScreen *) = nullptr;
    void operator()(AVCaptureScreen *screen) const { free(screen); }
};

// The screen side's part of Start, Stop, Close and destruction.
struct AVCaptureScreenHooks {
    void (*start)(AVCapture *);              // starts the frame timer, after the audio
    void (*stop)(AVCapture *);               // ends the current frame and stops the timer
    void (*close)(AVCapture *);              // ends the last frame, after the audio source goes
    int32_t (*finish)(AVCapture *);          // closing's end: store end record, index, grabbers
    void (*destroy)(AVCapture *);            // frees the screen side, then the index and store
    AVCaptureAudioRecordWriter writeAudioRecord; // store-mode audio: one "as" record and its entry
};

class AVCapture {
public:
    // Flag values given at creation.
    enum : int32_t {
        kFlagUnwired = 1,    // leave the audio staging buffer and the frame buffers unwired
        kFlagLowLatency = 2, // the audio consumer drains at two chunks
        kFlagRegionMode = 4,
    };

    // Audio-only session in callback mode: callback receives refcon. devices: output-device UIDs
    // (null: the default output devices); processes: process numbers, negative ones left out;
    // applications: desktop-file identifiers or executable paths whose every process is captured,
    // those that start later too. The session hears nothing until Start.
    // Stores the session (the caller's, freed with delete) or null; returns the status.
    static int32_t CreateKextInput(AVCapture **out, AVCaptureAudioProc callback, void *refcon,
                                   const AudioStreamBasicDescription *description,
                                   const QStringList *devices, const QVariantList *processes,
                                   int32_t flags, const QStringList *applications = nullptr);
    // Screen side.
    static int32_t CreateScreenFile(AVCapture **out, const char *path, void (*frameCallback)(void *),
                                    void (*frameDoneCallback)(void *), void *callbackArg,
                                    float frameRate, uint32_t keyInterval, float x, float y,
                                    float width, float height, int32_t flags);
    static int32_t CreateScreenAudioFile(AVCapture **out, const char *path,
                                         void (*frameCallback)(void *),
                                         void (*frameDoneCallback)(void *), void *callbackArg,
                                         AVCaptureAudioProc audioCallback, void *refcon,
                                         float frameRate, uint32_t keyInterval, float x, float y,
                                         float width, float height,
                                         const AudioStreamBasicDescription *description,
                                         const QStringList *devices, int32_t flags);
    static int32_t OpenFile(AVCapture **out, const char *path);

    // 0: no capture service; 1: a service older than protocol 2; 3: protocol 2 or newer.
    static uint32_t KextStatus();

    virtual ~AVCapture();

    int32_t AddAudio(AVCaptureAudioProc callback, void *refcon,
                     const AudioStreamBasicDescription *description, const QStringList *devices,
                     const QVariantList *processes, const QStringList *applications = nullptr);
    void Start();
    void Stop();
    int32_t Close();
    bool IsStopped() const { return stopped; }
    int32_t SetSystemAudioAudible(uint32_t audible);
    void SetDrawCursor(bool draw) { drawCursor = draw; }
    uint16_t GetInfo(AVCaptureInfo *info) const;
    QByteArray CopyUserData() const { return userData; }
    void SetUserData(const QByteArray &data) { userData = data; }
    // The audio consumer's stop status (the callback's result, or the capture service's status
    // when the sound server went away); 0 while audio flows or without audio.
    int32_t AudioStatus() const;
    // Inside the audio callback: when the delivery's first frame was played (monotonic ns;
    // 0 when unknown).
    uint64_t AudioDeliveryHostTime() const;

    // Screen side.
    int32_t ResetIndexForReading();
    bool NextIndexEntry(AVCaptureIndexEntry *entry);
    int32_t SeekReader(uint64_t position);

    // Screen side, continued (AVCaptureScreen.cpp; types in AVCaptureScreen.h).
    static int32_t OpenDataRef(AVCapture **out, const QByteArray &dataRef, uint32_t dataRefType);
    static int32_t OpenDataProc(AVCapture **out, const uint8_t *data, uint64_t size,
                                const AVCaptureDataProcRecord *proc, const uint8_t description[12]);
    void SetDataProcSource(const uint8_t *data, uint64_t size, const AVCaptureDataProcRecord *proc);
    int32_t SaveTrailer();
    int32_t SetupVideo(AVCaptureFrameTickProc frameCallback, AVCaptureFrameTickProc frameDone,
                       void *arg, float rate, uint32_t keyInterval, PFPoint origin, PFPoint size);
    void CaptureFrame(void *timer);
    void SetCaptureOrigin(float x, float y, float width, float height);
    void AddChangedRects(uint32_t count, const PFRect *rects);
    int32_t CaptureCursorShape(bool addToIndex);
    int32_t AddStream(uint32_t *outNumber, uint32_t type, const void *payload, uint32_t length);
    int32_t UpdateStreamHeader(uint32_t number, const void *payload, uint32_t length);
    int32_t AddStreamData(uint32_t number, uint64_t time, const void *payload, uint32_t length,
                          bool sync);
    int32_t ReadRecords(AVCaptureAudioProc audioCallback, void *audioRefcon,
                        AVCaptureFrameProc frameCallback, void *frameRefcon,
                        AVCaptureStreamProc streamCallback, void *streamRefcon, bool *done);
    int32_t ReadAll(AVCaptureAudioProc audioCallback, void *audioRefcon,
                    AVCaptureFrameProc frameCallback, void *frameRefcon,
                    AVCaptureStreamProc streamCallback, void *streamRefcon);
    int32_t CopyFrameImage(AVCaptureBitmap **image, uint64_t *time);
    void CompositeCursor(uint32_t *pixels, uint32_t rowBytes, PFPoint origin, PFPoint size,
                         PFPoint location);
    static void ReleaseImage(AVCaptureBitmap *context);
    void SetCursorFromRecord(const uint8_t *record, uint32_t length);
    void GetDescription(uint8_t description[12]) const;
    static AVCaptureBitmap *DrawScreen(AVCaptureBitmap *context, float x, float y, float width,
                                       float height);
    static AVCaptureBitmap *CreateScreenImage(float x, float y, float width, float height,
                                              int depth);

    // Creators and the screen side construct sessions; users go through the creators.
    explicit AVCapture(int32_t flags);

    // Fields, shared with the screen side.
    std::unique_ptr<AVCaptureStore> store; // null for an audio-only callback session
    std::unique_ptr<AVCaptureIndex> index; // may be null
    int32_t flags = 0;
    bool stopped = true;
    bool recording = true;
    bool fromFile = false;
    bool drawCursor = true;
    uint32_t cpuCount = 1;
    CaptureStreamRecord audio;
    bool hasVideo = false;
    PFRect captureRect{0, 0, 0, 0};
    float frameRate = 0;
    uint32_t keyInterval = 0;
    uint64_t codedBytes = 0;
    uint64_t rawBytes = 0;
    uint64_t frameTimeMicros = 0;
    uint64_t framesCaptured = 0;
    QByteArray userData; // null when none
    void *frameCallbackArg = nullptr;
    std::unique_ptr<AVCaptureQuavix> audioSource; // null without audio
    void *refcon = nullptr;
    uint64_t nextFrameTime = 0;
    uint64_t lastFrameTime = 0;
    uint64_t lastFramePosition = 0;
    uint32_t lastFrameKind = 0;
    uint16_t streamCount = 0;
    bool readerReady = false;
    std::unique_ptr<AVCaptureScreen, AVCaptureScreenDeleter> screen;
    const AVCaptureScreenHooks *screenHooks = nullptr;
};
