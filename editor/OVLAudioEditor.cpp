/*
 * Holds the editable state of one audio document, namely its cut regions, markers and per-track
 * levels, and feeds its samples to whatever pulls them. The operation mode decides the path of a
 * pull: playback goes to the playback helper, while extraction reads packets, by way of the
 * effects graph if one is enabled. Cuts do not touch the audio; they are list entries, and the
 * index functions translate between positions in the source and positions as heard. Edits first
 * ask whether they are refused, because an export thread may be walking the same lists, and then
 * register their own inverse with the undo manager. Render calls arrive on pulling threads,
 * whereas observers are called on the main thread.
 */
#include "OVLAudioEditor.h"

#include "LocalizedString.h"
#include "MainThread.h"
#include "FourCC.h"
#include "OVLMultiAudioGraph.h"
#include "OVLPullAudioPlayer.h"

#include "UndoManager.h"

#include <QDate>

#include <algorithm>
#include <cmath>

namespace {

// Keys of the maps that carry a replacement for regions as well as for markers. The values are
// shared pointers wrapped in a QVariant; a missing or wrongly typed one comes out null and the
// replacement is not done.
const QString kReplaceMe = QStringLiteral("ReplaceMe");
const QString kReplaceWith = QStringLiteral("ReplaceWith");

// Only regions of this type shorten the timeline. Others stay in the same list, for instance to
// carry a gain or fade, and must be passed over in index arithmetic.
bool isRemoved(const OVLAudioRegion &r) { return r.type() == OVLAudioRegion::kTypeRemoved; }

} // namespace

// The lambdas handed to both helpers capture this, so the helpers must not be used beyond the
// editor's life and the editor must stay at one address.
OVLAudioEditor::OVLAudioEditor()
    : mPlayback(std::make_unique<OVLAudioEditorPlayback>(
          *this, mLock, mOperationMode,
          OVLAudioEditorPlayback::Hooks{[this](const AudioStreamBasicDescription &input) { return makePlayer(input); },
                                        [this](const QString &key) { notifyKey(key); }})),
      mExport(std::make_unique<OVLAudioEditorExport>(
          *this, OVLAudioEditorExport::Shared{mExportRegion, mRelativeExportRegion, mRelativeExportLocation,
                                              mExportPacketsReturned, mExportPacketsRequested, mOperationMode,
                                              [this] { return newRegion(); }}))
{
}

void OVLAudioEditor::init()
{
    setOutputDevice(QString());
    setPlaybackVolume(1.0f);
    // While a document is loading the chain is left unbuilt here, so initAudioChain has to be
    // called later. It may be called again at no cost, since it returns at once when the chain is
    // up.
    if (!isLoading())
        initAudioChain();
    // Native peaks go in before the targets because setNormalizedMax divides by them: 1.0 / 1.0
    // gives a neutral gain of 1.
    for (uint32_t t = 0; t < 2; ++t)
        setSamplesNativeMax(1.0f, t);
    for (uint32_t t = 0; t < 2; ++t)
        setNormalizedMax(1.0f, t);
    mTags = defaultTags();
    setLivePreviewEnabled(true);
    mAppliesNormalization = true;
}

// Both helpers work on this editor from other threads, so they have to be stopped before the state
// they read is torn down.
void OVLAudioEditor::stopAudioThreads()
{
    mExport->abandon();
    mPlayback->stopThreads();
}

OVLAudioEditor::~OVLAudioEditor()
{
    // Registered undo actions hold a bare this and would call into a dead object if they stayed in
    // the manager.
    if (mUndoManager)
        mUndoManager->removeAllActionsWithTarget(this);
    stopAudioThreads();
    if (mEffectsGraph) {
        mEffectsGraph->stop();
        // The graph is detached only while it still points here; one that has since been given
        // another source keeps it.
        if (mEffectsGraph->audioSource() == this)
            mEffectsGraph->setInputSource(nullptr);
    }
}

// ---- the chain and what pulls the engine -------------------------------------------------------------

