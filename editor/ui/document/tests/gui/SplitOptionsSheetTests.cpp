// The split options sheet: what it clamps, how it shows the methods it offers, and the library
// groups it offers as save locations.
#include "OVLFolderLibraryDouble.h"
#include "OVLSplitOptionsSheetController.h"
#include "TestSupport.h"

#include <QAbstractButton>
#include <QComboBox>
#include <QDir>
#include <QLineEdit>
#include <QPushButton>
#include <QStandardItemModel>
#include <QTest>

#include <gtest/gtest.h>

namespace {

using Sheet = OVLSplitOptionsSheetController;

// The clamp runs after the edit that caused it: wait for the value, not for a fixed time.
::testing::AssertionResult settlesTo(const Sheet &sheet, uint32_t method, const QString &key, double want)
{
    // The method number doubles as the index into the sheet's list of options, one map for each
    // method.
    const auto value = [&] { return sheet.options().at(int(method)).value(key).toDouble(); };
    // The comparison is exact, which works because the wanted values, such as 2.5 or 59, have
    // exact doubles. After a timeout the message gives the value as it then stands.
    if (plat::test::runUntil([&] { return value() == want; }))
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << key.toStdString() << " is " << value() << ", want " << want;
}

// Stands in for a finished edit: setText does not emit editingFinished, so the signal is sent by
// hand. A missing field fails the test but returns from this helper alone, and the caller runs on.
void type(Sheet &sheet, const char *field, const QString &text)
{
    auto *f = sheet.findChild<QLineEdit *>(QString::fromLatin1(field));
    ASSERT_TRUE(f) << field;
    f->setText(text);
    emit f->editingFinished();
}

// A missing field gives a text that matches no expectation, so the test fails with a readable
// message instead of crashing on a null pointer.
QString fieldText(const Sheet &sheet, const char *field)
{
    auto *f = sheet.findChild<QLineEdit *>(QString::fromLatin1(field));
    return f ? f->text() : QStringLiteral("<none>");
}

// Puts a folder with one subfolder for each group in place as the shared library for as long as it
// lives. All instances use the same path, so a second one replaces the content of the first.
struct LibraryFolder {
    QString path = plat::test::scratchDir() + QStringLiteral("/split-library");
    std::shared_ptr<OVLFolderLibraryDouble> library;
    explicit LibraryFolder(const QStringList &groups)
    {
        // The destructor leaves the folder on disk, so groups from an earlier test have to be
        // cleared here or they would show up in the pop-up.
        QDir(path).removeRecursively();
        for (const QString &g : groups)
            QDir().mkpath(path + QLatin1Char('/') + g);
        library = OVLFolderLibraryDouble::create(path);
        OVLLibrary::setSharedLibrary(library);
    }
    ~LibraryFolder() { OVLLibrary::setSharedLibrary(nullptr); }
    OVLFileRef::Ptr group(const QString &name) const { return OVLFileRef::fileRefWithPath(path + QLatin1Char('/') + name); }
};

// Turns the pop-up into a list that can be compared in one go, with "-" for a separator. Qt marks
// separators of a combo box through the accessible description role. A missing pop-up gives an
// empty list.
QStringList popUpTitles(const Sheet &sheet)
{
    auto *popUp = sheet.findChild<QComboBox *>(QStringLiteral("mSaveLocationPopUp"));
    QStringList titles;
    for (int i = 0; popUp && i < popUp->count(); ++i)
        titles << (popUp->itemData(i, Qt::AccessibleDescriptionRole).toString() == QLatin1String("separator")
                       ? QStringLiteral("-")
                       : popUp->itemText(i));
    return titles;
}

} // namespace

