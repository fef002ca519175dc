#pragma once
// The editor engine over one source recording: reads the source through an OVLAudioFile (or the
// OVLMovie it hands back), fences it with two end regions, and reads the edited audio on the fly
// (removed spans left out, silenced spans zeroed, fades at region edges) without touching the
// file. It also owns the region and silence commands that keep the skipped-region list sorted
// and compacted.
//
// An engine serves at most two tracks: a source with more sound tracks is read for its first
// two only.
//
// Main thread, except the readers (the thread that pulls the audio; never two at once).
#include "OVLAudioEditor.h"
#include "OVLAudioFile.h"
#include "OVLMovieDelegate.h"

class OVLAudioFileEditor : public OVLAudioEditor, public OVLMovieDelegate {
public:
    // Null without a source.
    static std::shared_ptr<OVLAudioFileEditor> initWithAudioFile(std::shared_ptr<OVLAudioFile> source);
    // Opens the path with OVLAudioFile (movies, MP3 and what it cannot read come back as OVLMovie);
    // null with *error when nothing opens it.
    static std::shared_ptr<OVLAudioFileEditor> initWithPath(const QString &path, plat::Error *error = nullptr);
    static std::shared_ptr<OVLAudioFileEditor> initWithFileRef(const OVLFileRef::Ptr &ref,
                                                               plat::Error *error = nullptr);
    ~OVLAudioFileEditor() override;

    const std::shared_ptr<OVLAudioFile> &audioFile() const { return mAudioFile; }
    OVLFileRef::Ptr fileRef() const override;
    QString name() const;
    // Keeps the current source when the new one cannot be opened.
    bool reassignFile(const OVLFileRef::Ptr &ref);

    bool isLoading() const override;
    bool canPlay() const override;
    int trackCount() const override;
    int64_t totalSampleCount() const override;
    OVLAudioRegion::Ptr absoluteTotalRegion() const override;
    OSStatus getExtractionAudioDescription(AudioStreamBasicDescription *out) override;
    OSStatus setExtractionAudioDescription(const AudioStreamBasicDescription &description);
    bool originalIsLossless();

    OSStatus initAudioChain() override;

    // Puts back the two end regions, the first from frame 0 and the last to the source's last
    // frame.
    void repairEdits();
    int64_t totalLengthVisible(bool visibleOnly) const override;
    OVLAudioRegion::Ptr totalRegionVisible(bool visibleOnly) const override;

    // ---- reading (the pulling thread)
    void setReadLocation(int64_t frame) override;
    OSStatus readPackets(uint32_t *ioFrames, AudioBufferList *ioData) override;
    OSStatus readPackets(uint32_t *ioFrames, AudioBufferList *ioData,
                         AudioStreamPacketDescription *packetDescriptions, bool skipAllRegions,
                         bool applyFade) override;
    OSStatus readRawPackets(uint32_t *, AudioBufferList *) { return 1; }
    OSStatus getReadyForExtraction() override;
    bool outOfAudio() const { return mOutOfAudio.load(); }
    void resetOutOfAudio() { mOutOfAudio.store(false); }
    void scrubAtLocation(int64_t frame) override;
    int64_t framesAvailable() override;
    // An export has been handed every frame it asked for: the converter thread drains and ends.
    bool isFlushing() override { return operationMode() == kModeExtraction && framesAvailable() == 0; }
    uint32_t maxRequestFrames() override;
    bool forceLoop() const { return mForceLoop; }
    void setForceLoop(bool loop) { mForceLoop = loop; }

    // ---- settings
    QVariantMap settings() override;
    void setSettings(const QVariantMap &settings) override;
    QVariantList trackSettings() const;
    // Entries past the second track or past trackCount, and values that are not finite, are
    // ignored.
    void setTrackSettings(const QVariantList &settings);

    // ---- region commands
    // The region added; null when nothing was (edits refused, or a region outside the source).
    OVLAudioRegion::Ptr removeRegion(const OVLAudioRegion &region);
    OVLAudioRegion::Ptr silenceRegion(const OVLAudioRegion &region);
    void cropToRegion(const OVLAudioRegion &region);
    // False (nothing changed) for a region outside the source.
    bool addSkippedRegion(const OVLAudioRegion::Ptr &region);
    void removeSkippedRegion(const OVLAudioRegion::Ptr &region);
    void compactRegion(const OVLAudioRegion::Ptr &added);
    void compactRegions();

