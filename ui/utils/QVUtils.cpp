/*
 * Resolves application identifiers to installed desktop entries and starts, quits or opens things
 * with them, and also handles creator codes, special folders and folder creation. Nearly all
 * application lookups meet in applicationForID, which maps identifiers stored by other systems
 * before trying paths and desktop IDs. appPathForFile adds the fallbacks for files, and openFile
 * and openURL turn its path back into an entry to launch. Process queries mostly pass straight to
 * the platform layer. The code keeps no state of its own, so running processes and installed
 * applications are looked up anew on each call.
 */
#include "QVUtils.h"
#include "FourCC.h"
#include "PrivilegedRunner.h"
#include "QVFileManager.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSet>
#include <QStandardPaths>
#include <QUrl>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

QString QVUtils::temporaryItemsPath() { return plat::temporaryItemsPath(); }

std::optional<QVariantList> QVUtils::pidsFromAppIDs(const QVariantList &identifiers)
{
    return plat::pidsFromAppIDs(identifiers);
}

QVariantList QVUtils::allLaunchedApplications() { return plat::launchedApplications(); }

// Each number is wrapped under the same key as in the running-application dictionaries, giving the
// list form that getChildrenPIDs takes.
QVariantList QVUtils::allProcesses()
{
    QVariantList list;
    for (int pid : plat::processNumbers())
        list.append(QVariantMap{{kQVAppProcessIdentifier, pid}});
    return list;
}

int QVUtils::getParentPIDForPID(int pid) { return plat::parentProcessNumber(pid); }

QVariantList QVUtils::getChildrenPIDs(int pid, const QVariantList &processes)
{
    return plat::descendantProcesses(pid, processes);
}

// Takes a fresh process list on each call. To query several parents against the same picture,
// fetch the list once and use the other overload.
QVariantList QVUtils::getChildrenPIDs(int pid) { return getChildrenPIDs(pid, allProcesses()); }

QString QVUtils::desktopIDForPID(int pid)
{
    return plat::applicationInfoForProcess(pid).value(kQVAppBundleIdentifier).toString();
}

QVariantMap QVUtils::applicationInfoForPID(int pid) { return plat::applicationInfoForProcess(pid); }

QString QVUtils::applicationNameForPID(int pid) { return plat::applicationNameForProcess(pid); }

namespace {

bool literalIs(const QString &id, const char *literal)
{
    return id.compare(QLatin1String(literal), Qt::CaseInsensitive) == 0;
}

// Lets the result of a default-application lookup be passed in directly: an empty identifier,
// meaning no default, becomes no entry.
std::optional<plat::DesktopEntry> entryForDesktopID(const QString &id)
{
    return id.isEmpty() ? std::nullopt : plat::desktopEntryForID(id);
}

// Identifiers and program paths of the running applications.
QSet<QString> runningIdentifiers()
{
    QSet<QString> running;
    for (const QVariant &v : plat::launchedApplications()) {
        const QVariantMap app = v.toMap();
        const QString id = app.value(kQVAppBundleIdentifier).toString();
        // Processes without a known desktop entry have no identifier; an empty string in the set
        // would stand for all of them.
        if (!id.isEmpty())
            running.insert(id);
        running.insert(app.value(kQVAppPath).toString());
    }
    return running;
}

// The tilde must be expanded first, since QFileInfo would take "~" for an ordinary name in the
// current folder. The file need not exist.
QString absoluteTarget(const QString &path)
{
    // Absolute, so that a name starting with "-" never reads as an option.
    return QFileInfo(QVUtils::expandTilde(path)).absoluteFilePath();
}

QString schemeHandlerType(const QString &url)
{
    const QUrl u(url);
    return u.isValid() && !u.scheme().isEmpty() ? QStringLiteral("x-scheme-handler/") + u.scheme().toLower()
                                                : QString();
}

} // namespace

QVariantList QVUtils::webKitSubprocesses(int) { return {}; }

QVariantList QVUtils::webKitPluginHosts() { return {}; }

QString QVUtils::expandTilde(const QString &path)
{
    if (path == QLatin1String("~"))
        return QDir::homePath();
    // mid(1) keeps the slash, so "~/Music" becomes the home folder plus "/Music". Forms such as
    // "~name" are returned unchanged.
    if (path.startsWith(QLatin1String("~/")))
        return QDir::homePath() + path.mid(1);
    return path;
}

