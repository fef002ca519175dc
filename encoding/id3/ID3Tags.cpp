// The module that writes MP3 tags with TagLib (OVLID3Tags.h).
#include "OVLID3Tags.h"

#include <id3v2tag.h>
#include <mpegfile.h>
#include <textidentificationframe.h>

#include <type_traits>

namespace {

// The type is named because TagLib would otherwise read the bytes as Latin-1 and garble other
// characters.
TagLib::String utf8(const char *text)
{
    return TagLib::String(text, TagLib::String::UTF8);
}

} // namespace

// A null text field leaves the file's present value alone.
extern "C" __attribute__((visibility("default"))) int qv_id3_write_v1(const char *path, const QVID3Fields *fields)
{
    // The build stops if this signature departs from the type that callers use.
    static_assert(std::is_same_v<decltype(&qv_id3_write_v1), QVID3WriteFunction>);
    // Nothing thrown may cross the C interface.
    try {
        // False skips reading the audio properties, which writing tags does not need.
        TagLib::MPEG::File f(path, false);
        if (!f.isValid())
            return kQVID3NotMPEG;
        // True makes a tag when the file has none, so t can be used without a check.
        TagLib::ID3v2::Tag *t = f.ID3v2Tag(true);
        if (fields->title)
            t->setTitle(utf8(fields->title));
        if (fields->artist)
            t->setArtist(utf8(fields->artist));
        if (fields->album)
            t->setAlbum(utf8(fields->album));
        if (fields->genre)
            t->setGenre(utf8(fields->genre));
        if (fields->comment)
            t->setComment(utf8(fields->comment));
        if (fields->encoder) {
            // Old frames go first, or the file would hold two. addFrame takes ownership of the new
            // one, so it is not deleted here.
            t->removeFrames("TENC");
            auto *frame = new TagLib::ID3v2::TextIdentificationFrame("TENC", TagLib::String::UTF8);
            frame->setText(utf8(fields->encoder));
            t->addFrame(frame);
        }
        // A number cannot be null, so a flag tells whether it was given.
        if (fields->hasYear)
            t->setYear(fields->year);
        // StripNone keeps other kinds of tag in the file, and DoNotDuplicate stops values being
        // copied between ID3v1 and ID3v2.
        return f.save(TagLib::MPEG::File::ID3v2, TagLib::File::StripNone, TagLib::ID3v2::v4,
                      TagLib::File::DoNotDuplicate)
                   ? kQVID3Written
                   : kQVID3NotSaved;
    } catch (...) {
        return kQVID3NotSaved;
    }
}