OSStatus OVLAudioEditor::initAudioChain()
{
    // The inited mark is set only after all four setup steps succeed. A failing step returns its
    // status early, leaving the mark unset, so that a later call goes through the setup again.
    if (mPlayback->chainInited())
        return 0;
    mPlayback->beginChain();
    if (OSStatus s = setupInputMixer())
        return s;
    if (OSStatus s = setupOutputMixer())
        return s;
    if (OSStatus s = setupInputRingBuffers())
        return s;
    if (OSStatus s = setupStereoMatrixMixer())
        return s;
    mPlayback->setChainInited();
    setEncodeSettings(QVariantMap{{QStringLiteral("fileType"), plat::fourcc("AIFF")}});
    setScrubDuration(1.0f);
    return 0;
}

// Reached through the hook given to the playback helper. The player gets this editor as its
// source, and the device is the one selected at the moment of the call.
std::shared_ptr<OVLPullAudioPlayer> OVLAudioEditor::makePlayer(const AudioStreamBasicDescription &input)
{
    return OVLPullAudioPlayer::createWithDeviceUID(outputDeviceUID(), this, input);
}

// Runs on the pulling thread: the player's (playback) or the export's (extraction).
OSStatus OVLAudioEditor::renderFrames(uint32_t *ioFrames, AudioBufferList *ioData, uint32_t *ioRenderFlags,
                                      const AudioTimeStamp *timeStamp, const void *sender)
{
    switch (mOperationMode.load()) {
    case kModePlayback:
        return mPlayback->renderPlayback(ioFrames, ioData, ioRenderFlags, timeStamp);
    case kModeExtraction: {
        // With a graph enabled, a pull makes two passes: the outside caller is sent to the graph,
        // which pulls its input from this editor again, naming itself as sender. The sender test
        // ends that recursion, and the second pass reads the packets.
        if (mEffectsGraph && mEffectsGraphEnabled && sender != mEffectsGraph.get())
            return mEffectsGraph->renderFrames(ioFrames, ioData, ioRenderFlags, timeStamp, this);
        const OSStatus s = readPackets(ioFrames, ioData, nullptr, true, true);
        // Only the pass that really reads advances the export location, so frames routed through
        // the graph are not counted twice. The count is added after the read because ioFrames is
        // in and out.
        mRelativeExportLocation.fetch_add(*ioFrames);
        return s == kOVLAudioNoDataYet ? OSStatus(kOVLAudioEndOfStream) : s;
    }
    default:
        return 0;
    }
}

AudioStreamBasicDescription OVLAudioEditor::audioDescription()
{
    // A rate of zero or less marks a chain description that is not filled in yet; the format used
    // for extraction then stands in for it.
    AudioStreamBasicDescription d = mPlayback->chainDescription();
    if (d.mSampleRate <= 0)
        getExtractionAudioDescription(&d);
    if (mOperationMode.load() == kModeExtraction && mEffectsGraph) {
        // The graph decides the layout of the extracted samples, but the rate found above is kept
        // over the graph's own.
        const double rate = d.mSampleRate;
        d = mEffectsGraph->audioDescription();
        d.mSampleRate = rate;
    }
    return d;
}

OSStatus OVLAudioEditor::getReadyForExtraction()
{
    // The mode is switched before the graph starts, so a pull caused by the start already takes
    // the extraction branch of renderFrames.
    mOperationMode.store(kModeExtraction);
    if (mEffectsGraph)
        mEffectsGraph->start();
    return 0;
}

OSStatus OVLAudioEditor::beginExternalExtraction()
{
    // Playback and extraction share one mode variable and one read position, so playback has to
    // end before the mode changes.
    stopPlayback();
    if (OSStatus s = getReadyForExtraction())
        return s;
    if (mEffectsGraph) {
        mEffectsGraph->setInputSource(this);
        mEffectsGraph->setMaxRequestFrames(32768);
    }
    return 0;
}

void OVLAudioEditor::restartPlaybackAtBeginning()
{
    mOutOfAudio.store(false);
    // relativePlaybackTime is computed from this counter, so clearing it makes the reported time
    // start from zero again.
    mExportPacketsReturned.store(0);
    setReadLocation(0);
    beginExternalExtraction();
}