std::optional<plat::DesktopEntry> QVUtils::applicationForID(const QString &identifier, const QString &file)
{
    if (identifier.isEmpty())
        return std::nullopt;
    // The named "com.apple." cases must stay above the general prefix test further down, which
    // would otherwise turn them away. They are compared without regard to case.
    if (literalIs(identifier, "com.apple.finder")) {
        return entryForDesktopID(file.isEmpty()
                                     ? plat::defaultApplicationForMimeType(QStringLiteral("inode/directory"))
                                     : plat::defaultApplicationForFile(expandTilde(file)));
    }
    if (literalIs(identifier, "com.apple.iTunes") || literalIs(identifier, "com.apple.quicktimeplayer") ||
        literalIs(identifier, "com.apple.QuickTimePlayerX"))
        return entryForDesktopID(plat::defaultApplicationForMimeType(QStringLiteral("audio/mpeg")));
    if (literalIs(identifier, "com.apple.audio.AudioMIDISetup")) {
        // The same program may be installed under either desktop ID, so the short one is tried
        // second.
        if (auto e = plat::desktopEntryForID(QStringLiteral("org.pulseaudio.pavucontrol")))
            return e;
        return plat::desktopEntryForID(QStringLiteral("pavucontrol"));
    }
    // Stops other identifiers of this family from reaching the desktop-entry search.
    if (identifier.startsWith(QLatin1String("com.apple."), Qt::CaseInsensitive))
        return std::nullopt;
    if (identifier.startsWith(QLatin1Char('/')))
        return plat::desktopEntryForPath(identifier);
    return plat::desktopEntryForID(identifier);
}

QStringList QVUtils::launchApps(const QStringList &identifiers)
{
    QStringList launched;
    if (identifiers.isEmpty())
        return launched;
    // Read once, before anything starts, so the loop compares against the state at the time of the
    // call. Repeated identifiers are caught by the check on launched instead.
    const QSet<QString> running = runningIdentifiers();
    for (const QString &id : identifiers) {
        if (id.isEmpty() || running.contains(id) || launched.contains(id))
            continue;
        const auto app = applicationForID(id);
        // Second check, now with the resolved ID: an alias such as "com.apple.finder" is not
        // itself in the running set, but the application it stands for may be.
        if (!app || running.contains(app->id))
            continue;
        // The list keeps the identifier as the caller wrote it, not the resolved desktop ID.
        if (plat::launchDesktopEntry(*app, {}))
            launched.append(id);
    }
    return launched;
}

void QVUtils::quitApplicationsWithBundleIdentifier(const QString &identifier)
{
    if (identifier.isEmpty())
        return;
    // May find nothing, for instance when the application is no longer installed; processes whose
    // ID equals the given text are still matched below.
    const auto app = applicationForID(identifier);
    for (const QVariant &v : plat::launchedApplications()) {
        const QVariantMap info = v.toMap();
        const QString id = info.value(kQVAppBundleIdentifier).toString();
        // The empty test comes first so that processes without an ID can never match an entry that
        // has none either.
        if (id.isEmpty() || (id != identifier && !(app && id == app->id)))
            continue;
        const int pid = info.value(kQVAppProcessIdentifier).toInt();
        // kill gives 0 and negative numbers a group meaning, and a missing number reads as 0 from
        // toInt, so just numbers above 1 are signalled. This process is spared as well.
        if (pid > 1 && pid != getpid())
            kill(pid, SIGTERM);
    }
}

QString QVUtils::openFile(const QString &path, const QString &appID)
{
    if (path.isEmpty())
        return {};
    // Made absolute before the lookup, so the application is chosen for the same path that is
    // later handed to it.
    const QString target = absoluteTarget(path);
    const QString appPath = appPathForFile(target, appID);
    const auto app = appPath.isEmpty() ? std::nullopt : plat::desktopEntryForPath(appPath);
    if (!app || !QFileInfo::exists(target))
        return {};
    if (!plat::launchDesktopEntry(*app, {target}))
        return {};
    // An entry without an ID is reported under the identifier the caller asked for, so success is
    // still distinguishable from the empty answer unless that was empty too.
    return app->id.isEmpty() ? appID : app->id;
}

