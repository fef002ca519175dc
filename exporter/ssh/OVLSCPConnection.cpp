#include "OVLSCPConnection.h"

#include "FileManagerAdditions.h"
#include "OVLRemotePath.h"
#include "OVLSSHSession.h"

#include <QFile>
#include <QRegularExpression>

#include <libssh2.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <memory>
#include <typeinfo>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr int kReadBytes = 4096;

// Lists the folder $1 as records "d<name>\0" (a folder, or a link to one) and "f<name>\0"
// (anything else): no byte of a name can break a record, as a newline or " -> " breaks an
// `ls -l` line. POSIX sh only; hidden items are listed, "." and ".." are not.
const QString kListScript = QStringLiteral(
    "cd \"$1\" && [ -r . ] || exit 2\n"
    "for f in * .*; do\n"
    "  case $f in .|..) continue;; esac\n"
    "  if [ -d \"$f\" ]; then t=d; elif [ -e \"$f\" ] || [ -h \"$f\" ]; then t=f; else continue; fi\n"
    "  printf '%s%s\\000' \"$t\" \"$f\"\n"
    "done\n");

// What a connection needs to know of the server at the start: that its shell runs commands, the
// home folder, and whether `ls` takes --time-style (exit status 0); NUL-separated. One line: the
// login shell that runs it need not be a POSIX one.
const QString kProbeScript = QStringLiteral(
    "printf 'qv-shell\\000%s\\000' \"$HOME\"; ls -ld --time-style=locale >/dev/null 2>&1; printf '%s\\000' \"$?\"");

// Moves the upload $1 into place at $2 as rename(2) would: a link there is replaced (not
// followed into the folder it names), a folder there is refused (exit 3) rather than receiving
// the file inside it.
const QString kMoveIntoPlaceScript = QStringLiteral(
    "if [ -d \"$2\" ]; then\n"
    "  if [ -h \"$2\" ]; then rm -f -- \"$2\" || exit 1; else exit 3; fi\n"
    "fi\n"
    "exec mv -f -- \"$1\" \"$2\"\n");

const char *const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// 0 to 11, or -1: the C locale's names only, whatever the server's language.
int monthIndex(const QByteArray &token)
{
    for (int i = 0; i < 12; ++i) {
        if (token == kMonths[i])
            return i;
    }
    return -1;
}

template <size_t N>
void copyField(char (&field)[N], const QByteArray &value)
{
    const size_t n = std::min(size_t(value.size()), N - 1);
    std::memcpy(field, value.constData(), n);
    field[n] = 0;
}

// The next word of line from *pos, passing over spaces and newlines; empty at the end.
QByteArray nextToken(const QByteArray &line, qsizetype *pos)
{
    qsizetype i = *pos;
    while (i < line.size() && (line[i] == ' ' || line[i] == '\n'))
        ++i;
    const qsizetype start = i;
    while (i < line.size() && line[i] != ' ' && line[i] != '\n')
        ++i;
    *pos = i;
    return line.mid(start, i - start);
}

uint64_t unsignedValue(const QByteArray &token)
{
    bool ok = false;
    const qulonglong value = token.toULongLong(&ok);
    return ok ? value : 0;
}

} // namespace

OVLSCPConnection::OVLSCPConnection(const QString &host, uint16_t port, const QString &username,
                                   const QString &password, bool useKeys)
    : OVLSSHConnection(host, port, username, password, useKeys)
{
}

OVLSCPConnection::~OVLSCPConnection()
{
    disconnect();
}

// --- Session ---

bool OVLSCPConnection::_startOnSession()
{
    // One command, not one per question: each costs the server a process or two and the client
    // a few round trips, which a loaded machine turns into seconds.
    QByteArray output;
    OVLExportError error;
    int status = -1;
    if (!_runRemoteCommand(_commandLine({QStringLiteral("sh"), QStringLiteral("-c"), kProbeScript}), &output, &status, &error)) {
        setLastError(error);
        return false;
    }
    // Only a shell that ran the script answers with its marker (a forced command or a login shell
    // that refuses commands says something else, or nothing).
    const QList<QByteArray> answers = output.split('\0');
    if (status != 0 || answers.size() != 4 || answers[0] != "qv-shell" || !answers[3].isEmpty()) {
        setLastError(OVLExportError::errorWithCode(kOVLExportErrorConnectionRefused, 0, QString()));
        return false;
    }
    mHomeDirectory = QString::fromUtf8(answers[1]);
    mServerAcceptsTimeStyle = answers[2] == "0";
    return true;
}