// Time comes from the frames handed out, not from a clock: 88200 frames at 44100 per second give
// 2.0 seconds. An unknown rate or nothing returned yet gives 0.
double OVLAudioEditor::relativePlaybackTime()
{
    const double rate = samplesPerSecond();
    const int64_t returned = mExportPacketsReturned.load();
    return rate > 0 && returned > 0 ? double(returned) / rate : 0.0;
}

// Returns a fraction, not a number out of a hundred: 2 seconds into an 8 second file gives 0.25.
// An empty file gives 0 instead of dividing by zero.
double OVLAudioEditor::playbackPercentage()
{
    const float d = duration();
    return d > 0 ? relativePlaybackTime() / d : 0.0;
}

// Tokens count up and are not handed out again after a removal, so an old token cannot remove a
// newer observer.
int OVLAudioEditor::addKeyObserver(KeyObserver observer)
{
    const int token = mNextObserverToken++;
    mKeyObservers.emplace_back(token, std::move(observer));
    return token;
}

void OVLAudioEditor::removeKeyObserver(int token)
{
    std::erase_if(mKeyObservers, [token](const auto &o) { return o.first == token; });
}

void OVLAudioEditor::notifyKey(const QString &key)
{
    if (!plat::isMainThread()) {
        // The queued call may run after the editor is gone. It therefore holds a weak reference to
        // mAlive and drops the notification once that has expired, before touching this.
        plat::performOnMainThread([this, key, alive = std::weak_ptr<bool>(mAlive)] {
            if (!alive.expired())
                notifyKey(key);
        });
        return;
    }
    // Working on a copy also means that an observer removed by another one during this round is
    // still called once more.
    const auto observers = mKeyObservers; // an observer may remove itself
    for (const auto &[token, fn] : observers)
        fn(key);
}

// The year is stored as a number and the other tags as strings, so code that reads the map has to
// expect both kinds.
QVariantMap OVLAudioEditor::defaultTags()
{
    return {
        {QStringLiteral("title"), QString()},
        {QStringLiteral("artist"), QString()},
        {QStringLiteral("album"), QString()},
        {QStringLiteral("genre"), QStringLiteral("Sound Clip")},
        {QStringLiteral("copyright"), QString()},
        {QStringLiteral("comments"), QString()},
        {QStringLiteral("encoder"), QStringLiteral("Quavix Studio")},
        {QStringLiteral("year"), QDate::currentDate().year()},
    };
}

// An unset factory and a factory that returns null both fall back to the plain region class, so
// callers need no null check.
OVLAudioRegion::Ptr OVLAudioEditor::newRegion() const
{
    OVLAudioRegion::Ptr r = mAudioRegionClass ? mAudioRegionClass() : nullptr;
    return r ? r : std::make_shared<OVLAudioRegion>();
}

// Regions already in the list are rebuilt with the new factory, so the list does not mix classes.
// Index and length are set first, then the remaining values are taken over from the old object.
void OVLAudioEditor::setAudioRegionClass(OVLAudioRegionFactory factory)
{
    mAudioRegionClass = std::move(factory);
    const Regions old = mSkippedRegions;
    mSkippedRegions.clear();
    for (const auto &r : old) {
        auto n = newRegion();
        n->initWithIndexAndLength(r->index(), r->length());
        n->takeValuesFrom(*r);
        mSkippedRegions.push_back(n);
    }
}

void OVLAudioEditor::setSkippedRegions(const Regions &regions)
{
    // Stopping comes before the refusal check, so playback ends even when the new list is then
    // turned down.
    stop();
    // The export's reader walks the list on its own thread.
    if (editsRefused())
        return;
    mSkippedRegions = regions;
}

// Serves as edit, undo and redo alike: each run registers a call to itself with the list it is
// about to replace. Refusal is tested first, so a rejected edit leaves no undo step behind.
void OVLAudioEditor::undoSkippedRegions(const Regions &regions)
{
    if (editsRefused())
        return;
    if (mUndoManager) {
        Regions old;
        // The list holds shared pointers, so the regions themselves are copied; otherwise a later
        // change to one of them would also alter the saved state.
        for (const auto &r : mSkippedRegions)
            old.push_back(r->copy());
        mUndoManager->registerUndo([this, old] { undoSkippedRegions(old); }, this);
    }
    setSkippedRegions(regions);
}

