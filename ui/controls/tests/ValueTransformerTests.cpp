// The value transformers window bindings find by name.
#include "QVValueTransformers.h"

#include <QColor>

#include <gtest/gtest.h>

#include <cmath>

namespace {

TEST(ValueTransformers, TheFourAreRegisteredByTheirNames)
{
    // Registration comes first, because the lookups below go through the table of names that it
    // fills.
    QVValueTransformers::registerStandardTransformers();
    for (const char *name : {"OVLDisabledColorTransformer", "OVLInverseDisabledColorTransformer",
                             "OVLDisplayNameTransformer", "OVLDecibelTransformer"})
        EXPECT_TRUE(QVValueTransformers::transformer(QString::fromLatin1(name))) << name;
    // An unknown name gives back an empty transformer that tests false, so a caller can check the
    // result before calling it.
    EXPECT_FALSE(QVValueTransformers::transformer("NoSuchTransformer"));

    const auto normal = QVValueTransformers::transformer("OVLDisabledColorTransformer");
    const auto inverse = QVValueTransformers::transformer("OVLInverseDisabledColorTransformer");
    // The inverse shows black where the other shows enabled text, and the dimmed colour for enabled.
    EXPECT_EQ(inverse(false).value<QColor>(), QColor(Qt::black));
    EXPECT_EQ(normal(false).value<QColor>(), inverse(true).value<QColor>());
    EXPECT_NE(normal(true).value<QColor>(), normal(false).value<QColor>());
}

TEST(ValueTransformers, DecibelsAndDisplayNames)
{
    // Decibels are 20 times the base-10 logarithm of the gain: 0.5 gives 20 x -0.30103 = -6.0206.
    const struct {
        double gain, db;
    } cases[] = {{1.0, 0.0}, {10.0, 20.0}, {0.1, -20.0}, {0.5, -6.0206}};
    for (const auto &c : cases)
        EXPECT_NEAR(QVValueTransformers::decibels(c.gain).toDouble(), c.db, 1e-4) << c.gain;
    // Zero, negative and NaN gains all read as minus infinity. The sign is checked as well, since
    // isinf alone would accept plus infinity.
    for (double silent : {0.0, -1.0, std::nan("")})
        EXPECT_TRUE(std::isinf(QVValueTransformers::decibels(silent).toDouble()) &&
                    QVValueTransformers::decibels(silent).toDouble() < 0) << silent;
    // Only the start is compared, so the test leaves open whether the extension stays in the name.
    EXPECT_TRUE(QVValueTransformers::displayName("/home/a/Music/Take 2.m4a").toString().startsWith("Take 2"));
    EXPECT_EQ(QVValueTransformers::displayName(QString()).toString(), "");
}

} // namespace
