// The engine's settings dictionary, encode settings with their previewers, and the estimates of
// an export.
#include "OVLAudioEditor.h"

#include "DictionaryValues.h"
#include "Defaults.h"
#include "FourCC.h"
#include "LocalizedString.h"
#include "OVLAudioBuffers.h"
#include "OVLAudioFileWriterCatalogue.h"
#include "OVLFileRef.h"
#include "OVLMultiAudioGraph.h"
#include "OVLPreviewConverter.h"
#include "QVIdentity.h"

#include <algorithm>
#include <cmath>

namespace {

// These keys are used both by settings() to write and by setSettings() to read, so changing a
// string means dictionaries already written under the old one lose that entry when they are
// applied.
const QString kEncodeSettings = QStringLiteral("EncodeSettings");
const QString kGraphSettings = QStringLiteral("GraphSettings");
const QString kEdits = QStringLiteral("Edits");
const QString kMarkers = QStringLiteral("Markers");
const QString kTags = QStringLiteral("Tags");
const QString kFileType = QStringLiteral("fileType");
const QString kEncoderSettings = QStringLiteral("encoderSettings");

} // namespace

// The description starts zeroed, so a rate that was never filled in reads as 0; duration() and
// estimatedFileSize() both test for that before dividing.
float OVLAudioEditor::samplesPerSecond()
{
    AudioStreamBasicDescription d{};
    getExtractionAudioDescription(&d);
    return float(d.mSampleRate);
}

// Installing a graph also switches it on, whatever the enabled flag held before. The accessors
// below test the pointer and not the flag, since the graph may be null.
void OVLAudioEditor::setEffectsGraph(std::shared_ptr<OVLMultiAudioGraph> graph)
{
    mEffectsGraph = std::move(graph);
    mEffectsGraphEnabled = true;
}

float OVLAudioEditor::leftOutputLevel() { return mEffectsGraph ? mEffectsGraph->leftOutputLevel() : 0.0f; }

float OVLAudioEditor::rightOutputLevel() { return mEffectsGraph ? mEffectsGraph->rightOutputLevel() : 0.0f; }

void OVLAudioEditor::setBuffersRealtimeAudio(bool buffers)
{
    if (mEffectsGraph)
        mEffectsGraph->setBuffersRealtimeAudio(buffers);
}

bool OVLAudioEditor::buffersRealtimeAudio() const { return mEffectsGraph && mEffectsGraph->buffersRealtimeAudio(); }

// ---- settings dictionary -----------------------------------------------------------------------

QVariantMap OVLAudioEditor::settings()
{
    QVariantMap s;
    s.insert(kEncodeSettings, encodeSettings());
    // Without a graph the key is left out altogether, and setSettings() then leaves the graph
    // alone.
    if (mEffectsGraph)
        s.insert(kGraphSettings, graphSettings());
    s.insert(kEdits, serializableRemovedRegions());
    s.insert(kMarkers, serializableMarkers());
    s.insert(kTags, mTags);
    // Written for readers of the dictionary; setSettings() does not take it back.
    s.insert(QStringLiteral("duration"), duration());
    return s;
}

void OVLAudioEditor::setSettings(const QVariantMap &settings)
{
    const QVariant encode = settings.value(kEncodeSettings);
    // encodeSettings() yields an empty map when there is no encoder to describe, so an empty entry
    // counts as "nothing saved" and the current encoder stays.
    if (encode.typeId() == QMetaType::QVariantMap && !encode.toMap().isEmpty())
        setEncodeSettings(encode.toMap());
    if (const QVariant graph = settings.value(kGraphSettings); graph.typeId() == QMetaType::QVariantList)
        setGraphSettings(graph.toList());
    // Unlike the other entries this one is applied unconditionally: a dictionary without edits
    // gives an empty list, which clears the present regions. Missing markers or tags leave the
    // present ones untouched.
    setSerializableRegions(settings.value(kEdits).toList());
    if (const QVariant markers = settings.value(kMarkers); markers.typeId() == QMetaType::QVariantList)
        setSerializableMarkers(markers.toList());
    if (const QVariant tags = settings.value(kTags); tags.typeId() == QMetaType::QVariantMap)
        mTags = tags.toMap();
}

QVariantList OVLAudioEditor::serializableRemovedRegions() const
{
    QVariantList out;
    for (const auto &r : mSkippedRegions)
        out.append(r->asDictionary());
    return out;
}

