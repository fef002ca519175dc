// The device layer without a server, when its server dies and when a new one appears. Runs in a
// child process with a private daemon of its own, so the shared server stays untouched.
#include "AudioHardware.h"
#include "TestSupport.h"

#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <fcntl.h>
#include <cstdlib>
#include <cstring>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

extern char **environ;

using namespace plat;
using namespace std::chrono_literals;

namespace {

std::atomic<int> gListChanges{0}, gAliveChanges{0}, gDefaultChanges{0};

OSStatus onList(uint32_t, void *)
{
    gListChanges++;
    return 0;
}
OSStatus onDefault(uint32_t, void *)
{
    gDefaultChanges++;
    return 0;
}
OSStatus onAlive(AudioDeviceID, uint32_t, bool, uint32_t, void *)
{
    gAliveChanges++;
    return 0;
}
OSStatus dropInput(void *, IOStream *, const AudioTimeStamp *, uint32_t) { return 0; }

pid_t startDaemon(const std::string &dir)
{
    const std::string socket = "module-native-protocol-unix auth-anonymous=1 socket=" + dir + "/native";
    std::vector<std::string> args = {
        "pulseaudio", "--daemonize=no", "--system=false", "-n", "--exit-idle-time=-1",
        "--use-pid-file=no", "--log-target=file:" + dir + "/pulse.log", "--load=" + socket,
        "--load=module-null-sink sink_name=priv rate=48000 channels=2"};
    std::vector<char *> argv;
    for (auto &a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    // Off the session bus: the shared daemon already holds the server's bus name there.
    std::vector<char *> env;
    for (char **e = environ; *e; ++e)
        if (strncmp(*e, "DBUS_SESSION_BUS_ADDRESS=", 25) != 0 && strncmp(*e, "DISPLAY=", 8) != 0)
            env.push_back(*e);
    env.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    for (int fd : {0, 1, 2})
        posix_spawn_file_actions_addopen(&fa, fd, "/dev/null", O_RDWR, 0);
    pid_t pid = 0;
    const int rc = posix_spawnp(&pid, "pulseaudio", &fa, nullptr, argv.data(), env.data());
    posix_spawn_file_actions_destroy(&fa);
    return rc == 0 ? pid : 0;
}

void stopDaemon(pid_t pid)
{
    if (pid <= 0)
        return;
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
}

AudioDeviceID findPriv()
{
    AudioDeviceID d = 0;
    return deviceForUID("priv", d) == 0 ? d : 0;
}

// Returns 0 when every step held, else the number of the step that failed.
int scenario()
{
    const std::string dir = test::scratchDir().toStdString();
    setenv("PULSE_SERVER", ("unix:" + dir + "/native").c_str(), 1);
    setenv("PULSE_RUNTIME_PATH", (dir + "/rt").c_str(), 1);
    setenv("PULSE_STATE_PATH", (dir + "/state").c_str(), 1);

    // 1: no server: a clear status, never a started daemon.
    std::vector<AudioDeviceID> list;
    if (audioHardwareStatus() != kAudioHardwareNotRunningError ||
        audioDevices(list) != kAudioHardwareNotRunningError)
        return 1;
    AudioDeviceID d = 5;
    if (defaultOutputDevice(d) != kAudioHardwareNotRunningError || d != 5)
        return 1;
    addHardwarePropertyListener(kAudioHardwarePropertyDevices, onList, nullptr);
    addHardwarePropertyListener(kAudioHardwarePropertyDefaultOutputDevice, onDefault, nullptr);

    // 2: a server that appears later is found.
    pid_t pid = startDaemon(dir);
    struct Reaper {
        pid_t &p;
        ~Reaper() { stopDaemon(p); }
    } reaper{pid};
    if (!pid)
        return 2;
    if (!test::runUntil([] { return findPriv() != 0 && gListChanges > 0; }, 60s))
        return 2;
    const AudioDeviceID first = findPriv();
    AudioDeviceID def = 0;
    if (defaultOutputDevice(def) != 0 || def != first)
        return 2;

    // 3: capture from it, then the server dies: streams end, listeners fire, devices are gone.
    AudioDeviceID monitor = 0;
    if (deviceForUID("priv.monitor", monitor) != 0)
        return 3;
    addDevicePropertyListener(first, 0, false, kAudioDevicePropertyDeviceIsAlive, onAlive, nullptr);
    IOStreamConfig c;
    c.device = monitor;
    c.format = AudioStreamBasicDescription{48000, kAudioFormatLinearPCM,
                                           kAudioFormatFlagsNativeFloatPacked, 8, 1, 8, 2, 32, 0};
    c.inputProc = dropInput;
    IOStream *s = nullptr;
    if (ioStreamCreate(c, &s) != 0 || ioStreamStart(s) != 0)
        return 3;
    gListChanges = 0;
    gDefaultChanges = 0;
    stopDaemon(pid);
    pid = 0;
    if (!test::runUntil([] { return gAliveChanges > 0 && gListChanges > 0 && gDefaultChanges > 0; },
                        10s))
        return 3;
    if (!test::runUntil([&] { return !ioStreamIsAlive(s); }, 60s))
        return 3;
    bool alive = true;
    if (deviceIsAlive(first, alive) != 0 || alive)
        return 3;
    if (audioHardwareStatus() != kAudioHardwareNotRunningError)
        return 3;
    ioStreamStop(s);
    ioStreamDispose(s);

    // 4: a new server is found again; the device returns under a new number.
    pid = startDaemon(dir);
    if (!pid)
        return 4;
    if (!test::runUntil([] { return findPriv() != 0; }, 60s))
        return 4;
    const AudioDeviceID second = findPriv();
    if (second == first)
        return 4;
    return 0;
}

} // namespace

TEST(DeviceLayerServer, SurvivesTheServerGoingAway)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(std::exit(scenario()), ::testing::ExitedWithCode(0), "");
}