void OVLAudioEditor::replaceRegionWithRegion(const QVariantMap &replacement)
{
    stop();
    const auto me = replacement.value(kReplaceMe).value<OVLAudioRegion::Ptr>();
    const auto with = replacement.value(kReplaceWith).value<OVLAudioRegion::Ptr>();
    if (me && with)
        replaceRegion(me, with);
}

// Finds the region by value, so me may be a copy of the one in the list. The replacement takes
// over the same slot. This function does not stop playback itself, which is why the undo action
// and replaceRegionWithRegion do so first.
void OVLAudioEditor::replaceRegion(const OVLAudioRegion::Ptr &me, const OVLAudioRegion::Ptr &with)
{
    if (editsRefused())
        return;
    const auto it = std::find_if(mSkippedRegions.begin(), mSkippedRegions.end(),
                                 [&](const auto &r) { return r->isEqual(*me); });
    if (it == mSkippedRegions.end())
        return;
    // Undo swaps back the region that actually stood in the list.
    const OVLAudioRegion::Ptr replaced = *it;
    *it = with;
    if (mUndoManager)
        mUndoManager->registerUndo([this, replaced, with] { stop(); replaceRegion(with, replaced); }, this);
}

void OVLAudioEditor::setMarkers(const Markers &markers) { mMarkers = markers; }

// Sorts a copy, leaving the stored order alone because bringMarkerToFront gives that order a
// meaning. Markers that compare equal keep their stored order.
OVLAudioEditor::Markers OVLAudioEditor::sortedMarkers() const
{
    Markers sorted = mMarkers;
    std::stable_sort(sorted.begin(), sorted.end(),
                     [](const auto &a, const auto &b) { return a->compare(*b) < 0; });
    return sorted;
}

OVLAudioMarker::Ptr OVLAudioEditor::markLocation(int64_t frame)
{
    if (editsRefused())
        return nullptr;
    auto marker = OVLAudioMarker::markerWithName(
        plat::localizedString(QStringLiteral("New Marker"), QStringLiteral("OVLAudioLocalizable")), frame);
    addMarker(marker);
    return marker;
}

void OVLAudioEditor::addMarker(const OVLAudioMarker::Ptr &marker)
{
    // Duplicates are judged by value here, so a second object equal to a listed marker is dropped
    // and no undo step is registered.
    if (!marker || editsRefused() || std::any_of(mMarkers.begin(), mMarkers.end(), [&](const auto &m) { return m->isEqual(*marker); }))
        return;
    mMarkers.push_back(marker);
    if (mUndoManager)
        mUndoManager->registerUndo([this, marker] { removeMarker(marker); }, this);
}

namespace {

// The marker itself when it is in the list, else the first one equal to it: two markers may
// share a frame, and each is still its own marker.
OVLAudioEditor::Markers::iterator findMarker(OVLAudioEditor::Markers &list, const OVLAudioMarker::Ptr &marker)
{
    // Identity is tried before equality so that, of two equal markers, the one the caller holds is
    // picked. The marker is dereferenced when identity fails, so it must not be null.
    const auto it = std::find(list.begin(), list.end(), marker);
    return it != list.end() ? it : std::find_if(list.begin(), list.end(), [&](const auto &m) { return m->isEqual(*marker); });
}

} // namespace

void OVLAudioEditor::removeMarker(const OVLAudioMarker::Ptr &marker)
{
    if (!marker || editsRefused())
        return;
    const auto it = findMarker(mMarkers, marker);
    if (it == mMarkers.end())
        return;
    const OVLAudioMarker::Ptr removed = *it;
    // The slot is remembered so that undo puts the marker back where it was in the stored order,
    // not at the end.
    const size_t at = size_t(it - mMarkers.begin());
    mMarkers.erase(it);
    if (mUndoManager)
        mUndoManager->registerUndo([this, removed, at] { restoreMarker(removed, at); }, this);
}

