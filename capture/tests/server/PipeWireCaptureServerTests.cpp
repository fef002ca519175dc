// Capturing other applications' audio on PipeWire's PulseAudio server (pipewire-pulse), as
// current desktops serve it: a program that plays through PipeWire's own API (pw-play) names its
// process only on its client, and is captured or left out by it like any other; of two
// processes of one program only the chosen one is captured.
#include "AVCapture.h"
#include "PrivatePipeWire.h"
#include "TestFiles.h"
#include "TestSupport.h"

#include <QProcess>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <unistd.h>
#include <vector>

namespace {

using namespace std::chrono_literals;
constexpr double kRate = 48000;

AudioStreamBasicDescription floatStereo()
{
    AudioStreamBasicDescription d{};
    d.mSampleRate = kRate;
    d.mFormatID = kAudioFormatLinearPCM;
    d.mFormatFlags = kAudioFormatFlagIsFloat | kAudioFormatFlagIsPacked;
    d.mBytesPerFrame = d.mBytesPerPacket = 8;
    d.mFramesPerPacket = 1;
    d.mChannelsPerFrame = 2;
    d.mBitsPerChannel = 32;
    return d;
}

// The left channel of what the capture callback received.
struct Capture {
    std::vector<float> left = std::vector<float>(size_t(kRate) * 30);
    std::atomic<size_t> frames{0};

    // Runs on the capture consumer thread: no allocation.
    static int32_t proc(void *refcon, const void *data, uint32_t, uint32_t frames, uint64_t,
                        AudioStreamBasicDescription)
    {
        auto *c = static_cast<Capture *>(refcon);
        const auto *f = static_cast<const float *>(data);
        size_t at = c->frames.load();
        for (uint32_t i = 0; i < frames && at < c->left.size(); ++i)
            c->left[at++] = f[2 * i];
        c->frames = at;
        return 0;
    }
};

bool playing(const devtest::PrivatePipeWire &pw, const QByteArray &property)
{
    QByteArray out;
    return pw.pactl({"list", "sink-inputs"}, &out) && out.contains(property);
}

// Captures the processes' audio on the sink "qv_pw" until 0.7 s have come from the first sound
// on (the session manager links a monitor stream to its stream when it gets to it: on a loaded
// machine that took up to a second, which the capture fills with silence). Answers the first
// sound's frame and, in *status, the session's status.
size_t captureFromFirstSound(const devtest::PrivatePipeWire &pw, const QVariantList &processes, Capture &capture,
                             int32_t *status)
{
    AVCapture *session = nullptr;
    const AudioStreamBasicDescription d = floatStereo();
    const QStringList devices{"qv_pw"};
    {
        devtest::PulseServerScope scope(pw.pulseServer());
        const int32_t made = AVCapture::CreateKextInput(&session, Capture::proc, &capture, &d, &devices, &processes,
                                                        AVCapture::kFlagLowLatency);
        EXPECT_EQ(made, 0);
        if (made)
            return 0;
    }
    std::unique_ptr<AVCapture> owned(session);
    size_t first = 0;
    session->Start();
    EXPECT_TRUE(plat::test::runUntil([&] {
        const size_t n = capture.frames.load();
        while (first < n && std::fabs(capture.left[first]) < 0.01f)
            ++first;
        return first < n && n >= first + size_t(kRate * 0.7);
    }, std::chrono::milliseconds(60000))) << "nothing heard";
    session->Stop();
    *status = session->AudioStatus();
    return first;
}

} // namespace

