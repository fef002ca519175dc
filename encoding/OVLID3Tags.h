#pragma once
// The MP3 tag pass's one call into TagLib. TagLib lives in a module of ours (encoding/id3), opened
// at the first MP3 tag pass: linked into the program, its C++ symbols cost every start their
// binding. A plain C interface, so that the module's TagLib never meets the program's.

extern "C" {

// UTF-8 texts; a null one leaves its frame as it is.
struct QVID3Fields {
    const char *title;
    const char *artist;
    const char *album;
    const char *genre;
    const char *comment;
    const char *encoder; // replaces every TENC frame
    int hasYear;
    unsigned year;
};

enum QVID3Result { kQVID3Written = 0, kQVID3NotMPEG = 1, kQVID3NotSaved = 2 };

// Writes an ID3v2.4 tag into the MPEG file at `path` in place: a QVID3Result.
typedef int (*QVID3WriteFunction)(const char *path, const QVID3Fields *fields);

} // extern "C"

// The entry's name: a new version of the interface takes a new name, so that a module of another
// build is refused rather than called.
#define QV_ID3_WRITE_ENTRY "qv_id3_write_v1"
// The module's file name, in "quavix-studio" below the library folder.
#define QV_ID3_MODULE_NAME "quavix-id3.so"
