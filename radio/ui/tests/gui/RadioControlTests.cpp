/*
 * Drives the tuner control without showing it and checks station, band, display and signals. As
 * the slider is neither dragged nor focused, setting its value does not retune; the tests call
 * updateStation() themselves, as the slider's signals would. Band changes go through real button
 * clicks.
 */
#include "QVRadioControl.h"

#include <QLabel>
#include <QRadioButton>
#include <QSignalSpy>
#include <QSlider>
#include <QTest>

#include <gtest/gtest.h>

TEST(RadioControl, BandsRememberTheirStationsAndSlidersReachTheEnds)
{
    QVRadioControl c;
    auto *fm = c.findChild<QRadioButton *>("fmButton");
    auto *am = c.findChild<QRadioButton *>("amButton");
    ASSERT_TRUE(fm && am);
    EXPECT_FLOAT_EQ(c.station(), 94.1f);
    EXPECT_EQ(c.band(), 1u);
    EXPECT_EQ(c.stationField()->text(), "94.1");
    EXPECT_TRUE(fm->isChecked());
    // Made after construction, so it counts only what the test does.
    QSignalSpy actions(&c, &QVRadioControl::activated);

    // The FM slider's end gives 108.1 MHz.
    c.stationSlider()->setValue(206);
    c.updateStation();
    EXPECT_FLOAT_EQ(c.station(), 108.1f);
    EXPECT_EQ(c.stationField()->text(), "108.1");
    c.stationSlider()->setValue(0);
    c.updateStation();
    EXPECT_FLOAT_EQ(c.station(), 87.5f);
    c.stationSlider()->setValue(66);
    c.updateStation();
    EXPECT_FLOAT_EQ(c.station(), 94.1f);

    am->click();
    EXPECT_EQ(c.band(), 2u);
    EXPECT_FLOAT_EQ(c.station(), 1180.0f);
    // The slider takes on the range of the new band: 118 steps of 10 kHz from 530 reach 1710.
    EXPECT_EQ(c.stationSlider()->maximum(), 118);
    c.stationSlider()->setValue(118);
    c.updateStation();
    EXPECT_FLOAT_EQ(c.station(), 1710.0f);
    c.stationSlider()->setValue(0);
    c.updateStation();
    EXPECT_FLOAT_EQ(c.station(), 530.0f);
    am->click(); // the same band changes nothing
    EXPECT_FLOAT_EQ(c.station(), 530.0f);
    fm->click();
    EXPECT_FLOAT_EQ(c.station(), 94.1f) << "the last FM station comes back";
    // Three FM slider updates, the change to AM, two AM slider updates and the change back to FM;
    // the click on the band already chosen adds none.
    EXPECT_EQ(actions.count(), 7);
    EXPECT_EQ(c.settings(), (QVariantMap{{"Frequency", 94.1f}, {"Band", 1u}}));
}

TEST(RadioControl, SettingsNeedBothNumbers)
{
    QVRadioControl c;
    // One key missing, then the other, then a value that is no number in either place. NaN does
    // convert to a float, so it needs a check of its own.
    const QVariantMap bad[] = {
        {{"Frequency", 99.0}},
        {{"Band", 2}},
        {{"Frequency", "loud"}, {"Band", 1}},
        {{"Frequency", std::nan("")}, {"Band", 1}},
        {{"Frequency", 99.0}, {"Band", "fm"}},
    };
    for (const QVariantMap &m : bad) {
        c.setSettings(m);
        EXPECT_FLOAT_EQ(c.station(), 94.1f);
        EXPECT_EQ(c.band(), 1u);
    }
    // Integers are accepted as well as floating-point values.
    c.setSettings({{"Frequency", 1000}, {"Band", 2}});
    EXPECT_FLOAT_EQ(c.station(), 1000.0f);
    EXPECT_EQ(c.band(), 2u);
    EXPECT_EQ(c.stationField()->text(), "1000");
}