// --- Commands ---

QString OVLSCPConnection::_commandLine(const QStringList &words)
{
    return plat::escapedShellCommand(words);
}

bool OVLSCPConnection::_runRemoteCommand(const QString &commandLine, QByteArray *output, int *returnValue,
                                         OVLExportError *error)
{
    output->clear();
    output->reserve(262144);
    *error = OVLExportError();
    auto fail = [&](LIBSSH2_CHANNEL *channel) {
        int64_t raw = 0;
        int code = kOVLExportErrorDisconnected;
        if (mSSH) {
            code = OVLSSHLastError(mSSH, nullptr, &raw);
            code = OVLSSHDisconnectedOr(code, raw, mSocket);
        }
        *error = OVLExportError::errorWithCode(code, raw, QString());
        if (channel) {
            libssh2_channel_close(channel);
            libssh2_channel_free(channel);
        }
        return false;
    };
    if (!mSSH)
        return fail(nullptr);
    LIBSSH2_CHANNEL *channel = libssh2_channel_open_ex(mSSH, "session", 7, 65536, 16384, nullptr, 0);
    if (!channel)
        return fail(nullptr);
    libssh2_channel_set_blocking(channel, 1);
    // Standard error is dropped as it arrives: left unread it would fill the window and stall
    // the command until the time-out.
    libssh2_channel_handle_extended_data2(channel, LIBSSH2_CHANNEL_EXTENDED_DATA_IGNORE);
    const QByteArray command = commandLine.toUtf8();
    if (libssh2_channel_process_startup(channel, "exec", 4, command.constData(), unsigned(command.size())) != 0)
        return fail(channel);
    char buffer[kReadBytes];
    for (;;) {
        const ssize_t n = libssh2_channel_read(channel, buffer, sizeof buffer);
        if (n < 0)
            return fail(channel);
        if (n == 0)
            break;
        if (output->size() + n > kMaxCommandOutput) {
            *error = OVLExportError::errorWithCode(kOVLExportErrorIO, 0, QString());
            libssh2_channel_close(channel);
            libssh2_channel_free(channel);
            output->clear();
            return false;
        }
        output->append(buffer, n);
    }
    libssh2_channel_close(channel);
    libssh2_channel_wait_closed(channel);
    int status = libssh2_channel_get_exit_status(channel);
    // A command ended by a signal has no status of its own: it failed.
    char *signal = nullptr;
    size_t signalLength = 0;
    if (libssh2_channel_get_exit_signal(channel, &signal, &signalLength, nullptr, nullptr, nullptr, nullptr) == 0 &&
        signal) {
        if (status == 0)
            status = 128;
        libssh2_free(mSSH, signal);
    }
    libssh2_channel_free(channel);
    if (returnValue)
        *returnValue = status;
    return true;
}

bool OVLSCPConnection::_runWords(const QStringList &words, QByteArray *output, int *returnValue)
{
    OVLExportError error;
    if (_runRemoteCommand(_commandLine(words), output, returnValue, &error))
        return true;
    setLastError(error);
    return false;
}

QStringList OVLSCPConnection::_lsWords(std::initializer_list<QString> flags, const QString &path) const
{
    QStringList words{QStringLiteral("ls")};
    if (mServerAcceptsTimeStyle)
        words << QStringLiteral("--time-style=locale");
    for (const QString &flag : flags)
        words << flag;
    words << QStringLiteral("--") << path;
    return words;
}

QStringList OVLSCPConnection::_groupMemberships()
{
    QByteArray output;
    OVLExportError error;
    int status = 0;
    if (!_runRemoteCommand(QStringLiteral("groups"), &output, &status, &error))
        return {};
    return QString::fromUtf8(output).split(QRegularExpression(QStringLiteral("\\s+")), Qt::SkipEmptyParts);
}

