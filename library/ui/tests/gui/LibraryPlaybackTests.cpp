// The library playback's filter and controls without sound: which tracks a search keeps, and the
// controls strip the window places above its list.
#include "QVLibraryPlayback.h"

#include "TestSupport.h"

#include <QAbstractButton>
#include <QDir>
#include <QLineEdit>
#include <QSignalSpy>

#include <gtest/gtest.h>

namespace {

// An empty list and an empty selection, so the commands below find nothing to play and the test
// needs no sound.
struct NoTracks : QVLibraryPlaybackHost {
    QList<QVariantMap> arrangedTracks() const override { return {}; }
    QList<QVariantMap> selectedTracks() const override { return {}; }
};

TEST(LibraryFilter, KeepsTracksWhoseFormatOrNameHoldsTheTextInAnyCase)
{
    // The text may stand anywhere in either field: "aac" is found in the name "Isaac" and "view"
    // in "Interview". It is searched for as a whole, so "aac wave" does not match on "WAVE" alone,
    // and an empty filter keeps every track.
    const struct {
        const char *name, *format, *filter;
        bool kept;
    } cases[] = {{"Interview", "AAC, 128kbps", "aac", true},   {"Interview", "MPEG4 AAC", "AAC", true},
                 {"Isaac talks", "WAVE", "aac", true},         {"Interview", "MP3, 192kbps", "aac", false},
                 {"Interview", "", "", true},                   {"Interview", "WAVE", "view", true},
                 {"Interview", "WAVE", "aac wave", false}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.filter);
        SCOPED_TRACE(c.name);
        EXPECT_EQ(QVLibraryPlayback::trackMatchesFilter({{"name", c.name}, {"fileFormat", c.format}}, c.filter), c.kept);
    }
}

TEST(LibraryFilter, TheSearchFieldSetsTheFilterAndFindEmptiesIt)
{
    // The volume is written to the defaults: a folder of the test's own.
    qputenv("XDG_CONFIG_HOME", QDir(plat::test::scratchDir()).filePath("config").toUtf8());
    // Declared before the playback, which holds its address, and so destroyed after it.
    NoTracks host;
    QVLibraryPlayback playback(&host);
    QSignalSpy changes(&playback, &QVLibraryPlayback::filterChanged);
    QWidget *controls = playback.controlsView();
    controls->show();
    for (const char *name : {"prevTrack", "mPlayPauseButton", "nextTrack", "scan", "stop"})
        EXPECT_TRUE(controls->findChild<QAbstractButton *>(name)) << name;
    auto *search = controls->findChild<QLineEdit *>("mSearchField");
    ASSERT_TRUE(search);
    controls->resize(760, controls->sizeHint().height());
    controls->grab().save(QStringLiteral(QV_SCREENSHOT_DIR "/playback-controls.png"));
    search->setText("aac");
    EXPECT_EQ(playback.filter(), "aac");
    // One change of the text gives one signal, which carries the new filter.
    ASSERT_EQ(changes.size(), 1);
    EXPECT_EQ(changes.first().first().toString(), "aac");
    // Emptying goes both ways: the field and the filter are cleared together, so they cannot
    // disagree.
    playback.find();
    EXPECT_EQ(search->text(), "");
    EXPECT_EQ(playback.filter(), "");
    // Nothing to play: the commands do nothing and say so by changing nothing.
    playback.playPause();
    playback.nextTrack(QVLibraryPlayback::ControlEvent::Release);
    // Hold and Release are both tried, on different buttons, since neither may start anything
    // without a track.
    playback.prevTrack(QVLibraryPlayback::ControlEvent::Hold);
    playback.scan(true);
    EXPECT_FALSE(playback.playbackEditor());
    EXPECT_FALSE(playback.isScanning()) << "a scan of an empty list ends at once";
    EXPECT_EQ(playback.playButtonImageName(), "play");
    // NaN must not be taken over as a volume; it ends as full volume, and an ordinary value
    // afterwards still works.
    playback.setVolume(std::nanf(""));
    EXPECT_EQ(playback.volume(), 1.0f);
    playback.setVolume(0.25f);
    EXPECT_EQ(playback.volume(), 0.25f);
}

} // namespace
