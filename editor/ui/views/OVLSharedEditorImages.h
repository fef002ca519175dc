#pragma once
// The images of the editor views' in-place controls, built once for every editor view: an enabled,
// a disabled and a pressed table keyed by image name. The editor view class releases the set when
// its last view goes. Main thread only.
#include <QColor>
#include <QHash>
#include <QImage>
#include <QList>
#include <QPixmap>
#include <QString>

#include <functional>
#include <memory>

// Artwork as the editor views look it up (the application's named images); tests may put
// another lookup in place, an empty one restores the application's.
QImage editorImageNamed(const QString &name);
// The same for a variant used only where it exists (a disabled picture).
QImage optionalEditorImageNamed(const QString &name);
void setEditorImageLookup(std::function<QImage(const QString &)> lookup);

// A copy of the image with every colour channel multiplied by the colour's; alpha kept.
QImage colorizedImageWithColor(const QImage &image, const QColor &color);

class OVLSharedEditorImages {
public:
    using Table = QHash<QString, QPixmap>;

    // The shared set, made on first use.
    static std::shared_ptr<OVLSharedEditorImages> sharedImages();
    // Forgets the shared set; the next sharedImages() builds a new one. Holders keep theirs.
    static void deallocateSharedImages();
    // Whether a shared set exists now (without making one).
    static bool hasSharedImages();

    OVLSharedEditorImages() { reloadImages(); }

    const Table &enabledImages() const { return mEnabledImages; }
    const Table &disabledImages() const { return mDisabledImages; }
    const Table &pressedImages() const { return mPressedImages; }

    // Rebuilds the three tables from the artwork.
    void reloadImages();

    // Device grey 0.9: pressed images are the enabled ones tinted with it.
    static QColor pressedTint() { return QColor::fromRgbF(0.9f, 0.9f, 0.9f, 1.0f); }

private:
    // What a row's image also stands for, besides its own enabled and disabled entries.
    enum Extra { None, Pressed, CropLeft, CropRight, BigCropLeft, BigCropRight, DisabledIsEnabled, PressedAndDisabled };
    struct Row {
        QString name;
        Extra extra;
    };
    // The images of the set, in the order they are loaded.
    static QList<Row> imageRows();
    // One row's image into the tables.
    void loadRow(const Row &row, const QImage &image);

    Table mEnabledImages;
    Table mDisabledImages;
    Table mPressedImages;
};
