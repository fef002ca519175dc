// The artwork the build rendered from the SVGs shows what the SVGs themselves draw.
#include "QVImages.h"

#include <QDir>
#include <QImage>
#include <QPainter>
#include <QSvgRenderer>

#include <gtest/gtest.h>

TEST(Artwork, EveryRenderedPieceMatchesItsDrawing)
{
    const QStringList drawings = QDir(QStringLiteral(":/quavix-studio/images")).entryList({QStringLiteral("*.svg")});
    ASSERT_GT(drawings.size(), 100);
    for (const QString &file : drawings) {
        const QString name = file.chopped(4);
        QSvgRenderer svg(QStringLiteral(":/quavix-studio/images/") + file);
        QImage drawn(svg.defaultSize(), QImage::Format_ARGB32_Premultiplied);
        drawn.fill(Qt::transparent);
        QPainter p(&drawn);
        svg.render(&p);
        p.end();
        const QImage image = QVImages::imageNamed(name);
        EXPECT_EQ(image.format(), QImage::Format_ARGB32_Premultiplied) << qPrintable(name);
        EXPECT_EQ(image.size(), drawn.size()) << qPrintable(name);
        EXPECT_TRUE(image == drawn) << qPrintable(name);
    }
    // Asked again, a piece is the same image, not read anew.
    EXPECT_EQ(QVImages::imageNamed(QStringLiteral("background")).constBits(),
              QVImages::imageNamed(QStringLiteral("background")).constBits());
}