QString QVUtils::openURL(const QString &urlOrPath, const QString &appID)
{
    if (urlOrPath.isEmpty())
        return {};
    // Decides between two routes: files go through appPathForFile with its fallbacks, while URLs
    // try the given application and then the handler of their scheme.
    const bool isFile = urlOrPath.startsWith(QLatin1Char('/')) || urlOrPath.startsWith(QLatin1Char('~'));
    QString target;
    std::optional<plat::DesktopEntry> app;
    if (isFile) {
        const QString path = absoluteTarget(urlOrPath);
        if (!QFileInfo::exists(path))
            return {};
        target = QUrl::fromLocalFile(path).toString(QUrl::FullyEncoded);
        app = plat::desktopEntryForPath(appPathForFile(path, appID));
    } else {
        const QUrl url(urlOrPath);
        if (!url.isValid() || url.scheme().isEmpty())
            return {};
        target = url.toString(QUrl::FullyEncoded);
        // The file manager opens no URL: the URL's own default handler does.
        app = literalIs(appID, "com.apple.finder") ? std::nullopt : applicationForID(appID);
        // Reached for an empty or unresolvable identifier as well as for the file manager.
        if (!app)
            app = entryForDesktopID(plat::defaultApplicationForMimeType(schemeHandlerType(urlOrPath)));
    }
    if (!app || !plat::launchDesktopEntry(*app, {target}))
        return {};
    return app->id.isEmpty() ? appID : app->id;
}

QString QVUtils::appPathForBundleID(const QString &identifier)
{
    const auto app = applicationForID(identifier);
    return app ? app->filePath : QString();
}

QString QVUtils::defaultAppPathForFile(const QString &pathOrURL)
{
    if (pathOrURL.isEmpty())
        return {};
    // A leading slash alone marks a file. "~/x" would be taken for a URL, so callers expand the
    // tilde first, as appPathForFile does.
    const QString id = pathOrURL.startsWith(QLatin1Char('/'))
                           ? plat::defaultApplicationForFile(pathOrURL)
                           : plat::defaultApplicationForMimeType(schemeHandlerType(pathOrURL));
    const auto app = entryForDesktopID(id);
    return app ? app->filePath : QString();
}

QString QVUtils::defaultAppIDForFile(const QString &path)
{
    const auto app = plat::desktopEntryForPath(defaultAppPathForFile(path));
    return app ? app->id : QString();
}

// The path goes along with the preferred identifier because "com.apple.finder" then means the
// default application of that very file. The last step passes no file, so the same identifier
// means the handler for folders.
QString QVUtils::appPathForFile(const QString &path, const QString &preferredApp)
{
    if (const auto app = applicationForID(preferredApp, path))
        return app->filePath;
    if (!path.isEmpty()) {
        const QString byFile = defaultAppPathForFile(expandTilde(path));
        if (!byFile.isEmpty())
            return byFile;
    }
    return appPathForBundleID(QStringLiteral("com.apple.finder"));
}

QString QVUtils::displayNameForAppPath(const QString &appPath)
{
    if (appPath.isEmpty())
        return {};
    if (const auto app = plat::desktopEntryForPath(appPath); app && !app->name.isEmpty())
        return app->name;
    // The fallback keeps any extension, as in "player.desktop".
    return QFileInfo(appPath).fileName();
}

uint32_t QVUtils::creatorTypeForPath(const QString &path)
{
    const QByteArray p = QFile::encodeName(expandTilde(path));
    struct stat st;
    if (p.isEmpty() || stat(p.constData(), &st) != 0 || S_ISDIR(st.st_mode))
        return 0;
    unsigned char b[4];
    // Accepts an attribute of exactly four bytes: a shorter one gives a smaller count, and a
    // longer one does not fit the buffer and gives -1.
    if (getxattr(p.constData(), "user.com.vevozeder.creator", b, sizeof b) != 4)
        return 0;
    // The first stored byte becomes the highest: "ABCD" gives 0x41424344, whatever the machine's
    // byte order.
    return (uint32_t(b[0]) << 24) | (uint32_t(b[1]) << 16) | (uint32_t(b[2]) << 8) | uint32_t(b[3]);
}

QString QVUtils::creatorTypeStringForPath(const QString &path)
{
    const uint32_t code = creatorTypeForPath(path);
    // The zeroed fifth byte terminates the string. On a little-endian machine 0x41424344 reads
    // back as "DCBA", and code 0 gives an empty string.
    char bytes[5] = {};
    memcpy(bytes, &code, 4); // memory order, as stored creator strings have it
    return QString::fromLatin1(bytes);
}

