// The handler runner with handler programs that misbehave, and the e-mail exporter through its
// real channels: the preferred client named by xdg-mime in a private XDG_CONFIG_HOME, a fake
// client's own handler, and the generic "Mail" handler running xdg-email, which hands a fake
// client the mailto URI.
#include "server/ExporterTestSupport.h"

#include "OVLEmailExporter.h"
#include "OVLExportDestination.h"
#include "OVLHandlerRunner.h"

#include "NotificationCenter.h"
#include "TestFiles.h"
#include "TestSupport.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QUrl>
#include <QUrlQuery>

#include <gtest/gtest.h>

#include <cmath>
#include <ctime>

#include <fcntl.h>
#include <sys/stat.h>

using namespace exporter_test;

namespace {

// Runs during static initialization, before main starts any test, and before gBuiltHandlers
// because it is defined first. SetUp asserts that it is true, so nothing is written under
// XDG_CONFIG_HOME or XDG_DATA_HOME when the private folders could not be set up.
const bool gPrivateFolders = usePrivateXdgFolders();
// The build tree's handlers, found before any test points the runner elsewhere.
const QString gBuiltHandlers = OVLHandlerRunner::handlersFolder();

// The smallest successful reply. The scripts place it between single quotes as printf's '%s'
// argument, so it must not contain a single quote.
const QByteArray kOkReply =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict><key>result</key><true/></dict></plist>\n";

// The body comes without an interpreter line, which is added here. Missing parent folders are
// made, so a caller can name a script in a folder that does not exist yet. A failed write is
// recorded as a test failure and the path is still returned.
QString writeScript(const QString &path, const QByteArray &body)
{
    QDir().mkpath(QFileInfo(path).path());
    EXPECT_TRUE(plat::test::writeFile(path, "#!/bin/sh\n" + body, true));
    return path;
}

// How an export ended: the name of the end notification, empty while none has come, and the error
// it carried, default-made when it carried none.
struct Outcome {
    QString end;
    OVLExportError error;
};

// Starts the export and turns the event loop until an end notification arrives. If none does, end
// stays empty and the caller's comparison of the name fails too.
Outcome run(const std::shared_ptr<OVLExporter> &e)
{
    Outcome o;
    plat::NotificationCenter &center = plat::NotificationCenter::defaultCenter();
    // Registered before exportFiles, so that an end posted during the start is not missed. The
    // block writes to o by reference; o is declared first and therefore outlives the guard.
    plat::ObserverGuard guard(center, center.addObserver(QString(), e.get(), [&](const plat::Notification &n) {
        if (n.name == OVLExportFinishedNotification || n.name == OVLExportFailedNotification ||
            n.name == OVLExportAbortedNotification) {
            // An exporter must end once: the first end leaves a name in o.end, and another one
            // finds it there.
            EXPECT_TRUE(o.end.isEmpty()) << "a second end: " << qPrintable(n.name);
            o.end = n.name;
            o.error = n.userInfo.value(QStringLiteral("error")).value<OVLExportError>();
        }
    }));
    EXPECT_TRUE(e->exportFiles());
    EXPECT_TRUE(plat::test::runUntil([&] { return !o.end.isEmpty(); }));
    // The observer is still registered here, so an end queued behind the first one is delivered
    // and caught by the check above.
    plat::test::processPendingEvents();
    return o;
}

// Gives each file a name other than its own: one.txt becomes renamed-one.txt. The attachments then
// cannot be the original files, which makes the exporter work with copies.
class Renamer : public OVLExporterDelegate {
public:
    QString exporterRemoteNameForLocalPath(OVLExporter &, const QString &path) override
    {
        return QStringLiteral("renamed-") + QFileInfo(path).fileName();
    }
};

// A private handlers folder with the built "Mail", a preferred client set through mimeapps.list,
// and the client's desktop file, which records the URI it is opened with.
class EmailTest : public ::testing::Test {
protected:
    // An assertion that fails here also skips the test body. The changes to the environment last
    // for the rest of the process; TearDown puts back only the handlers folder.
    void SetUp() override
    {
        ASSERT_TRUE(gPrivateFolders);
        ASSERT_FALSE(gBuiltHandlers.isEmpty());
        mDir = plat::test::scratchDir();
        mHandlers = mDir + QStringLiteral("/Handlers");
        QDir().mkpath(mHandlers + QStringLiteral("/Mail Scripts"));
        // Only the handler is a link; the folder around it is private. A test can therefore put a
        // fakemail script beside it to give the client its own handler, without touching the build
        // tree.
        ASSERT_TRUE(QFile::link(gBuiltHandlers + QStringLiteral("/Mail Scripts/Mail"),
                                mHandlers + QStringLiteral("/Mail Scripts/Mail")));
        OVLHandlerRunner::setHandlersFolder(mHandlers);
        // xdg-email picks its method by desktop; the generic one asks xdg-mime like we do.
        for (const char *name : {"XDG_CURRENT_DESKTOP", "DESKTOP_SESSION", "KDE_FULL_SESSION", "GNOME_DESKTOP_SESSION_ID",
                                 "MATE_DESKTOP_SESSION_ID", "MAILER", "BROWSER"})
            ::unsetenv(name);
        // xdg-open hands URIs to desktop files only in a graphical session; it asks no more of it.
        if (qEnvironmentVariableIsEmpty("DISPLAY") && qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY"))
            ::setenv("WAYLAND_DISPLAY", "qv-test-session", 1);
        // Adds its first argument as one line to client.log at each call. The path stands between
        // single quotes in the script, so the scratch folder's name must not contain one.
        const QString client = writeScript(mDir + QStringLiteral("/fakeclient"),
                                           "printf '%s\\n' \"$1\" >> '" + mDir.toUtf8() + "/client.log'\n");
        // %u stands for one URI, which reaches the script as $1. Exec is written without quotes,
        // so the path of the client must be free of spaces.
        plat::test::writeFile(qEnvironmentVariable("XDG_DATA_HOME") + QStringLiteral("/applications/fakemail.desktop"),
                              "[Desktop Entry]\nType=Application\nName=Fake Mail\nExec=" + client.toUtf8() +
                                  " %u\nMimeType=x-scheme-handler/mailto;\n");
        // Must match the file name written above. Without its .desktop ending it is also the name
        // under which the client's own handler is looked for: Mail Scripts/fakemail.
        setPreferredClient("fakemail.desktop");

        // The second name holds a space and an ampersand. An unescaped ampersand would split the
        // mailto query in two, so this file shows whether paths are encoded.
        mFiles = {mDir + QStringLiteral("/one.txt"), mDir + QStringLiteral("/two & three.txt")};
        plat::test::writeFile(mFiles[0], "first");
        plat::test::writeFile(mFiles[1], "second");
    }
    void TearDown() override
    {
        // The list of retained folders is static and outlives a test. Tests compare it with
        // exactly one folder or with none, so leftovers would make the next one fail.
        OVLEmailExporter::removeRetainedFolders();
        OVLHandlerRunner::setHandlersFolder(QString());
    }
    void setPreferredClient(const QByteArray &id)
    {
        plat::test::writeFile(qEnvironmentVariable("XDG_CONFIG_HOME") + QStringLiteral("/mimeapps.list"),
                              "[Default Applications]\nx-scheme-handler/mailto=" + id + "\n");
    }
    // The values are chosen to break careless passing: a recipient that looks like an option, a
    // subject with the separator of URI queries, and a body of two lines. mFiles is read at the
    // call, so a test that adds a file must do so first.
    std::shared_ptr<OVLEmailExporter> exporter()
    {
        auto e = OVLExporter::make<OVLEmailExporter>();
        EXPECT_TRUE(e->setLocalFilePaths(mFiles));
        e->setRecipients({QStringLiteral("ann@example.org"), QStringLiteral("-bob@example.org")});
        e->setSubject(QStringLiteral("Takes & mixes"));
        e->setBody(QStringLiteral("Line one\nLine two"));
        return e;
    }
    QString mDir, mHandlers;
    QStringList mFiles;
};

} // namespace

// --- The runner ---

TEST(HandlerRunner, RepliesOfEveryKindEndWithoutHanging)
{
    const QString dir = plat::test::scratchDir();
    // The name doubles as the script's file name, with spaces turned into underscores. The number
    // is compared only for cases that fail.
    struct Case {
        const char *name;
        QByteArray body;
        bool ok;
        int number;
    } cases[] = {
        {"result", "cat >/dev/null; printf '%s' '<plist version=\"1.0\"><dict><key>result</key><array><string>a</string>"
                   "<dict><key>null</key><true/></dict></array></dict></plist>'\n",
         true, 0},
        {"error", "cat >/dev/null; printf '%s' '<plist version=\"1.0\"><dict><key>errorNumber</key><integer>-54</integer>"
                  "<key>errorMessage</key><string>read-only</string></dict></plist>'\n",
         false, -54},
        {"not a property list", "cat >/dev/null; echo hello\n", false, kOVLHandlerFailed},
        {"error number as text", "cat >/dev/null; printf '%s' '<plist version=\"1.0\"><dict><key>errorNumber</key>"
                                 "<string>-54</string></dict></plist>'\n",
         false, kOVLHandlerFailed},
        {"no reply, failing", "cat >/dev/null; exit 3\n", false, kOVLHandlerFailed},
        {"never reads, never answers", "exec sleep 60\n", false, kOVLHandlerTimedOut},
        {"endless reply", "exec cat /dev/zero\n", false, kOVLHandlerTimedOut},
        {"killed", "kill -9 $$\n", false, kOVLHandlerFailed},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const QString program = writeScript(dir + QLatin1Char('/') + QString::fromLatin1(c.name).replace(' ', '_'), c.body);
        QVariant result;
        QVariantMap error;
        // The limit ends the two programs that would not stop within it. The one copying /dev/zero
        // never falls silent, so the limit has to cover the whole call: a wait that began anew
        // with each piece of output would not end. Both use exec, so the process started is the
        // sleep or cat itself and not a shell with a child.
        const bool ok = OVLHandlerRunner::callHandler(program, QStringLiteral("h"), {}, &result, &error, 3000);
        EXPECT_EQ(ok, c.ok);
        if (ok) {
            // The reply is an array of the string "a" and a dictionary holding null = true.
            // Property lists have no null, so that dictionary stands for one and must decode to an
            // invalid QVariant, still counted as the second element.
            EXPECT_EQ(result.toList().size(), 2);
            EXPECT_FALSE(result.toList().value(1).isValid()) << "the marked null comes back as null";
        } else {
            // A number sent by the handler comes through unchanged, as -54 does; otherwise the
            // runner supplies its own code. The same -54 sent as a string counts as a malformed
            // reply, although QVariant could convert it, so the type has to be checked before the
            // value.
            EXPECT_EQ(error.value(kOVLScriptErrorNumberKey).toInt(), c.number);
            EXPECT_FALSE(error.value(kOVLScriptErrorBriefMessageKey).toString().isEmpty());
        }
    }
    QVariantMap error;
    // A program that does not exist has a code of its own, apart from one that ran and failed. The
    // result pointer may be null.
    EXPECT_FALSE(OVLHandlerRunner::callHandler(dir + QStringLiteral("/absent"), QStringLiteral("h"), {}, nullptr, &error));
    EXPECT_EQ(error.value(kOVLScriptErrorNumberKey).toInt(), kOVLHandlerNotFound);
}

TEST(HandlerRunner, ArgumentsTravelOnlyOnStandardInput)
{
    const QString dir = plat::test::scratchDir();
    // The script notes its argument count, copies standard input up to its end and only then
    // replies. The runner must therefore close its end of the pipe, and the request file is
    // complete once the reply has been read.
    const QString program = writeScript(dir + QStringLiteral("/record"),
                                        "echo $# > '" + dir.toUtf8() + "/argc'; cat > '" + dir.toUtf8() +
                                            "/request'; printf '%s' '" + kOkReply.trimmed() + "'\n");
    // Strings that a command line would take for options or a shell would expand, together with a
    // null and an integer to show that these survive the encoding.
    const QVariantList args{QStringList{QStringLiteral("--attach=/etc/passwd"), QStringLiteral("$(id)")}, QVariant(),
                            QStringLiteral("-s subject"), 3};
    QVariant result;
    ASSERT_TRUE(OVLHandlerRunner::callHandler(program, QStringLiteral("createMessage"), args, &result, nullptr));
    EXPECT_TRUE(result.toBool());
    QFile argc(dir + QStringLiteral("/argc"));
    ASSERT_TRUE(argc.open(QIODevice::ReadOnly));
    // Zero positional parameters: neither the handler's name nor its arguments appear on the
    // command line.
    EXPECT_EQ(argc.readAll().trimmed(), "0");
    QFile request(dir + QStringLiteral("/request"));
    ASSERT_TRUE(request.open(QIODevice::ReadOnly));
    QString handler;
    QVariantList decoded;
    ASSERT_TRUE(OVLHandlerRunner::decodeRequest(request.readAll(), &handler, &decoded));
    EXPECT_EQ(handler, QStringLiteral("createMessage"));
    ASSERT_EQ(decoded.size(), 4);
    EXPECT_EQ(decoded[0].toStringList(), args[0].toStringList());
    // The null argument keeps its place in the list, so the two arguments after it do not move up.
    EXPECT_FALSE(decoded[1].isValid());
    EXPECT_EQ(decoded[2].toString(), QStringLiteral("-s subject"));
    EXPECT_EQ(decoded[3].toInt(), 3);
}

// Both scripts exist, so a name such as ../outside would find a file if it were simply joined to
// the folder. An empty path thus shows that the name was refused.
TEST(HandlerRunner, NamesThatLeaveTheFolderFindNothing)
{
    const QString dir = plat::test::scratchDir();
    writeScript(dir + QStringLiteral("/Handlers/Mail Scripts/Mail"), "exit 0\n");
    writeScript(dir + QStringLiteral("/outside"), "exit 0\n");
    OVLHandlerRunner::setHandlersFolder(dir + QStringLiteral("/Handlers"));
    // Shows first that a proper name resolves, without which the empty results below would prove
    // nothing.
    EXPECT_FALSE(OVLHandlerRunner::handlerPath(QStringLiteral("Mail Scripts/Mail")).isEmpty());
    for (const char *name : {"../outside", "Mail Scripts/../../outside", "/outside", "Mail Scripts/", ""})
        EXPECT_TRUE(OVLHandlerRunner::handlerPath(QString::fromLatin1(name)).isEmpty()) << name;
    // The folder is set for the whole process. The checks above do not end the test early when
    // they fail, so this line is reached and later tests do not inherit the folder.
    OVLHandlerRunner::setHandlersFolder(QString());
}

// --- E-mail exporter ---

TEST(EmailExporter, TextsAndForms)
{
    struct Case {
        QStringList recipients;
        const char *description;
    } cases[] = {
        {{}, "no recipients"},
        {{QStringLiteral("a@x.org")}, "a@x.org"},
        {{QStringLiteral("a@x.org"), QStringLiteral("b@x.org"), QStringLiteral("c@x.org")}, "a@x.org, ..."},
    };
    for (const Case &c : cases)
        EXPECT_EQ(OVLEmailExporter::recipientsDescription(c.recipients), QString::fromLatin1(c.description));

    auto e = OVLExporter::make<OVLEmailExporter>();
    EXPECT_EQ(e->description(), QStringLiteral("Email - no recipients"));
    EXPECT_EQ(e->longDescription(), QStringLiteral("To: no recipients\nSubject:"));
    EXPECT_EQ(e->suggestedName(), QStringLiteral(""));
    // Before an export has started the progress is not a number, which must be tested with isnan
    // because NaN compares unequal even to itself.
    EXPECT_TRUE(std::isnan(e->progress()));
    EXPECT_EQ(e->destination(), OVLExportDestination::emailDestination());
    // A subject that was not set is left out of the dictionary, not stored as an empty string.
    EXPECT_FALSE(e->encodeAsDictionary().contains(QStringLiteral("subject")));

    e->setRecipients({QStringLiteral("a@x.org"), QStringLiteral("b@x.org")});
    e->setSubject(QStringLiteral("Mix"));
    e->setBody(QStringLiteral("hello"));
    EXPECT_EQ(e->longDescription(), QStringLiteral("To: a@x.org, ...\nSubject:Mix"));
    auto copy = std::dynamic_pointer_cast<OVLEmailExporter>(e->copy());
    ASSERT_TRUE(copy);
    EXPECT_TRUE(copy->isEqualToExporter(*e));
    // Makes the class known before it is asked for by name below.
    OVLEmailExporterRegister();
    auto restored = OVLExporter::newInstanceOfClass(OVLEmailExporter::kClassName);
    ASSERT_TRUE(restored && restored->initWithDictionary(e->encodeAsDictionary()));
    EXPECT_TRUE(restored->isEqualToExporter(*e));
    // Changing the copy shows two things at once: that the comparison looks at the body, and that
    // the copy is an object of its own.
    copy->setBody(QStringLiteral("other"));
    EXPECT_FALSE(copy->isEqualToExporter(*e));
}

TEST_F(EmailTest, ClientsOwnHandlerGetsRenamedCopiesKeptInTheAttachmentsFolder)
{
    // A script named after the preferred client takes precedence over Mail. This one keeps the
    // request, so the test can read what the client would have been told.
    writeScript(mHandlers + QStringLiteral("/Mail Scripts/fakemail"),
                "cat > '" + mDir.toUtf8() + "/request'; printf '%s' '" + kOkReply.trimmed() + "'\n");
    auto e = exporter();
    Renamer renamer;
    e->setDelegate(&renamer);
    const Outcome o = run(e);
    ASSERT_EQ(o.end, OVLExportFinishedNotification) << qPrintable(o.error.localizedDescription());

    QFile request(mDir + QStringLiteral("/request"));
    ASSERT_TRUE(request.open(QIODevice::ReadOnly));
    QString handler;
    QVariantList args;
    ASSERT_TRUE(OVLHandlerRunner::decodeRequest(request.readAll(), &handler, &args));
    EXPECT_EQ(handler, QStringLiteral("createMessage"));
    // The order is fixed by position: attachments, recipients, subject, body.
    ASSERT_EQ(args.size(), 4);
    const QStringList attachments = args[0].toStringList();
    ASSERT_EQ(attachments.size(), 2);
    EXPECT_EQ(QFileInfo(attachments[0]).fileName(), QStringLiteral("renamed-one.txt"));
    EXPECT_EQ(QFileInfo(attachments[1]).fileName(), QStringLiteral("renamed-two & three.txt"));
    EXPECT_EQ(args[1].toStringList(), e->recipients());
    EXPECT_EQ(args[2].toString(), e->subject());
    EXPECT_EQ(args[3].toString(), e->body());

    // The client reads them after the handler has returned: they are kept, privately.
    const QString folder = QFileInfo(attachments[0]).path();
    // One export retains one folder, and the path taken from the first attachment must be that
    // folder.
    EXPECT_EQ(OVLEmailExporter::retainedFolders(), QStringList{folder});
    EXPECT_EQ(QFileInfo(folder).path(), OVLEmailExporter::attachmentsFolder()) << "outside the scratch folder a start empties";
    // No other user may list the folder or, lacking the execute bit, reach a file in it by name.
    EXPECT_EQ(QFileInfo(folder).permissions() & (QFile::ReadGroup | QFile::ReadOther | QFile::ExeOther), 0);
    QFile copy(attachments[1]);
    ASSERT_TRUE(copy.open(QIODevice::ReadOnly));
    EXPECT_EQ(copy.readAll(), "second");
    EXPECT_TRUE(QFileInfo::exists(mFiles[1])) << "not a move: the original stays";
    // The history may be filled only after the end notification on which run returned, so the test
    // waits for it.
    ASSERT_TRUE(plat::test::runUntil([] { return !OVLEmailExporter::history().isEmpty(); }));
    EXPECT_TRUE(OVLEmailExporter::history().last()->isEqualToExporter(*e));

    OVLEmailExporter::removeRetainedFolders();
    EXPECT_FALSE(QFileInfo::exists(folder));
}

// A start removes what a day or more ago was left for mail clients, links as links, and keeps
// what is newer: another copy's client may be reading it.
TEST_F(EmailTest, AStartRemovesOnlyAttachmentsADayOld)
{
    const QString kept = OVLEmailExporter::attachmentsFolder();
    ASSERT_FALSE(kept.isEmpty());
    const QString outside = mDir + QStringLiteral("/outside");
    plat::test::writeFile(outside + QStringLiteral("/precious.m4a"), "precious");
    // link is looked at before folder, so an entry with link set becomes a symbolic link, and one
    // with neither a plain file.
    struct Case {
        QString name;
        bool old, folder, link;
    };
    // Each kind of entry appears once past the age limit; the folder also appears fresh, so that
    // age is the only difference between export-old and export-new.
    const QList<Case> cases{{"export-old", true, true, false},
                            {"export-new", false, true, false},
                            {"stray-old", true, false, false},
                            {"link-old", true, false, true}};
    for (const Case &c : cases) {
        const QString path = kept + QLatin1Char('/') + c.name;
        if (c.link)
            ASSERT_TRUE(QFile::link(outside, path));
        else if (c.folder)
            plat::test::writeFile(path + QStringLiteral("/Take.m4a"), "take");
        else
            plat::test::writeFile(path, "stray");
        if (c.old) {
            // The access time is left alone and the modification time set to 86460 seconds ago, a
            // day and a minute, just past the limit. This has to come after the entry is filled,
            // since creating a file in a folder renews the folder's time. Without
            // AT_SYMLINK_NOFOLLOW the time would go to the link's target and link-old would stay
            // new.
            const timespec times[2] = {{0, UTIME_OMIT}, {::time(nullptr) - 24 * 3600 - 60, 0}};
            ASSERT_EQ(::utimensat(AT_FDCWD, QFile::encodeName(path).constData(), times, AT_SYMLINK_NOFOLLOW), 0);
        }
    }
    OVLEmailExporter::removeOldAttachments();
    for (const Case &c : cases) {
        struct stat st;
        // lstat looks at the entry itself, so a link still in place is seen whatever has become of
        // its target.
        EXPECT_EQ(::lstat(QFile::encodeName(kept + QLatin1Char('/') + c.name).constData(), &st) == 0, !c.old) << qPrintable(c.name);
    }
    EXPECT_TRUE(QFileInfo::exists(outside + QStringLiteral("/precious.m4a"))) << "a link is never followed";
    // The attachments folder is not inside this test's scratch folder, so the entry that was meant
    // to survive is removed by hand.
    QDir(kept + QStringLiteral("/export-new")).removeRecursively();
}

// The fixture installs no fakemail script, so the exporter falls back to the Mail handler and the
// fake client is reached through its desktop file.
TEST_F(EmailTest, WithoutItsOwnHandlerXdgEmailHandsTheClientAMailtoUri)
{
    auto e = exporter();
    const Outcome o = run(e);
    ASSERT_EQ(o.end, OVLExportFinishedNotification) << qPrintable(o.error.localizedDescription());
    const QString log = mDir + QStringLiteral("/client.log");
    // The client runs as a process of its own and may write its log after the export has ended, so
    // the test waits for content and not just for the end.
    ASSERT_TRUE(plat::test::runUntil([&] { return QFileInfo(log).size() > 0; }));
    QFile f(log);
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    const QUrl uri(QString::fromUtf8(f.readAll().trimmed()));
    EXPECT_EQ(uri.scheme(), QStringLiteral("mailto"));
    const QUrlQuery query(uri);
    // A mailto URI can carry recipients in its path, in "to" items or in both. The path is put in
    // front: with ann in the path and -bob in an item, the list comes out in the exporter's order.
    QStringList to = query.allQueryItemValues(QStringLiteral("to"), QUrl::FullyDecoded);
    if (!uri.path().isEmpty())
        to.prepend(uri.path());
    EXPECT_EQ(to, e->recipients());
    EXPECT_EQ(query.queryItemValue(QStringLiteral("subject"), QUrl::FullyDecoded), e->subject());
    // Line breaks in a mailto URI are CR LF.
    EXPECT_EQ(query.queryItemValue(QStringLiteral("body"), QUrl::FullyDecoded), QStringLiteral("Line one\r\nLine two"));
    // With neither a new name nor a move there is no need for copies, so the original paths are
    // attached, including the one with the ampersand.
    EXPECT_EQ(query.allQueryItemValues(QStringLiteral("attach"), QUrl::FullyDecoded), mFiles);
}

TEST_F(EmailTest, AFailingHandlerFailsWithCode10AndItsNumberAndTakesTheCopiesAway)
{
    writeScript(mHandlers + QStringLiteral("/Mail Scripts/fakemail"),
                "cat >/dev/null; printf '%s' '<plist version=\"1.0\"><dict><key>errorNumber</key><integer>-600</integer>"
                "<key>errorMessage</key><string>not running</string></dict></plist>'\n");
    auto e = exporter();
    // A move with renaming means that copies have been made by the time the handler fails, and
    // that originals are at stake.
    e->setDeletesOriginalFiles(true);
    Renamer renamer;
    e->setDelegate(&renamer);
    const Outcome o = run(e);
    ASSERT_EQ(o.end, OVLExportFailedNotification);
    EXPECT_EQ(o.error.code(), kOVLExportErrorMailClient);
    // The error's own code says only that the mail client failed; the handler's -600 is kept
    // beside it as the underlying error.
    EXPECT_EQ(o.error.userInfo().value(kOVLUnderlyingErrorKey).toLongLong(), -600);
    // No client will read the attachments after a failure, so their folder must not be kept.
    EXPECT_TRUE(OVLEmailExporter::retainedFolders().isEmpty());
    EXPECT_TRUE(QFileInfo::exists(mFiles[0]) && QFileInfo::exists(mFiles[1])) << "a failed move keeps the files";
}

TEST_F(EmailTest, AMoveAttachesCopiesSoThatTrashingTheOriginalsLosesNothing)
{
    writeScript(mHandlers + QStringLiteral("/Mail Scripts/fakemail"),
                "cat > '" + mDir.toUtf8() + "/request'; printf '%s' '" + kOkReply.trimmed() + "'\n");
    // Two files of one name from different folders.
    mFiles.append(mDir + QStringLiteral("/sub/one.txt"));
    // This file has the name of the first one but other content, so if one copy overwrote the
    // other, the comparison below would show it.
    plat::test::writeFile(mFiles[2], "third");
    auto e = exporter();
    e->setDeletesOriginalFiles(true);
    const Outcome o = run(e);
    ASSERT_EQ(o.end, OVLExportFinishedNotification) << qPrintable(o.error.localizedDescription());
    // The originals may disappear after the export's end. Waiting until all three are gone before
    // opening the attachments proves that these are real copies: links to the originals would lead
    // nowhere by now.
    ASSERT_TRUE(plat::test::runUntil([&] {
        return !QFileInfo::exists(mFiles[0]) && !QFileInfo::exists(mFiles[1]) && !QFileInfo::exists(mFiles[2]);
    }));
    QFile request(mDir + QStringLiteral("/request"));
    ASSERT_TRUE(request.open(QIODevice::ReadOnly));
    QVariantList args;
    // The handler's name is not wanted here, and decodeRequest takes a null pointer for it.
    ASSERT_TRUE(OVLHandlerRunner::decodeRequest(request.readAll(), nullptr, &args));
    const QStringList attachments = args.value(0).toStringList();
    ASSERT_EQ(attachments.size(), 3);
    const QByteArray contents[] = {"first", "second", "third"};
    for (int i = 0; i < 3; ++i) {
        QFile copy(attachments[i]);
        ASSERT_TRUE(copy.open(QIODevice::ReadOnly)) << qPrintable(attachments[i]);
        EXPECT_EQ(copy.readAll(), contents[i]);
    }
    // The clash of names is solved without renaming the later file: the recipient sees one.txt and
    // not a changed name.
    EXPECT_EQ(QFileInfo(attachments[2]).fileName(), QStringLiteral("one.txt"));
}

// Only the first line of the answer counts, and only the final .desktop is cut off, so
// org.example.Mail.desktop gives org.example.Mail. The rest becomes a file name in the handlers
// folder: one with a slash, an empty one (".desktop") or one starting with a dot ("..desktop"
// leaves ".") gives no client.
TEST(EmailExporter, DesktopIdsThatWouldLeaveTheHandlersFolderNameNoClient)
{
    struct Case {
        const char *answer;
        const char *client;
    } cases[] = {
        {"fakemail.desktop\n", "fakemail"},
        {"org.example.Mail.desktop\nsecond line\n", "org.example.Mail"},
        {"", ""},
        {"../evil.desktop\n", ""},
        {"sub/evil.desktop\n", ""},
        {"..desktop\n", ""},
        {".desktop\n", ""},
        {".hidden.desktop\n", ""},
    };
    for (const Case &c : cases)
        EXPECT_EQ(OVLEmailExporter::mailClientForQueryAnswer(c.answer), QString::fromLatin1(c.client)) << c.answer;
}

TEST_F(EmailTest, APreferredClientWithoutAHandlerOfItsOwnIsDrivenByMail)
{
    EXPECT_EQ(OVLEmailExporter::preferredMailClient(), QStringLiteral("fakemail"));
    EXPECT_EQ(OVLEmailExporter::mailScriptPath(), mHandlers + QStringLiteral("/Mail Scripts/Mail"));
    // Written between two calls of mailScriptPath: the second call finds it, so the choice is made
    // anew at each call and not remembered. The script is never run here; its presence is enough.
    writeScript(mHandlers + QStringLiteral("/Mail Scripts/fakemail"), "exit 1\n");
    EXPECT_EQ(OVLEmailExporter::mailScriptPath(), mHandlers + QStringLiteral("/Mail Scripts/fakemail"));
}
