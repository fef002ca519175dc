// Scripting over D-Bus, driven by gdbus from outside the process: the model is registered on the
// private session bus with a stand-in host whose main recorder records the private sound server.
#include "OVLFolderLibraryDouble.h"
#include "QVIdentity.h"
#include "QVScripting.h"
#include "QVSessionAppExtensions.h"
#include "TestSupport.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingCall>
#include <QDBusPendingReply>
#include <QDir>
#include <QFileInfo>
#include <QProcess>
#include <QRegularExpression>
#include <QUrl>
#include <QXmlStreamReader>

#include <gtest/gtest.h>

namespace {

using namespace std::chrono_literals;
namespace test = plat::test;

// Drives the scripting objects as a shell script would: the helpers start gdbus processes aimed at
// this process's own bus connection, and the main loop runs meanwhile so that the objects can
// answer. SetUp builds a library double, an idle recorder and a host, then registers the model on
// top of them; TearDown takes them down in the reverse order. Replies are compared as GVariant
// text, so (<'Low'>,) is a one-element tuple holding a variant with a string. The tests also look
// past the bus at the host's recorder and the files on disk, because many calls answer with
// success even when they change nothing.
const QString kRoot = QStringLiteral(QV_APP_OBJECT_PATH);
const QString kApp = QStringLiteral(QV_APP_INTERFACE_PREFIX "Application");
const QString kRecorder = QStringLiteral(QV_APP_INTERFACE_PREFIX "Recorder");
const QString kDescriptor = QStringLiteral(QV_APP_INTERFACE_PREFIX "FormatDescriptor");
const QString kSource = QStringLiteral(QV_APP_INTERFACE_PREFIX "InputSource");

// The lists are plain members that a test may change after registration: the model asks the host
// again for a listing, so an entry appended halfway through a test shows up in the next reply.
class StandInHost : public QVScriptingHost {
public:
    std::shared_ptr<QVSessionRecorder> mainRecorder() override { return recorder; }
    QVariantList sources() override { return sourceList; }
    QVariantList formatPresets() override { return presets; }
    // Counts instead of quitting, since the caller over the bus is talking to the test process
    // itself.
    void quit() override { ++quits; }

