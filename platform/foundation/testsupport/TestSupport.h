#pragma once
// Helpers shared by every test executable.
#include <QString>
#include <QStringList>

class QCoreApplication;

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

class QApplication;

namespace plat::test {

// A test executable whose tests need an application object of their own class installs its
// maker from a static initialiser; the shared main makes it in place of a plain QApplication
// (null: the executable fails). It is destroyed after the last test.
using ApplicationMaker = std::function<std::unique_ptr<QApplication>(int &argc, char **argv)>;
void setApplicationMaker(ApplicationMaker maker);

// Runs the main loop until cond() holds or the time-out passes; returns cond()'s last answer.
// The default time-out is generous: only a failing test waits that long, and a loaded machine
// may take many times the usual time for a step (at a load of 80 on 8 cores, an e-mail export
// through xdg-email's chain of shell processes took over 30 s).
bool runUntil(const std::function<bool()> &cond,
              std::chrono::milliseconds timeout = std::chrono::milliseconds(120000));

// Runs the main loop for the given time.
void runFor(std::chrono::milliseconds duration);

// Handles every event that is already due on the main thread (posted events, ready sockets and
// event descriptors, and what handling them posts in turn) without waiting for new ones: after
// it, a hand-over queued earlier has been carried out, however loaded the machine.
void processPendingEvents();

// The calling thread's kernel thread id.
int currentThreadId();

// The kernel thread ids of this process's threads, ascending.
std::vector<int> threadIds();

// Waits (generously) until thread `tid` of this process sleeps in the kernel, that is, blocks in a
// wait; false on time-out. Lets a test act on a thread only once it really waits.
bool waitUntilThreadBlocks(int tid, std::chrono::milliseconds timeout = std::chrono::milliseconds(30000));

// A fresh private folder (mode 0700) removed at the end of the test executable.
QString scratchDir();

// Makes a FIFO at the path; true on success.
bool makeFifo(const QString &path);
// Calls fn on this thread under a watchdog: when fn has not returned within the time-out, the
// FIFO at fifoPath is opened for writing and closed, which ends a reader waiting on it. True
// when fn returned in time; a test of a reader that must not wait asserts it.
bool returnsWithoutWaitingOnFifo(const QString &fifoPath, const std::function<void()> &fn,
                                 std::chrono::milliseconds timeout = std::chrono::milliseconds(20000));

// The id of a process that has run and ended (and been reaped): what a killed process leaves
// behind is named with such an id.
int endedProcessId();

// Runs a reference tool (ffmpeg, ffprobe, sox, lame ...) without a shell; true when it exited 0.
// Its standard output goes to *output when given.
bool runTool(const QString &program, const QStringList &arguments, QByteArray *output = nullptr,
             int timeoutMs = 120000);

// Writes 16-bit PCM WAVE (interleaved samples) for players and tools to read; false on failure.
bool writeWav16(const QString &path, int rate, int channels, const std::vector<int16_t> &samples);

// Level in dB of full scale of one frequency in samples [from, to) (Goertzel); -200 when empty.
double toneLevelDb(const std::vector<float> &samples, size_t from, size_t to, double hz, double rate);

// The standard output of a shell command line (for tool pipelines in tests; quote paths).
std::string shellOutput(const std::string &commandLine);

} // namespace plat::test
