/*
 * Finds handler programs on disk and runs one call of one of them as a child process. handlerPath
 * turns a relative name into a path for callHandler; runHandler then starts the program, writes
 * the encoded request, collects output until the program exits or the deadline passes, and gives
 * the bytes to decodeReply. decodeRequest, encodeResult and encodeError form the program's side of
 * the same exchange, so an encoder and its decoder must change together. The state that calls
 * share and can change is the overriding folder, guarded by a mutex.
 */
#include "OVLHandlerRunner.h"

#include "BinaryPath.h"
#include "PropertyList.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>

#include <algorithm>

#include <mutex>

namespace {

std::mutex gFolderLock;
QString gFolderOverride;

const QString kHandlerKey = QStringLiteral("handler");
const QString kArgumentsKey = QStringLiteral("arguments");
const QString kResultKey = QStringLiteral("result");
const QString kErrorNumberKey = QStringLiteral("errorNumber");
const QString kErrorMessageKey = QStringLiteral("errorMessage");
const QString kNullKey = QStringLiteral("null");

// Tries the directory itself first, then the one reached from it through QV_BIN_TO_LIBDIR, and
// returns the first that holds a handlers folder. cleanPath folds ".." steps in the result; an
// empty string means neither exists.
QString handlersBeside(const QString &dir)
{
    const QString subfolder = QStringLiteral("/OVLExporter/Handlers");
    for (const QString &candidate : {dir + subfolder, dir + QStringLiteral("/" QV_BIN_TO_LIBDIR) + subfolder}) {
        if (QFileInfo(candidate).isDir())
            return QDir::cleanPath(candidate);
    }
    return {};
}

// A property list has no null: it travels as a marked dictionary.
QVariant encodeValue(const QVariant &value)
{
    if (!value.isValid() || value.isNull())
        return QVariantMap{{kNullKey, true}};
    // Lists are encoded element by element at every depth, so [1, null, [null]] gets two marks. A
    // map passes through as it is, without a look at its entries.
    if (value.typeId() == QMetaType::QVariantList) {
        QVariantList out;
        for (const QVariant &v : value.toList())
            out.append(encodeValue(v));
        return out;
    }
    return value;
}

QVariant decodeValue(const QVariant &value)
{
    if (value.typeId() == QMetaType::QVariantMap) {
        const QVariantMap map = value.toMap();
        // Only a dictionary with this single key and a real boolean is the null mark; with a
        // second entry, or with the text "true", it stays a dictionary. The type is tested first
        // because toBool also converts numbers and text.
        if (map.size() == 1 && map.value(kNullKey).typeId() == QMetaType::Bool && map.value(kNullKey).toBool())
            return QVariant();
        return value;
    }
    if (value.typeId() == QMetaType::QVariantList) {
        QVariantList out;
        for (const QVariant &v : value.toList())
            out.append(decodeValue(v));
        return out;
    }
    return value;
}

// toLongLong also converts booleans, fractions and digits held as text, so the stored type has to
// be asked as well.
bool isInteger(const QVariant &v)
{
    return v.typeId() == QMetaType::Int || v.typeId() == QMetaType::LongLong;
}

} // namespace

QVariantMap OVLHandlerRunner::errorInfo(int number, const QString &message)
{
    return {{kOVLScriptErrorNumberKey, number},
            {kOVLScriptErrorBriefMessageKey, message},
            {kOVLScriptErrorMessageKey, message}};
}

QString OVLHandlerRunner::handlersFolder()
{
    {
        std::lock_guard lock(gFolderLock);
        // The override is copied out under the lock, which is released before the slower search on
        // disk begins.
        if (!gFolderOverride.isEmpty())
            return gFolderOverride;
    }
    // The shared library, or the program that links these sources.
    const QString binary = plat::binaryContaining(reinterpret_cast<const void *>(&OVLHandlerRunner::handlersFolder));
    if (!binary.isEmpty()) {
        const QString found = handlersBeside(QFileInfo(binary).path());
        if (!found.isEmpty())
            return found;
    }
    // A shared library's handlers may also lie beside the program that loads it.
    const QString exe = QFileInfo(QStringLiteral("/proc/self/exe")).canonicalFilePath();
    // When both paths are the same, this folder has just been searched.
    if (!exe.isEmpty() && exe != binary) {
        const QString found = handlersBeside(QFileInfo(exe).absolutePath());
        if (!found.isEmpty())
            return found;
    }
    // Programs and tests in the build tree use its handlers; an installed copy never runs them.
    const QString buildTree = QFileInfo(QStringLiteral(QV_BUILD_TREE)).canonicalFilePath();
    for (const QString &path : {binary, exe}) {
        // canonicalFilePath gives an empty string for a build tree that no longer exists, and the
        // prefix would then be "/" and match every absolute path. The added slash keeps /src/build
        // from matching /src/build2/app.
        if (!buildTree.isEmpty() && path.startsWith(buildTree + QLatin1Char('/')))
            return QStringLiteral(QV_BUILD_HANDLERS_DIR);
    }
    return {};
}