// Unlike addMarker, this compares pointers only, so a removed marker can return even when an equal
// one is in the list.
void OVLAudioEditor::restoreMarker(const OVLAudioMarker::Ptr &marker, size_t at)
{
    if (editsRefused() || std::find(mMarkers.begin(), mMarkers.end(), marker) != mMarkers.end())
        return;
    // The list may have shrunk since the removal, so the slot is limited to its size: slot 3 in a
    // list of 2 inserts at the end.
    mMarkers.insert(mMarkers.begin() + std::ptrdiff_t(std::min(at, mMarkers.size())), marker);
    if (mUndoManager)
        mUndoManager->registerUndo([this, marker] { removeMarker(marker); }, this);
}

void OVLAudioEditor::replaceMarkerWithMarker(const QVariantMap &replacement)
{
    const auto me = replacement.value(kReplaceMe).value<OVLAudioMarker::Ptr>();
    const auto with = replacement.value(kReplaceWith).value<OVLAudioMarker::Ptr>();
    if (me && with)
        replaceMarker(me, with);
}

// Registers the swap with its arguments exchanged, so undo and redo both run through here. me must
// not be null, as the lookup may compare by value.
void OVLAudioEditor::replaceMarker(const OVLAudioMarker::Ptr &me, const OVLAudioMarker::Ptr &with)
{
    if (editsRefused())
        return;
    const auto it = findMarker(mMarkers, me);
    if (it == mMarkers.end())
        return;
    const OVLAudioMarker::Ptr replaced = *it;
    *it = with;
    if (mUndoManager)
        mUndoManager->registerUndo([this, replaced, with] { replaceMarker(with, replaced); }, this);
}

// Front means the end of the list: bringing A forward in A, B, C gives B, C, A. The others keep
// their order, and no undo step is registered.
void OVLAudioEditor::bringMarkerToFront(const OVLAudioMarker::Ptr &marker)
{
    const auto it = std::find(mMarkers.begin(), mMarkers.end(), marker);
    if (it != mMarkers.end())
        std::rotate(it, it + 1, mMarkers.end());
}

// Turns a position as heard into one in the source by adding each cut that starts at or before the
// position reached so far. With cuts of 50 frames at 100 and 20 at 300, relative 260 becomes 310
// and then 330, while 120 becomes 170 and stops there. The early break needs the cuts sorted by
// index.
int64_t OVLAudioEditor::absoluteIndexWithRelativeIndex(int64_t relative) const
{
    int64_t a = relative;
    for (const auto &s : mSkippedRegions) {
        if (!isRemoved(*s))
            continue;
        if (s->index() > a)
            break;
        a += s->length();
    }
    return a;
}

// The inverse walks the cuts from last to first, so r is compared with each start before earlier
// cuts are taken off. With the same cuts of 50 at 100 and 20 at 300, 330 becomes 310 and then 260.
// A position inside a cut collapses to the cut's start: 120 gives 100.
int64_t OVLAudioEditor::relativeIndexWithAbsoluteIndex(int64_t absolute) const
{
    int64_t r = absolute;
    for (auto it = mSkippedRegions.rbegin(); it != mSkippedRegions.rend(); ++it) {
        const OVLAudioRegion &s = **it;
        if (!isRemoved(s))
            continue;
        if (s.containsLocation(absolute))
            r = s.index();
        else if (s.index() <= r)
            r -= s.length();
    }
    return r;
}

OVLAudioRegion::Ptr OVLAudioEditor::clippedCopy(const OVLAudioRegion &region) const
{
    auto c = region.copy();
    if (c->index() < 0)
        c->setIndex(0);
    // The last frame is one before the count: a span reaching the count would ask for a frame
    // that never comes.
    const int64_t last = totalSampleCount() - 1;
    // end() is inclusive, so in a file of 1000 frames a region ending at 1200 is cut to 999. With
    // no frames at all last is -1, and the region is emptied instead of being given a negative
    // end.
    if (c->end() > last) {
        if (last < 0)
            c->setLength(0);
        else
            c->setEnd(last);
    }
    return c;
}

