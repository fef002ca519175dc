#pragma once
// Calls a named handler of one of the library's handler programs: executables installed with
// the library (in "OVLExporter/Handlers" beside it), each run directly, never through a shell.
//
// A call writes one XML property list to the program's standard input,
//   { "handler": name, "arguments": [ ... ] }      (a null argument travels as { "null": true })
// and reads one back from its standard output when the program has exited:
//   { "result": value }  or  { "errorNumber": integer, "errorMessage": string }.
// Arguments never reach the program's command line, so no address, subject or file name can
// become an option. Any thread but the main one for calls that may take long.
#include <QByteArray>
#include <QString>
#include <QVariant>
#include <QVariantList>
#include <QVariantMap>

// Keys of a failed call's error information.
inline const QString kOVLScriptErrorNumberKey = QStringLiteral("NSAppleScriptErrorNumber");
inline const QString kOVLScriptErrorBriefMessageKey = QStringLiteral("NSAppleScriptErrorBriefMessage");
inline const QString kOVLScriptErrorMessageKey = QStringLiteral("NSAppleScriptErrorMessage");
// What ran: the program's path and the handler it was asked for.
inline const QString kOVLHandlerProgramKey = QStringLiteral("OVLHandlerProgram");
inline const QString kOVLHandlerNameKey = QStringLiteral("OVLHandlerName");

enum : int {
    // The program did not answer in time, or answered more than a reply may hold.
    kOVLHandlerTimedOut = -1712,
    // No such program among the handlers, or it cannot be started.
    kOVLHandlerNotFound = -43,
    // The program ended without a readable reply.
    kOVLHandlerFailed = -10000,
};

class OVLHandlerRunner {
public:
    // Two minutes: a hand-off through xdg-email's chain of shell processes took over 30 s on a
    // loaded machine, and the client still opened after a shorter wait had reported a failure.
    static constexpr int kDefaultTimeoutMs = 120000;
    static constexpr qsizetype kMaxReplyBytes = 4 * 1024 * 1024;

    // The folder of handler programs: "OVLExporter/Handlers" beside the binary that holds this
    // code (the shared library, or the program, whose library folder is then searched); the
    // build tree's folder for binaries in the build tree; empty when none is found. A folder set
    // for tests wins.
    static QString handlersFolder();
    static void setHandlersFolder(const QString &folder);
    // The program of that name in the handlers folder (name relative to it, e.g. "Mail Scripts/Mail");
    // empty when there is none or the name leaves the folder.
    static QString handlerPath(const QString &relativeName);

    // Runs the program with one call. True with *result (null when the reply holds none); false
    // with *errorInfo (number, brief message, program and handler) otherwise.
    static bool callHandler(const QString &programPath, const QString &handler, const QVariantList &arguments,
                            QVariant *result, QVariantMap *errorInfo, int timeoutMs = kDefaultTimeoutMs);

    // The request's bytes (an XML property list).
    static QByteArray encodeRequest(const QString &handler, const QVariantList &arguments);
    // Reads a reply. A reply that is not a property list dictionary, or whose error number is not
    // an integer or whose message is not text, is a failure of kOVLHandlerFailed.
    static bool decodeReply(const QByteArray &reply, QVariant *result, QVariantMap *errorInfo);
    // The request's handler and arguments (nulls restored); false for anything else. For the
    // handler programs.
    static bool decodeRequest(const QByteArray &request, QString *handler, QVariantList *arguments);
    static QByteArray encodeResult(const QVariant &result);
    static QByteArray encodeError(int number, const QString &message);

    static QVariantMap errorInfo(int number, const QString &message);

private:
    static bool runHandler(const QString &programPath, const QString &handler, const QVariantList &arguments,
                           QVariant *result, QVariantMap *errorInfo, int timeoutMs);
};
