/*
 * Sends an exporter's files to a media player's library or portable device, one handler call per
 * file, on a background thread. The source type, source name and playlist select where the files
 * go and are stored, copied and compared with the exporter's other settings. A run prepares first,
 * makes renamed local copies, adds them in order until one fails, deletes the copies and then
 * announces the end. An in-progress flag decides whether a bridge failure ends the export or is
 * only logged.
 */
#include "OVLiTunesExporter.h"

#include "BackgroundWork.h"
#include "OVLExportDestination.h"
#include "OVLHandlerRunner.h"

#include <QDir>

#include <limits>

namespace {
const QString kSourceTypeKey = QStringLiteral("sourceType");
const QString kSourceNameKey = QStringLiteral("sourceName");
const QString kPlaylistKey = QStringLiteral("playlist");

// Qt's == treats a null and an empty string as equal; here they differ, because the saved
// dictionary leaves out a null field but keeps an empty one.
bool sameString(const QString &a, const QString &b)
{
    return a.isNull() == b.isNull() && a == b;
}
} // namespace

void OVLiTunesExporterRegister()
{
    OVLExporter::registerClass(OVLiTunesExporter::kClassName, [] { return OVLExporter::make<OVLiTunesExporter>(); });
}

void OVLiTunesExporter::init()
{
    OVLExporter::init();
    miTunesCommands.setDelegate(this);
}

bool OVLiTunesExporter::initWithDictionary(const QVariantMap &dictionary, plat::Error *error)
{
    if (!OVLExporter::initWithDictionary(dictionary, error))
        return false;
    // A missing key or a value that is not a string leaves the field as it was, so a partial
    // dictionary does not make loading fail.
    for (auto [key, field] : {std::pair{kSourceTypeKey, &mSourceType}, std::pair{kSourceNameKey, &mSourceName},
                              std::pair{kPlaylistKey, &mPlaylist}}) {
        if (dictionary.value(key).typeId() == QMetaType::QString)
            *field = dictionary.value(key).toString();
    }
    return true;
}

QVariantMap OVLiTunesExporter::encodeAsDictionary() const
{
    QVariantMap d = OVLExporter::encodeAsDictionary();
    if (!mSourceType.isNull())
        d.insert(kSourceTypeKey, mSourceType);
    if (!mSourceName.isNull())
        d.insert(kSourceNameKey, mSourceName);
    if (!mPlaylist.isNull())
        d.insert(kPlaylistKey, mPlaylist);
    return d;
}

void OVLiTunesExporter::copySettingsTo(OVLExporter &copy) const
{
    OVLExporter::copySettingsTo(copy);
    // The cast is unchecked: copy must be of this class, as the object from makeEmpty is.
    auto &c = static_cast<OVLiTunesExporter &>(copy);
    c.mSourceType = mSourceType;
    c.mSourceName = mSourceName;
    c.mPlaylist = mPlaylist;
}

bool OVLiTunesExporter::isEqualToExporter(const OVLExporter &other) const
{
    const auto *o = dynamic_cast<const OVLiTunesExporter *>(&other);
    return o && OVLExporter::isEqualToExporter(other) && sameString(mSourceType, o->mSourceType) &&
           sameString(mSourceName, o->mSourceName) && sameString(mPlaylist, o->mPlaylist);
}

QString OVLiTunesExporter::sourceName() const
{
    return mSourceType == OVLLibrarySource ? QStringLiteral("Library") : mSourceName;
}

float OVLiTunesExporter::progress() const
{
    // NaN stands for unknown progress. It compares unequal even to itself, so callers have to test
    // for it with isnan.
    return std::numeric_limits<float>::quiet_NaN();
}

QString OVLiTunesExporter::suggestedName() const
{
    const QString source = sourceName();
    if (mSourceType.isEmpty() || source.isEmpty())
        return QString(QLatin1String(""));
    // With source "Nano" and playlist "Road" this gives "Road", while description gives "Nano -
    // Road".
    return mPlaylist.isEmpty() ? source : mPlaylist;
}

QString OVLiTunesExporter::description() const
{
    const QString source = sourceName();
    if (mSourceType.isEmpty() || source.isEmpty())
        return QString(QLatin1String(""));
    return mPlaylist.isEmpty() ? source : QStringLiteral("%1 - %2").arg(source, mPlaylist);
}

QString OVLiTunesExporter::summaryText() const
{
    // This uses the stored name, so a library exporter without one gives an empty text here
    // although sourceName answers "Library".
    if (mSourceName.isEmpty())
        return QString(QLatin1String(""));
    return mPlaylist.isEmpty() ? mSourceName : QStringLiteral("%1 - %2").arg(mSourceName, mPlaylist);
}

OVLExportDestination *OVLiTunesExporter::destination() const
{
    return mSourceType == OVLiPodSource ? OVLExportDestination::iPodDestination()
                                        : OVLExportDestination::iTunesDestination();
}

bool OVLiTunesExporter::exportFiles(plat::Error *error)
{
    if (!_prepareForExport(error))
        return false;
    // The shared pointer captured by the task keeps the exporter alive until the background run
    // ends, even if its owner lets go of it.
    auto self = std::static_pointer_cast<OVLiTunesExporter>(shared_from_this());
    plat::runInBackground([self] { self->_synchronousExport(); });
    return true;
}

void OVLiTunesExporter::_synchronousExport()
{
    QStringList paths;
    const QString folder = _directoryWithRenamedLocalFiles(&paths);
    if (folder.isEmpty()) {
        _notifyFailedDueToError(
            OVLExportError::errorWithPath(QString(QLatin1String("")), QStringLiteral("Couldn't copy files into temporary directory")));
        return;
    }
    // Set before the first call, since _notifyOfiTunesException only logs a failure while this is
    // false.
    mExportInProgress = true;
    QVariantMap failure;
    bool ok = true;
    for (const QString &path : paths) {
        setCurrentFile(path);
        if (!miTunesCommands.addFile(path, mPlaylist, mSourceType, mSourceType == OVLLibrarySource ? QString() : mSourceName,
                                     &failure)) {
            // The first failure ends the run; files added before it stay with the player.
            ok = false;
            break;
        }
    }
    // The copies go before the end is announced: whoever hears it finds nothing left behind.
    QDir(folder).removeRecursively();
    if (ok) {
        mExportInProgress = false;
        _notifyFinished();
    } else {
        // The flag is cleared after this call, not before as on success, because the call reads it
        // to decide whether to fail the export.
        _notifyOfiTunesException(failure);
        mExportInProgress = false;
    }
}

void OVLiTunesExporter::_notifyOfiTunesException(const QVariantMap &errorInfo)
{
    if (!mExportInProgress) {
        qWarning("%s", qPrintable(OVLExportError::appleScriptExportError(errorInfo).localizedDescription()));
        return;
    }
    if (errorInfo.value(kOVLScriptErrorNumberKey).toInt() == kOVLHandlerTimedOut)
        _notifyFailedDueToError(OVLExportError::errorWithPath(QString(), QStringLiteral("Unable to contact iTunes.")));
    else
        _notifyFailedDueToError(OVLExportError::appleScriptExportError(errorInfo));
}
