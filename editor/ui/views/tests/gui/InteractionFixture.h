// A view over a real file editor of a sox-made tone, driven by mouse and key events as the
// window would send them. Points are given in the view's bottom-left coordinates.
#pragma once
#include "OVLAudioEditorView.h"
#include "OVLAudioEditorViewRegion.h"
#include "OVLAudioFileEditor.h"
#include "OVLAudioMarker.h"

#include "Defaults.h"
#include "QVIdentity.h"
#include "TestSupport.h"
#include "UndoManager.h"

#include <QApplication>
#include <QDir>
#include <QKeyEvent>
#include <QMouseEvent>

#include <gtest/gtest.h>

namespace interaction {

constexpr int kRate = 44100;
// 40 * 44100 = 1764000 frames, the length of the generated tone.
constexpr int64_t kFrames = 40 * kRate;

inline plat::Defaults &defaults()
{
    return plat::Defaults::standard(QStringLiteral(QV_APP_ID));
}

// Forty seconds of a 440 Hz tone, stereo, 44.1 kHz, made once per process.
inline QString toneFile()
{
    // The static initialiser runs sox on the first call only. If it fails, the failure is reported
    // in the test that made that call.
    static const QString path = [] {
        const QString p = plat::test::scratchDir() + "/interaction-tone.wav";
        EXPECT_TRUE(plat::test::runTool("sox", {"-n", "-r", "44100", "-c", "2", "-b", "16", p, "synth", "40", "sine", "440",
                                                "vol", "0.5"}));
        return p;
    }();
    return path;
}

// Each test gets its own undo manager, model and view; the tone file and the defaults are shared.
// When an ASSERT in SetUp fails, the test body is skipped but TearDown still runs, so the model
// may be null there.
class Interaction : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        // Set ahead of SetUp's first use of the defaults, so that stored settings go to the
        // scratch directory and not to the user's own configuration.
        qputenv("XDG_CONFIG_HOME", QDir(plat::test::scratchDir()).filePath("interaction-config").toUtf8());
    }
    void SetUp() override
    {
        // Values stored by an earlier test, such as a scrub duration, would otherwise carry over
        // into this one.
        for (const char *key : {"DefaultFadeDuration", "DefaultFadeType", "ScrubDuration", "MinimumScrubDuration"})
            defaults().remove(QString::fromLatin1(key));
        model = QVFileEditor::initWithPath(toneFile());
        ASSERT_TRUE(model);
        ASSERT_FALSE(model->isLoading());
        // Comes before any test edits the model, so that regions it creates are of the class the
        // view works with.
        model->setAudioRegionClass(OVLAudioEditorViewRegion::factory());
        model->setUndoManager(undo);
        // A fixed size keeps the relation between points and frames the same from run to run.
        view.resize(1000, 200);
        view.setAudioEditor(model);
    }
    void TearDown() override
    {
        if (model)
            model->stopPlayback();
    }

    QRectF wave() const { return view.waveformRect(); }
    double xOf(int64_t relative) const { return view.viewLocationFromRelativeLocation(relative); }
    // A point in the middle height of the waveform.
    QPointF at(double x) const { return {x, wave().center().y()}; }

    void mouse(QEvent::Type type, QPointF bl, Qt::KeyboardModifiers mods = {}, Qt::MouseButton button = Qt::LeftButton)
    {
        // Qt counts y from the top, so in this 200-point view a bottom-left y of 150 becomes 50.
        const QPointF pos(bl.x(), view.height() - bl.y());
        // Follows Qt's own events: a release no longer lists its button among those held, and a
        // move names no button of its own but lists the held one.
        const Qt::MouseButtons buttons = type == QEvent::MouseButtonRelease ? Qt::NoButton : Qt::MouseButtons(button);
        QMouseEvent e(type, pos, view.mapToGlobal(pos), type == QEvent::MouseMove ? Qt::NoButton : button, buttons, mods);
        // sendEvent() delivers before it returns, so tests can check the outcome on the next line.
        QApplication::sendEvent(&view, &e);
    }
    void press(QPointF p, Qt::KeyboardModifiers mods = {}) { mouse(QEvent::MouseButtonPress, p, mods); }
    void drag(QPointF p, Qt::KeyboardModifiers mods = {}) { mouse(QEvent::MouseMove, p, mods); }
    void release(QPointF p, Qt::KeyboardModifiers mods = {}) { mouse(QEvent::MouseButtonRelease, p, mods); }
    void doubleClick(QPointF p)
    {
        press(p);
        release(p);
        // Qt sends the double click in place of a second press, so just its release follows.
        mouse(QEvent::MouseButtonDblClick, p);
        release(p);
    }
    void dragFromTo(QPointF from, QPointF to, Qt::KeyboardModifiers mods = {})
    {
        press(from, mods);
        // The halfway move gives the view an intermediate position, as a real drag would, already
        // at the final height.
        drag(QPointF((from.x() + to.x()) / 2, to.y()), mods);
        drag(to, mods);
        release(to, mods);
    }
    void key(int k, Qt::KeyboardModifiers mods = {}, const QString &text = {})
    {
        QKeyEvent e(QEvent::KeyPress, k, mods, text);
        QApplication::sendEvent(&view, &e);
    }
    // Selects the relative span [from, to] by dragging across it.
    void select(int64_t from, int64_t to) { dragFromTo(at(xOf(from)), at(xOf(to))); }

    using Extent = std::pair<int64_t, int64_t>;
    std::vector<Extent> extents() const
    {
        // Copies the bounds, so a list taken before a gesture can be compared with one taken after
        // it.
        std::vector<Extent> out;
        for (const auto &r : model->skippedRegions())
            out.emplace_back(r->index(), r->end());
        return out;
    }

    // Members are destroyed in reverse order: the view goes first, while the model and the undo
    // manager it works with still exist.
    std::shared_ptr<plat::UndoManager> undo = std::make_shared<plat::UndoManager>();
    std::shared_ptr<QVFileEditor> model;
    OVLAudioEditorView view;
};

} // namespace interaction