OVLAudioRegion::Ptr OVLAudioEditor::relativeRegionWithAbsoluteRegion(const OVLAudioRegion &region) const
{
    // Measured from the first frame that plays rather than shifted edge by edge, so a span
    // starting inside a cut or ending inside one comes out exactly as long as it plays.
    auto c = clippedCopy(region);
    int64_t first = c->index();
    // Repeats until a pass moves nothing, because leaving one cut may land in another: with cuts
    // at 100 to 149 and 150 to 159, a start of 120 moves to 150 and then to 160.
    for (bool moved = true; moved;) {
        moved = false;
        for (const auto &s : mSkippedRegions)
            if (isRemoved(*s) && s->containsLocation(first)) {
                first = s->end() + 1;
                moved = true;
            }
    }
    // For a region of 100 frames from 120 and a cut at 100 to 149, the first audible frame is 150,
    // which maps to 100, and 70 frames remain.
    const int64_t length = playbackLengthWithAbsoluteRegion(region);
    c->setIndex(relativeIndexWithAbsoluteIndex(first));
    c->setLength(length);
    return c;
}

// Subtracts from the clipped length whatever each cut takes out of it. Cuts must not overlap one
// another, or shared frames would be subtracted twice.
int64_t OVLAudioEditor::playbackLengthWithAbsoluteRegion(const OVLAudioRegion &region) const
{
    const auto c = clippedCopy(region);
    const int64_t index = c->index(), end = c->end();
    int64_t length = c->length();
    for (const auto &s : mSkippedRegions) {
        if (!isRemoved(*s))
            continue;
        // The whole-cut test comes first, so a cut equal to the region takes off its full length.
        // The later branches then deal only with cuts that cover everything or hang over one edge;
        // the + 1 is there because both ends are inclusive.
        if (s->isSubsetOfRegion(*c))
            length -= s->length();
        else if (s->isSuperSetOfRegion(*c))
            return 0;
        else if (s->containsLocation(index))
            length -= s->end() - index + 1;
        else if (s->containsLocation(end))
            length -= end - s->index() + 1;
    }
    return length;
}

OVLAudioEditor::Markers OVLAudioEditor::markersInRegion(const OVLAudioRegion &region) const
{
    Markers in;
    for (const auto &m : mMarkers)
        if (region.containsLocation(m->location()))
            in.push_back(m);
    return in;
}

// Returns new markers, so changing them leaves the document's own alone. For a region starting at
// 1000, a marker at 1200 comes back at 200.
OVLAudioEditor::Markers OVLAudioEditor::markersInAndRelativeToRegion(const OVLAudioRegion &region) const
{
    Markers out;
    for (const auto &m : markersInRegion(region))
        out.push_back(OVLAudioMarker::markerWithName(m->name(), m->location() - region.index()));
    return out;
}

// A type of -1 selects every region. The result shares its objects with the list and is not
// narrowed to the region passed in.
OVLAudioEditor::Regions OVLAudioEditor::regionsOfType(int32_t type, const OVLAudioRegion &) const
{
    Regions out;
    for (const auto &s : mSkippedRegions)
        if (type == -1 || s->type() == uint32_t(type))
            out.push_back(s);
    return out;
}