    std::shared_ptr<QVSessionRecorder> recorder;
    // An entry is either a string or a dictionary, the two forms in which the host describes a
    // source.
    QVariantList sourceList;
    QVariantList presets;
    int quits = 0;
};

// A call that never started, timed out or was answered with a bus error leaves ok false. A call
// that was accepted but had no effect has ok true, so tests of ignored commands must also look at
// the state.
struct Reply {
    bool ok = false;
    QString text;
};

// One fresh recorder, host and model per test, so object numbers and the count of made descriptors
// start over each time.
class Scripting : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        // The environment is set once, before the extensions are installed and before a recorder
        // exists, so that settings and data go to the scratch folder. HOME matters twice: it is
        // what QDir::homePath() returns, and what a tilde in a record path is expected to stand
        // for.
        const QString root = test::scratchDir();
        qputenv("XDG_CONFIG_HOME", (root + "/config").toUtf8());
        qputenv("XDG_DATA_HOME", (root + "/data").toUtf8());
        qputenv("HOME", (root + "/home").toUtf8());
        QDir().mkpath(root + "/home");
        QVSessionAppExtensions::install();
    }
    void SetUp() override
    {
        // The unique name the bus gave this connection is enough as a destination, so the test
        // needs no well-known name and cannot reach another running program.
        QDBusConnection bus = QDBusConnection::sessionBus();
        ASSERT_TRUE(bus.isConnected()) << "needs the private session bus";
        mDest = bus.baseService();
        mLibraryPath = test::scratchDir() + "/Library";
        mLibrary = OVLFolderLibraryDouble::create(mLibraryPath);
        ASSERT_TRUE(mLibrary);
        // The shared library is process-wide state; TearDown sets it back to null so that the next
        // test does not see this one's double.
        OVLLibrary::setSharedLibrary(mLibrary);
        auto session = QVSession::create();
        session->clearSources();
        session->addSource({{"InputType", "Device"}, {"AudioDeviceUID", "mic"}, {"AudioDeviceSourceID", 0}});
        session->setRecordLosslessBacking(false);
        session->setOpenFile(false);
        host.recorder = std::shared_ptr<QVSessionRecorder>(QVSessionRecorder::create(session, {}, {}, false, false));
        ASSERT_TRUE(host.recorder);
        // Four entries that give three sources: the string for all audio, the device "mic", an
        // application identifier that is not installed, and a dictionary lacking AudioDeviceUID,
        // which is dropped.
        host.sourceList = {QStringLiteral("AllAudio"), QVariantMap{{"AudioDeviceUID", "mic"}}, QStringLiteral("org.example.NotInstalled"),
                           QVariantMap{{"NoUID", 1}}};
        // Settings hold the file type as a packed four-character number, while the bus shows it as
        // text such as 'MPG3'.
        host.presets = {QVariantMap{{"QVPresetName", "Low"}, {"QVPresetSettings", QVariantMap{{"fileType", plat::fourcc("MPG3")}}}},
                        QVariantMap{{"QVPresetName", "High"}, {"QVPresetSettings", QVariantMap{{"fileType", plat::fourcc("AIFF")}}}}};
        // Registered last, when the host is filled in. The model receives the host's address, so
        // the host must stay alive as long as the model does.
        model = QVScripting::registerObjects(bus, &host);
        ASSERT_TRUE(model);
    }
    void TearDown() override
    {
        // A test that failed halfway may leave a recording running, and a failed SetUp may leave
        // no recorder at all, since TearDown runs in both cases. Stopping takes a while, so the
        // loop is run until the recorder has ended before anything it uses is released.
        if (host.recorder && host.recorder->isRunning()) {
            host.recorder->stop();
            test::runUntil([&] { return !host.recorder->isRunning(); }, 60000ms);
        }
        model.reset();
        host.recorder.reset();
        OVLLibrary::setSharedLibrary(nullptr);
    }

    // gdbus call against this process; the main loop serves the call meanwhile.
    Reply call(const QString &path, const QString &method, const QStringList &args = {})
    {
        QProcess p;
        // The arguments go to gdbus one by one without a shell, so quotes, blanks and tildes in
        // the GVariant text arrive unchanged.
        p.start("gdbus", QStringList{"call", "--session", "--dest", mDest, "--object-path", path, "--method", method} + args);
        Reply r;
        // On a failed start or after 60 seconds the default reply is returned, and the QProcess
        // destructor kills a gdbus that is still running.
        if (!p.waitForStarted() || !test::runUntil([&] { return p.state() == QProcess::NotRunning; }, 60000ms))
            return r;
        // The exit code means something only after a normal exit; gdbus ends with a non-zero code
        // when the call is answered by an error.
        r.ok = p.exitStatus() == QProcess::NormalExit && p.exitCode() == 0;
        r.text = QString::fromUtf8(p.readAllStandardOutput()).trimmed();
        return r;
    }
    Reply get(const QString &path, const QString &interface, const QString &property)
    {
        // Properties are read through the standard interface, whose Get returns a variant; that is
        // why expected texts carry angle brackets inside the tuple.
        return call(path, "org.freedesktop.DBus.Properties.Get", {interface, property});
    }
    Reply set(const QString &path, const QString &interface, const QString &property, const QString &value)
    {
        // The value must be GVariant text with its own angle brackets, such as <'AIFF'>, because
        // the third argument of Set is a variant.
        return call(path, "org.freedesktop.DBus.Properties.Set", {interface, property, value});
    }
    static QStringList paths(const Reply &r)
    {
        QStringList out;
        // Takes only quoted texts that begin with a slash: (<[objectpath '/a/0', '/a/1']>,) gives
        // /a/0 and /a/1, while 'Low' is passed over. A lone '/' matches too.
        const QRegularExpression quoted("'(/[^']*)'");
        for (auto it = quoted.globalMatch(r.text); it.hasNext();)
            out << it.next().captured(1);
        return out;
    }
    // An empty list gives an empty string here rather than an out-of-range access.
    static QString firstPath(const Reply &r) { return paths(r).value(0); }
    QString createDescriptor(const QString &dict)
    {
        // Two kinds of failure stay apart: an empty string means the call itself was refused, "/"
        // means it was accepted but no descriptor was made.
        const Reply r = call(kRoot, kApp + ".CreateFormatDescriptor", {dict});
        return r.ok ? firstPath(r) : QString();
    }

    QString mDest, mLibraryPath;
    std::shared_ptr<OVLFolderLibraryDouble> mLibrary;
    StandInHost host;
    QVScriptingModelPtr model;
};

