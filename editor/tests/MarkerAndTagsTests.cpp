/*
 * Pins how markers survive a trip through their dictionary form, compare and copy, and what the
 * editor's default tags hold. The marker tests need no editor, and the tag test calls a static
 * function, so no engine is built here.
 */
#include "OVLAudioEditor.h"
#include "OVLAudioMarker.h"

#include <gtest/gtest.h>

#include <QDate>

TEST(AudioMarker, DictionaryFormRoundTripsNameAndFrame)
{
    // The frame 4410000000 is above 4294967295, so a location squeezed into 32 bits anywhere on
    // the way would fail.
    const auto m = OVLAudioMarker::markerWithName("Marker 1", 4410000000ll);
    const QVariantMap d = m->asDictionary();
    EXPECT_EQ(d.value("Name").toString(), "Marker 1");
    EXPECT_EQ(d.value("Index").toULongLong(), 4410000000ull);
    EXPECT_EQ(d.size(), 2);
    const auto back = OVLAudioMarker::markerWithDictionary(d);
    EXPECT_EQ(back->name(), "Marker 1");
    EXPECT_EQ(back->location(), 4410000000ll);
    // Missing keys leave the defaults.
    const auto empty = OVLAudioMarker::markerWithDictionary({});
    EXPECT_EQ(empty->location(), 0);
    EXPECT_TRUE(empty->name().isEmpty());
}

TEST(AudioMarker, EqualityIsByFrameAndCopiesAreNotSelected)
{
    OVLAudioMarker a("A", 500), b("B", 500), c("C", 501);
    EXPECT_TRUE(a.isEqual(b));
    EXPECT_FALSE(a.isEqual(c));
    EXPECT_EQ(a.compare(c), -1);
    EXPECT_EQ(c.compare(a), 1);
    EXPECT_EQ(a.compare(b), 0);
    // Selected before copying, so that a copy carrying the flag along would show.
    a.setSelected(true);
    const auto copy = a.copy();
    EXPECT_FALSE(copy->selected());
    EXPECT_EQ(copy->name(), "A");
}

TEST(AudioEditor, DefaultTagsAreFreshEachTime)
{
    QVariantMap tags = OVLAudioEditor::defaultTags();
    EXPECT_EQ(tags.size(), 8);
    EXPECT_EQ(tags.value("genre").toString(), "Sound Clip");
    EXPECT_EQ(tags.value("encoder").toString(), "Quavix Studio");
    EXPECT_EQ(tags.value("year").toInt(), QDate::currentDate().year());
    EXPECT_EQ(tags.value("title").toString(), "");
    // Edits the returned map, then asks again: a shared map would now give "changed".
    tags["title"] = "changed";
    EXPECT_EQ(OVLAudioEditor::defaultTags().value("title").toString(), "");
}
