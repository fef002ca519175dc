// Which sink inputs a capture takes, over property sets recorded from PulseAudio and from
// PipeWire's PulseAudio server (pipewire-pulse 0.3.65).
#include "PulseCaptureEngine.h"

#include <gtest/gtest.h>

#include <initializer_list>
#include <memory>
#include <utility>

using namespace plat;

namespace {

using Props = std::initializer_list<std::pair<const char *, const char *>>;

// Makes a property list from key and value pairs and owns it. The deleter is a plain function
// pointer, so it has to be passed to the constructor along with the list. pa_proplist_sets copies
// the strings; the result must outlive any raw pointer taken from it.
std::unique_ptr<pa_proplist, decltype(&pa_proplist_free)> proplist(Props props)
{
    std::unique_ptr<pa_proplist, decltype(&pa_proplist_free)> p(pa_proplist_new(), pa_proplist_free);
    for (const auto &[key, value] : props)
        pa_proplist_sets(p.get(), key, value);
    return p;
}

// pw-play 0.3.65 through pipewire-pulse: the stream names no process, its client does.
const Props kPwPlayStream{{"application.name", "pw-play"},      {"node.name", "pw-play"},
                          {"media.name", "/tmp/tone.wav"},      {"media.role", "music"},
                          {"media.class", "Stream/Output/Audio"}, {"client.id", "33"},
                          {"object.serial", "41"}};
// Both the program name and the application name are pw-cat here, while the stream says pw-play.
// The owner's set therefore ends up with two names, not three.
const Props kPwPlayClient{{"pipewire.protocol", "protocol-native"}, {"pipewire.sec.pid", "7028"},
                          {"application.name", "pw-cat"},           {"application.process.binary", "pw-cat"},
                          {"application.process.id", "7028"},       {"object.serial", "40"}};
// paplay through PulseAudio: the stream names its process itself.
const Props kPaplayStream{{"application.name", "devtest"},
                          {"application.process.id", "4242"},
                          {"application.process.binary", "paplay"},
                          {"media.name", "tone.wav"}};
// A sandboxed client: the number it gives of itself is of its own namespace.
const Props kSandboxClient{{"pipewire.sec.pid", "5150"}, {"application.process.id", "2"},
                           {"application.name", "Tone Player"}};
// Nothing says who plays.
const Props kAnonymousStream{{"media.name", "Playback"}};

} // namespace

TEST(StreamOwner, ComesFromTheStreamThenFromItsClient)
{
    // The process comes from one source, the names from both. In the second case the stream's 4242
    // wins over the client's 7028, yet the client's pw-cat still joins the names. Within a client,
    // the peer's number 5150 goes before the 2 it gives of itself. The last case has a 0 and a
    // number with trailing letters: neither counts as a process, so the pid stays -1.
    const struct {
        const char *what;
        Props stream, client;
        qint64 pid;
        std::set<std::string> names;
    } cases[] = {
        {"PipeWire's own client", kPwPlayStream, kPwPlayClient, 7028, {"pw-play", "pw-cat"}},
        {"the stream's own process", kPaplayStream, kPwPlayClient, 4242, {"devtest", "paplay", "pw-cat"}},
        {"the peer PipeWire saw, not the sandbox's number", kAnonymousStream, kSandboxClient, 5150, {"Tone Player"}},
        {"no client known", kPwPlayStream, {}, -1, {"pw-play"}},
        {"nobody", kAnonymousStream, {}, -1, {}},
        {"numbers that are no process", {{"application.process.id", "0"}}, {{"pipewire.sec.pid", "12abc"}}, -1, {}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        const auto stream = proplist(c.stream);
        const auto client = proplist(c.client);
        // An empty client list is passed as a null pointer, which is how streamOwner is told that
        // no client is known; an empty property list would test something else.
        const StreamOwner owner = streamOwner(stream.get(), c.client.size() ? client.get() : nullptr);
        EXPECT_EQ(owner.pid, c.pid);
        EXPECT_EQ(owner.names, c.names);
    }
}

TEST(CaptureSelection, TakesChosenProcessesTheirDescendantsChosenApplicationsAndNamedProgramsOfNoKnownProcess)
{
    // Fields left out of these initializers keep their defaults: no ancestors, and not of a chosen
    // application. The engine normally fills in both, so the owners below that need them have them
    // set by hand.
    const StreamOwner pwPlay{7028, {"pw-play", "pw-cat"}};
    // The process and its parent 7029 are not chosen; 99 is found only one step further up, so a
    // match requires looking through the whole chain.
    const StreamOwner childOfChosen{7030, {"pw-play"}, {7029, 99, 1}};
    const StreamOwner anonymousPwPlay{-1, {"pw-play"}};
    const StreamOwner other{4242, {"devtest", "paplay"}};
    // The flag alone marks this owner as belonging to the chosen application. Its process and its
    // ancestor 1 are in no include list below.
    const StreamOwner ofPlayer{7028, {"pw-play"}, {1}, true};
    // Selections are written in the order include, exclude, names, applications. With {99} and the
    // name pw-play, the stream of process 7028 is refused although its name matches, because its
    // process is known and is not 99; the same name with pid -1 is taken. An exclusion beats
    // everything: 7028 is refused even with the application flag set. Leaving out process 1 alone
    // still takes a stream with pid -1, as nothing else narrows the choice.
    const struct {
        const char *what;
        CaptureSelection selection;
        StreamOwner owner;
        bool wanted;
    } cases[] = {
        {"everyone", {}, other, true},
        {"the chosen process", {{7028}, {}, {}}, pwPlay, true},
        {"another process", {{7028}, {}, {}}, other, false},
        {"a program of the chosen application without a process", {{99}, {}, {"pw-play"}}, anonymousPwPlay, true},
        {"another process of the chosen application's program", {{99}, {}, {"pw-play"}}, pwPlay, false},
        {"a descendant of the chosen process", {{99}, {}, {}}, childOfChosen, true},
        {"a program of another application", {{99}, {}, {"Tone Player"}}, anonymousPwPlay, false},
        {"nothing known of the player", {{99}, {}, {"pw-play"}}, StreamOwner{}, false},
        {"everyone but a left-out process", {{}, {7028}, {}}, pwPlay, false},
        {"left out wins over a program name", {{99}, {7028}, {"pw-play"}}, pwPlay, false},
        {"everyone but this process takes a stream without one", {{}, {1}, {}}, anonymousPwPlay, true},
        // A chosen application: its every process, whenever it started; nothing else.
        {"a process of a chosen application", {{}, {}, {}, {"org.example.Player"}}, ofPlayer, true},
        {"a process of a chosen application that started late", {{99}, {}, {"pw-play"}, {"org.example.Player"}},
         ofPlayer, true},
        {"another program beside a chosen application", {{}, {}, {}, {"org.example.Player"}}, other, false},
        {"a chosen application's program of no known process", {{}, {}, {"pw-play"}, {"org.example.Player"}},
         anonymousPwPlay, true},
        {"a left-out process of a chosen application", {{}, {7028}, {}, {"org.example.Player"}}, ofPlayer, false},
    };
    // The trace adds the case's description to a failure, which would otherwise show only two
    // booleans.
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(c.selection.wants(c.owner), c.wanted);
    }
}