// Per interface of ours: "method Name (in/out signature)" and "property name type access".
QMap<QString, QStringList> members(const QByteArray &xml)
{
    // Reduces introspection XML to sorted text lines, so that the documented file and the live
    // objects can be compared without regard to layout or order. atEnd() also becomes true on a
    // parse error, so broken XML gives only what was read up to there.
    QMap<QString, QStringList> out;
    QXmlStreamReader r(xml);
    QString interface, method, signature;
    while (!r.atEnd()) {
        r.readNext();
        const QXmlStreamAttributes a = r.attributes();
        if (r.isStartElement() && r.name() == u"interface") {
            interface = a.value("name").toString();
        } else if (r.isStartElement() && (r.name() == u"method" || r.name() == u"signal")) {
            // A signal's arguments carry no direction that both sides agree on: types only.
            method = QString(r.name() == u"signal" ? "!" : "") + a.value("name").toString();
            signature.clear();
        } else if (r.isStartElement() && r.name() == u"arg" && method.startsWith(u'!')) {
            // The leading "!" put on the name marks a signal while its arguments are read, and is
            // cut off again when the entry is written.
            signature += a.value("type").toString() + " ";
        } else if (r.isStartElement() && r.name() == u"arg") {
            // Inputs first: Qt lists a method's result before its arguments.
            const QString arg = a.value("direction").toString() + ":" + a.value("type").toString() + " ";
            // A result "s" listed before an input "a{sv}" still gives "in:a{sv} out:s". Because
            // each input is put in front, several inputs come out in reverse, which does no harm
            // as both sides pass through the same code.
            signature = a.value("direction") == u"out" ? signature + arg : arg + signature;
        } else if (r.isEndElement() && r.name() == u"signal") {
            // The prefix test leaves out the standard interfaces that introspection adds to an
            // object. Entries are written at the end tag, when the arguments are known; an element
            // without content still reports an end.
            if (interface.startsWith("com.vevozeder."))
                out[interface] << "signal " + method.mid(1) + " (" + signature.trimmed() + ")";
        } else if (r.isEndElement() && r.name() == u"method") {
            if (interface.startsWith("com.vevozeder."))
                out[interface] << "method " + method + " (" + signature.trimmed() + ")";
        } else if (r.isStartElement() && r.name() == u"property" && interface.startsWith("com.vevozeder.")) {
            // A property is complete at its start tag, as type and access are attributes.
            out[interface] << "property " + a.value("name").toString() + " " + a.value("type").toString() + " "
                                  + a.value("access").toString();
        }
    }
    for (QStringList &list : out)
        list.sort();
    return out;
}

} // namespace