TEST(PipeWireCapture, PipeWiresOwnPlayersAreCapturedAndLeftOutByProcess)
{
    devtest::PrivatePipeWire pw;
    ASSERT_TRUE(pw.ok()) << pw.why().toStdString();
    ASSERT_TRUE(pw.pactl({"load-module", "module-null-sink", "sink_name=qv_pw", "rate=48000", "channels=2"}));
    enum Who { Native, Pulse, Me };
    const struct {
        const char *what;
        std::vector<std::pair<Who, int>> processes; // who, and 1 to include or -1 to leave out
        QStringList names;
        double heard, silent;
    } cases[] = {
        {"PipeWire's player by its process", {{Native, 1}}, {}, 1000, 440},
        {"the PulseAudio player by its process", {{Pulse, 1}}, {}, 440, 1000},
        {"all but PipeWire's player (and this process)", {{Native, -1}, {Me, -1}}, {}, 440, 1000},
        // The PulseAudio player's names are given too, as the program gives an application's: its
        // process is known to be another, so they do not bring it in.
        {"PipeWire's player, with the other's program names", {{Native, 1}}, {"paplay", "pulse"}, 1000, 440},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // Players of the case's own: the 1 kHz tone through PipeWire's own API, the 440 Hz one
        // through its PulseAudio server.
        QProcess *native = pw.startClient("pw-play", {"--target", "qv_pw", plat::test::toneFile(1000, 30, 16383)});
        QProcess *pulse =
            pw.startClient("paplay", {"--client-name=pulse", "-d", "qv_pw", plat::test::toneFile(440, 30, 16383)});
        ASSERT_TRUE(native && pulse);
        const qint64 nativePid = native->processId(), pulsePid = pulse->processId();
        ASSERT_TRUE(plat::test::runUntil([&] {
            return playing(pw, QStringLiteral("application.process.id = \"%1\"").arg(pulsePid).toUtf8()) &&
                   playing(pw, "application.name = \"pw-play\"");
        }, 60000ms));
        ASSERT_FALSE(playing(pw, QStringLiteral("application.process.id = \"%1\"").arg(nativePid).toUtf8()))
            << "PipeWire's player names its process on its stream: this test no longer shows the case";
        QVariantList processes;
        for (const auto &[who, sign] : c.processes)
            processes.append(sign * (who == Native ? nativePid : who == Pulse ? pulsePid : qint64(getpid())));
        for (const QString &n : c.names)
            processes.append(n);

        Capture capture;
        int32_t status = 0;
        const size_t first = captureFromFirstSound(pw, processes, capture, &status);
        const std::vector<float> s(capture.left.begin(), capture.left.begin() + long(capture.frames.load()));
        ASSERT_GT(s.size(), first + size_t(kRate * 0.6));
        // Which tones are there, not how evenly: with another test's PipeWire beside it on a
        // loaded machine, a monitor stream's audio came with gaps of up to 1.7 s (parec alike),
        // and a window across a gap's edge spreads the heard tone to -45 dB at the other's
        // frequency. Both tones play at -6 dB.
        double heard = -300, silent = -300;
        for (size_t at = first + size_t(kRate * 0.1); at + 4800 <= s.size(); at += 4800) {
            heard = std::max(heard, plat::test::toneLevelDb(s, at, at + 4800, c.heard, kRate));
            silent = std::max(silent, plat::test::toneLevelDb(s, at, at + 4800, c.silent, kRate));
        }
        EXPECT_GT(heard, -10);
        EXPECT_LT(silent, -30);
        EXPECT_EQ(status, 0);
        for (QProcess *player : {native, pulse}) {
            player->kill();
            player->waitForFinished();
        }
    }
}

TEST(PipeWireCapture, OnlyTheChosenOfTwoProcessesOfOneProgramIsCaptured)
{
    devtest::PrivatePipeWire pw;
    ASSERT_TRUE(pw.ok()) << pw.why().toStdString();
    ASSERT_TRUE(pw.pactl({"load-module", "module-null-sink", "sink_name=qv_pw", "rate=48000", "channels=2"}));
    const struct {
        const char *what, *program;
        QStringList arguments; // before the file
        QStringList names;     // the program's names, as the program asks for an application's
    } cases[] = {
        {"two of PipeWire's players", "pw-play", {"--target", "qv_pw"}, {"pw-play", "pw-cat"}},
        {"two PulseAudio players of one client name", "paplay", {"--client-name=Tone Player", "-d", "qv_pw"},
         {"paplay", "Tone Player"}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        QProcess *chosen = pw.startClient(c.program, c.arguments + QStringList{plat::test::toneFile(1000, 30, 16383)});
        QProcess *other = pw.startClient(c.program, c.arguments + QStringList{plat::test::toneFile(440, 30, 16383)});
        ASSERT_TRUE(chosen && other);
        // Both streams play before the capture starts.
        ASSERT_TRUE(plat::test::runUntil([&] {
            QByteArray out;
            return pw.pactl({"list", "short", "sink-inputs"}, &out) && out.count('\n') >= 2;
        }, 60000ms));
        QVariantList processes{chosen->processId()};
        for (const QString &n : c.names)
            processes.append(n);
        // The other tone is looked for throughout.
        Capture capture;
        int32_t status = 0;
        const size_t first = captureFromFirstSound(pw, processes, capture, &status);
        const std::vector<float> s(capture.left.begin(), capture.left.begin() + long(capture.frames.load()));
        double heard = -300, silent = -300;
        for (size_t at = 0; at + 4800 <= s.size(); at += 4800) {
            if (at >= first + size_t(kRate * 0.1))
                heard = std::max(heard, plat::test::toneLevelDb(s, at, at + 4800, 1000, kRate));
            silent = std::max(silent, plat::test::toneLevelDb(s, at, at + 4800, 440, kRate));
        }
        EXPECT_GT(heard, -10);
        EXPECT_LT(silent, -30);
        for (QProcess *player : {chosen, other}) {
            player->kill();
            player->waitForFinished();
        }
        ASSERT_TRUE(plat::test::runUntil([&] {
            QByteArray out;
            return pw.pactl({"list", "short", "sink-inputs"}, &out) && out.trimmed().isEmpty();
        }, 60000ms));
    }
}