QString QVUtils::appPathForCreatorOSType(uint32_t) { return {}; }

QString QVUtils::appPathForAppCreatorString(const QString &creator)
{
    // Exactly four characters, since toLatin1 yields one byte for each and memcpy reads four. The
    // copy uses the same memory order as creatorTypeStringForPath, so its four-character strings
    // turn back into the same code.
    if (creator.size() != 4)
        return {};
    uint32_t code = 0;
    const QByteArray bytes = creator.toLatin1();
    memcpy(&code, bytes.constData(), 4);
    return appPathForCreatorOSType(code);
}

namespace {

QString folderForType(uint32_t type, bool system)
{
    QString path;
    switch (type) {
    case plat::fourcc("desk"): path = QStandardPaths::writableLocation(QStandardPaths::DesktopLocation); break;
    case plat::fourcc("docs"): path = QStandardPaths::writableLocation(QStandardPaths::DocumentsLocation); break;
    // The literal is split because "d" is a hexadecimal digit and would otherwise be read as part
    // of the \x escape.
    case plat::fourcc("\xB5" "doc"): path = QStandardPaths::writableLocation(QStandardPaths::MusicLocation); break;
    case plat::fourcc("asup"): path = QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation); break;
    // Returned without going through createDir, which makes folders with mode 0777 less the umask;
    // the platform layer creates this one itself with a private mode.
    case plat::fourcc("temp"):
    case plat::fourcc("chew"):
    case plat::fourcc("flnt"): return plat::temporaryItemsPath();
    case plat::fourcc("apps"): {
        const QStringList folders = plat::applicationFolders();
        // The second application folder serves the system domain when there is one, else both
        // domains share the first. value(0) gives an empty path for an empty list, which the check
        // below turns into a failure.
        path = system && folders.size() > 1 ? folders.at(1) : folders.value(0);
        break;
    }
    default: return {};
    }
    if (path.isEmpty() || !QVUtils::createDir(path))
        return {};
    return path;
}

} // namespace

QString QVUtils::systemPath(uint32_t folderType) { return folderForType(folderType, true); }

OVLFileRef::Ptr QVUtils::systemFileRef(uint32_t folderType)
{
    const QString path = folderForType(folderType, true);
    return path.isEmpty() ? nullptr : OVLFileRef::fileRefWithPath(path);
}

OVLFileRef::Ptr QVUtils::userFileRef(uint32_t folderType)
{
    const QString path = folderForType(folderType, false);
    return path.isEmpty() ? nullptr : OVLFileRef::fileRefWithPath(path);
}

bool QVUtils::createDir(const QString &path)
{
    const QString p = expandTilde(path);
    if (p.isEmpty())
        return false;
    const QFileInfo info(p);
    // exists follows links, so a dangling link needs the second test; it then counts as no folder,
    // and nothing is created through it.
    if (info.exists() || info.isSymLink())
        return info.isDir();
    const QString parent = info.absolutePath();
    // Works upwards until a folder exists, then creates downwards: for "/a/b/c" with just "/a"
    // present, "/a/b" is made first. The comparison ends the recursion at the root. Parents
    // already made stay behind if a later step fails.
    if (parent != info.absoluteFilePath() && !createDir(parent))
        return false;
    // EEXIST is let through because another process may have created the folder since the check.
    // It is also reported for a plain file, so the last line looks again.
    if (mkdir(QFile::encodeName(p).constData(), 0777) != 0 && errno != EEXIST)
        return false;
    return QFileInfo(p).isDir();
}

bool QVUtils::isPathOnStartupDisk(const QString &path) { return QVFileManager::isPathOnStartupDisk(path); }

uint64_t QVUtils::freeSpaceOnVolumeWithPath(const QString &path)
{
    return QVFileManager::freeSpaceOnVolumeWithPath(path);
}

void QVUtils::echo(const QString &text)
{
    plat::Error error;
    // Only the status answered by run decides whether the warning is written.
    if (plat::PrivilegedRunner::shared()->run(QStringLiteral("/bin/echo"), {text}, {}, nullptr, &error) != 0)
        qWarning("%s", "");
}