bool OVLSCPConnection::_canSaveIntoDirectory(const QString &folder)
{
    QByteArray output;
    OVLExportError error;
    int status = 0;
    if (!_runRemoteCommand(_commandLine(_lsWords({QStringLiteral("-ld")}, folder)), &output, &status, &error))
        return true;
    auto info = std::make_unique<OVLSCPFileInfo>();
    const qsizetype end = output.indexOf('\n');
    if (_getFileInfo(info.get(), end < 0 ? output : output.left(end)) != 0)
        return true;
    const uint16_t mode = info->ftpstat.mode;
    if (mode & S_IWOTH)
        return true;
    // The listing's fields are cut to their sizes: compare what fits.
    if ((mode & S_IWUSR) && mUsername.toUtf8().left(sizeof info->ftpstat.owner - 1) == info->ftpstat.owner)
        return true;
    if (mode & S_IWGRP) {
        for (const QString &group : _groupMemberships()) {
            if (group.toUtf8().left(sizeof info->ftpstat.group - 1) == info->ftpstat.group)
                return true;
        }
    }
    return false;
}

void OVLSCPConnection::_setFailedCommandError(const QString &path)
{
    const QString folder = OVLSSHParentFolder(path);
    if (!_canSaveIntoDirectory(folder))
        setLastError(OVLExportError::errorWithCode(kOVLExportErrorPermission, 0, folder));
    else
        setLastError(OVLExportError::errorWithCode(kOVLExportErrorUnknown, 0, path));
}

// --- Operations ---

QString OVLSCPConnection::_targetOfLink(const OVLSCPFileInfo &info, const QString &folder)
{
    const QString target = QString::fromUtf8(info.linkTarget);
    if (target.startsWith(QLatin1Char('/')))
        return target;
    if (target.isEmpty())
        return folder;
    return folder.endsWith(QLatin1Char('/')) ? folder + target : folder + QLatin1Char('/') + target;
}

std::shared_ptr<OVLDirectoryListing> OVLSCPConnection::contentsOfDirectory(const QString &path)
{
    std::shared_ptr<OVLDirectoryListing> cached;
    const QString folder = _cachedFolder(path, &cached);
    if (cached)
        return cached;
    QByteArray output;
    int status = 0;
    if (!_runWords({QStringLiteral("sh"), QStringLiteral("-c"), kListScript, QStringLiteral("sh"), folder}, &output, &status))
        return fallbackListing(folder);
    if (status != 0) {
        setLastError(OVLExportError::errorWithCode(kOVLExportErrorUnknown, status, folder));
        return fallbackListing(folder);
    }
    std::shared_ptr<OVLDirectoryListing> listing = _listingFromRecords(output);
    if (!listing) {
        setLastError(OVLExportError::errorWithCode(kOVLExportErrorUnknown, 0, folder));
        return fallbackListing(folder);
    }
    _setCachedListing(listing, folder);
    return listing;
}

std::shared_ptr<OVLDirectoryListing> OVLSCPConnection::_listingFromRecords(const QByteArray &records)
{
    auto listing = std::make_shared<OVLDirectoryListing>();
    if (records.isEmpty())
        return listing;
    if (!records.endsWith('\0'))
        return nullptr;
    for (const QByteArray &record : records.chopped(1).split('\0')) {
        if (record.isEmpty() || (record[0] != 'd' && record[0] != 'f'))
            return nullptr;
        // A name that is no item of this folder ("a/b", "..") would lead the browser out of it.
        const QString name = QString::fromUtf8(record.mid(1));
        if (!OVLRemotePath::isItemName(name))
            continue;
        listing->append(OVLDirectoryEntry::entryWithName(name, record[0] == 'd'));
    }
    return listing;
}

bool OVLSCPConnection::linkPath(const QString &linkPath, const QString &content)
{
    _removeCacheEntryForPath(OVLSSHParentFolder(linkPath));
    QByteArray output;
    int status = 0;
    if (!_runWords({QStringLiteral("ln"), QStringLiteral("-s"), QStringLiteral("--"), content, linkPath}, &output, &status))
        return false;
    if (status != 0) {
        _setFailedCommandError(linkPath);
        return false;
    }
    return true;
}

bool OVLSCPConnection::fileExistsAtPath(const QString &path, bool *failed)
{
    if (failed)
        *failed = false;
    QByteArray output;
    int status = 0;
    // The exit status, not the output: an empty folder prints nothing yet exists.
    if (!_runWords({QStringLiteral("ls"), QStringLiteral("-d"), QStringLiteral("--"), path}, &output, &status)) {
        if (failed)
            *failed = true;
        return false;
    }
    return status == 0;
}

