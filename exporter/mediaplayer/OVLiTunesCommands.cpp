/*
 * Talks to a media player through a separate handler program and reads the player's library file
 * directly. The questions and addFile go through call, which can first make sure that the player
 * is ready, then finds the program and lets OVLHandlerRunner run it. Failures come back as a map
 * with an error number, which the retry and the iPod message depend on. The playlist names from
 * the library file need no running player and are cached under a lock.
 */
#include "OVLiTunesCommands.h"

#include "OVLHandlerRunner.h"

#include "PropertyList.h"
#include "ProcessTable.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStandardPaths>

bool IsApplicationRunning(const QString &name)
{
    // The name must match exactly, including case.
    for (const QVariant &app : plat::launchedApplications()) {
        if (app.toMap().value(plat::kAppName).toString() == name)
            return true;
    }
    return false;
}

namespace {

constexpr int kAddFileTimeoutMs = 10 * 60 * 1000;

// /proc/self/mounts escapes blanks, tabs, newlines and backslashes in mount points as octal.
QString unescapeMountPoint(const QByteArray &field)
{
    QByteArray out;
    for (qsizetype i = 0; i < field.size(); ++i) {
        // In "My\040Disk" the three digits are octal for 32, a blank. Digits that do not parse, or
        // fewer than three characters after the backslash, leave it as an ordinary character.
        if (field[i] == '\\' && i + 3 < field.size() + 0 && field.mid(i + 1, 3).toInt(nullptr, 8) > 0) {
            out.append(char(field.mid(i + 1, 3).toInt(nullptr, 8)));
            // With the loop's own step this passes the four characters of the escape.
            i += 3;
        } else {
            out.append(field[i]);
        }
    }
    // Decoded only once the bytes are whole, since one character may span several of them.
    return QFile::decodeName(out);
}

} // namespace

bool OVLiTunesCommands::isiPodConnected() const
{
    QFile mounts(QStringLiteral("/proc/self/mounts"));
    if (!mounts.open(QIODevice::ReadOnly))
        return false;
    while (!mounts.atEnd()) {
        const QList<QByteArray> fields = mounts.readLine(64 * 1024).split(' ');
        if (fields.size() < 2)
            continue;
        if (QFileInfo::exists(unescapeMountPoint(fields[1]) + QStringLiteral("/iPod_Control/iTunes/iTunesControl")))
            return true;
    }
    return false;
}

bool OVLiTunesCommands::isiTunesRunning() const
{
    return IsApplicationRunning(QStringLiteral("iTunes"));
}

bool OVLiTunesCommands::call(const QString &handler, const QVariantList &arguments, QVariant *result,
                             QVariantMap *error, bool checkReady, int timeoutMs)
{
    QVariantMap info;
    // _makeSureiTunesIsReady comes back to this method with checkReady false; without that the two
    // would call each other endlessly.
    if (checkReady && !_makeSureiTunesIsReady(&info)) {
        if (error)
            *error = info;
        return false;
    }
    // A path set in mHandlerPath takes precedence over the installed program.
    const QString program =
        mHandlerPath.isEmpty() ? OVLHandlerRunner::handlerPath(QStringLiteral("itunesscripts")) : mHandlerPath;
    if (program.isEmpty()) {
        qWarning("The media-player handler \"itunesscripts\" is not installed.");
        if (error)
            *error = OVLHandlerRunner::errorInfo(kOVLHandlerNotFound, QStringLiteral("The media-player handler is not installed."));
        return false;
    }
    return OVLHandlerRunner::callHandler(program, handler, arguments, result, error, timeoutMs);
}

bool OVLiTunesCommands::callForNames(const QString &handler, const QVariantList &arguments, QStringList *names,
                                     QVariantMap *error)
{
    QVariant result;
    if (!call(handler, arguments, &result, error))
        return false;
    QStringList out;
    // A result that is no list counts as an empty one, and the call still succeeds. Callers
    // therefore tell failure by the return value, not by an empty list.
    const QVariantList items = result.typeId() == QMetaType::QVariantList ? result.toList() : QVariantList{};
    for (const QVariant &item : items)
        out.append(item.toString());
    if (names)
        *names = out;
    return true;
}

bool OVLiTunesCommands::_makeSureiTunesIsReady(QVariantMap *error)
{
    // Sets no limit of its own: it ends when the player is ready, when another error comes or when
    // the delegate declines. The itunesscripts program answers each call with a time-out, so with
    // it the delegate's answer decides.
    for (;;) {
        QVariantMap info;
        if (call(QStringLiteral("checkIfiTunesIsReady"), {kiTunesTimeoutSecs}, nullptr, &info, false))
            return true;
        // Only a player that is busy for a moment is worth asking about again.
        if (info.value(kOVLScriptErrorNumberKey).toInt() == kOVLHandlerTimedOut && _shouldRetryContactingiTunes())
            continue;
        if (error)
            *error = info;
        return false;
    }
}

