/*
 * Finds, reads and starts desktop applications from the XDG data folders. Reading runs in layers:
 * parseKeyFile cuts a file into groups, parseDesktopEntry or parseMimeAppsList picks the groups it
 * knows, and readEntry adds the ID and path. The lookups by ID, path and MIME type accept an entry
 * once isInstalledApplication agrees. For a launch, splitExec cuts the Exec line into words,
 * expandExec fills in the targets, and QProcess starts the result detached. No state is kept
 * between calls, so the order of calls does not matter.
 */
#include "DesktopEntry.h"

#include "RegularFile.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QMimeDatabase>
#include <QProcess>
#include <QProcessEnvironment>
#include <QSet>
#include <QStandardPaths>
#include <QUrl>

namespace plat {
namespace {

constexpr qint64 kMaxKeyFileBytes = 1 << 20; // desktop files and mimeapps.list are small

struct KeyFileGroup {
    QString name;
    QList<QPair<QString, QString>> entries;
};

// Groups of a key file; false when a line is neither a comment, a group header nor key=value.
bool parseKeyFile(const QByteArray &data, QList<KeyFileGroup> *groups)
{
    bool ok = true;
    const QList<QByteArray> lines = data.split('\n');
    for (QByteArray raw : lines) {
        if (raw.endsWith('\r'))
            raw.chop(1);
        const QByteArray line = raw.trimmed();
        if (line.isEmpty() || line.startsWith('#'))
            continue;
        if (line.startsWith('[')) {
            if (!line.endsWith(']') || line.size() < 3) {
                ok = false;
                continue;
            }
            groups->append({QString::fromUtf8(line.mid(1, line.size() - 2)), {}});
            continue;
        }
        const int eq = line.indexOf('=');
        // An index of -1 means no equals sign and 0 an empty key; an entry ahead of the first
        // header has no group to go into. Further equals signs belong to the value, so Exec=env
        // A=b player keeps A=b.
        if (eq <= 0 || groups->isEmpty()) {
            ok = false;
            continue;
        }
        groups->last().entries.append({QString::fromUtf8(line.left(eq).trimmed()),
                                       QString::fromUtf8(line.mid(eq + 1).trimmed())});
    }
    return ok;
}

// Undoes the escapes of a key file's string values.
QString unescapeValue(const QString &value)
{
    QString out;
    out.reserve(value.size());
    for (int i = 0; i < value.size(); ++i) {
        const QChar c = value.at(i);
        // A backslash at the very end has nothing to escape and stays. The text is gone through
        // once from the left, so two backslashes followed by s give a backslash and an s, not a
        // space.
        if (c != QLatin1Char('\\') || i + 1 == value.size()) {
            out.append(c);
            continue;
        }
        const QChar n = value.at(++i);
        switch (n.unicode()) {
        case 's': out.append(QLatin1Char(' ')); break;
        case 'n': out.append(QLatin1Char('\n')); break;
        case 't': out.append(QLatin1Char('\t')); break;
        case 'r': out.append(QLatin1Char('\r')); break;
        case '\\': out.append(QLatin1Char('\\')); break;
        default: out.append(c).append(n); break; // unknown: kept, for the Exec quoting to judge
        }
    }
    return out;
}

// Empty pieces are dropped, so a closing semicolon adds nothing: text/plain;image/png; gives two
// items.
QStringList listValue(const QString &value)
{
    QStringList out;
    for (const QString &s : value.split(QLatin1Char(';'))) {
        const QString t = s.trimmed();
        if (!t.isEmpty())
            out.append(t);
    }
    return out;
}

QString stripDesktopSuffix(QString id)
{
    if (id.endsWith(QLatin1String(".desktop")))
        id.chop(8);
    return id;
}

bool readSmallFile(const QString &path, QByteArray *data)
{
    std::optional<QByteArray> bytes = readRegularFile(path, kMaxKeyFileBytes);
    if (!bytes)
        return false;
    *data = std::move(*bytes);
    return true;
}

bool tryExecFound(const QString &tryExec)
{
    if (tryExec.isEmpty())
        return true;
    if (tryExec.startsWith(QLatin1Char('/')))
        return QFileInfo(tryExec).isExecutable();
    return !QStandardPaths::findExecutable(tryExec).isEmpty();
}

// NoDisplay is not looked at, so an entry kept out of menus can still open files and be found by
// ID. An empty Exec rules an entry out, as there would be nothing to start.
bool isInstalledApplication(const DesktopEntry &e)
{
    return e.type == QLatin1String("Application") && !e.hidden && !e.exec.isEmpty() &&
           tryExecFound(e.tryExec);
}

// Every desktop file by ID, first in folder precedence winning, whatever it holds (a Hidden
// entry still hides the ones below it).
QList<QPair<QString, QString>> desktopFilesByID()
{
    QList<QPair<QString, QString>> files;
    QSet<QString> seen;
    for (const QString &folder : applicationFolders()) {
        QDirIterator it(folder, {QStringLiteral("*.desktop")}, QDir::Files,
                        QDirIterator::Subdirectories);
        QStringList found;
        while (it.hasNext())
            found.append(it.next());
        // The iterator gives files in no fixed order; sorting makes the winner repeatable when two
        // files of one folder share an ID. Of vendor-app.desktop and vendor/app.desktop the first
        // wins, as '-' sorts before '/', which agrees with desktopEntryForID trying the direct
        // file first.
        found.sort();
        for (const QString &file : found) {
            QString id = stripDesktopSuffix(QDir(folder).relativeFilePath(file));
            id.replace(QLatin1Char('/'), QLatin1Char('-'));
            if (seen.contains(id))
                continue;
            seen.insert(id);
            files.append({id, file});
        }
    }
    return files;
}

std::optional<DesktopEntry> readEntry(const QString &id, const QString &file)
{
    QByteArray data;
    DesktopEntry e;
    if (!readSmallFile(file, &data) || !parseDesktopEntry(data, &e))
        return std::nullopt;
    e.id = id;
    e.filePath = QFileInfo(file).absoluteFilePath();
    return e;
}

// A remote URL gives an empty string, which makes expandExec leave it out of the files. A file URL
// is decoded too: %20 in it becomes a blank.
QString localPath(const QString &target)
{
    if (target.startsWith(QLatin1Char('/')))
        return target;
    const QUrl url(target);
    return url.isLocalFile() ? url.toLocalFile() : QString();
}

// The names become parts of file names in mimeAppsListFiles, so one with a slash, which would
// point into another folder, is dropped. KDE:GNOME gives kde and gnome, in that order.
QStringList currentDesktops()
{
    QStringList out;
    for (const QString &d : QString::fromLocal8Bit(qgetenv("XDG_CURRENT_DESKTOP")).split(QLatin1Char(':')))
        if (!d.isEmpty() && !d.contains(QLatin1Char('/')))
            out.append(d.toLower());
    return out;
}

// The fallback stands in for an unset or empty variable. A variable that is set but holds nothing
// but relative paths gives an empty list, since those are skipped one by one.
QStringList xdgDirs(const char *var, const char *fallback)
{
    QStringList out;
    const QString value = QString::fromLocal8Bit(qgetenv(var));
    for (const QString &d : (value.isEmpty() ? QString::fromLatin1(fallback) : value).split(QLatin1Char(':')))
        if (d.startsWith(QLatin1Char('/')))
            out.append(d);
    return out;
}

QString xdgHome(const char *var, const char *homeRelative)
{
    const QString value = QString::fromLocal8Bit(qgetenv(var));
    if (value.startsWith(QLatin1Char('/')))
        return value;
    return QDir::homePath() + QLatin1Char('/') + QLatin1String(homeRelative);
}

} // namespace

// Uses the first [Desktop Entry] group and stops there. The entry is built in a local, so *entry
// is untouched on failure; on success everything but the caller's id and filePath is replaced, so
// nothing is left over from an earlier parse.
bool parseDesktopEntry(const QByteArray &data, DesktopEntry *entry)
{
    QList<KeyFileGroup> groups;
    parseKeyFile(data, &groups);
    for (const KeyFileGroup &g : groups) {
        if (g.name != QLatin1String("Desktop Entry"))
            continue;
        DesktopEntry e;
        QSet<QString> seen;
        for (const auto &[key, value] : g.entries) {
            if (seen.contains(key))
                continue;
            seen.insert(key);
            // Flags need the exact word true; True or 1 leaves them off. Exec loses its key file
            // escapes here but keeps its own quoting for splitExec: inside quotes, two backslashes
            // and a dollar sign become one backslash and the dollar here, then a bare dollar
            // there.
            if (key == QLatin1String("Type"))
                e.type = value;
            else if (key == QLatin1String("Name"))
                e.name = unescapeValue(value);
            else if (key == QLatin1String("Icon"))
                e.icon = unescapeValue(value);
            else if (key == QLatin1String("Exec"))
                e.exec = unescapeValue(value);
            else if (key == QLatin1String("TryExec"))
                e.tryExec = unescapeValue(value);
            else if (key == QLatin1String("Path"))
                e.path = unescapeValue(value);
            else if (key == QLatin1String("MimeType"))
                e.mimeTypes = listValue(value);
            else if (key == QLatin1String("Hidden"))
                e.hidden = value == QLatin1String("true");
            else if (key == QLatin1String("NoDisplay"))
                e.noDisplay = value == QLatin1String("true");
        }
        e.id = entry->id;
        e.filePath = entry->filePath;
        *entry = e;
        return true;
    }
    return false;
}

// A scanner with two flags: quoted says whether blanks are text, inWord whether an argument has
// begun. inWord is kept apart from current because a pair of quotes with nothing inside is a real,
// empty argument. Quotes may start inside a word: a"b c"d is the single argument ab cd.
bool splitExec(const QString &exec, QStringList *arguments)
{
    QStringList args;
    QString current;
    bool inWord = false;
    bool quoted = false;
    for (int i = 0; i < exec.size(); ++i) {
        const QChar c = exec.at(i);
        if (quoted) {
            if (c == QLatin1Char('"')) {
                quoted = false;
            } else if (c == QLatin1Char('\\') && i + 1 < exec.size() &&
                       QStringLiteral("\"`$\\").contains(exec.at(i + 1))) {
                current.append(exec.at(++i));
            } else {
                current.append(c);
            }
        } else if (c == QLatin1Char(' ') || c == QLatin1Char('\t') || c == QLatin1Char('\n')) {
            if (inWord)
                args.append(current);
            current.clear();
            inWord = false;
        } else if (c == QLatin1Char('"')) {
            quoted = true;
            inWord = true;
        } else {
            current.append(c);
            inWord = true;
        }
    }
    if (quoted)
        return false;
    if (inWord)
        args.append(current);
    if (args.isEmpty() || args.first().isEmpty())
        return false;
    *arguments = args;
    return true;
}

// The line is split before anything is filled in, so a blank in a target or name cannot start a
// new argument. With Exec player --title=%c %F, the name My Player and as targets /a b.ogg and an
// http URL, the result is player, --title=My Player and /a b.ogg; %U in place of %F would add the
// URL as well.
bool expandExec(const DesktopEntry &entry, const QStringList &targets, QStringList *arguments)
{
    QStringList words;
    if (!splitExec(entry.exec, &words))
        return false;
    QStringList files;
    for (const QString &t : targets) {
        const QString p = localPath(t);
        if (!p.isEmpty())
            files.append(p);
    }
    QStringList out;
    for (int w = 0; w < words.size(); ++w) {
        const QString &word = words.at(w);
        // Codes that stand for several arguments (or none) must be an argument of their own.
        if (word == QLatin1String("%F")) {
            out.append(files);
            continue;
        }
        if (word == QLatin1String("%U")) {
            out.append(targets);
            continue;
        }
        if (word == QLatin1String("%i")) {
            if (!entry.icon.isEmpty())
                out << QStringLiteral("--icon") << entry.icon;
            continue;
        }
        // A lone %f or %u with nothing to give is left out, so the program does not get an empty
        // argument. Inside a longer word it becomes empty text: --open=%f turns into --open=
        // instead.
        if ((word == QLatin1String("%f") && files.isEmpty()) ||
            (word == QLatin1String("%u") && targets.isEmpty()))
            continue;
        QString arg;
        bool dropped = false;
        for (int i = 0; i < word.size(); ++i) {
            const QChar c = word.at(i);
            if (c != QLatin1Char('%')) {
                arg.append(c);
                continue;
            }
            if (i + 1 == word.size())
                return false;
            switch (word.at(++i).unicode()) {
            case '%': arg.append(QLatin1Char('%')); break;
            case 'f': arg.append(files.value(0)); break;
            case 'u': arg.append(targets.value(0)); break;
            case 'c': arg.append(entry.name); break;
            case 'k': arg.append(entry.filePath); break;
            case 'd': case 'D': case 'n': case 'N': case 'v': case 'm':
                // Two characters mean the code is the whole word, so the argument goes; in a
                // longer word the rest stays.
                if (word.size() == 2)
                    dropped = true;
                break;
            default:
                return false; // %F, %U, %i inside a word, or an unknown code
            }
        }
        if (!dropped)
            out.append(arg);
        // A deprecated code as the first word, as in %d player, fails here; otherwise player would
        // move up and become the program.
        if (w == 0 && out.isEmpty())
            return false;
    }
    if (out.isEmpty() || out.first().isEmpty())
        return false;
    *arguments = out;
    return true;
}

QStringList applicationFolders()
{
    QStringList out{xdgHome("XDG_DATA_HOME", ".local/share") + QStringLiteral("/applications")};
    for (const QString &d : xdgDirs("XDG_DATA_DIRS", "/usr/local/share:/usr/share"))
        out.append(d + QStringLiteral("/applications"));
    out.removeDuplicates();
    return out;
}

// IDs are settled before the entries are judged: an entry in the user's folder with Hidden=true
// takes the ID and then fails the test, so a system entry of the same ID does not come back.
QList<DesktopEntry> installedApplications()
{
    QList<DesktopEntry> out;
    for (const auto &[id, file] : desktopFilesByID()) {
        const auto e = readEntry(id, file);
        if (e && isInstalledApplication(*e))
            out.append(*e);
    }
    return out;
}

std::optional<DesktopEntry> desktopEntryForID(const QString &id)
{
    const QString wanted = stripDesktopSuffix(id);
    // The ID is pasted into a path below, so a slash, which no ID from desktopFilesByID contains,
    // is refused before it can lead to another folder.
    if (wanted.isEmpty() || wanted.contains(QLatin1Char('/')))
        return std::nullopt;
    // The direct file first, in precedence order; IDs from subfolders need the full listing.
    QList<QPair<QString, QString>> all;
    bool listed = false;
    for (const QString &folder : applicationFolders()) {
        const QString file = folder + QLatin1Char('/') + wanted + QStringLiteral(".desktop");
        if (QFileInfo(file).isFile()) {
            const auto e = readEntry(wanted, file);
            if (e && isInstalledApplication(*e))
                return e;
            return std::nullopt; // hidden or broken: it hides the ones below
        }
        // A file in a subfolder has a dash in its ID, so an ID without one is spared the full
        // listing.
        if (!wanted.contains(QLatin1Char('-')))
            continue;
        if (!listed) {
            all = desktopFilesByID();
            listed = true;
        }
        for (const auto &[fid, f] : all) {
            // The listing covers all folders at once; the folder test holds a match back until its
            // own turn. If vendor/app.desktop lies in the second folder and vendor-app.desktop in
            // the third, the second is settled here before the third is probed.
            if (fid != wanted || !f.startsWith(folder + QLatin1Char('/')))
                continue;
            const auto e = readEntry(fid, f);
            return e && isInstalledApplication(*e) ? e : std::nullopt;
        }
    }
    return std::nullopt;
}

std::optional<DesktopEntry> desktopEntryForPath(const QString &path)
{
    if (!path.startsWith(QLatin1Char('/')))
        return std::nullopt;
    const QFileInfo info(path);
    if (path.endsWith(QLatin1String(".desktop"))) {
        // A desktop file of the data folders has its ID; any other its file name.
        const QString abs = info.absoluteFilePath();
        for (const auto &[id, file] : desktopFilesByID())
            if (QFileInfo(file).absoluteFilePath() == abs) {
                const auto e = readEntry(id, file);
                return e && isInstalledApplication(*e) ? e : std::nullopt;
            }
        const auto e = readEntry(stripDesktopSuffix(info.fileName()), abs);
        return e && isInstalledApplication(*e) ? e : std::nullopt;
    }
    if (!info.isExecutable() || info.isDir())
        return std::nullopt;
    const QString canonical = info.canonicalFilePath();
    for (const DesktopEntry &e : installedApplications()) {
        QStringList words;
        // TryExec is compared first, then the program of Exec; a line that does not split gives an
        // empty name and is passed over. Links are resolved on both sides, so a program that is a
        // link to the file asked about matches. When several entries start the same program, the
        // first one listed is returned.
        for (const QString &program : {e.tryExec, splitExec(e.exec, &words) ? words.first() : QString()}) {
            if (program.isEmpty())
                continue;
            const QString resolved = program.startsWith(QLatin1Char('/'))
                                         ? program
                                         : QStandardPaths::findExecutable(program);
            if (!resolved.isEmpty() && QFileInfo(resolved).canonicalFilePath() == canonical)
                return e;
        }
    }
    return std::nullopt;
}

// Order and repeats are kept as they stand in the file, because the lookup takes the first ID that
// is installed. A group that appears twice adds to the same list.
MimeAppsList parseMimeAppsList(const QByteArray &data)
{
    QList<KeyFileGroup> groups;
    parseKeyFile(data, &groups);
    MimeAppsList list;
    for (const KeyFileGroup &g : groups) {
        QList<QPair<QString, QStringList>> *target = nullptr;
        if (g.name == QLatin1String("Default Applications"))
            target = &list.defaults;
        else if (g.name == QLatin1String("Added Associations"))
            target = &list.added;
        else if (g.name == QLatin1String("Removed Associations"))
            target = &list.removed;
        if (!target)
            continue;
        for (const auto &[key, value] : g.entries) {
            QStringList ids;
            for (const QString &id : listValue(value))
                ids.append(stripDesktopSuffix(id));
            target->append({key, ids});
        }
    }
    return list;
}

QStringList mimeAppsListFiles()
{
    QStringList folders{xdgHome("XDG_CONFIG_HOME", ".config")};
    folders.append(xdgDirs("XDG_CONFIG_DIRS", "/etc/xdg"));
    folders.append(applicationFolders());
    QStringList out;
    // With XDG_CURRENT_DESKTOP=KDE, the user's configuration folder gives kde-mimeapps.list and
    // then mimeapps.list before the next folder is turned to.
    for (const QString &folder : folders) {
        for (const QString &desktop : currentDesktops())
            out.append(folder + QLatin1Char('/') + desktop + QStringLiteral("-mimeapps.list"));
        out.append(folder + QStringLiteral("/mimeapps.list"));
    }
    out.removeDuplicates();
    return out;
}

QString defaultApplicationForMimeType(const QString &mimeType)
{
    QStringList types{mimeType};
    const QMimeType mt = QMimeDatabase().mimeTypeForName(mimeType);
    // An alias is replaced by the database's main name. A type the database does not know is still
    // looked up, under the given name and without ancestors.
    if (mt.isValid()) {
        types = QStringList{mt.name()};
        types.append(mt.allAncestors());
    }
    QList<MimeAppsList> lists;
    for (const QString &file : mimeAppsListFiles()) {
        QByteArray data;
        if (readSmallFile(file, &data))
            lists.append(parseMimeAppsList(data));
    }
    // A removal in one file counts against added associations and MimeType= claims from any file,
    // whichever stands first. Explicit defaults are not checked against it.
    auto removed = [&](const QString &type, const QString &id) {
        for (const MimeAppsList &l : lists)
            for (const auto &[t, ids] : l.removed)
                if (t == type && ids.contains(id))
                    return true;
        return false;
    };
    // One type goes through defaults, additions and MimeType= claims before its next ancestor is
    // tried. For text/x-csrc, an installed editor that claims that type therefore wins over a
    // default set for text/plain.
    for (const QString &type : types) {
        for (auto group : {&MimeAppsList::defaults, &MimeAppsList::added}) {
            for (const MimeAppsList &l : lists)
                for (const auto &[t, ids] : l.*group) {
                    if (t != type)
                        continue;
                    // The lookup passes over IDs of applications that are not installed, so a
                    // stale default gives way to the next ID.
                    for (const QString &id : ids)
                        if ((group == &MimeAppsList::defaults || !removed(type, id)) && desktopEntryForID(id))
                            return id;
                }
        }
        for (const DesktopEntry &e : installedApplications())
            if (e.mimeTypes.contains(type) && !removed(type, e.id))
                return e.id;
    }
    return {};
}

QString defaultApplicationForFile(const QString &path)
{
    if (path.isEmpty())
        return {};
    const QMimeType mt = QMimeDatabase().mimeTypeForFile(path);
    return mt.isValid() ? defaultApplicationForMimeType(mt.name()) : QString();
}

bool launchDesktopEntry(const DesktopEntry &entry, const QStringList &targets, qint64 *pid)
{
    QStringList args;
    if (!expandExec(entry, targets, &args))
        return false;
    QProcess process;
    process.setProgram(args.takeFirst());
    process.setArguments(args);
    // setProcessEnvironment replaces the whole environment, so the variable is added to a copy of
    // the current one; otherwise the program would start without PATH or the display settings.
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("GIO_LAUNCHED_DESKTOP_FILE"), entry.filePath);
    process.setProcessEnvironment(env);
    if (!entry.path.isEmpty())
        process.setWorkingDirectory(entry.path);
    process.setStandardInputFile(QProcess::nullDevice());
    return process.startDetached(pid);
}

bool launchProgram(const QString &program, const QStringList &arguments, qint64 *pid)
{
    if (program.isEmpty())
        return false;
    QProcess process;
    process.setProgram(program);
    process.setArguments(arguments);
    process.setStandardInputFile(QProcess::nullDevice());
    return process.startDetached(pid);
}

} // namespace plat