TEST(SplitOptionsSheet, ClampsWhatIsTypedOnceTheEditHasEnded)
{
    struct Case {
        uint32_t method;
        const char *field;
        QString text;
        QString key;
        double want;
        const char *shown;
    };
    // Minutes stop at 59 while hours go past 23, and a size may keep its fraction. The cases that
    // expect 0 seconds or 0 hours rely on the minutes a new sheet starts with: with all three at
    // 0, the seconds would become 1.
    const Case cases[] = {
        {Sheet::kSplitOnSize, "mSizeCountField", "0.5", "count", 1, "1"},
        {Sheet::kSplitOnSize, "mSizeCountField", "-3", "count", 1, "1"},
        {Sheet::kSplitOnSize, "mSizeCountField", "2.5", "count", 2.5, "2.5"},
        {Sheet::kSplitOnDuration, "mDurationMinuteField", "75", "minutes", 59, "59"},
        {Sheet::kSplitOnDuration, "mDurationSecondField", "-4", "seconds", 0, "0"},
        {Sheet::kSplitOnDuration, "mDurationHourField", "30", "hours", 30, "30"},
        {Sheet::kSplitOnDuration, "mDurationHourField", "-1", "hours", 0, "0"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.field + (" " + c.text.toStdString()));
        // A fresh sheet for each case keeps one clamped value from influencing the next.
        Sheet sheet;
        sheet.setSplitMethod(c.method);
        type(sheet, c.field, c.text);
        EXPECT_TRUE(settlesTo(sheet, c.method, c.key, c.want));
        EXPECT_EQ(fieldText(sheet, c.field), c.shown);
    }

    // Nothing left of the duration: one second.
    Sheet sheet;
    sheet.setSplitMethod(Sheet::kSplitOnDuration);
    // The minutes are the one part of the duration a new sheet has set, so typing 0 there leaves
    // nothing. The sheet keeps the typed 0 and raises the seconds instead.
    type(sheet, "mDurationMinuteField", "0");
    EXPECT_TRUE(settlesTo(sheet, Sheet::kSplitOnDuration, "seconds", 1));
    EXPECT_EQ(fieldText(sheet, "mDurationSecondField"), "1");
    EXPECT_EQ(sheet.splitOptions().value("minutes").toDouble(), 0);
    // Missing keys read as -1: clamped to 0, and then the second again.
    sheet.setOptions({{}, QVariantMap{}, {}});
    EXPECT_TRUE(settlesTo(sheet, Sheet::kSplitOnDuration, "seconds", 1));
    EXPECT_EQ(sheet.splitOptions().value("hours").toDouble(), 0);
    EXPECT_EQ(sheet.splitOptions().value("minutes").toDouble(), 0);
}

TEST(SplitOptionsSheet, SizeFieldFollowsItsUnit)
{
    Sheet sheet;
    ASSERT_EQ(sheet.splitMethod(), Sheet::kSplitOnSize);
    EXPECT_EQ(fieldText(sheet, "mSizeCountField"), "5");
    auto *unit = sheet.findChild<QComboBox *>(QStringLiteral("mSizeUnitPopUp"));
    ASSERT_TRUE(unit);
    // Kilobytes: at least 32, shown as a whole number.
    unit->setCurrentIndex(1);
    // Changing the index from code does not emit activated, which Qt keeps for a user's choice, so
    // it is sent by hand. The new unit then lifts the count from 5 to its minimum of 32.
    emit unit->activated(1);
    EXPECT_TRUE(settlesTo(sheet, Sheet::kSplitOnSize, "count", 32));
    EXPECT_EQ(fieldText(sheet, "mSizeCountField"), "32");
    type(sheet, "mSizeCountField", "40.7");
    // Waits for the text rather than the value, because the field still holds the typed "40.7"
    // until the sheet writes it again. The fraction is cut, not rounded: 40 is shown and 40.7
    // stays stored.
    EXPECT_TRUE(plat::test::runUntil([&] { return fieldText(sheet, "mSizeCountField") == "40"; }));
    EXPECT_EQ(sheet.splitOptions().value("count").toDouble(), 40.7);
    // Text that is no number keeps the value and shows it again.
    type(sheet, "mSizeCountField", "lots");
    EXPECT_TRUE(plat::test::runUntil([&] { return fieldText(sheet, "mSizeCountField") == "40"; }));
    EXPECT_EQ(sheet.splitOptions().value("count").toDouble(), 40.7);
    // Another unit is taken as it stands.
    sheet.setOption(Sheet::kSplitOnSize, "unit", 2);
    // A count of 3 lies below the kilobyte minimum of 32, so keeping it shows that the minimum
    // belongs to that unit.
    sheet.setOption(Sheet::kSplitOnSize, "count", 3);
    // No change is expected, so there is nothing to wait for. Pending events are run first to give
    // a deferred clamp its chance to act.
    plat::test::processPendingEvents();
    EXPECT_EQ(sheet.splitOptions().value("count").toDouble(), 3);
}