// An empty folder ends the override, and handlersFolder searches again from the next call on.
void OVLHandlerRunner::setHandlersFolder(const QString &folder)
{
    std::lock_guard lock(gFolderLock);
    gFolderOverride = folder;
}

QString OVLHandlerRunner::handlerPath(const QString &relativeName)
{
    // Splitting exposes each step of the name: "Mail Scripts/Mail" gives two good parts, while
    // "/bin/sh", "a//b" and the empty name each give an empty part and are refused. A zero
    // character is refused because system calls end a path there.
    const QStringList parts = relativeName.split(QLatin1Char('/'));
    for (const QString &part : parts) {
        if (part.isEmpty() || part == QLatin1String(".") || part == QLatin1String("..") || part.contains(QChar(0)))
            return {};
    }
    const QString folder = handlersFolder();
    if (folder.isEmpty())
        return {};
    const QFileInfo info(folder + QLatin1Char('/') + relativeName);
    if (!info.isFile() || !info.isExecutable())
        return {};
    return info.absoluteFilePath();
}

QByteArray OVLHandlerRunner::encodeRequest(const QString &handler, const QVariantList &arguments)
{
    // Each argument is encoded by itself, so positions are kept, and the key is written even for
    // an empty list.
    QVariantList args;
    for (const QVariant &a : arguments)
        args.append(encodeValue(a));
    return plat::dataFromPropertyList(QVariantMap{{kHandlerKey, handler}, {kArgumentsKey, args}},
                                      plat::PlistFormat::XML);
}

bool OVLHandlerRunner::decodeRequest(const QByteArray &request, QString *handler, QVariantList *arguments)
{
    const QVariant plist = plat::propertyListFromData(request);
    if (plist.typeId() != QMetaType::QVariantMap)
        return false;
    const QVariantMap map = plist.toMap();
    const QVariant name = map.value(kHandlerKey);
    const QVariant args = map.value(kArgumentsKey);
    // Missing arguments are accepted and read as an empty list; arguments of another type are
    // refused. The outputs are written only after both checks, so a refused request leaves them
    // untouched, and either pointer may be null.
    if (name.typeId() != QMetaType::QString || (args.isValid() && args.typeId() != QMetaType::QVariantList))
        return false;
    if (handler)
        *handler = name.toString();
    if (arguments)
        *arguments = decodeValue(args).toList();
    return true;
}

QByteArray OVLHandlerRunner::encodeResult(const QVariant &result)
{
    QVariantMap reply;
    // A null result leaves the dictionary empty instead of using the null mark; decodeReply finds
    // no result key and returns an invalid QVariant, which is the same answer.
    if (result.isValid() && !result.isNull())
        reply.insert(kResultKey, encodeValue(result));
    return plat::dataFromPropertyList(reply, plat::PlistFormat::XML);
}

QByteArray OVLHandlerRunner::encodeError(int number, const QString &message)
{
    return plat::dataFromPropertyList(QVariantMap{{kErrorNumberKey, number}, {kErrorMessageKey, message}},
                                      plat::PlistFormat::XML);
}

bool OVLHandlerRunner::decodeReply(const QByteArray &reply, QVariant *result, QVariantMap *errorInfo)
{
    // The parameter hides the method of the same name, hence the qualified call.
    auto fail = [errorInfo](int number, const QString &message) {
        if (errorInfo)
            *errorInfo = OVLHandlerRunner::errorInfo(number, message);
        return false;
    };
    // The size is tested before parsing, so at most 4194304 bytes reach the property list reader.
    if (reply.size() > kMaxReplyBytes)
        return fail(kOVLHandlerTimedOut, QStringLiteral("The handler's reply is too long."));
    const QVariant plist = plat::propertyListFromData(reply);
    if (plist.typeId() != QMetaType::QVariantMap)
        return fail(kOVLHandlerFailed, QStringLiteral("The handler's reply could not be read."));
    const QVariantMap map = plist.toMap();
    // The error key decides: a reply that also holds a result is still an error. A missing message
    // becomes empty text and passes the type test below.
    if (map.contains(kErrorNumberKey)) {
        const QVariant number = map.value(kErrorNumberKey);
        const QVariant message = map.value(kErrorMessageKey, QString());
        const qlonglong n = number.toLongLong();
        // The range is tested on 64 bits before the cast to int: 2147483648 is refused here, where
        // the cast would turn it into a different number.
        if (!isInteger(number) || n < INT32_MIN || n > INT32_MAX || message.typeId() != QMetaType::QString)
            return fail(kOVLHandlerFailed, QStringLiteral("The handler's reply could not be read."));
        // An error numbered 0 would read as success to anyone who checks the number.
        return fail(n == 0 ? kOVLHandlerFailed : int(n), message.toString());
    }
    if (result)
        *result = decodeValue(map.value(kResultKey));
    return true;
}