// Entries that are not dictionaries are dropped. The list is completed first and handed over in
// one call, so it replaces the regions as a whole and doesn't merge with them.
void OVLAudioEditor::setSerializableRegions(const QVariantList &regions)
{
    Regions list;
    for (const QVariant &v : regions) {
        if (v.typeId() != QMetaType::QVariantMap)
            continue;
        auto r = OVLAudioRegion::regionWithDictionary(v.toMap(), mAudioRegionClass);
        // Forced for silenced regions after the dictionary has been read, so it overrides whatever
        // the entry held.
        if (r->type() == OVLAudioRegion::kTypeSilenced)
            r->setShowBoth(true);
        list.push_back(r);
    }
    setSkippedRegions(list);
}

QVariantList OVLAudioEditor::serializableMarkers() const
{
    QVariantList out;
    for (const auto &m : mMarkers)
        out.append(m->asDictionary());
    return out;
}

void OVLAudioEditor::setSerializableMarkers(const QVariantList &markers)
{
    Markers list;
    for (const QVariant &v : markers)
        if (v.typeId() == QMetaType::QVariantMap)
            list.push_back(OVLAudioMarker::markerWithDictionary(v.toMap()));
    setMarkers(list);
}

QVariantList OVLAudioEditor::graphSettings() { return mEffectsGraph ? mEffectsGraph->serializableArray() : QVariantList(); }

void OVLAudioEditor::setGraphSettings(const QVariantList &settings)
{
    if (mEffectsGraph)
        mEffectsGraph->setWithArray(settings);
}

// Takes the full settings and overwrites just markers and edits with their versions relative to
// the region. The remaining entries, duration included, still describe the whole document.
QVariantMap OVLAudioEditor::settingsRelativeToRegion(const OVLAudioRegion &region)
{
    QVariantMap s = settings();
    QVariantList markers, edits;
    for (const auto &m : markersInAndRelativeToRegion(region))
        markers.append(m->asDictionary());
    for (const auto &r : regionsOfTypeRelativeToRegion(-1, region))
        edits.append(r->asDictionary());
    s.insert(kMarkers, markers);
    s.insert(kEdits, edits);
    return s;
}

// ---- encode settings ---------------------------------------------------------------------------

QVariantMap OVLAudioEditor::encodeSettings()
{
    const auto &previewers = mPlayback->trackPreviewers();
    const uint32_t fileType = mPlayback->fileType();
    // The empty test must come first, as front() on an empty vector is undefined. The first
    // track's previewer speaks for all tracks.
    if (previewers.empty() || fileType == 0 || !previewers.front()->encoder())
        return {};
    const QVariantMap encoder = previewers.front()->encoder()->settings();
    if (encoder.isEmpty())
        return {};
    return {{kFileType, fileType}, {kEncoderSettings, encoder}};
}

OSStatus OVLAudioEditor::setEncodeSettings(const QVariantMap &settings)
{
    const uint32_t fileType = uint32_t(editordict::bits64(settings.value(kFileType)).value_or(0));
    const QVariant encoderValue = settings.value(kEncoderSettings);
    const bool hasEncoder = encoderValue.typeId() == QMetaType::QVariantMap;
    const QVariantMap encoder = encoderValue.toMap();
    const uint32_t bitRate = uint32_t(editordict::bits64(encoder.value(QStringLiteral("bitRate"))).value_or(0));
    const uint32_t quality = uint32_t(editordict::bits64(encoder.value(QStringLiteral("quality"))).value_or(0));
    // Equal settings return before the previewers are rebuilt and before anything is announced.
    // The whole map is compared, so one extra key is enough to count as a change.
    if (!canPlay() || settings == encodeSettings())
        return 0;

    const OSStatus result = mPlayback->switchPreviewFormat(hasEncoder, encoder, fileType, bitRate, quality);
    // Announced whatever the result: after a failure the previous previewers remain, and observers
    // simply read the old values again.
    notifyKey(QStringLiteral("estimatedFileSize"));
    notifyKey(QStringLiteral("encodeSettings"));
    return result;
}

QString OVLAudioEditor::audioSettingsDescription()
{
    const QVariantMap s = encodeSettings();
    const QString name =
        OVLAudioFileWriterCatalogue::formatNameForFileType(uint32_t(s.value(kFileType).toULongLong()));
    if (name.isNull())
        return {};
    // The two-argument arg() substitutes both places in a single pass, so a percent sequence
    // inside the format name is not expanded.
    return QStringLiteral("%1, %2").arg(name, OVLAudioConverter::descriptionWithEncoderSettings(
                                                  s.value(kEncoderSettings).toMap()));
}

