/*
 * Clicks the view's triangles and healer, deletes and silences selections, and checks what the
 * region animation shows on its way and what it leaves behind. A call that animates returns only
 * once the animation is over, so a test first queues a zero-delay timer whose callback looks at
 * view and model from inside the run. Meanwhile the model's skipped list holds the view's
 * temporary regions; extents() taken before and after tells whether the list came back. The last
 * tests cover the fading of controls under the pointer.
 */
#include "InteractionFixture.h"

#include <QPointer>
#include <QTimer>
#include <QVariantAnimation>

using namespace interaction;

namespace {

// Call watchNextAnimation() before the action that animates and read seen() after it; a new watch
// starts a new record.
class Disclosure : public Interaction {
protected:
    // What a running region animation shows, looked at from inside it.
    struct Seen {
        // Stays -1 when the callback found no animation running, which matches no expected length.
        int durationMs = -1;
        int consumers = 0;
    };
    // The zero timer runs at the next turn of the event loop, which is the one turning inside the
    // animating call. The findings are read from seen() once that call is back.
    Seen watchNextAnimation()
    {
        // Shared between the callback and mSeen, so a callback that fires after a later watch has
        // replaced mSeen still writes to live memory.
        auto seen = std::make_shared<Seen>();
        QTimer::singleShot(0, &view, [this, seen] {
            if (const auto *a = view.regionAnimation())
                seen->durationMs = a->duration();
            // Consumers sit in the model's own list while the animation runs, so they are counted
            // there.
            for (const auto &r : model->skippedRegions())
                if (auto v = std::dynamic_pointer_cast<OVLAudioEditorViewRegion>(r); v && v->isConsumer())
                    ++seen->consumers;
        });
        mSeen = seen;
        return {};
    }
    // Needs an earlier watchNextAnimation(): mSeen is null until then.
    Seen seen() const { return *mSeen; }
    // When the click starts an animation this comes back after its end, so results can be checked
    // on the next line.
    void clickAt(QPointF p, Qt::KeyboardModifiers mods = {})
    {
        press(p, mods);
        release(p, mods);
    }
    std::shared_ptr<Seen> mSeen;
};

TEST_F(Disclosure, TriangleTogglesWithoutUndoAndTheListComesBack)
{
    const auto cut = model->removeRegion(*OVLAudioRegion::regionAtIndex(400000, 600000));
    // Drops the removal's own step, so canUndo() below speaks of the disclosure alone.
    undo->removeAllActions();
    const auto before = extents();
    const QRectF triangle = view.disclosureRect(*cut);
    ASSERT_FALSE(triangle.isNull());

    watchNextAnimation();
    clickAt(triangle.center());
    EXPECT_TRUE(cut->visible()) << "expanded";
    EXPECT_EQ(seen().durationMs, 250);
    EXPECT_GE(seen().consumers, 1) << "stand-ins took up the length while it ran";
    EXPECT_EQ(extents(), before) << "the list is what it was";
    EXPECT_FALSE(undo->canUndo()) << "disclosure is no edit";
    EXPECT_FALSE(view.isAnimatingRegions());
    // -1 means that no triangle is held down.
    EXPECT_EQ(view.disclosureMouseDownIndex(), -1);

    // Shift at the release makes it ten times as long.
    watchNextAnimation();
    // Pressed without Shift, so only the modifiers of the release can make the animation long.
    press(view.disclosureRect(*cut).center());
    // Queued behind the watch's callback, so the length is noted before the animation is brought
    // to its end.
    QTimer::singleShot(0, &view, [this] {
        // End the long animation at once: only its length is looked at.
        if (auto *a = const_cast<QVariantAnimation *>(view.regionAnimation()))
            a->setCurrentTime(a->duration());
    });
    release(view.disclosureRect(*cut).center(), Qt::ShiftModifier);
    EXPECT_EQ(seen().durationMs, 2500);
    EXPECT_FALSE(cut->visible()) << "collapsed again";
    EXPECT_EQ(extents(), before);

    // Released outside: the press was taken, nothing changes.
    press(view.disclosureRect(*cut).center());
    release(at(xOf(100000)));
    EXPECT_FALSE(cut->visible());
    EXPECT_FALSE(view.isSelected());
}

// The animation's stand-ins belong to the view: closing it mid-way, or giving it another model,
// leaves the model its own list.
TEST_F(Disclosure, AViewGoneDuringTheAnimationLeavesTheListAsItWas)
{
    const auto cut = model->removeRegion(*OVLAudioRegion::regionAtIndex(400000, 600000));
    const auto before = extents();
    for (bool destroy : {true, false}) {
        SCOPED_TRACE(destroy ? "closed" : "given another model");
        auto *other = new OVLAudioEditorView;
        other->resize(view.size());
        other->setAudioEditor(model);
        // Only the copy is made visible: the animation runs from the collapsed cut to an expanded
        // one, and the model's region keeps its own state.
        auto to = cut->copy();
        to->setVisible(true);
        // Becomes null when the view is destroyed, so the delete closing the round does nothing in
        // the first round and frees the view in the second.
        QPointer<OVLAudioEditorView> alive(other);
        int consumers = 0;
        QTimer::singleShot(0, other, [&, other, destroy] {
            for (const auto &r : model->skippedRegions())
                if (auto v = std::dynamic_pointer_cast<OVLAudioEditorViewRegion>(r); v && v->isConsumer())
                    ++consumers;
            // The view goes while its animateRegion() is still on the stack, so nothing that
            // method does after its event loop may touch the view's members.
            if (destroy)
                delete other;
            else
                other->setAudioEditor(nullptr);
        });
        other->animateRegion(cut, *cut, *to, 1, QEasingCurve::Linear, 1.0f, false);
        EXPECT_GE(consumers, 1) << "the animation ran";
        EXPECT_EQ(extents(), before);
        for (const auto &r : model->skippedRegions()) {
            const auto v = std::dynamic_pointer_cast<OVLAudioEditorViewRegion>(r);
            EXPECT_FALSE(v && v->isConsumer()) << r->index();
        }
        delete alive.data();
    }
}

TEST_F(Disclosure, HealerRemovesTheRegionUndoablyThroughTheModel)
{
    const auto quiet = model->silenceRegion(*OVLAudioRegion::regionAtIndex(400000, 600000));
    const auto collapsed = model->removeRegion(*OVLAudioRegion::regionAtIndex(1000000, 1100000));
    EXPECT_TRUE(view.healerRect(*collapsed).isNull()) << "a collapsed cut has no healer";
    // Leaves the healer's removal as the only step that undo() can take back.
    undo->removeAllActions();
    const auto before = extents();
    const QRectF healer = view.healerRect(*quiet);
    ASSERT_FALSE(healer.isNull());
    watchNextAnimation();
    clickAt(healer.center());
    EXPECT_EQ(seen().durationMs, 250);
    EXPECT_EQ(extents().size(), before.size() - 1);
    // Index 400000 is the start of the silenced span: it is this region that went, not just one
    // region fewer.
    EXPECT_TRUE(std::none_of(model->skippedRegions().begin(), model->skippedRegions().end(),
                             [](const auto &r) { return r->index() == 400000; }));
    ASSERT_TRUE(undo->canUndo());
    undo->undo();
    EXPECT_EQ(extents(), before);
}

TEST_F(Disclosure, DeleteAnimatesTheCollapseAndLeavesWhatTheCommandLeft)
{
    // Sets the preference, so the fade length checked at the end does not hang on a stored value.
    defaults().setValue("DefaultFadeDuration", 1.0);
    view.setSelectedRegion(OVLAudioRegion::regionAtIndex(400000, 600000));
    watchNextAnimation();
    std::vector<Extent> frames;
    QTimer::singleShot(0, &view, [&] {
        // Connected once the animation exists and the view has its own connection, so each frame
        // is read after the view has applied it.
        if (auto *a = const_cast<QVariantAnimation *>(view.regionAnimation()))
            QObject::connect(a, &QVariantAnimation::valueChanged, &view, [&] {
                // Consumers and the end region are left out; what remains is the shrinking cut
                // itself.
                for (const auto &r : model->skippedRegions())
                    if (auto v = std::dynamic_pointer_cast<OVLAudioEditorViewRegion>(r); v && !v->isConsumer() && !v->endRegion())
                        frames.emplace_back(v->index(), v->end());
            });
    });
    view.deleteSelection();
    ASSERT_FALSE(frames.empty());
    for (size_t i = 0; i < frames.size(); ++i) {
        const auto [index, end] = frames[i];
        // The middle of 400000 and 600000 is 500000; the tolerance of one frame allows for
        // rounding both ends.
        EXPECT_NEAR(double(index + end) / 2, 500000.0, 1.0) << "it shrinks to its middle";
        if (i > 0) {
            EXPECT_LE(end - index, frames[i - 1].second - frames[i - 1].first);
        }
    }
    // The frames need not reach zero length, but the last must have passed the halfway mark of
    // 100000.
    EXPECT_LT(frames.back().second - frames.back().first, 200000 / 2);
    EXPECT_EQ(seen().durationMs, 250);
    EXPECT_EQ(seen().consumers, 2) << "a stand-in on each side";
    const auto &list = model->skippedRegions();
    ASSERT_EQ(list.size(), 3u);
    // The shrinking was only shown: the model's cut has its full extent again, between its two
    // neighbours.
    EXPECT_EQ(extents()[1], Extent(400000, 600000));
    EXPECT_FALSE(list[1]->visible());
    EXPECT_EQ(list[1]->fadeLength(), 22050);
    EXPECT_FALSE(list[1]->showBoth());
}

TEST_F(Disclosure, SilencingAnimatesOnlyFadesAlphaAndGain)
{
    view.setSelectedRegion(OVLAudioRegion::regionAtIndex(400000, 600000));
    std::vector<Extent> during;
    std::vector<float> alphas;
    // Every frame, after the view has applied it.
    const auto record = [&] {
        for (const auto &r : model->skippedRegions())
            if (auto v = std::dynamic_pointer_cast<OVLAudioEditorViewRegion>(r); v && !v->isConsumer() && !v->endRegion()) {
                during.emplace_back(v->index(), v->end());
                alphas.push_back(v->alpha());
            }
    };
    QTimer::singleShot(0, &view, [&] {
        if (auto *a = const_cast<QVariantAnimation *>(view.regionAnimation()))
            QObject::connect(a, &QVariantAnimation::valueChanged, &view, record);
    });
    view.silenceSelection();
    ASSERT_FALSE(during.empty());
    for (const auto &e : during)
        EXPECT_EQ(e, Extent(400000, 600000)) << "its length does not change";
    // First and last frame are compared, so the test does not depend on how many frames ran.
    EXPECT_GT(alphas.back(), alphas.front()) << "it fades in";
    EXPECT_EQ(extents()[1], Extent(400000, 600000));
}

TEST_F(Disclosure, MouseOverFadesLeaveNothingOnceFadedOut)
{
    view.mouseEnteredControl(QStringLiteral("healer 1"));
    EXPECT_EQ(view.mouseOverCount(), 1);
    view.mouseExitedControl(QStringLiteral("healer 1"));
    EXPECT_EQ(view.mouseOverCount(), 1) << "fading out";
    ASSERT_TRUE(plat::test::runUntil([&] { return view.mouseOverCount() == 0; }));
    view.mouseEnteredControl(QStringLiteral("toggle"));
    ASSERT_TRUE(plat::test::runUntil([&] { return view.mouseOverValue(QStringLiteral("toggle")) >= 1.0; }));
    // Lets work queued by the end of the fade run, so an entry dropped late would show in the
    // count.
    plat::test::processPendingEvents();
    EXPECT_EQ(view.mouseOverCount(), 1) << "a finished fade-in stays while the pointer stays";
}

// A lit control goes dark when the pointer leaves the view (after its fade-out) and at once when
// tracking goes off (a sheet covers the window); with tracking off nothing lights, and on again
// the areas come back with the next drawing.
TEST_F(Disclosure, LitControlsGoDarkWhenThePointerLeavesOrTrackingGoesOff)
{
    // The silenced span gives the view a control to light.
    model->silenceRegion(*OVLAudioRegion::regionAtIndex(400000, 600000));
    for (const bool leave : {true, false}) {
        SCOPED_TRACE(leave ? "the pointer leaves" : "tracking off");
        // The tracking areas are built while drawing, so the view has to be painted before they
        // can be read.
        view.grab();
        ASSERT_FALSE(view.trackingRegions().isEmpty());
        const QPointF over = view.trackingRegions().first().rect.center();
        drag(over);
        ASSERT_EQ(view.mouseOverCount(), 1) << "lit under the pointer";
        if (leave) {
            // The leave is sent by hand, as no real pointer is over the view.
            QEvent left(QEvent::Leave);
            QApplication::sendEvent(&view, &left);
            ASSERT_TRUE(plat::test::runUntil([&] { return view.mouseOverCount() == 0; }));
            // The rest of the loop body is for the round that turns tracking off.
            continue;
        }
        view.setTrackingRectsEnabled(false);
        EXPECT_FALSE(view.trackingRectsEnabled());
        EXPECT_EQ(view.mouseOverCount(), 0) << "dark at once, no fade-out";
        EXPECT_TRUE(view.trackingRegions().isEmpty());
        view.grab();
        EXPECT_TRUE(view.trackingRegions().isEmpty()) << "not rebuilt while off";
        drag(over);
        EXPECT_EQ(view.mouseOverCount(), 0) << "nothing lights while off";
        view.setTrackingRectsEnabled(true);
        // Turning tracking on only marks the areas as out of date; the grab that follows rebuilds
        // them.
        EXPECT_TRUE(view.needsTrackingRectsUpdate());
        view.grab();
        ASSERT_FALSE(view.trackingRegions().isEmpty());
        drag(over);
        EXPECT_EQ(view.mouseOverCount(), 1) << "lights again once on";
    }
}

} // namespace