bool OVLHandlerRunner::callHandler(const QString &programPath, const QString &handler,
                                   const QVariantList &arguments, QVariant *result, QVariantMap *errorInfo,
                                   int timeoutMs)
{
    if (runHandler(programPath, handler, arguments, result, errorInfo, timeoutMs))
        return true;
    // These keys are added after runHandler returns because its failures replace the whole map.
    // After a success the map is left as the caller passed it.
    if (errorInfo) {
        errorInfo->insert(kOVLHandlerProgramKey, programPath);
        errorInfo->insert(kOVLHandlerNameKey, handler);
    }
    return false;
}

bool OVLHandlerRunner::runHandler(const QString &programPath, const QString &handler,
                                  const QVariantList &arguments, QVariant *result, QVariantMap *errorInfo,
                                  int timeoutMs)
{
    auto fail = [errorInfo](int number, const QString &message) {
        if (errorInfo)
            *errorInfo = OVLHandlerRunner::errorInfo(number, message);
        return false;
    };
    const QFileInfo program(programPath);
    if (programPath.isEmpty() || !program.isFile() || !program.isExecutable())
        return fail(kOVLHandlerNotFound, QStringLiteral("The handler “%1” is not installed.").arg(program.fileName()));

    // One deadline covers start and answer together, so time spent on starting is taken from the
    // time left for the reply.
    QDeadlineTimer deadline(timeoutMs);
    QProcess process;
    process.setProgram(program.absoluteFilePath());
    // The program's error output goes straight to this process's own, so it can't mix with the
    // reply or fill a pipe that nobody reads.
    process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    process.start(QIODevice::ReadWrite);
    // The wait is at least 1 ms, because QProcess takes -1 as a wait without end.
    if (!process.waitForStarted(int(qMax<qint64>(1, deadline.remainingTime()))))
        return fail(kOVLHandlerNotFound, QStringLiteral("The handler “%1” cannot be started.").arg(program.fileName()));
    process.write(encodeRequest(handler, arguments));
    // The channel closes once the buffered request has been written; the program then sees the end
    // of its input. The waits below do the writing, so the thread needs no event loop.
    process.closeWriteChannel();

    QByteArray reply;
    // Killing alone does not end the call: the wait lets QProcess collect the ended program before
    // it goes out of scope.
    auto overrun = [&](const QString &message) {
        process.kill();
        process.waitForFinished(-1);
        return fail(kOVLHandlerTimedOut, message);
    };
    // The loop ends with the program, not with its output, so a program that has answered but
    // keeps running still uses up the deadline.
    while (process.state() != QProcess::NotRunning) {
        if (deadline.hasExpired())
            return overrun(QStringLiteral("The handler did not answer in time."));
        // Without output to wait for (closed early), wait for the end instead of spinning.
        if (!process.waitForReadyRead(int(std::clamp<qint64>(deadline.remainingTime(), 1, 1000))) &&
            process.state() != QProcess::NotRunning)
            process.waitForFinished(int(std::clamp<qint64>(deadline.remainingTime(), 1, 100)));
        reply += process.readAllStandardOutput();
        if (reply.size() > kMaxReplyBytes)
            return overrun(QStringLiteral("The handler's reply is too long."));
    }
    // Output that arrived between the last read and the exit is still in the buffer, and the size
    // limit applies to it too.
    reply += process.readAllStandardOutput();
    if (reply.size() > kMaxReplyBytes)
        return fail(kOVLHandlerTimedOut, QStringLiteral("The handler's reply is too long."));
    // A program that exits by itself with a non-zero code but has written a reply is still
    // decoded. A crash fails whatever was written and is reported as status -1; an empty answer
    // with exit code 3 is reported as status 3.
    if (reply.trimmed().isEmpty() || process.exitStatus() != QProcess::NormalExit) {
        return fail(kOVLHandlerFailed, QStringLiteral("The handler “%1” ended without an answer (status %2).")
                                           .arg(program.fileName())
                                           .arg(process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1));
    }
    return decodeReply(reply, result, errorInfo);
}