    // ---- silences in a waveform approximation of one peak per bucket
    Regions silentRegions(float level, double minDuration, const float *approximation, uint32_t buckets);
    Markers markSilence(float level, double minDuration, const float *approximation, uint32_t buckets);
    Regions removeSilence(float level, double minDuration, const float *approximation, uint32_t buckets);
    void cropSilence(float level, const float *approximation, uint32_t buckets);

    // ---- queries
    OVLAudioRegion::Ptr regionIntersectsWith(const OVLAudioRegion &region) const;
    OVLAudioRegion::Ptr nextRegion(const OVLAudioRegion &region) const;
    OVLAudioRegion::Ptr previousRegionRelativeTo(const OVLAudioRegion *region) const;
    OVLAudioRegion::Ptr nextRegionRelativeTo(const OVLAudioRegion *region) const;
    bool isLocationDead(int64_t frame) const;
    void clearSelectedMarkers();
    Markers selectedMarkers() const;
    Markers visibleMarkers() const override;

    // ---- the source's loading (main thread)
    void movieDidBecomePlayable(OVLMovie *movie) override;
    void movieDidFinishLoading(OVLMovie *movie) override;

protected:
    OVLAudioFileEditor() = default;
    // Sets up a new engine over the source; null without a source or when the set-up fails.
    // create() makes the engine, so that a subclass may keep its constructor to itself.
    template <class Editor, class Create>
    static std::shared_ptr<Editor> make(std::shared_ptr<OVLAudioFile> source, Create create);
    template <class Editor>
    static std::shared_ptr<Editor> make(std::shared_ptr<OVLAudioFile> source)
    {
        return make<Editor>(std::move(source), [] { return new Editor(); });
    }

private:
    bool setUp(std::shared_ptr<OVLAudioFile> source);
    void addEndRegions();
    OSStatus readEditedFrames(AudioBufferList *ioData, uint32_t wanted, uint32_t bytesPerFrame,
                              const OVLAudioRegion *limit, bool skipAllRegions, bool applyFade, uint32_t *delivered);
    void endPass(const OVLAudioRegion *limit);
    void shapeWindow(const OVLAudioRegion &window, AudioBufferList *samples, bool applyFade);
    OVLAudioRegion::Ptr endRegionAt(int64_t index) const;
    void sortRegions();
    void yieldToAdded(const OVLAudioRegion::Ptr &added);
    void removeEqual(const OVLAudioRegion &region, const OVLAudioRegion *keep = nullptr);
    OVLAudioRegion::Ptr merged(const OVLAudioRegion &e, const OVLAudioRegion &partner,
                               const OVLAudioRegion *added) const;
    uint64_t packetCount() const;

    std::shared_ptr<OVLAudioFile> mAudioFile;
    AudioBufferList *mTempExtractionBufferList = nullptr;
    AudioStreamBasicDescription mExtractionDescription{};
    OVLAudioRegion mReusedReadRegion;
    OVLAudioRegion mReusedLeftFadeRegion;
    OVLAudioRegion mReusedRightFadeRegion;
    OVLAudioRegion mReusedSilenceRegion;
    bool mForceLoop = false;
};

template <class Editor, class Create>
std::shared_ptr<Editor> OVLAudioFileEditor::make(std::shared_ptr<OVLAudioFile> source, Create create)
{
    if (!source)
        return nullptr;
    std::shared_ptr<Editor> editor(create());
    if (!editor->setUp(std::move(source)))
        return nullptr;
    return editor;
}

// The application's editor: always opens a path with the movie reader.
class QVFileEditor : public OVLAudioFileEditor {
public:
    static std::shared_ptr<QVFileEditor> initWithPath(const QString &path, plat::Error *error = nullptr);
    static std::shared_ptr<QVFileEditor> initWithFileRef(const OVLFileRef::Ptr &ref, plat::Error *error = nullptr);

private:
    QVFileEditor() = default;
};