// ---- estimates ----------------------------------------------------------------------------------

float OVLAudioEditor::duration()
{
    const int64_t length = totalLengthVisible(false);
    const float rate = samplesPerSecond();
    // Divided in double and narrowed only at the end, because a float cannot hold large frame
    // counts exactly. 441000 frames at 44100 give 10.0.
    return length > 0 && rate != 0 ? float(double(length) / rate) : 0.0f;
}

uint32_t OVLAudioEditor::estimatedFileSize()
{
    const QVariantMap encoder = encodeSettings().value(kEncoderSettings).toMap();
    const AudioStreamBasicDescription d = OVLGetASBDFromDictionary(encoder);
    const auto visible = totalRegionVisible(false);
    const double length = visible ? double(visible->length()) : 0.0;
    const float rate = samplesPerSecond();
    const double seconds = length > 0 && rate > 0 ? length / rate : length;
    double size;
    if (d.mFormatID == kAudioFormatAppleLossless) {
        // 0.5 is what a stored value of 16 gives (16 * 0.03125), and a stored 24 gives 0.75. The
        // default holds when the preference is neither a readable number nor a string; a string
        // that doesn't parse as a whole number becomes 0, and so does the estimate.
        double bits = 0.5;
        const QVariant stored = plat::Defaults::standard(QStringLiteral(QV_APP_ID))
                                    .value(QStringLiteral("AppleLosslessPreservedBits"));
        if (const auto n = editordict::real32(stored))
            bits = double(*n) * 0.03125;
        else if (stored.typeId() == QMetaType::QString)
            bits = double(stored.toString().trimmed().toLongLong()) * 0.03125;
        // Scales linearly with sample rate and channel count. One minute of 44100 Hz stereo at the
        // default 0.5 comes to 60 * 270336 * 0.5 = 8110080 bytes.
        size = seconds * 270336.0 * double(float(d.mSampleRate / 44100.0)) * bits * (d.mChannelsPerFrame * 0.5);
    } else if (encoder.contains(QStringLiteral("bitRate"))) {
        // Bits to bytes: 128000 over 60 seconds gives 960000.
        size = seconds * double(editordict::bits64(encoder.value(QStringLiteral("bitRate"))).value_or(0)) * 0.125;
    } else {
        // Packets per second times bytes per packet; 4-byte packets of one frame at 44100 Hz make
        // 176400 bytes a second. The test avoids dividing by zero when the description is empty.
        size = d.mFramesPerPacket ? seconds * d.mSampleRate * d.mBytesPerPacket / d.mFramesPerPacket : 0.0;
    }
    // Written as a negation so that NaN also ends up as 0.
    if (!(size > 0))
        return 0;
    // Converting a double beyond the 32-bit range is undefined, so larger sizes are pinned to the
    // maximum.
    return size >= 4294967295.0 ? 4294967295u : uint32_t(size);
}

bool OVLAudioEditor::sizeIsExact()
{
    // Core Audio sets bytes per packet to 0 when packet sizes vary, so a nonzero value means the
    // size follows directly from the length.
    return OVLGetASBDFromDictionary(encodeSettings().value(kEncoderSettings).toMap()).mBytesPerPacket != 0;
}

// ---- activity ----------------------------------------------------------------------------------

QVariantMap OVLAudioEditor::activityStatus()
{
    const auto ref = fileRef();
    const QString name = ref ? ref->name() : QString();
    const QString table = QStringLiteral("OVLAudioLocalizable");
    // Loading takes precedence and reports no measurable progress. Every other state gets the
    // export dictionary, so the caller has to know that an export is running.
    if (isLoading())
        return {{QStringLiteral("title"), plat::localizedString(QStringLiteral("Loading..."), table) + name},
                {QStringLiteral("progress"), 0.0},
                {QStringLiteral("remaining"), 0.0},
                {QStringLiteral("indeterminate"), true}};
    // The rate is filled in after translation, so each translated string must keep the "%.1f"
    // literally. A rate of 12.34 shows as 12.3.
    return {{QStringLiteral("title"), plat::localizedString(QStringLiteral("Exporting..."), table) + name},
            {QStringLiteral("progress"), double(exportProgress())},
            {QStringLiteral("remaining"), exportTimeRemaining()},
            {QStringLiteral("message"), plat::localizedString(QStringLiteral("Rate: %.1f x"), table)
                                            .replace(QStringLiteral("%.1f"), QString::number(exportRate(), 'f', 1))}};
}
