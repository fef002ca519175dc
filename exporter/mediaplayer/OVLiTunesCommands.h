#pragma once
// The bridge to the media player: every operation calls a handler of the handler program
// "itunesscripts" with its arguments. The shipped program serves them from the user's MPD (Music
// Player Daemon). A failed call answers false with the failure's error information (the error
// number and brief message). Any thread but the main one for the handler calls.
#include <QDateTime>
#include <QString>
#include <QStringList>
#include <QVariantMap>

#include "OVLHandlerRunner.h"

#include <mutex>

class OVLiTunesCommands;

inline const QString OVLLibrarySource = QStringLiteral("library");
inline const QString OVLiPodSource = QStringLiteral("iPod");
inline const QString OVLDeviceSource = QStringLiteral("device");
inline const QString OVLiTunesException = QStringLiteral("OVLiTunesException");
constexpr int32_t kiTunesTimeoutSecs = 3;
// Below the user's music folder (XDG_MUSIC_DIR).
inline const QString kLibraryXMLPath = QStringLiteral("iTunes/iTunes Music Library.xml");

class OVLiTunesCommandsDelegate {
public:
    virtual ~OVLiTunesCommandsDelegate() = default;
    // Whether to try again after the player did not answer in time; nullopt: not answered.
    virtual std::optional<bool> iTunesCommandsShouldRetryAfterTimeout(OVLiTunesCommands &) { return std::nullopt; }
};

class OVLiTunesCommands {
public:
    OVLiTunesCommands() = default;

    OVLiTunesCommandsDelegate *delegate() const { return mDelegate; }
    void setDelegate(OVLiTunesCommandsDelegate *delegate) { mDelegate = delegate; }

    // A mounted volume holds "iPod_Control/iTunes/iTunesControl" (from /proc/self/mounts).
    bool isiPodConnected() const;
    // The names of the connected players; none when the player reports an empty name.
    bool connectediPods(QStringList *names, QVariantMap *error = nullptr);
    bool connectedDevices(QStringList *names, QVariantMap *error = nullptr);
    // sourceName is null for the library.
    bool playlistsOnSource(const QString &sourceName, const QString &sourceType, QStringList *names,
                           QVariantMap *error = nullptr);
    bool tracksInPlaylist(const QString &playlist, const QString &sourceName, const QString &sourceType,
                          QStringList *names, QVariantMap *error = nullptr);
    // A player that refuses a file (-54) gets the read-only player's error information.
    bool addFile(const QString &path, const QString &playlist, const QString &sourceType, const QString &sourceName,
                 QVariantMap *error = nullptr);
    bool _makeSureiTunesIsReady(QVariantMap *error);
    bool _shouldRetryContactingiTunes();
    static QVariantMap _readOnlyiPodError();
    // The library file's playlist names, read again only when the file has changed since.
    QStringList _libraryPlaylistsFromXML();
    // Playlist names of a library file's property list: neither smart nor the master list.
    static QStringList playlistNamesOfLibrary(const QVariant &library);
    static QString libraryXMLPath();
    bool isiTunesRunning() const;

    // The program called (null for the library's own, beside it).
    void setHandlerPath(const QString &path) { mHandlerPath = path; }

private:
    bool call(const QString &handler, const QVariantList &arguments, QVariant *result, QVariantMap *error,
              bool checkReady = true, int timeoutMs = OVLHandlerRunner::kDefaultTimeoutMs);
    bool callForNames(const QString &handler, const QVariantList &arguments, QStringList *names, QVariantMap *error);

    QString mHandlerPath;
    QDateTime mLastLibraryLoad; // the file's modification time when it was read
    QStringList mLibraryList;
    std::mutex mLibraryLock;
    OVLiTunesCommandsDelegate *mDelegate = nullptr;
};

// An application of that name (the running-application dictionary's "NSApplicationName") runs.
bool IsApplicationRunning(const QString &name);
