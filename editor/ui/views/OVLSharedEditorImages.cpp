/*
 * Builds the pixmaps for the editor's controls in their enabled, disabled and pressed states and
 * shares one set among its users. The first sharedImages() call constructs the set, whose
 * constructor runs reloadImages(): it walks imageRows() in order, fetches each picture by name and
 * lets loadRow() file it under one or more keys. Pressed pictures are not looked up but tinted
 * from the enabled ones. The lookup and the shared set live in function-local statics without a
 * lock.
 */
#include "OVLSharedEditorImages.h"

#include "QVImages.h"

#include <QStringList>

namespace {
std::function<QImage(const QString &)> &lookup()
{
    static std::function<QImage(const QString &)> f;
    return f;
}

std::shared_ptr<OVLSharedEditorImages> &shared()
{
    static std::shared_ptr<OVLSharedEditorImages> images;
    return images;
}
} // namespace

QImage editorImageNamed(const QString &name)
{
    return lookup() ? lookup()(name) : QVImages::imageNamed(name);
}

QImage optionalEditorImageNamed(const QString &name)
{
    return lookup() ? lookup()(name) : QVImages::optionalImageNamed(name);
}

void setEditorImageLookup(std::function<QImage(const QString &)> f)
{
    // Takes effect on later lookups only. Tables already built keep their pictures until
    // reloadImages() runs or a new shared set is made.
    lookup() = std::move(f);
}

QImage colorizedImageWithColor(const QImage &image, const QColor &color)
{
    if (image.isNull())
        return {};
    QImage out = image.convertToFormat(QImage::Format_ARGB32_Premultiplied);
    // The colour's own alpha is not used. With the 0.9 tint a channel of 200 becomes 180; adding
    // 0.5 before the cast rounds to the nearest value.
    const float r = color.redF(), g = color.greenF(), b = color.blueF();
    for (int y = 0; y < out.height(); ++y) {
        auto *line = reinterpret_cast<QRgb *>(out.scanLine(y));
        for (int x = 0; x < out.width(); ++x) {
            const QRgb px = line[x];
            // Premultiplied channels scaled by at most 1 stay within their alpha.
            line[x] = qRgba(int(qRed(px) * r + 0.5f), int(qGreen(px) * g + 0.5f), int(qBlue(px) * b + 0.5f),
                            qAlpha(px));
        }
    }
    return out;
}

std::shared_ptr<OVLSharedEditorImages> OVLSharedEditorImages::sharedImages()
{
    if (!shared())
        shared() = std::make_shared<OVLSharedEditorImages>();
    return shared();
}

void OVLSharedEditorImages::deallocateSharedImages()
{
    // Drops just this reference, so a set still held elsewhere lives on beside a newly built one.
    shared().reset();
}

bool OVLSharedEditorImages::hasSharedImages()
{
    return bool(shared());
}

QList<OVLSharedEditorImages::Row> OVLSharedEditorImages::imageRows()
{
    // The order matters: the big crop rows have to follow the small crop rows, whose keys they
    // replace in loadRow().
    QList<Row> rows = {{"editor_heal", Pressed},
                       {"editor_crop_left", CropLeft},
                       {"editor_crop_right", CropRight},
                       {"editor_big_crop_left", BigCropLeft},
                       {"editor_big_crop_right", BigCropRight},
                       {"editor_disclosure_down", None},
                       {"editor_disclosure_open", None}};
    for (const char *e : {"none", "log", "exponential", "linear", "log_first", "exponential_first", "linear_first",
                          "log_last", "exponential_last", "linear_last"})
        rows.append({QStringLiteral("editor_envelope_") + e, DisabledIsEnabled});
    for (const char *n : {"editor_normalize_top", "editor_normalize_bottom", "editor_normalize_top_track2",
                          "editor_normalize_bottom_track2"})
        rows.append({n, None});
    rows.append({"editor_needle_graphite", Pressed});
    rows.append({"disclosure_1", PressedAndDisabled});
    rows.append({"disclosure_1_pressed", None});
    for (int i = 2; i <= 10; ++i)
        rows.append({QStringLiteral("disclosure_%1").arg(i), None});
    rows.append({"disclosure_11", PressedAndDisabled});
    rows.append({"disclosure_11_disabled", None});
    rows.append({"editor_disclosure_0-3", None});
    return rows;
}

void OVLSharedEditorImages::reloadImages()
{
    // Emptied first, so a picture the lookup no longer finds does not linger from an earlier load.
    mEnabledImages.clear();
    mDisabledImages.clear();
    mPressedImages.clear();
    for (const Row &row : imageRows()) {
        const QImage i = editorImageNamed(row.name);
        // A row without a picture adds no key at all, neither its own nor its aliases, and
        // whatever an earlier row put there stays.
        if (!i.isNull())
            loadRow(row, i);
    }
}

void OVLSharedEditorImages::loadRow(const Row &row, const QImage &i)
{
    const QString &name = row.name;
    const QImage d = optionalEditorImageNamed(name + "_disabled");
    const QPixmap enabled = QPixmap::fromImage(i);
    // Under its own name a row always gets a disabled entry, the enabled picture standing in when
    // there is no "_disabled" one.
    const QPixmap disabled = d.isNull() ? enabled : QPixmap::fromImage(d);
    mEnabledImages.insert(name, enabled);
    mDisabledImages.insert(name, disabled);
    auto tinted = [&] { return QPixmap::fromImage(colorizedImageWithColor(i, pressedTint())); };
    // Later rows overwrite the keys of earlier ones: the big crop images end up under the
    // opposite small crop names.
    auto alias = [&](const QStringList &keys, bool pressed) {
        for (const QString &key : keys) {
            mEnabledImages.insert(key, enabled);
            if (!d.isNull())
                mDisabledImages.insert(key, disabled);
            if (pressed)
                mPressedImages.insert(key, tinted());
        }
    };
    switch (row.extra) {
    case None:
        break;
    case Pressed:
        mPressedImages.insert(name, tinted());
        break;
    // No pressed entry is made for the row's own name here. editor_crop_left gets its pressed
    // picture later, from the editor_big_crop_right row, which also replaces its enabled one.
    case CropLeft:
        alias({"editor_fade_left", "editor_end_fade_left"}, true);
        break;
    case CropRight:
        alias({"editor_fade_right", "editor_end_fade_right"}, true);
        break;
    case BigCropLeft:
        alias({"editor_crop_right"}, true);
        mPressedImages.insert(name, tinted());
        break;
    case BigCropRight:
        alias({"editor_crop_left"}, true);
        mPressedImages.insert(name, tinted());
        break;
    case DisabledIsEnabled:
        // Overrides the entry made above, so a "_disabled" picture is ignored even where one
        // exists.
        mDisabledImages.insert(name, enabled);
        break;
    // For disclosure_11 a "_disabled" picture, if found, is filed above and then replaced here by
    // the enabled one; it remains available under the separate key disclosure_11_disabled.
    case PressedAndDisabled:
        mPressedImages.insert(name, tinted());
        mDisabledImages.insert(name, enabled);
        break;
    }
}