bool OVLSCPConnection::makeDirectoryAtPath(const QString &path)
{
    QByteArray output;
    int status = 0;
    if (!_runWords({QStringLiteral("mkdir"), QStringLiteral("--"), path}, &output, &status))
        return false;
    if (status != 0) {
        _setFailedCommandError(path);
        return false;
    }
    _insertEntry(OVLDirectoryEntry::entryWithName(OVLSSHLastComponent(path), true), OVLSSHParentFolder(path));
    return true;
}

bool OVLSCPConnection::deleteItemAtPath(const QString &path)
{
    _removeCacheEntryForPath(path);
    QByteArray output;
    int status = 0;
    if (!_runWords(_lsWords({QStringLiteral("-ld")}, path), &output, &status))
        return false;
    auto info = std::make_unique<OVLSCPFileInfo>();
    const qsizetype end = output.indexOf('\n');
    if (_getFileInfo(info.get(), end < 0 ? output : output.left(end)) != 0) {
        setLastError(OVLExportError::errorWithCode(status != 0 ? kOVLExportErrorNotFound : kOVLExportErrorUnknown, 0, path));
        return false;
    }
    const QStringList words = S_ISDIR(info->ftpstat.mode)
                                  ? QStringList{QStringLiteral("rm"), QStringLiteral("-rf"), QStringLiteral("--"), path}
                                  : QStringList{QStringLiteral("rm"), QStringLiteral("--"), path};
    if (!_runWords(words, &output, &status))
        return false;
    if (status != 0) {
        _setFailedCommandError(path);
        return false;
    }
    return true;
}

bool OVLSCPConnection::uploadFile(const QString &localPath, const QString &path)
{
    OVLLocalFileDescriptor local;
    struct stat st;
    local.fd = _openLocalSource(localPath);
    if (local.fd < 0)
        return false;
    if (::fstat(local.fd, &st) != 0) {
        _setErrorForMissingLocalFile(localPath);
        return false;
    }
    if (!mSSH) {
        setLastError(OVLExportError::errorWithCode(kOVLExportErrorDisconnected, 0, path));
        return false;
    }
    const QString temporary = OVLSSHTemporaryPathBeside(path);
    return _sendToTemporary(local.fd, uint64_t(st.st_size), int(st.st_mode & 0777), localPath, path, temporary) &&
           _moveIntoPlace(temporary, path);
}

bool OVLSCPConnection::_sendToTemporary(int fd, uint64_t size, int mode, const QString &localPath, const QString &path,
                                        const QString &temporary)
{
    const QByteArray t = temporary.toUtf8();
    LIBSSH2_CHANNEL *channel = libssh2_scp_send64(mSSH, t.constData(), mode, libssh2_int64_t(size), 0, 0);
    if (!channel) {
        _setUploadError(path);
        return false;
    }
    libssh2_channel_set_blocking(channel, 1);
    uint64_t sent = 0;
    int localError = 0;
    SendEnd end = _sendFile(
        fd, [channel](const char *bytes, size_t count) { return libssh2_channel_write(channel, bytes, count); }, &sent,
        &localError);
    // A file that changed size while it was read is not what the server was told to expect.
    if (end == SendEnd::Complete && sent != size) {
        end = SendEnd::ReadFailed;
        localError = EIO;
    }
    // The file ends with a zero byte in the SCP protocol; without it the receiving end takes the
    // end of the stream for a lost connection and fails, even though every byte arrived.
    if (end == SendEnd::WriteFailed || (end == SendEnd::Complete && libssh2_channel_write(channel, "", 1) != 1)) {
        // The SSH error is recorded before anything else runs on the session.
        _setErrorForPath(path);
        libssh2_channel_free(channel);
        _removeQuietly(temporary);
        return false;
    }
    const bool closed = libssh2_channel_send_eof(channel) == 0 && libssh2_channel_wait_eof(channel) == 0 &&
                        libssh2_channel_wait_closed(channel) == 0;
    const int status = closed ? libssh2_channel_get_exit_status(channel) : -1;
    if (!closed)
        _setErrorForPath(path);
    libssh2_channel_free(channel);
    if (end == SendEnd::Complete && closed && status == 0)
        return true;
    _removeQuietly(temporary);
    if (end == SendEnd::Aborted)
        setUserAbortedError();
    else if (end == SendEnd::ReadFailed)
        setLastError(OVLExportError::errorWithCode(kOVLExportErrorIO, localError, localPath, false, false));
    else if (closed)
        _setUploadError(path);
    return false;
}