OVLAudioEditor::Regions OVLAudioEditor::regionsOfTypeRelativeToRegion(int32_t type, const OVLAudioRegion &region) const
{
    Regions out;
    const auto total = absoluteTotalRegion();
    for (const auto &s : regionsOfType(type, region)) {
        // Fades may reach beyond the audio, so both are trimmed to the whole document before being
        // compared with the region.
        auto left = s->leftFadeRegion();
        if (total && left->index() < total->index())
            left->setIndex(total->index());
        auto right = s->rightFadeRegion();
        if (total && right->end() > total->end())
            right->setEnd(total->end());
        auto c = s->copy();
        if (s->intersects(region)) {
            const auto i = s->regionByIntersectionWith(region);
            c->setIndex(i->index());
            c->setLength(i->length());
        } else if (const auto l = left->regionByIntersectionWith(region); l && l->length() > 0) {
            // Only the lead-in fade reaches the region, so the result is an empty region at the
            // fade's last visible frame with the fade shortened to the visible part. For a region
            // at 1000 to 1999 and a fade visible from 1900, that is index 1999 and fade length
            // 100, then 999 after the shift below.
            c->setIndex(l->end());
            c->setLength(0);
            c->setFadeLength(int32_t(l->length()));
        } else if (const auto t = right->regionByIntersectionWith(region); t && t->length() > 0) {
            // The mirrored case: only the trailing fade is visible, so the empty region sits where
            // that fade enters.
            c->setIndex(t->index());
            c->setLength(0);
            c->setFadeLength(int32_t(t->length()));
        } else {
            continue;
        }
        // The length is saved and written back, so the shift cannot change it whatever setIndex
        // does to the end.
        const int64_t length = c->length();
        c->setIndex(c->index() - region.index());
        c->setLength(length);
        out.push_back(c);
    }
    return out;
}

// x runs from 0 at the start of the fade to 1 at its end. The logarithmic curves pin their loud
// end to 1 because log10(11) is about 1.04; halfway they give about 0.78. Constant gain ignores x,
// and an unknown curve leaves the sample as it is.
float OVLAudioEditor::fadeGain(int32_t curve, float x, float parameter)
{
    switch (curve) {
    case OVLAudioRegion::kCurveLogarithmicIn: return x == 1.0f ? 1.0f : std::log10(1.0f + 10.0f * x);
    case OVLAudioRegion::kCurveLogarithmicOut: return x == 0.0f ? 1.0f : std::log10(1.0f + 10.0f * (1.0f - x));
    case OVLAudioRegion::kCurveSquareIn: return x * x;
    case OVLAudioRegion::kCurveSquareOut: return (1.0f - x) * (1.0f - x);
    case OVLAudioRegion::kCurveLinearIn: return x;
    case OVLAudioRegion::kCurveLinearOut: return 1.0f - x;
    case OVLAudioRegion::kFadeConstantGain: return parameter;
    default: return 1.0f;
    }
}

OSStatus OVLAudioEditor::readPacketsAtLocation(int64_t *ioLocation, uint32_t *ioFrames, AudioBufferList *ioData)
{
    // One lock spans the seek, the read and the report of the new position, so another reader
    // taking this lock cannot move the position in between. Seeking only on a mismatch lets
    // consecutive reads continue without one.
    std::lock_guard lock(mLock);
    if (readLocation() != *ioLocation)
        setReadLocation(*ioLocation);
    const OSStatus s = readPackets(ioFrames, ioData);
    *ioLocation = readLocation();
    return s;
}

OSStatus OVLAudioEditor::readPacketsAtLocation(int64_t *ioLocation, uint32_t *ioFrames, AudioBufferList *ioData,
                                               bool skipAllRegions, bool applyFade)
{
    std::lock_guard lock(mLock);
    if (readLocation() != *ioLocation)
        setReadLocation(*ioLocation);
    const OSStatus s = readPackets(ioFrames, ioData, nullptr, skipAllRegions, applyFade);
    *ioLocation = readLocation();
    return s;
}

// Scales the elements of a buffer that stands for the covered span, whatever the number of frames
// behind each element. Elements outside the fade are left untouched.
void OVLAudioEditor::applyFade(const OVLAudioRegion &fade, float *samples, uint32_t count,
                               uint32_t /*framesPerSample*/, const OVLAudioRegion &covered)
{
    if (count == 0 || !samples || !fade.intersects(covered))
        return;
    // The intersection by hand: readers call this on audio threads.
    const int64_t xIndex = std::max(fade.index(), covered.index());
    const int64_t xEnd = std::min(fade.end(), covered.end());
    // Frames per element: 1000 covered frames in 100 elements give a step of 10. With covered
    // starting at 0, a fade at 200 to 599 then begins at element 20 and ends at element 60.
    const double step = double(covered.length()) / count;
    if (!(step > 0))
        return;
    const int64_t first = int64_t(std::floor(double(xIndex - covered.index()) / step));
    const int64_t last = std::min<int64_t>(int64_t(std::ceil(double(xEnd - covered.index()) / step)), count - 1);
    const float fadeLength = float(fade.length());
    for (int64_t i = std::max<int64_t>(first, 0); i <= last; ++i) {
        // Each element is judged at its far edge, hence i + 1. With a step of 10 and a fade of 400
        // frames starting at 200, element 20 stands at frame 210, which is 10 / 400 = 0.025 into
        // the fade.
        const int64_t offset = int64_t(step * double(i + 1));
        const int64_t pos = offset + covered.index() - fade.index();
        // A fade of no length is over at once; rounding never puts an element before it.
        const float at = fadeLength > 0 ? std::clamp(float(pos) / fadeLength, 0.0f, 1.0f) : 1.0f;
        samples[i] = std::clamp(samples[i] * fadeGain(fade.fadeType(), at, fade.fadeParameter()), -1.0f, 1.0f);
    }
}

