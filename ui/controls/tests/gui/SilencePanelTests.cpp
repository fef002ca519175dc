/*
 * Drives the silence panel through its setters, its named child widgets and its sheet, and checks
 * that both routes agree on the limits. A panel is constructed, then set up with init(), and only
 * then are its window and fields looked up. Sheets report their end through a callback that
 * collects the codes. Text is left uncommitted in a field before a button is pressed, so the tests
 * show that closing the sheet is what reads it. Two small subclasses check that the window name
 * and the button steps can be overridden.
 */
#include "QVEditorSilencePanel.h"

#include "TestSupport.h"

#include <QDialog>
#include <QDoubleSpinBox>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>

#include <gtest/gtest.h>

#include <limits>

namespace {

using namespace std::chrono_literals;

// Collects the end code of each sheet in order. The callback captures this object's address, so an
// Ended has to outlive the sheet it was passed to.
struct Ended {
    QList<int> codes;
    QVEditorSilencePanel::DidEnd callback()
    {
        return [this](QVEditorSilencePanel *, int code) { codes << code; };
    }
};

// Replaces a field's text through its inner line edit, since setting the spin box's value would
// bypass the uncommitted state under test. A failed assertion here returns from this helper only,
// not from the calling test.
void typeInto(QDoubleSpinBox *field, const QString &text)
{
    QLineEdit *edit = field->findChild<QLineEdit *>();
    ASSERT_NE(edit, nullptr);
    edit->selectAll();
    edit->insert(text); // typed, not yet committed
}

class NamedPanel : public QVEditorSilencePanel {
public:
    QString windowNibName() const override { return QStringLiteral("QVSessionSilencePanel"); }
};

} // namespace

TEST(SilencePanel, DefaultsAndKeptValues)
{
    QVEditorSilencePanel panel;
    // A separate step after construction: a virtual call made in the base constructor could not
    // reach a subclass's windowNibName().
    panel.init();
    ASSERT_NE(panel.window(), nullptr);
    EXPECT_EQ(panel.window()->objectName(), "QVEditorSilencePanel");
    EXPECT_FLOAT_EQ(panel.silenceLimit(), 0.01f);
    EXPECT_DOUBLE_EQ(panel.durationLimit(), 1.0);
    EXPECT_FALSE(panel.silenceEnabled());
    EXPECT_FALSE(panel.durationEnabled());
    auto *level = panel.window()->findChild<QDoubleSpinBox *>("silenceLimitField");
    auto *duration = panel.window()->findChild<QDoubleSpinBox *>("durationLimitField");
    ASSERT_TRUE(level && duration);
    // The limit fields follow their switches, and both switches start off.
    EXPECT_FALSE(level->isEnabled());
    panel.setSilenceEnabled(true);
    panel.setDurationEnabled(true);
    panel.setTitle("Delete Silence");
    EXPECT_TRUE(level->isEnabled());
    EXPECT_EQ(panel.title(), "Delete Silence");
    // The setter updates the visible field at once, without a sheet being open.
    panel.setDurationLimit(2.5);
    EXPECT_DOUBLE_EQ(duration->value(), 2.5);

    // A subclass answering another window name gets its own window from the same init.
    NamedPanel named;
    named.init();
    EXPECT_EQ(named.window()->objectName(), "QVSessionSilencePanel");
}

// What is typed and not yet committed reaches the panel on OK and on Cancel alike; OK ends with
// 1, Cancel with 0, and the next sheet shows the last values.
TEST(SilencePanel, TypedValuesReachThePanelOnBothButtons)
{
    QWidget parent;
    parent.show();
    QVEditorSilencePanel panel;
    panel.init();
    // Both limits are switched on first, because their fields are disabled otherwise.
    panel.setSilenceEnabled(true);
    panel.setDurationEnabled(true);
    auto *level = panel.window()->findChild<QDoubleSpinBox *>("silenceLimitField");
    auto *duration = panel.window()->findChild<QDoubleSpinBox *>("durationLimitField");
    Ended ended;

    panel.beginSheetForWindow(&parent, ended.callback());
    ASSERT_TRUE(plat::test::runUntil([&] { return panel.window()->isVisible(); }, 30s));
    EXPECT_EQ(panel.window()->windowModality(), Qt::WindowModal);
    typeInto(level, "0.05");
    panel.window()->findChild<QPushButton *>("okButton")->click();
    // Checked straight after the click, with no event processing between, so the callback must
    // have run within it.
    EXPECT_EQ(ended.codes, QList<int>{1});
    EXPECT_FLOAT_EQ(panel.silenceLimit(), 0.05f);
    EXPECT_FALSE(panel.window()->isVisible());

    panel.beginSheetForWindow(&parent, ended.callback());
    // Only the duration is typed this time; the level of 0.05 from the first sheet must survive
    // the cancel.
    typeInto(duration, "3.25");
    panel.window()->findChild<QPushButton *>("cancelButton")->click();
    EXPECT_EQ(ended.codes, (QList<int>{1, 0}));
    EXPECT_DOUBLE_EQ(panel.durationLimit(), 3.25);
    // The third sheet is opened just to read what the fields show, then cancelled so that it does
    // not stay open at the end of the test.
    panel.beginSheetForWindow(&parent, ended.callback());
    EXPECT_DOUBLE_EQ(duration->value(), 3.25);
    EXPECT_FLOAT_EQ(float(level->value()), 0.05f);
    panel.cancel();
}