bool OVLSCPConnection::_moveIntoPlace(const QString &temporary, const QString &path)
{
    QByteArray output;
    int moved = 0;
    if (!_runWords({QStringLiteral("sh"), QStringLiteral("-c"), kMoveIntoPlaceScript, QStringLiteral("sh"), temporary, path},
                   &output, &moved)) {
        _removeQuietly(temporary);
        return false;
    }
    if (moved != 0) {
        _removeQuietly(temporary);
        _setFailedCommandError(path);
        return false;
    }
    _insertEntry(OVLDirectoryEntry::entryWithName(OVLSSHLastComponent(path), false), OVLSSHParentFolder(path));
    return true;
}

void OVLSCPConnection::_setUploadError(const QString &path)
{
    // The SSH error is taken before the permission check runs commands of its own.
    _setErrorForPath(path);
    const QString folder = OVLSSHParentFolder(path);
    if (!_canSaveIntoDirectory(folder))
        setLastError(OVLExportError::errorWithCode(kOVLExportErrorPermission, 0, folder));
}

void OVLSCPConnection::_removeQuietly(const QString &path)
{
    QByteArray ignored;
    OVLExportError ignoredError;
    int status = 0;
    _runRemoteCommand(_commandLine({QStringLiteral("rm"), QStringLiteral("-f"), QStringLiteral("--"), path}), &ignored,
                      &status, &ignoredError);
}

// --- Listing lines ---

int OVLSCPConnection::_getMode(uint16_t *mode, const QByteArray &text)
{
    if (text.size() < 10)
        return -1;
    uint16_t m = 0;
    switch (text[0]) {
    case '-': m = S_IFREG; break;
    case 'b': m = S_IFBLK; break;
    case 'c': m = S_IFCHR; break;
    case 'd': m = S_IFDIR; break;
    case 'l': m = S_IFLNK; break;
    case 'p': m = S_IFIFO; break;
    case 's': m = S_IFSOCK; break;
    default: return -1;
    }
    // Owner, group, others: read, write, then the execute place with its special letters.
    static const struct {
        uint16_t read, write, execute, special;
        char setAndExecute, setAlone;
    } triples[3] = {{S_IRUSR, S_IWUSR, S_IXUSR, S_ISUID, 's', 'S'},
                    {S_IRGRP, S_IWGRP, S_IXGRP, S_ISGID, 's', 'S'},
                    {S_IROTH, S_IWOTH, S_IXOTH, S_ISVTX, 't', 'T'}};
    for (int i = 0; i < 3; ++i) {
        const char r = text[1 + 3 * i], w = text[2 + 3 * i], x = text[3 + 3 * i];
        if (r == 'r')
            m |= triples[i].read;
        else if (r != '-')
            return -1;
        if (w == 'w')
            m |= triples[i].write;
        else if (w != '-')
            return -1;
        if (x == 'x')
            m |= triples[i].execute;
        else if (x == triples[i].setAndExecute)
            m |= triples[i].execute | triples[i].special;
        else if (x == triples[i].setAlone)
            m |= triples[i].special;
        else if (x != '-')
            return -1;
    }
    *mode = m;
    return 0;
}