// The introspection file documents exactly what the objects serve.
TEST_F(Scripting, TheIntrospectionFileMatchesTheObjects)
{
    QFile file(QStringLiteral(QV_SCRIPTING_XML));
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    const QMap<QString, QStringList> documented = members(file.readAll());
    // One interface each for the application, recorder, format descriptor and input source.
    ASSERT_EQ(documented.size(), 4);
    QMap<QString, QStringList> served;
    // Descriptors and sources have no object until one is made or listed, so both are brought into
    // being before they can be introspected.
    const QString d = createDescriptor("{'fileType': <'MPG3'>}");
    const QStringList sources = paths(get(kRoot, kApp, "inputSources"));
    ASSERT_FALSE(sources.isEmpty());
    for (const QString &path : {kRoot, kRoot + "/Recorders/0", d, sources[0]}) {
        QProcess p;
        p.start("gdbus", {"introspect", "--session", "--dest", mDest, "--object-path", path, "--xml"});
        ASSERT_TRUE(p.waitForStarted());
        ASSERT_TRUE(test::runUntil([&] { return p.state() == QProcess::NotRunning; }, 60000ms));
        // Merges the interfaces of four objects, one per interface, into one map.
        served.insert(members(p.readAllStandardOutput()));
    }
    // The loop below goes through the documented names only; comparing the keys first catches an
    // interface that is served but not documented.
    EXPECT_EQ(served.keys(), documented.keys());
    for (const QString &interface : documented.keys())
        EXPECT_EQ(served.value(interface).join("\n").toStdString(), documented.value(interface).join("\n").toStdString())
            << interface.toStdString();
}

// Presets and input sources as elements: fresh objects per listing, by-name look-ups (the first
// preset, the last source), names and input types.
TEST_F(Scripting, PresetsAndInputSources)
{
    const QStringList presets = paths(get(kRoot, kApp, "formatPresets"));
    ASSERT_EQ(presets.size(), 2);
    EXPECT_EQ(get(presets[0], kDescriptor, "name").text, "(<'Low'>,)");
    EXPECT_EQ(get(presets[1], kDescriptor, "fileType").text, "(<'AIFF'>,)");
    // The presets are now Low/MPG3, High/AIFF and Low/AIFF, so the answer MPG3 can come only from
    // the first "Low".
    host.presets.append(QVariantMap{{"QVPresetName", "Low"}, {"QVPresetSettings", QVariantMap{{"fileType", plat::fourcc("AIFF")}}}});
    const QString low = firstPath(call(kRoot, kApp + ".FormatPresetWithName", {"Low"}));
    EXPECT_EQ(get(low, kDescriptor, "fileType").text, "(<'MPG3'>,)");
    // An object path cannot be empty on D-Bus, so "/" is the answer for nothing found.
    EXPECT_EQ(firstPath(call(kRoot, kApp + ".FormatPresetWithName", {"None"})), "/");

    // The dictionary without a device identifier makes no source.
    const QStringList sources = paths(get(kRoot, kApp, "inputSources"));
    ASSERT_EQ(sources.size(), 3);
    EXPECT_EQ(get(sources[0], kSource, "name").text, "(<'Mac Audio'>,)");
    EXPECT_EQ(get(sources[0], kSource, "inputType").text, "(<'Sapp'>,)");
    EXPECT_EQ(get(sources[1], kSource, "inputType").text, "(<'Sdev'>,)");
    EXPECT_NE(get(sources[1], kSource, "name").text, "(<''>,)");
    EXPECT_EQ(get(sources[2], kSource, "name").text, "(<''>,)"); // an application that is not installed
    // This is the fifth entry in the host's list but the fourth source, as the dropped dictionary
    // takes no number; hence the index 3 below, where the first "Mac Audio" has index 0.
    host.sourceList.append(QStringLiteral("AllAudio"));
    const QString last = firstPath(call(kRoot, kApp + ".InputSourceWithName", {"Mac Audio"}));
    EXPECT_EQ(last, kRoot + "/InputSources/3");

    EXPECT_EQ(paths(get(kRoot, kApp, "recorders")), QStringList{kRoot + "/Recorders/0"});
    EXPECT_EQ(firstPath(get(kRoot, kApp, "mainRecorder")), kRoot + "/Recorders/0");
    EXPECT_TRUE(call(kRoot, kApp + ".Quit").ok);
    // The reply and the host's quit() are not assumed to come in a fixed order, so the count is
    // waited for.
    ASSERT_TRUE(test::runUntil([&] { return host.quits == 1; }));
}

