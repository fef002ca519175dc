/*
 * Plays a user's choices on the settings views of the platform and MP3 converters and checks what
 * the converter and the other pop-ups show afterwards. The views are installed during static
 * initialisation, before a test body asks for one. Widgets are found by object name, so renaming
 * one in a view breaks these tests. The last test hands entries straight to updatePopUp.
 */
#include "FourCC.h"
#include "OVLAudioConverterView.h"
#include "OVLAudioConverterViews.h"
#include "OVLCoreAudioConverter.h"
#include "OVLLameConverter.h"

#include <QComboBox>
#include <QLabel>
#include <QStandardItemModel>

#include <gtest/gtest.h>

namespace {

// As a program with windows does at start-up.
const bool kViewsInstalled = (OVLAudioConverterViews::install(), true);

using plat::fourcc;

QComboBox *popUp(QWidget *view, const char *name)
{
    return view->findChild<QComboBox *>(name);
}

// Gives -1 for a title that is not listed, so callers check the index before selecting it.
int indexOf(QComboBox *p, const QString &title)
{
    return p->findText(title);
}

} // namespace

TEST(ConverterSettingsView, PlatformCodecViewFollowsTheConverter)
{
    auto c = OVLCoreAudioConverter::initWithFileType(fourcc("WAVE"));
    ASSERT_TRUE(c);
    QWidget *view = c->settingsView();
    ASSERT_TRUE(view);
    EXPECT_EQ(view->objectName(), "OVLCoreAudioConverterView");
    EXPECT_EQ(c->settingsView(), view) << "built once";
    QComboBox *bits = popUp(view, "bitsPerChannelPopUp");
    ASSERT_TRUE(bits);
    EXPECT_EQ(bits->currentText(), "16-bit");
    EXPECT_TRUE(popUp(view, "audioFormatPopUp")->isEnabled());
    EXPECT_FALSE(popUp(view, "bitRatePopUp")->isEnabled()) << "PCM has no bit rate";
    EXPECT_EQ(popUp(view, "channelsPopUp")->currentText(), "Stereo");

    int i = indexOf(bits, "24-bit");
    ASSERT_GE(i, 0);
    bits->setCurrentIndex(i);
    // setCurrentIndex does not emit activated, which Qt keeps for a choice made by the user, so
    // the test emits it to get the choice to the converter.
    emit bits->activated(i);
    EXPECT_EQ(c->outputDescription()->mBitsPerChannel, 24u);
    EXPECT_EQ(bits->currentText(), "24-bit");

    c->setSettingsViewEnabled(false);
    EXPECT_FALSE(bits->isEnabled());
    c->setSettingsViewEnabled(true);
    EXPECT_TRUE(bits->isEnabled());
    c->breakControllerCycle();
}

TEST(ConverterSettingsView, Mp3ViewShowsEncodingTypeAndChannelModes)
{
    auto c = OVLLameConverter::initWithFileType(fourcc("MPG3"));
    ASSERT_TRUE(c);
    QWidget *view = c->settingsView();
    ASSERT_TRUE(view);
    EXPECT_EQ(view->objectName(), "OVLLameConverterView");
    QComboBox *type = popUp(view, "audioFormatSubtypesPopUp");
    ASSERT_TRUE(type);
    EXPECT_EQ(type->count(), 3);
    EXPECT_EQ(type->currentData().toMap().value("value").toUInt(), 2u);
    QComboBox *rate = popUp(view, "bitRatePopUp");
    // The lowest rate is chosen for its effect on another pop-up: the channels switch to Mono and
    // Joint Stereo can no longer be picked.
    int i = indexOf(rate, "32 kbps");
    ASSERT_GE(i, 0);
    rate->setCurrentIndex(i);
    emit rate->activated(i);
    QComboBox *channels = popUp(view, "channelsPopUp");
    EXPECT_EQ(channels->currentText(), "Mono");
    auto *model = qobject_cast<QStandardItemModel *>(channels->model());
    EXPECT_FALSE(model->item(indexOf(channels, "Joint Stereo"))->isEnabled());
    EXPECT_FALSE(view->findChild<QLabel *>("versionLabel")->text().isEmpty());
}

TEST(ConverterSettingsView, PopUpFillingRule)
{
    auto c = OVLLameConverter::initWithFileType(fourcc("MPG3"));
    QComboBox p;
    // Three entries go in and two are shown, as the one without a value is dropped. Of two marked
    // selected the later wins, even though it is marked not applicable.
    c->updatePopUp(&p, {QVariantMap{{"value", 1}, {"localizedName", "a"}, {"selected", true}},
                        QVariantMap{{"localizedName", "no value"}},
                        QVariantMap{{"value", 2}, {"localizedName", "b"}, {"selected", true},
                                    {"applicable", false}}});
    EXPECT_EQ(p.count(), 2);
    EXPECT_EQ(p.currentText(), "b");
    EXPECT_TRUE(p.isEnabled());
    // An empty list clears the earlier entries and disables the pop-up.
    c->updatePopUp(&p, {});
    EXPECT_EQ(p.count(), 0);
    EXPECT_FALSE(p.isEnabled());
}