namespace {

// After the group column: a device's numbers, or the size; some ls leave the group out, so that
// the column read as the group holds the major number or the size (the group becomes "-1"). The
// month's token that follows.
QByteArray readSizeOrDevice(OVLSCPFileInfo *info, const QByteArray &line, qsizetype *pos, QByteArray *group)
{
    const uint16_t type = info->ftpstat.mode & S_IFMT;
    if (type == S_IFCHR || type == S_IFBLK) {
        uint64_t major, minor;
        if (group->endsWith(',')) {
            major = unsignedValue(group->chopped(1));
            *group = "-1";
            minor = unsignedValue(nextToken(line, pos));
        } else {
            QByteArray majorText = nextToken(line, pos);
            if (majorText.endsWith(','))
                majorText.chop(1);
            major = unsignedValue(majorText);
            minor = unsignedValue(nextToken(line, pos));
        }
        info->ftpstat.device = uint32_t((major << 24) | (minor & 0xffffff));
        return nextToken(line, pos);
    }
    const QByteArray next = nextToken(line, pos);
    if (monthIndex(next) >= 0) {
        info->ftpstat.size = unsignedValue(*group);
        *group = "-1";
        return next;
    }
    info->ftpstat.size = unsignedValue(next);
    return nextToken(line, pos);
}

// The day and the time (within the last year) or year after the month, read as local time.
bool readModificationTime(OVLSCPFileInfo *info, const QByteArray &line, qsizetype *pos, const QByteArray &month)
{
    const int monthNumber = monthIndex(month);
    if (monthNumber < 0)
        return false;
    const QByteArray day = nextToken(line, pos);
    const QByteArray timeOrYear = nextToken(line, pos);
    if (day.isEmpty() || timeOrYear.isEmpty())
        return false;
    const time_t now = ::time(nullptr);
    struct tm local{};
    ::localtime_r(&now, &local);
    struct tm stamp{};
    stamp.tm_mon = monthNumber;
    stamp.tm_mday = int(unsignedValue(day) % 32);
    const qsizetype colon = timeOrYear.indexOf(':');
    if (colon >= 0) {
        stamp.tm_hour = int(unsignedValue(timeOrYear.left(colon)) % 24);
        stamp.tm_min = int(unsignedValue(timeOrYear.mid(colon + 1)) % 60);
        stamp.tm_year = monthNumber > local.tm_mon ? local.tm_year - 1 : local.tm_year;
    } else {
        stamp.tm_year = int(std::min<uint64_t>(unsignedValue(timeOrYear), 100000)) - 1900;
    }
    // The season of the stamp itself decides daylight saving time.
    stamp.tm_isdst = -1;
    info->ftpstat.modificationTime = int32_t(::mktime(&stamp));
    return true;
}

// The columns before the name, from the one after the mode: links, owner, group, size or device
// numbers, date.
bool readColumns(OVLSCPFileInfo *info, const QByteArray &line, qsizetype *pos)
{
    // An access-control list, extended attributes or a security context.
    if (*pos < line.size() && (line[*pos] == '+' || line[*pos] == '@' || line[*pos] == '.'))
        ++*pos;

    const QByteArray links = nextToken(line, pos);
    const QByteArray owner = nextToken(line, pos);
    QByteArray group = nextToken(line, pos);
    if (group.isEmpty())
        return false;
    info->ftpstat.linkCount = uint16_t(unsignedValue(links));
    copyField(info->ftpstat.owner, owner);
    const QByteArray month = readSizeOrDevice(info, line, pos, &group);
    copyField(info->ftpstat.group, group);
    return readModificationTime(info, line, pos, month);
}

// The rest of the line: the name, and " -> " the target of a link.
int readName(OVLSCPFileInfo *info, const QByteArray &line, qsizetype pos)
{
    while (pos < line.size() && line[pos] == ' ')
        ++pos;
    QByteArray name = line.mid(pos);
    if (name.isEmpty())
        return -1;
    const qsizetype arrow = name.indexOf(" -> ");
    if (arrow >= 0) {
        copyField(info->linkTarget, name.mid(arrow + 4));
        name.truncate(arrow);
    }
    copyField(info->name, name);
    return 0;
}

} // namespace

int OVLSCPConnection::_getFileInfo(OVLSCPFileInfo *info, const QByteArray &line)
{
    std::memset(info, 0, sizeof *info);
    if (line.isEmpty())
        return 1;
    if (line.startsWith('/') && line.endsWith(" unreadable"))
        return -1;
    if (line.startsWith("ls: ") || line.startsWith("in.ftpd: ") || line.startsWith("ftpd: "))
        return -1;
    if (line.startsWith("total "))
        return 1;
    // No file name holds a NUL byte: such a line is not from ls.
    if (line.contains('\0'))
        return -1;

    const QByteArray modeText = line.left(10);
    qsizetype pos = 10;
    // GNU ls under -L shows a link it cannot follow with question marks in every column.
    if (modeText == "l?????????") {
        info->ftpstat.mode = S_IFLNK;
        for (int i = 0; i < 5; ++i) {
            if (nextToken(line, &pos) != "?")
                return -1;
        }
    } else if (_getMode(&info->ftpstat.mode, modeText) != 0 || !readColumns(info, line, &pos)) {
        return -1;
    }
    return readName(info, line, pos);
}

// --- Errors ---

void OVLSCPConnection::_setErrorForPath(const QString &path, bool isRemote)
{
    _setSessionErrorForPath(path, isRemote, nullptr);
}