// Made descriptors: nearest offered bit rate (the smaller on a tie), channel codes, file-type
// changes; bad properties make nothing and register nothing.
TEST_F(Scripting, MadeFormatDescriptors)
{
    struct Case {
        QString properties;
        QString bitRate, channels;
    };
    // 104000 lies 8000 from both 96000 and 112000 and goes to the smaller; 105000 is nearer to
    // 112000. A rate of 1 rises to 8000, the lowest expected. Left-out properties fall back to
    // 128000 and 'Stro'.
    const Case cases[] = {
        {"{'fileType': <'MPG3'>, 'bitRate': <104000>}", "(<96000>,)", "(<'Stro'>,)"},
        {"{'fileType': <'MPG3'>, 'bitRate': <105000>}", "(<112000>,)", "(<'Stro'>,)"},
        {"{'fileType': <'MPG3'>, 'bitRate': <1>, 'mChannelsPerFrame': <'Jstr'>}", "(<8000>,)", "(<'Jstr'>,)"},
        {"{'fileType': <'MPG3'>, 'mChannelsPerFrame': <'Mono'>}", "(<128000>,)", "(<'Mono'>,)"},
    };
    for (const Case &c : cases) {
        const QString d = createDescriptor(c.properties);
        // Rules out both the empty string of a refused call and the "/" of a descriptor that was
        // not made.
        ASSERT_TRUE(d.startsWith(kRoot + "/FormatDescriptors/")) << c.properties.toStdString();
        EXPECT_EQ(get(d, kDescriptor, "bitRate").text, c.bitRate) << c.properties.toStdString();
        EXPECT_EQ(get(d, kDescriptor, "mChannelsPerFrame").text, c.channels) << c.properties.toStdString();
        EXPECT_EQ(get(d, kDescriptor, "fileType").text, "(<'MPG3'>,)");
    }
    const QStringList registered = paths(get(kRoot, kApp, "formatDescriptors"));
    EXPECT_EQ(registered.size(), 4);
    const QString id = get(registered[0], kDescriptor, "uniqueID").text;
    // The identifier is cut out of the reply's quotes and passed back, and must lead to the same
    // object path.
    const QString uid = QRegularExpression("'([^']+)'").match(id).captured(1);
    EXPECT_EQ(firstPath(call(kRoot, kApp + ".FormatDescriptorWithUniqueID", {uid})), registered[0]);

    // A file type without an encoder leaves the descriptor as it was; AIFF resets the settings.
    const QString d = registered[0];
    // Setting an unusable type still succeeds as a bus call; only reading the property back shows
    // that it was ignored.
    EXPECT_TRUE(set(d, kDescriptor, "fileType", "<'XXXX'>").ok);
    EXPECT_EQ(get(d, kDescriptor, "fileType").text, "(<'MPG3'>,)");
    EXPECT_TRUE(set(d, kDescriptor, "fileType", "<'AIFF'>").ok);
    EXPECT_EQ(get(d, kDescriptor, "fileType").text, "(<'AIFF'>,)");
    // The MP3 bit rate does not survive the change of type.
    EXPECT_EQ(get(d, kDescriptor, "bitRate").text, "(<0>,)");

    // Bad input: wrong argument types are refused; no file type, or one without an encoder,
    // makes nothing.
    EXPECT_FALSE(call(kRoot, kApp + ".CreateFormatDescriptor", {"'MPG3'"}).ok);
    EXPECT_EQ(createDescriptor("{'bitRate': <128000>}"), "/");
    EXPECT_EQ(createDescriptor("{'fileType': <'XXXX'>}"), "/");
    // Three characters do not make a file type code.
    EXPECT_EQ(createDescriptor("{'fileType': <'MPG'>}"), "/");
    EXPECT_FALSE(call(kRoot, kApp + ".FormatPresetWithName", {"1", "2"}).ok);
    // Still the four made by the table above: the refused attempts added none, and changing a type
    // does not make a new object.
    EXPECT_EQ(paths(get(kRoot, kApp, "formatDescriptors")).size(), 4);
}