namespace {

// Counts what the buttons reach, as the session editor's sheet does to stop its meters.
class HookedPanel : public QVEditorSilencePanel {
public:
    // Each override counts and then calls the base step. Without the base call the sheet would not
    // end and the callback would get no code.
    int oks = 0, cancels = 0;
    void ok() override
    {
        ++oks;
        QVEditorSilencePanel::ok();
    }
    void cancel() override
    {
        ++cancels;
        QVEditorSilencePanel::cancel();
    }
};

} // namespace

// The buttons are clicked rather than ok() and cancel() called, because what matters is that a
// click goes through the virtual methods.
TEST(SilencePanel, ButtonsReachASubclassesSteps)
{
    QWidget parent;
    parent.show();
    HookedPanel panel;
    panel.init();
    Ended ended;
    panel.beginSheetForWindow(&parent, ended.callback());
    panel.window()->findChild<QPushButton *>("okButton")->click();
    panel.beginSheetForWindow(&parent, ended.callback());
    panel.window()->findChild<QPushButton *>("cancelButton")->click();
    EXPECT_EQ(panel.oks, 1);
    EXPECT_EQ(panel.cancels, 1);
    EXPECT_EQ(ended.codes, (QList<int>{1, 0}));
}

// Text that is no number, and values that are not finite, leave the last valid limits.
TEST(SilencePanel, BadValuesKeepTheLastValidOnes)
{
    QWidget parent;
    parent.show();
    QVEditorSilencePanel panel;
    panel.init();
    panel.setSilenceEnabled(true);
    panel.setDurationEnabled(true);
    // Valid limits that differ from the defaults of 0.01 and 1.0, so keeping the last value can be
    // told from falling back to a default.
    panel.setSilenceLimit(0.02f);
    panel.setDurationLimit(1.5);
    panel.setSilenceLimit(std::numeric_limits<float>::quiet_NaN());
    panel.setSilenceLimit(std::numeric_limits<float>::infinity());
    panel.setDurationLimit(std::numeric_limits<double>::quiet_NaN());
    panel.setDurationLimit(-std::numeric_limits<double>::infinity());
    EXPECT_FLOAT_EQ(panel.silenceLimit(), 0.02f);
    EXPECT_DOUBLE_EQ(panel.durationLimit(), 1.5);

    auto *level = panel.window()->findChild<QDoubleSpinBox *>("silenceLimitField");
    auto *duration = panel.window()->findChild<QDoubleSpinBox *>("durationLimitField");
    // Besides plain words and empty text, the list has the beginnings of numbers: a lone point, a
    // minus sign and an exponent letter.
    for (const char *text : {"abc", "nan", "", ".", "-", "e"}) {
        SCOPED_TRACE(text);
        // Fresh for each text, so exactly one code is expected each time round.
        Ended ended;
        panel.beginSheetForWindow(&parent, ended.callback());
        for (QDoubleSpinBox *field : {level, duration}) {
            QLineEdit *edit = field->findChild<QLineEdit *>();
            edit->selectAll();
            // Sent key by key, unlike typeInto, so the spin box's own validation gets to accept or
            // refuse each character.
            QTest::keyClicks(edit, text);
        }
        panel.ok();
        EXPECT_EQ(ended.codes, QList<int>{1});
        EXPECT_FLOAT_EQ(panel.silenceLimit(), 0.02f);
        EXPECT_DOUBLE_EQ(panel.durationLimit(), 1.5);
        // The field itself must show the valid level again, not the rejected text.
        EXPECT_FLOAT_EQ(float(level->value()), 0.02f);
    }
}