// Levels are kept for two tracks. Here and in the accessors below, a higher track number is
// ignored on writing and reads as 0.
void OVLAudioEditor::setSamplesNativeMax(float max, uint32_t track)
{
    if (track < 2)
        mSamplesNativeMax[track] = max;
}

float OVLAudioEditor::samplesNativeMaxForTrack(uint32_t track) const { return track < 2 ? mSamplesNativeMax[track] : 0; }

void OVLAudioEditor::setSum(double sum, uint32_t track)
{
    if (track < 2)
        mSamplesSum[track] = sum;
}

double OVLAudioEditor::sumForTrack(uint32_t track) const { return track < 2 ? mSamplesSum[track] : 0; }

void OVLAudioEditor::setSquaredSamplesSum(double sum, uint32_t track)
{
    if (track < 2)
        mSquaredSamplesSum[track] = sum;
}

double OVLAudioEditor::squaredSamplesSumForTrack(uint32_t track) const { return track < 2 ? mSquaredSamplesSum[track] : 0; }

void OVLAudioEditor::setRMS(double rms, uint32_t track)
{
    if (track < 2)
        mRMS[track] = rms;
}

double OVLAudioEditor::rmsForTrack(uint32_t track) const { return track < 2 ? mRMS[track] : 0; }

void OVLAudioEditor::setNormalizedMax(float max, uint32_t track)
{
    if (track >= 2)
        return;
    mNormalizedMax[track] = max;
    // Heard at once, also while playing: the graph's track volume and the stereo mixer's
    // crosspoints carry the gain. A running export keeps the gain it started with.
    const float g = normalizeScaleFactorForTrack(track);
    // The graph may have fewer input tracks than the two kept here, so the second one is not sent
    // to a graph with a single input.
    if (mEffectsGraph && !isExporting() && track < mEffectsGraph->inputTracks())
        mEffectsGraph->setVolume(g, track);
    mPlayback->setStereoTrackGain(track, g);
}

float OVLAudioEditor::normalizedMaxForTrack(uint32_t track) const { return track < 2 ? mNormalizedMax[track] : 0; }

void OVLAudioEditor::setNormalizedMaxWithDict(const QVariantMap &values)
{
    // Missing entries convert to 0, so a map without a track addresses track 0.
    setNormalizedMax(values.value(QStringLiteral("normalizedMax")).toFloat(),
                     values.value(QStringLiteral("track")).toUInt());
}

// Gain that lifts the measured peak to the target: a native peak of 0.5 and a target of 1.0 give
// 2. A silent track has no peak to divide by and gets 0, and with normalization off the gain is 1.
float OVLAudioEditor::normalizeScaleFactorForTrack(uint32_t track) const
{
    if (!mAppliesNormalization)
        return 1.0f;
    const float native = samplesNativeMaxForTrack(track);
    return native > 0 ? normalizedMaxForTrack(track) / native : 0.0f;
}

// Equals the target for a track with a peak, as in 0.5 * 2 = 1.0, and the native peak when
// normalization is off.
float OVLAudioEditor::maxAfterNormalizationForTrack(uint32_t track) const
{
    return samplesNativeMaxForTrack(track) * normalizeScaleFactorForTrack(track);
}