// A script making descriptors in a loop from one connection: the registry keeps the newest, the
// oldest are gone from the bus, and the newest still answer.
TEST_F(Scripting, MadeFormatDescriptorsAreBoundedOldestFirst)
{
    const QString name = QStringLiteral("descriptor-loop");
    {
        // A named connection of its own acts as the script, apart from the one that serves the
        // objects.
        QDBusConnection client = QDBusConnection::connectToBus(QDBusConnection::SessionBus, name);
        ASSERT_TRUE(client.isConnected());
        // With a limit of N, 3N calls should push out the first 2N, so path 0 is gone and path
        // 3N-1 remains.
        const size_t made = QVScripting::kMaxMadeFormatDescriptors * 3;
        std::vector<QDBusPendingCall> calls;
        for (size_t i = 0; i < made; ++i) {
            QDBusMessage m = QDBusMessage::createMethodCall(mDest, kRoot, kApp, "CreateFormatDescriptor");
            m << QVariantMap{{"fileType", QVariant::fromValue(QStringLiteral("MPG3"))}};
            // Sent without waiting, because this same thread has to serve the calls; a blocking
            // call here would wait for itself.
            calls.push_back(client.asyncCall(m));
        }
        ASSERT_TRUE(test::runUntil([&] {
            return std::all_of(calls.begin(), calls.end(), [](const QDBusPendingCall &c) { return c.isFinished(); });
        }, 120000ms));
        for (const QDBusPendingCall &c : calls)
            ASSERT_FALSE(c.isError()) << c.error().message().toStdString();
        // D-Bus keeps the order of messages from one connection, so the call index is also the
        // order of making. The replies have finished by now, and value() does not block.
        const auto path = [&](size_t i) { return QDBusPendingReply<QDBusObjectPath>(calls[i]).value().path(); };
        const QStringList registered = paths(get(kRoot, kApp, "formatDescriptors"));
        EXPECT_EQ(size_t(registered.size()), QVScripting::kMaxMadeFormatDescriptors);
        EXPECT_FALSE(registered.contains(path(0)));
        EXPECT_TRUE(registered.contains(path(made - 1)));
        EXPECT_FALSE(get(path(0), kDescriptor, "fileType").ok) << "the oldest is gone from the bus";
        EXPECT_EQ(get(path(made - 1), kDescriptor, "fileType").text, "(<'MPG3'>,)");
    }
    // Qt closes the connection only when no QDBusConnection object refers to it any more, hence
    // the inner block that ends the client's life first.
    QDBusConnection::disconnectFromBus(name);
}

