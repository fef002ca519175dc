// The "Add Effect" menu over the unit catalogue. The real catalogue is scanned from a chosen
// set of plug-in bundles: ctest runs this program once with swh-lv2 alone and once with the test
// plug-ins' bundle beside it, telling it which through QV_TEST_WITH_XUI.
#include "FourCC.h"
#include "OVLAUEffectsPopUpButton.h"
#include "OVLAudioUnits.h"
#include "PropertyList.h"
#include "TestSupport.h"

#include <QMenu>

#include <gtest/gtest.h>

#include <algorithm>

using plat::test::runUntil;

namespace {

// Flattens the menu's top level into one string list with "-" for a separator, so a single
// comparison checks titles, order and separators together. Entries inside submenus are not listed.
QStringList topTitles(const OVLAUEffectsPopUpButton &button)
{
    QStringList out;
    for (QAction *a : button.menu()->actions())
        out << (a->isSeparator() ? QStringLiteral("-") : a->text());
    return out;
}

// Counts over unitActions(), so units inside maker submenus are included. A dictionary without a
// type reads as 0 and does not match.
long typeCount(const OVLAUEffectsPopUpButton &button, uint32_t type)
{
    // Held in a local so that both iterators belong to the same list.
    const QList<QAction *> units = button.unitActions();
    return std::count_if(units.cbegin(), units.cend(),
                         [&](QAction *a) { return a->data().toMap().value("componentType").toUInt() == type; });
}

// The built-in converter units have a maker of their own, so a real catalogue is always grouped.
TEST(AddEffectMenu, LoadingUntilTheCatalogueHasLoadedThenGroupedByMakerSortedWithoutCase)
{
    // An unset or empty variable skips the test, while "0" runs it with swh-lv2 alone: the value
    // is read as a number and compared with 0.
    if (qEnvironmentVariableIsEmpty("QV_TEST_WITH_XUI"))
        GTEST_SKIP() << "run by ctest with QV_TEST_WITH_XUI and LV2_PATH set";
    const bool withTestPlugins = qEnvironmentVariableIntValue("QV_TEST_WITH_XUI") != 0;
    OVLAUEffectsPopUpButton button, plain;
    plain.setPullsDown(false);
    OVLAudioUnits &catalogue = OVLAudioUnits::sharedAudioUnits();
    // The "Loading..." checks need the shared catalogue still unloaded, so nothing earlier in this
    // process may load it.
    ASSERT_FALSE(catalogue.isLoaded());
    EXPECT_EQ(button.text(), "Loading...");
    EXPECT_TRUE(button.menu()->isEmpty());
    // Without pull-down the title is itself a menu entry, followed by a separator; the pull-down
    // button's menu stays empty while loading.
    EXPECT_EQ(topTitles(plain), QStringList({"Loading...", "-"}));

    catalogue.reloadThreaded();
    // Waiting on the button's own text also proves that it refreshes itself when the scan ends.
    // The limit is two minutes because a real scan takes place.
    ASSERT_TRUE(runUntil([&] { return button.text() == "Add Effect"; }, std::chrono::milliseconds(120000)));
    EXPECT_EQ(topTitles(plain).mid(0, 2), QStringList({"Add Effect", "-"}));
    EXPECT_TRUE(button.isHierarchical());
    QStringList groups;
    for (QAction *a : button.menu()->actions()) {
        ASSERT_NE(a->menu(), nullptr) << a->text().toStdString();
        EXPECT_FALSE(a->menu()->isEmpty());
        groups << a->text();
    }
    EXPECT_EQ(groups.size(), withTestPlugins ? 3 : 2) << groups.join(", ").toStdString();
    // Under this order "apple" comes before "Zebra", which a case-sensitive comparison would
    // reverse. Equal neighbours pass too.
    EXPECT_TRUE(std::is_sorted(groups.cbegin(), groups.cend(), [](const QString &a, const QString &b) {
        return QString::compare(a, b, Qt::CaseInsensitive) < 0;
    }));
    bool testPlugin = false, amp = false;
    for (QAction *a : button.unitActions()) {
        // Titles are trimmed, so padding around a unit's name does not matter.
        testPlugin = testPlugin || a->text().trimmed() == "XUI Good";
        amp = amp || a->text().trimmed() == "Simple amplifier";
    }
    EXPECT_EQ(testPlugin, withTestPlugins);
    EXPECT_TRUE(amp);

    // Leaving the format converters out drops the built-in units' maker altogether.
    const long converters = typeCount(button, plat::fourcc("aufc"));
    // Taken before the type list changes; the counts expected below are differences from this one.
    const long all = button.unitActions().size();
    EXPECT_GT(converters, 0);
    button.setAudioUnitTypes({plat::fourcc("aufx"), plat::fourcc("aumf")});
    EXPECT_EQ(typeCount(button, plat::fourcc("aufc")), 0);
    EXPECT_EQ(button.unitActions().size(), all - converters);
    EXPECT_EQ(button.menu()->actions().size(), groups.size() - 1);

    // Choosing a unit hands on its component dictionary; a filtered unit goes at the next update.
    QAction *first = button.unitActions().value(0);
    ASSERT_NE(first, nullptr);
    // A QVariantMap returns its keys sorted, hence the alphabetical list. The comparison also
    // rules out extra keys.
    EXPECT_EQ(first->data().toMap().keys(), QStringList({"componentManufacturer", "componentSubType", "componentType"}));
    QVariantMap chosen;
    QObject::connect(&button, &OVLAUEffectsPopUpButton::effectChosen, [&](const QVariantMap &d) { chosen = d; });
    first->trigger();
    EXPECT_EQ(chosen, first->data().toMap());
    button.setFilteredUnits({chosen});
    button.update();
    EXPECT_EQ(button.unitActions().size(), all - converters - 1);
    for (QAction *a : button.unitActions())
        EXPECT_NE(a->data().toMap(), chosen);
}

// A catalogue file with entries of every wrong shape: only whole entries of listed types count.
TEST(AddEffectMenu, CatalogueEntriesLackingKeysOrOfOtherTypesAreLeftOut)
{
    const QString path = plat::test::scratchDir() + "/catalogue.plist";
    // The variants below are copies of this entry with a key removed or changed, so a rejected one
    // is rejected for that difference.
    const QVariantMap good{{"componentType", plat::fourcc("aufx")}, {"componentSubType", 7},
                           {"componentManufacturer", 9}, {"componentName", "Maker: Good"}, {"name", "Good"}};
    QVariantMap noSubtype = good, textType = good, music = good, other = good;
    noSubtype.remove("componentSubType");
    textType["componentType"] = QStringLiteral("aufx");
    music["componentType"] = plat::fourcc("aumf");
    music["componentSubType"] = 8;
    other["componentType"] = plat::fourcc("auou");
    const QVariantMap untitled{{"componentType", plat::fourcc("aufx")}, {"componentSubType", 10},
                               {"componentManufacturer", 9}};
    ASSERT_TRUE(plat::writePropertyListFile(
        path,
        QVariantMap{{"Maker", QVariantList{good, noSubtype, textType, music, other, 5, QStringLiteral("x"), untitled}}},
        plat::PlistFormat::XML));
    auto catalogue = std::make_shared<OVLAudioUnits>();
    // Setting the path reads the file within the call: the catalogue counts as loaded on the next
    // line, with no event loop run between.
    catalogue->setAutosavePath(path);
    ASSERT_TRUE(catalogue->isLoaded());
    OVLAUEffectsPopUpButton button;
    // The button gets a plain pointer, so the catalogue is declared before it and outlives it.
    button.setCatalogue(catalogue.get());
    EXPECT_EQ(button.text(), "Add Effect");
    EXPECT_FALSE(button.isHierarchical()) << "one maker: a flat list";
    EXPECT_TRUE(std::none_of(button.menu()->actions().cbegin(), button.menu()->actions().cend(),
                             [](QAction *a) { return a->menu() != nullptr; }));
    QStringList names;
    for (QAction *a : button.unitActions())
        names << a->text();
    // Of the eight entries, good, music and untitled remain; missing names do not exclude a unit.
    // The others lack the sub type, give the type as text, have an unlisted type, or are no
    // dictionaries.
    EXPECT_EQ(names.size(), 3);
    EXPECT_TRUE(names.contains("Maker: Good"));
    button.setAudioUnitTypes({plat::fourcc("aumf")});
    EXPECT_EQ(button.unitActions().size(), 1);
    // Neither value yields a type code. The result is an empty menu, not a return to the default
    // types.
    button.setAudioUnitTypes({QStringLiteral("not a number"), QVariant()});
    EXPECT_TRUE(button.unitActions().isEmpty());
}

} // namespace