TEST(SplitOptionsSheet, AvailableMethodsSetTheHeightAndTheButtons)
{
    Sheet sheet;
    sheet.resize(400, 250);
    sheet.move(30, 40);
    auto *container = sheet.findChild<QWidget *>(QStringLiteral("mSplitOptionsContainerView"));
    auto *markers = sheet.findChild<QAbstractButton *>(QStringLiteral("splitAtMarkersButton"));
    ASSERT_TRUE(container && markers);
    QStringList announced;
    QObject::connect(&sheet, &Sheet::changed, [&](const QString &key) { announced << key; });
    struct Case {
        uint32_t mask;
        int height;
        bool options, markers;
    };
    // No markers (mask 3) still shows the options; only none at all shrinks the window.
    for (const Case c : {Case{3, 250, true, false}, Case{0, 155, false, false}, Case{7, 250, true, true}}) {
        SCOPED_TRACE(c.mask);
        sheet.setSplitOptionsAvailable(c.mask);
        EXPECT_EQ(sheet.height(), c.height);
        EXPECT_EQ(sheet.width(), 400);
        // Shrinking and growing must leave the top left corner where it was.
        EXPECT_EQ(sheet.pos(), QPoint(30, 40));
        EXPECT_EQ(sheet.splitOptionsHidden(), c.mask == 0);
        // The sheet is not shown in this test, so isVisible would be false for its children in any
        // case; isHidden tells whether the container itself was hidden.
        EXPECT_EQ(container->isHidden(), !c.options);
        EXPECT_EQ(markers->isEnabled(), c.markers);
        EXPECT_EQ(sheet.splitOnMarkersAvailable(), c.markers);
#ifdef QV_SCREENSHOT_DIR
        QDir().mkpath(QV_SCREENSHOT_DIR);
        sheet.grab().save(QStringLiteral(QV_SCREENSHOT_DIR "/split-sheet-%1.png").arg(c.mask));
#endif
    }
    EXPECT_TRUE(announced.contains("splitOnMarkersAvailable"));
    announced.clear();
    // One change of the selection must announce all the values that depend on it, which is why the
    // list is cleared first and then searched for five keys.
    sheet.setSelectedOptions({2});
    EXPECT_TRUE(sheet.markersSelected());
    for (const char *key : {"splitMethod", "sizeSelected", "durationSelected", "markersSelected", "selectedOptions"})
        EXPECT_TRUE(announced.contains(key)) << key;
}