// A scripted recording into a folder named with a tilde and a blank: the format set while idle
// holds, later changes are ignored, commands in the wrong state do nothing, and the file lands
// in the folder rather than the library.
TEST_F(Scripting, ARecordingScriptedEndToEnd)
{
    const QString recorder = kRoot + "/Recorders/0";
    EXPECT_EQ(get(recorder, kRecorder, "currentState").text, "(<'Kidl'>,)");
    // 100000 is 4000 from 96000 and 12000 from 112000, so 96000 is expected in the recorder's
    // settings.
    const QString mp3 = createDescriptor("{'fileType': <'MPG3'>, 'bitRate': <100000>, 'mChannelsPerFrame': <'Mono'>}");
    // Without the word objectpath, gdbus would send the path as an ordinary string.
    ASSERT_TRUE(set(recorder, kRecorder, "formatDescription", "<objectpath '" + mp3 + "'>").ok);
    EXPECT_EQ(host.recorder->settings().value("encoderSettings").toMap().value("bitRate").toInt(), 96000);
    // Reading the format back and setting it again changes nothing.
    const QString current = firstPath(get(recorder, kRecorder, "formatDescription"));
    ASSERT_TRUE(set(recorder, kRecorder, "formatDescription", "<objectpath '" + current + "'>").ok);
    EXPECT_EQ(host.recorder->settings().value("encoderSettings").toMap().value("bitRate").toInt(), 96000);

    // Wrong state or bad folders: nothing happens.
    EXPECT_TRUE(call(recorder, kRecorder + ".Pause").ok);
    EXPECT_TRUE(call(recorder, kRecorder + ".Stop").ok);
    EXPECT_TRUE(call(recorder, kRecorder + ".Start", {"{'recordPath': <'~/No Such Folder'>}"}).ok);
    EXPECT_TRUE(call(recorder, kRecorder + ".Start", {"{'recordPath': <'relative/folder'>}"}).ok);
    EXPECT_FALSE(call(recorder, kRecorder + ".Start", {"'~/x'"}).ok);
    EXPECT_FALSE(host.recorder->isRunning());

    const QString folder = QDir::homePath() + "/Script Takes";
    // The folder has to exist beforehand: a missing one has just been shown not to start a
    // recording.
    ASSERT_TRUE(QDir().mkpath(folder));
    ASSERT_TRUE(call(recorder, kRecorder + ".Start", {"{'recordPath': <'~/Script Takes'>}"}).ok);
    ASSERT_TRUE(test::runUntil([&] { return host.recorder->isRecording(); }, 60000ms));
    // Enough samples are captured before stopping that the file holds real sound.
    ASSERT_TRUE(test::runUntil([&] { return host.recorder->totalSamplesCaptured() > 48000; }, 60000ms));
    EXPECT_TRUE(call(recorder, kRecorder + ".Resume").ok); // not paused: nothing
    EXPECT_FALSE(host.recorder->isPaused());
    // The new format is tried in mid-recording; the check for MPG3 after the end shows that it was
    // not taken.
    const QString aiff = createDescriptor("{'fileType': <'AIFF'>}");
    ASSERT_TRUE(set(recorder, kRecorder, "formatDescription", "<objectpath '" + aiff + "'>").ok);
    EXPECT_TRUE(call(recorder, kRecorder + ".Start").ok); // already recording: nothing
    EXPECT_TRUE(call(recorder, kRecorder + ".Stop").ok);
    // Stop answers before the file is finished, so the folder may be looked at only once the
    // recorder has ended.
    ASSERT_TRUE(test::runUntil([&] { return !host.recorder->isRunning(); }, 60000ms));
    EXPECT_EQ(host.recorder->settings().value("fileType").toUInt(), plat::fourcc("MPG3"));

    const QStringList files = QDir(folder).entryList({"*.mp3"}, QDir::Files);
    // Exactly one file also proves that the second Start did not begin another recording.
    ASSERT_EQ(files.size(), 1) << QDir(folder).entryList(QDir::Files).join(", ").toStdString();
    EXPECT_TRUE(QDir(mLibraryPath).entryList({"*.mp3"}, QDir::Files).isEmpty());
    QByteArray channels;
    ASSERT_TRUE(test::runTool("ffprobe", {"-v", "error", "-show_entries", "stream=channels", "-of", "csv=p=0",
                                          folder + "/" + files[0]}, &channels));
    // One channel in the encoded file shows that 'Mono' went from the descriptor through the
    // recorder to the encoder.
    EXPECT_EQ(channels.trimmed(), "1");
    const Reply urls = get(recorder, kRecorder, "recordedURLs");
    EXPECT_TRUE(urls.text.contains(QUrl::fromLocalFile(folder + "/" + files[0]).toString())) << urls.text.toStdString();
}
