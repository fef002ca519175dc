// What the sessions, the session editor's format tab and the scripting model take from the
// encoders and the file-type catalogue, pinned in one place: changing any row breaks stored
// sessions, file names or scripts.
#include "FourCC.h"
#include "OVLAudioConverter.h"
#include "OVLAudioFileWriter.h"
#include "OVLCoreAudioConverter.h"
#include "OVLLameConverter.h"

#include <gtest/gtest.h>

#include <cstring>

using plat::fourcc;

TEST(SessionFacingServices, FileTypesConvertersNamesAndExtensions)
{
    // None stands for types no converter takes. The cast of a null converter is null too, so both
    // checks below then expect false.
    enum Kind { Lame, Platform, None };
    const struct {
        uint32_t fileType;
        Kind converter;
        const char *formatName; // nullptr: the catalogue has none
        const char *extension;  // nullptr: none
    } table[] = {
        {fourcc("MPG3"), Lame, "MP3", "mp3"},
        {fourcc("AIFF"), Platform, "AIFF", "aiff"},
        {fourcc("AIFC"), Platform, "AIFC", "aifc"},
        {fourcc("WAVE"), Platform, "WAVE", "wav"},
        {fourcc("caff"), Platform, "CAF", "caf"},
        {fourcc("m4af"), Platform, "Apple MPEG-4 Audio", "m4a"},
        {fourcc("m4bf"), Platform, "MPEG4 Bookmarkable", "m4b"},
        {fourcc("MooV"), Platform, "QuickTime Movie", "mov"},
        {fourcc("zzzz"), None, nullptr, nullptr},
        {0, None, nullptr, nullptr},
    };
    for (const auto &row : table) {
        const std::string type = plat::fourccString(row.fileType).toStdString();
        const auto converter = OVLAudioConverter::initWithFileType(row.fileType);
        EXPECT_EQ(bool(std::dynamic_pointer_cast<OVLLameConverter>(converter)), row.converter == Lame) << type;
        EXPECT_EQ(bool(std::dynamic_pointer_cast<OVLCoreAudioConverter>(converter)), row.converter == Platform)
            << type;
        const QString name = OVLAudioFileWriter::formatNameForFileType(row.fileType);
        // A missing name must be a null string, not just an empty one, whereas a missing extension
        // only has to be empty.
        EXPECT_EQ(name.isNull(), row.formatName == nullptr) << type;
        if (row.formatName) {
            EXPECT_EQ(name, row.formatName) << type;
        }
        const QString extension = OVLAudioFileWriter::pathExtensionForFileType(row.fileType);
        EXPECT_EQ(extension.isEmpty(), row.extension == nullptr) << type;
        if (row.extension) {
            EXPECT_EQ(extension, row.extension) << type;
        }
    }
}

// Follows one MP3 description from the defaults through the stored dictionary and back, then
// changes the channel count on a live converter. The values are those that stored settings and
// scripts rely on.
TEST(SessionFacingServices, MP3DefaultsAndChannelModes)
{
    EXPECT_EQ(OVLLameConverter::defaultQuality(), 64u);
    EXPECT_EQ(OVLLameConverter::defaultBitrate(), 128000u);
    AudioStreamBasicDescription d{};
    ASSERT_EQ(OVLLameConverter::defaultOutputDescription(&d, fourcc("MPG3")), 0);
    EXPECT_EQ(d.mSampleRate, 44100.0);
    EXPECT_EQ(d.mFormatID, fourcc(".mp3"));
    EXPECT_EQ(d.mChannelsPerFrame, 2u);
    EXPECT_EQ(d.mFramesPerPacket, 1152u);
    // Nine different values, so that a refused call which still wrote or cleared a field would
    // show in the comparison.
    AudioStreamBasicDescription untouched{1, 2, 3, 4, 5, 6, 7, 8, 9};
    const AudioStreamBasicDescription before = untouched;
    // The error is a four-character code read as a signed 32-bit status, hence the cast.
    EXPECT_EQ(OVLLameConverter::defaultOutputDescription(&untouched, fourcc("AIFF")), int32_t(fourcc("typ?")));
    // A byte comparison works here because the struct is one double and eight 32-bit integers, 40
    // bytes with no padding between them.
    EXPECT_EQ(memcmp(&untouched, &before, sizeof before), 0);
    AudioStreamBasicDescription aiff{};
    EXPECT_EQ(OVLCoreAudioConverter::defaultOutputDescription(&aiff, fourcc("AIFF")), 0);
    EXPECT_EQ(aiff.mFormatID, fourcc("lpcm"));

    // The dictionary form sessions store: exactly the nine keys, and back.
    const QVariantMap dict = OVLAudioConverter::dictionaryWithASBD(d);
    // QVariantMap returns its keys in sorted order, so the expected list is alphabetical and not
    // in the struct's field order. An additional key fails the test just as a missing one does.
    EXPECT_EQ(dict.keys(), QStringList({"mBitsPerChannel", "mBytesPerFrame", "mBytesPerPacket", "mChannelsPerFrame",
                                        "mFormatFlags", "mFormatID", "mFramesPerPacket", "mReserved",
                                        "mSampleRate"}));
    const AudioStreamBasicDescription back = OVLAudioConverter::asbdWithDictionary(dict);
    // Every field has to survive the trip bit for bit, including the sample rate's double and
    // mReserved.
    EXPECT_EQ(memcmp(&d, &back, sizeof d), 0);

    // Channel counts in encoder settings: 1 mono, 3 joint stereo (scripts' 'Jstr'), else stereo.
    auto mp3 = OVLLameConverter::initWithFileType(fourcc("MPG3"));
    ASSERT_TRUE(mp3);
    // The order matters: the loop ends on 2, so the settings described further down read "Stereo".
    // The 3 is a mode and not a count of channels, and it must come back from the settings as 3.
    for (uint32_t count : {1u, 3u, 2u}) {
        EXPECT_EQ(mp3->setNumberChannels(count), 0);
        EXPECT_EQ(mp3->settings().value("mChannelsPerFrame").toUInt(), count);
    }
    EXPECT_EQ(mp3->settings().value("bitRate").toUInt(), 128000u);
    EXPECT_TRUE(mp3->settings().contains("quality"));
    // The text is built from the settings map alone: 44100 becomes 44.1kHz and 128000 becomes
    // 128kbps.
    EXPECT_EQ(OVLAudioConverter::descriptionWithEncoderSettings(mp3->settings()), "Stereo, 44.1kHz, 128kbps");
    // The base answers "not supported" for a bit depth.
    EXPECT_EQ(mp3->setBitsPerChannel(24), -1);
}
