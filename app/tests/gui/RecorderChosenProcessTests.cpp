// Record in the recorder window with a process chosen by its number that has ended since.
#include "RecorderWindowFixture.h"

#include <QProcess>

using RecorderChosenProcess = RecorderWindowTest;

// The session takes the player by process ID while it still runs, and the controller is built
// before the kill, so the ID goes stale between the choice and the start.
TEST_F(RecorderChosenProcess, RecordSaysWhichApplicationHasEndedAndRecordsNothing)
{
    QProcess player;
    player.start(QStringLiteral("/bin/sleep"), {QStringLiteral("300")});
    ASSERT_TRUE(player.waitForStarted());
    const int pid = int(player.processId());
    auto s = session({application(pid)});
    TestController c(nullptr, s);
    player.kill();
    // Reaps the child, so that not even a zombie is left under the process ID when start() looks
    // for it.
    player.waitForFinished();

    c.start();
    EXPECT_FALSE(c.isRecording());
    ASSERT_EQ(c.alerts.size(), 1);
    EXPECT_EQ(c.alerts[0], QStringLiteral("Unable to record | “sleep” (process ID %1) is no longer running. Nothing was recorded.").arg(pid));
    ASSERT_TRUE(c.sessionRecorder());
    EXPECT_TRUE(c.sessionRecorder()->recordedFiles().isEmpty()) << "a file was made for a take of nothing";
}