TEST(SplitOptionsSheet, SaveLocationsAreTheLibraryAndItsGroupsSorted)
{
    LibraryFolder folder({"b", "Interviews", "A"});
    Sheet sheet;
    auto *popUp = sheet.findChild<QComboBox *>(QStringLiteral("mSaveLocationPopUp"));
    ASSERT_TRUE(popUp);

    const auto b = folder.group("b");
    sheet.setSaveLocation(b);
    sheet.updateSaveLocationPopUp();
    // The order is case-sensitive: capital letters come before small ones, so "b" follows
    // "Interviews".
    EXPECT_EQ(popUpTitles(sheet), QStringList({"Library", "-", "A", "Interviews", "b"}));
    EXPECT_EQ(popUp->currentText(), "b");
    EXPECT_EQ(popUp->iconSize(), QSize(16, 16));
    // Index 1 is the separator and has no icon to check.
    for (int i : {0, 2})
        EXPECT_FALSE(popUp->itemIcon(i).isNull());

    // A location that is no group any more: "Library" shows, the location stays until a choice.
    ASSERT_TRUE(QDir(folder.path + "/b").removeRecursively());
    sheet.updateSaveLocationPopUp();
    EXPECT_EQ(popUp->currentIndex(), 0);
    // The very same object must still be held, so the pointers are compared. Further down the
    // choice makes its own reference, and isEqualTo compares what the two refer to.
    EXPECT_EQ(sheet.saveLocation(), b);

    sheet.saveLocationChanged(popUp->findText("Interviews"));
    ASSERT_TRUE(sheet.saveLocation());
    EXPECT_TRUE(sheet.saveLocation()->isEqualTo(folder.group("Interviews").get()));
    EXPECT_EQ(popUp->currentText(), "Interviews");
    // Index 0 is the library itself, which is expressed as a null save location.
    sheet.saveLocationChanged(0);
    EXPECT_FALSE(sheet.saveLocation());
    EXPECT_EQ(popUp->currentIndex(), 0);

    // An empty library: the one item, no separator.
    LibraryFolder empty({});
    // The new LibraryFolder has cleared the shared path and replaced the shared library, but the
    // pop-up shows this only after it is updated.
    sheet.updateSaveLocationPopUp();
    EXPECT_EQ(popUpTitles(sheet), QStringList({"Library"}));
}

TEST(SplitOptionsSheet, EndsWithTheTypedChoice)
{
    LibraryFolder folder({"Talks"});
    QWidget window;
    window.resize(600, 400);
    window.show();
    Sheet sheet;
    sheet.setSplitMethod(Sheet::kSplitOnDuration);
    sheet.setName("Lecture");
    struct Ended {
        int calls = 0, code = -1;
    };
    // The same sheet is run twice, so it also has to be usable again after it has ended once.
    for (const auto &[button, code] : {std::pair{"ok", 1}, std::pair{"cancel", 0}}) {
        SCOPED_TRACE(button);
        Ended ended;
        // The handler writes to a local of this round. It is checked right after the click, so it
        // has to be called during the click and exactly once.
        sheet.beginSheetForWindow(&window, [&ended](int c) {
            ++ended.calls;
            ended.code = c;
        });
        EXPECT_TRUE(sheet.isVisible());
        EXPECT_EQ(sheet.windowModality(), Qt::WindowModal);
        EXPECT_EQ(sheet.parentWidget(), &window);
        // Typed but not committed: ending the sheet ends the editing, and the clamp has run.
        for (const auto &[field, text] : {std::pair{"mDurationMinuteField", "90"}, std::pair{"mFileNameField", "Lecture 2"}}) {
            // Real key presses are used instead of the type helper, because that would finish the
            // edit itself. Selecting everything first makes the typed text replace the old one.
            auto *f = sheet.findChild<QLineEdit *>(field);
            f->selectAll();
            QTest::keyClicks(f, text);
        }
        // A click from code does not move the focus, so the field does not finish its edit by
        // losing it; the sheet has to end the editing.
        sheet.findChild<QPushButton *>(QString::fromLatin1(button))->click();
        EXPECT_EQ(ended.calls, 1);
        EXPECT_EQ(ended.code, code);
        EXPECT_EQ(sheet.returnCode(), code);
        EXPECT_FALSE(sheet.isVisible());
        // Read at once, without waiting: 90 must already be clamped to 59 when the sheet has
        // ended. Cancel keeps the typed values as well; the two buttons differ in their code.
        EXPECT_EQ(sheet.splitOptions().value("minutes").toDouble(), 59);
        EXPECT_EQ(sheet.name(), "Lecture 2");
        // Clears the 1 left by "ok", so that the 0 of the next round cannot be mistaken for it or
        // hidden by it.
        sheet.resetReturnCode();
        EXPECT_EQ(sheet.returnCode(), 0);
    }
}
