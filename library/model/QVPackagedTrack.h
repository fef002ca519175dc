#pragma once
// A packaged track: one library track given to another user as a folder "<name>.qvpt" holding
// Contents/PkgInfo ("qVprqVpt"), Contents/Info.plist (a copy of the track's meta list, when it
// has one) and Contents/Resources/Audio/0.<ext> (a copy of its original). The writer and the
// reader; the library window wraps them in its save panel and progress sheet.
//
// Any thread (the library serialises its own changes). Both may take long: copies of audio.
#include "OVLFileRef.h"

#include "Error.h"
#include "FourCC.h"

#include <QByteArray>
#include <QString>
#include <QVariantMap>

#include <optional>

class OVLLibraryModel;

class QVPackagedTrack {
public:
    QVPackagedTrack() = delete;

    static constexpr int32_t kMetaCopyError = int32_t(plat::fourcc("!met"));
    static constexpr int32_t kOriginalCopyError = int32_t(plat::fourcc("!org"));
    // Largest Info.plist read back: a meta list holds settings, not audio.
    static constexpr qint64 kMaxInfoPlistBytes = 8 * 1024 * 1024;

    static QString pathExtension() { return QStringLiteral("qvpt"); }

    // Writes the bundle of the file's track at path, replacing what is there only once the new
    // bundle is complete. The bundle's reference; null without an error for a track without an
    // original or a path whose folder does not exist; null with '!met' or '!org' when a copy
    // failed (nothing is left behind, and what was at path is untouched).
    static OVLFileRef::Ptr exportFile(OVLLibraryModel &library, const OVLFileRef::Ptr &file, const QString &path,
                                      plat::Error *error);

    // Adds the bundle's audio to the library's top group as a track named after the bundle
    // (numbered when taken) with the bundle's meta, and answers the new original; null when the
    // bundle is not one or its audio cannot be taken. Only a regular file inside the bundle is
    // read, never through a link.
    static OVLFileRef::Ptr importPackagedTrack(OVLLibraryModel &library, const OVLFileRef::Ptr &bundle,
                                               plat::Error *error = nullptr);

    // The bundle's meta dictionary from the bytes of its Info.plist: the "User" dictionary, or
    // nothing when the bytes are no dictionary list or hold no dictionary there.
    static std::optional<QVariantMap> userMetaFromInfoPlist(const QByteArray &bytes);
};
