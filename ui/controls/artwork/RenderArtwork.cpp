// Renders the skin's SVG artwork at each drawing's own size into raw pixels, run by the build.
// The program shows them straight from its resources, with nothing to render or decode at start;
// the SVGs stay the sources. Each "<name>.argb" is a header of four 32-bit words in this build's
// byte order ("QVAR", width, height, 0), then the rows of premultiplied ARGB32 pixels.
// Usage: qv_render_artwork <output folder> <file.svg>...
#include <QDir>
#include <QFileInfo>
#include <QGuiApplication>
#include <QImage>
#include <QPainter>
#include <QSaveFile>
#include <QSvgRenderer>

#include <cstdint>
#include <cstdio>
#include <cstring>

int main(int argc, char **argv)
{
    QGuiApplication app(argc, argv); // the drawings' text needs the font database
    const QStringList args = app.arguments();
    if (args.size() < 3) {
        std::fprintf(stderr, "usage: qv_render_artwork <output folder> <file.svg>...\n");
        return 2;
    }
    const QDir out(args.at(1));
    if (!QDir().mkpath(out.path())) {
        std::fprintf(stderr, "qv_render_artwork: cannot make %s\n", qPrintable(out.path()));
        return 1;
    }
    for (const QString &path : args.mid(2)) {
        QSvgRenderer svg(path);
        if (!svg.isValid() || svg.defaultSize().isEmpty()) {
            std::fprintf(stderr, "qv_render_artwork: %s is no drawing with a size\n", qPrintable(path));
            return 1;
        }
        QImage image(svg.defaultSize(), QImage::Format_ARGB32_Premultiplied);
        image.fill(Qt::transparent);
        QPainter painter(&image);
        svg.render(&painter);
        painter.end();
        uint32_t header[4] = {0, uint32_t(image.width()), uint32_t(image.height()), 0};
        std::memcpy(&header[0], "QVAR", 4);
        QSaveFile file(out.filePath(QFileInfo(path).completeBaseName() + QStringLiteral(".argb")));
        bool written = file.open(QIODevice::WriteOnly) &&
                       file.write(reinterpret_cast<const char *>(header), sizeof header) == qint64(sizeof header);
        for (int y = 0; written && y < image.height(); ++y) {
            const qint64 row = qint64(image.width()) * 4;
            written = file.write(reinterpret_cast<const char *>(image.constScanLine(y)), row) == row;
        }
        if (!written || !file.commit()) {
            std::fprintf(stderr, "qv_render_artwork: cannot write %s\n", qPrintable(file.fileName()));
            return 1;
        }
    }
    return 0;
}
