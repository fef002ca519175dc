// The program names the capture engine hands the capture service with the chosen applications.
#include "OVLAudioInput.h"
#include "TestSupport.h"

#include <QDir>
#include <QFile>

#include <gtest/gtest.h>

// Each entry is written to a scratch data directory that XDG_DATA_HOME then names, so the lookups
// find these three files where desktop entries are searched for. The expected lists give the
// program first and the entry's display name after it.
TEST(ApplicationProgramNames, ComeFromTheDesktopEntriesExecTryExecAndName)
{
    const QString data = plat::test::scratchDir() + "/data";
    QDir().mkpath(data + "/applications");
    const struct {
        const char *id, *entry;
    } entries[] = {
        {"org.example.TonePlayer", "Name=Tone Player\nExec=pw-play --volume 1 %U\n"},
        {"org.example.Wrapped", "Name=Wrapped\nExec=env LANG=C wrapped-player %F\nTryExec=/bin/true\n"},
        {"org.example.Shell", "Name=Shell Started\nExec=sh -c \"exec other-player\"\n"},
    };
    // f goes out of scope at the end of each pass, which flushes and closes the file before a
    // lookup reads it.
    for (const auto &e : entries) {
        QFile f(data + "/applications/" + e.id + ".desktop");
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(QByteArray("[Desktop Entry]\nType=Application\n") + e.entry);
    }
    const QByteArray oldData = qgetenv("XDG_DATA_HOME");
    qputenv("XDG_DATA_HOME", data.toLocal8Bit());
    // org.example.Wrapped starts env, so its program comes from TryExec=/bin/true, cut to its last
    // path part, true. The shell entry has no TryExec, which leaves its Name alone.
    const struct {
        const char *what;
        QVariantList applications;
        QVariantList names;
    } cases[] = {
        {"an entry's program and name", {"org.example.TonePlayer"}, {"pw-play", "Tone Player"}},
        {"with .desktop", {"org.example.TonePlayer.desktop"}, {"pw-play", "Tone Player"}},
        {"a launcher is no program; TryExec is", {"org.example.Wrapped"}, {"true", "Wrapped"}},
        {"a shell is no program", {"org.example.Shell"}, {"Shell Started"}},
        {"a program without an entry", {"/opt/example/bin/player"}, {"player"}},
        {"numbers and unknown identifiers give none", {4242, "org.example.Unknown"}, {}},
        {"each once", {"org.example.TonePlayer", "org.example.TonePlayer"}, {"pw-play", "Tone Player"}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(OVLAudioInput::programNamesOf(c.applications), c.names);
    }
    qputenv("XDG_DATA_HOME", oldData);
}