bool OVLiTunesCommands::_shouldRetryContactingiTunes()
{
    if (!mDelegate)
        return false;
    // A delegate that gives no answer counts as "no", as does a missing delegate.
    return mDelegate->iTunesCommandsShouldRetryAfterTimeout(*this).value_or(false);
}

bool OVLiTunesCommands::connectediPods(QStringList *names, QVariantMap *error)
{
    QStringList found;
    if (!callForNames(QStringLiteral("connectediPods"), {}, &found, error))
        return false;
    // One empty name discards the whole list: "A" and "" give no names at all, and the call still
    // returns true.
    if (found.contains(QString()))
        found.clear();
    if (names)
        *names = found;
    return true;
}

bool OVLiTunesCommands::connectedDevices(QStringList *names, QVariantMap *error)
{
    return callForNames(QStringLiteral("connectedDevices"), {}, names, error);
}

bool OVLiTunesCommands::playlistsOnSource(const QString &sourceName, const QString &sourceType, QStringList *names,
                                          QVariantMap *error)
{
    // The handler takes the type before the name, the reverse of this method's parameters. A null
    // name is sent as a null value, so the handler can tell it from an empty one.
    return callForNames(QStringLiteral("playlistsOnSource"),
                        {sourceType, sourceName.isNull() ? QVariant() : QVariant(sourceName)}, names, error);
}

bool OVLiTunesCommands::tracksInPlaylist(const QString &playlist, const QString &sourceName, const QString &sourceType,
                                         QStringList *names, QVariantMap *error)
{
    return callForNames(QStringLiteral("tracksInPlaylist"),
                        {playlist, sourceType, sourceName.isNull() ? QVariant() : QVariant(sourceName)}, names, error);
}

bool OVLiTunesCommands::addFile(const QString &path, const QString &playlist, const QString &sourceType,
                                const QString &sourceName, QVariantMap *error)
{
    QVariantMap info;
    // The order again differs from the parameters: path, type, source name, playlist. A null
    // playlist is sent as empty text, while a null source name stays a null value.
    const QVariantList args{path, sourceType, sourceName.isNull() ? QVariant() : QVariant(sourceName),
                            playlist.isNull() ? QString(QLatin1String("")) : playlist};
    // The copy of a long recording and the player reading it take longer than a question.
    if (call(QStringLiteral("addFileToSource"), args, nullptr, &info, true, kAddFileTimeoutMs))
        return true;
    // For an iPod source -54 gets a message that tells the user what to change. The program and
    // handler names are carried over from the original error, so it still shows which call failed;
    // other errors pass unchanged.
    if (sourceType == OVLiPodSource && info.value(kOVLScriptErrorNumberKey).toInt() == -54) {
        QVariantMap readOnly = _readOnlyiPodError();
        for (const QString &key : {kOVLHandlerProgramKey, kOVLHandlerNameKey})
            readOnly.insert(key, info.value(key));
        info = readOnly;
    }
    if (error)
        *error = info;
    return false;
}

QVariantMap OVLiTunesCommands::_readOnlyiPodError()
{
    return OVLHandlerRunner::errorInfo(
        -54, QStringLiteral("Cannot send file to this iPod. Make sure it is set to manually manage music."));
}

QString OVLiTunesCommands::libraryXMLPath()
{
    return QStandardPaths::writableLocation(QStandardPaths::MusicLocation) + QLatin1Char('/') + kLibraryXMLPath;
}

QStringList OVLiTunesCommands::playlistNamesOfLibrary(const QVariant &library)
{
    QStringList names;
    // Values of the wrong type convert to an empty map or list, so a library that could not be
    // read gives no names instead of an error.
    for (const QVariant &item : library.toMap().value(QStringLiteral("Playlists")).toList()) {
        if (item.typeId() != QMetaType::QVariantMap)
            continue;
        const QVariantMap playlist = item.toMap();
        // Leaves out playlists with a "Smart Info" entry, whatever its value, and the one marked
        // as master.
        if (playlist.contains(QStringLiteral("Smart Info")) || playlist.value(QStringLiteral("Master")).toBool())
            continue;
        const QVariant name = playlist.value(QStringLiteral("Name"));
        if (name.typeId() == QMetaType::QString)
            names.append(name.toString());
    }
    return names;
}

QStringList OVLiTunesCommands::_libraryPlaylistsFromXML()
{
    // Guards mLibraryList and mLastLibraryLoad together. The list is returned by value, copied
    // while the lock is held.
    std::lock_guard lock(mLibraryLock);
    const QString path = libraryXMLPath();
    // A missing file gives an invalid time, which never counts as cached, so the file is looked
    // for again on the next call.
    const QDateTime modified = QFileInfo(path).lastModified();
    // Compared with the file's own time when it was read: a clock read beside it could be ahead
    // of the file system's coarser one and miss a change made just after.
    if (mLastLibraryLoad.isValid() && modified == mLastLibraryLoad)
        return mLibraryList;
    // The time was taken before this read. A change made during the read gives the file a later
    // time than the one stored, and the next call reads it again.
    mLibraryList = playlistNamesOfLibrary(plat::readPropertyListFile(path));
    mLastLibraryLoad = modified;
    return mLibraryList;
}
