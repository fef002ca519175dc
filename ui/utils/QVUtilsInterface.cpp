// The parts of QVUtils that build images, panels and pop-ups: main thread only.
#include "AudioHardware.h"
#include "LocalizedString.h"
#include "QVIdentity.h"
#include "QVUtils.h"

#include <QApplication>
#include <QComboBox>
#include <QDialog>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QIcon>
#include <QImageReader>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QResource>
#include <QScreen>
#include <QStandardItemModel>

#include <algorithm>
#include <cstdint>
#include <cstring>

namespace {

// Loads named artwork from Qt resources, fits windows to the screens, and fills combo boxes with
// applications and audio inputs. Images pass through a process-wide cache, and names that
// imageNamed cannot find gather in one shared list that callers can read and clear. Pop-up rows
// come from one helper that stores the represented value, tag and indentation under item roles;
// the fillers then adjust the item it returns. Audio inputs are first read into a snapshot and
// then turned into rows, so filling works from plain data. The fillers append and never clear, so
// emptying a pop-up before a refill is up to the caller.
const QString kAudioDeviceUID = QStringLiteral("AudioDeviceUID");
const QString kAudioDeviceSourceID = QStringLiteral("AudioDeviceSourceID");
const QString kDefaultDevice = QStringLiteral(QV_DEFAULT_DEVICE_UID);
constexpr int kSmallIcon = 16;

// The build renders each SVG of the artwork into "<name>.argb": four 32-bit words ("QVAR", width,
// height, 0), then premultiplied ARGB32 rows. The image uses the pixels where the resource holds
// them; it copies them only should they lie unaligned.
QImage renderedArtwork(const QResource &resource)
{
    const auto *data = resource.data();
    uint32_t header[4];
    if (resource.compressionAlgorithm() != QResource::NoCompression || resource.size() < qint64(sizeof header))
        return {};
    // Copied rather than cast, because the resource bytes need not be aligned for 32-bit reads.
    // The size test above must come first, or this could read past a short resource.
    std::memcpy(header, data, sizeof header);
    const qint64 width = header[1], height = header[2];
    // The size must match exactly: a 2 by 3 image needs 16 + 2 * 3 * 4 = 40 bytes. The 4096 limit
    // also keeps the casts to int below within range.
    if (std::memcmp(&header[0], "QVAR", 4) != 0 || width == 0 || height == 0 || width > 4096 || height > 4096 ||
        resource.size() != qint64(sizeof header) + width * height * 4)
        return {};
    // This constructor wraps the bytes without owning them, so the image is valid only while the
    // resource data stays in memory. Because the data is const, a later write to the image
    // detaches to a copy first.
    const QImage pixels(data + sizeof header, int(width), int(height), int(width * 4),
                        QImage::Format_ARGB32_Premultiplied);
    return reinterpret_cast<quintptr>(data + sizeof header) % alignof(uint32_t) == 0 ? pixels : pixels.copy();
}

// Null when the pop-up uses another kind of model. appendItem does not check for that, so the
// public fillers test it before they add a row.
QStandardItemModel *modelOf(QComboBox *popUp)
{
    return qobject_cast<QStandardItemModel *>(popUp->model());
}

// The model takes ownership of the item; the returned pointer is for adjusting the row afterwards.
// New rows start enabled, with tag 0 and no indentation.
QStandardItem *appendItem(QComboBox *popUp, const QString &title, const QVariant &represented)
{
    auto *item = new QStandardItem(title);
    item->setData(represented, kQVPopUpRepresentedObjectRole);
    item->setData(0, kQVPopUpTagRole);
    item->setData(0, kQVPopUpIndentationRole);
    item->setFlags(Qt::ItemIsEnabled | Qt::ItemIsSelectable);
    modelOf(popUp)->appendRow(item);
    return item;
}

// Must show, cannot be chosen.
void makeUnselectable(QStandardItem *item, bool mixed)
{
    // Clearing both flags keeps the row visible but out of reach, and tag -1 tells it apart from
    // the 0 of ordinary rows. When mixed is false an existing check state is left alone, so a
    // second call cannot remove the partial mark.
    item->setFlags(item->flags() & ~(Qt::ItemIsEnabled | Qt::ItemIsSelectable));
    item->setData(-1, kQVPopUpTagRole);
    if (mixed)
        item->setData(Qt::PartiallyChecked, Qt::CheckStateRole);
}

// The aspect ratio is kept, so a 32 by 16 image becomes 16 by 8 rather than a square. A null image
// gives a null icon, which leaves the row without a picture.
QIcon smallIcon(const QImage &image)
{
    return image.isNull() ? QIcon()
                          : QIcon(QPixmap::fromImage(image.scaled(kSmallIcon, kSmallIcon, Qt::KeepAspectRatio,
                                                                  Qt::SmoothTransformation)));
}

QIcon applicationIcon(const plat::DesktopEntry &app)
{
    if (app.icon.isEmpty())
        return {};
    // The icon value is either an absolute file path or a name to look up in the current icon
    // theme; the leading slash decides.
    const QIcon icon = app.icon.startsWith(QLatin1Char('/')) ? QIcon(app.icon) : QIcon::fromTheme(app.icon);
    return icon.isNull() ? QIcon() : QIcon(icon.pixmap(kSmallIcon, kSmallIcon));
}

// The results are looked up as artwork names, so they have to match the resource names exactly. An
// unlisted transport type gives an empty string, which the caller takes as no icon.
QString transportImageName(uint32_t type)
{
    switch (type) {
    case kAudioDeviceTransportTypeBuiltIn: return QStringLiteral("kIOAudioDeviceTransportTypeBuiltIn");
    case kAudioDeviceTransportTypePCI: return QStringLiteral("kIOAudioDeviceTransportTypePCI");
    case kAudioDeviceTransportTypeUSB: return QStringLiteral("kIOAudioDeviceTransportTypeUSB");
    case kAudioDeviceTransportTypeFireWire: return QStringLiteral("kIOAudioDeviceTransportTypeFireWire");
    case kAudioDeviceTransportTypeNetwork: return QStringLiteral("kIOAudioDeviceTransportTypeNetwork");
    case kAudioDeviceTransportTypeWireless: return QStringLiteral("kIOAudioDeviceTransportTypeWireless");
    case kAudioDeviceTransportTypeOther: return QStringLiteral("kIOAudioDeviceTransportTypeOther");
    default: return {};
    }
}

} // namespace

static QStringList &unresolvedNames()
{
    static QStringList names;
    return names;
}

// Looks for a pre-rendered .argb first, then .png, then .svg, and takes the first that exists.
// Gives a null image when there is none, without recording the name; that is left to imageNamed.
QImage QVUtils::artworkNamed(const QString &name)
{
    if (name.isEmpty())
        return {};
    // The skin draws the same pieces for every window and state: each is read once.
    static QHash<QString, QImage> read;
    const auto found = read.constFind(name);
    if (found != read.cend())
        return *found;
    QImage image;
    const QString base = QStringLiteral(":/quavix-studio/images/") + name;
    if (const QResource rendered(base + QLatin1String(".argb")); rendered.isValid()) {
        // Once an .argb resource exists it settles the result: if its header is rejected the image
        // is null, and the other formats are not tried.
        image = renderedArtwork(rendered);
    } else if (QFile::exists(base + QLatin1String(".png"))) {
        // Named, not detected: detection would load every image-format plug-in to ask it first.
        QImageReader reader(base + QLatin1String(".png"), "png");
        reader.setAutoDetectImageFormat(false);
        image = reader.read();
    } else if (QFile::exists(base + QLatin1String(".svg"))) {
        image = QImage(base + QLatin1String(".svg"));
    }
    // Premultiplied, as an SVG renders and as painting wants it.
    if (image.format() == QImage::Format_ARGB32)
        image.convertTo(QImage::Format_ARGB32_Premultiplied);
    // Null results are stored too, so a missing name costs one search and later calls return at
    // once.
    read.insert(name, image);
    return image;
}

// Falls back in steps: the named artwork, then the "question" artwork, then the application's
// window icon. An empty name counts as unresolved and is recorded as well.
QImage QVUtils::imageNamed(const QString &name)
{
    QImage image = artworkNamed(name);
    if (image.isNull()) {
        noteUnresolvedImageName(name);
        image = artworkNamed(QStringLiteral("question"));
    }
    // Pixmaps need a QGuiApplication. Under a plain QCoreApplication, or with no application
    // object, the null image is returned instead.
    if (image.isNull() && qobject_cast<QGuiApplication *>(QCoreApplication::instance()))
        image = QGuiApplication::windowIcon().pixmap(128, 128).toImage();
    return image;
}

QStringList QVUtils::unresolvedImageNames()
{
    return unresolvedNames();
}

// Keeps each name once, in the order of first failure, however often the image is asked for.
void QVUtils::noteUnresolvedImageName(const QString &name)
{
    if (!unresolvedNames().contains(name))
        unresolvedNames().append(name);
}

void QVUtils::forgetUnresolvedImageNames()
{
    unresolvedNames().clear();
}

// Tints in two passes: the colour is laid over the whole rectangle at 90 percent, then the result
// is cut back to the original's alpha. With SourceOver, red on an opaque white pixel gives 0.9 red
// plus 0.1 white, about (255, 26, 26), while a fully transparent pixel ends up transparent again.
QImage QVUtils::colorizedImage(const QImage &image, const QColor &color, QPainter::CompositionMode operation)
{
    // Painting detaches this image from the caller's data, so the source stays unchanged and can
    // serve as the mask below.
    QImage out = image.convertToFormat(QImage::Format_ARGB32_Premultiplied);
    QPainter p(&out);
    p.setCompositionMode(operation);
    p.setOpacity(0.9);
    p.fillRect(out.rect(), color);
    // Keep the fill only where the image has paint.
    p.setOpacity(1.0);
    p.setCompositionMode(QPainter::CompositionMode_DestinationIn);
    p.drawImage(0, 0, image);
    // Painting has to end before the image is handed back, since the painter still refers to it.
    p.end();
    return out;
}

// Changes only the text colour; the field's enabled state stays as it was.
void QVUtils::setTextField(QLineEdit *field, bool enabled)
{
    if (!field)
        return;
    QPalette palette = field->palette();
    // The grey comes from the Disabled group, which is never written here, so switching back and
    // forth keeps finding the original colour.
    const QColor color = enabled ? QColor(Qt::black) : field->palette().color(QPalette::Disabled, QPalette::Text);
    palette.setColor(QPalette::Active, QPalette::Text, color);
    palette.setColor(QPalette::Inactive, QPalette::Text, color);
    field->setPalette(palette);
}

// Returns the frame unchanged if one screen shows enough of its top strip; otherwise shrinks and
// moves it into the primary screen. With 1920 by 1040 available at the origin, an 800 by 600 frame
// at (1900, 100) shows only 20 of the 40 pixels needed, so it moves to (1120, 100).
QRect QVUtils::frameOnScreen(const QRect &frame)
{
    // Enough of the top edge to take hold of the title bar.
    constexpr int kGrip = 40;
    for (const QScreen *screen : QGuiApplication::screens()) {
        const QRect shown = screen->availableGeometry().intersected(QRect(frame.x(), frame.y(), frame.width(), kGrip));
        // The separate test of the top matters for frames lower than the grip: one 20 high at y
        // -10 still has 30 pixels of its strip on screen, yet its own top is cut off.
        if (frame.top() >= screen->availableGeometry().top() && shown.width() >= std::min(kGrip, frame.width())
            && shown.height() >= std::min(kGrip, frame.height()))
            return frame;
    }
    const QScreen *main = QGuiApplication::primaryScreen();
    if (!main)
        return frame;
    const QRect visible = main->availableGeometry();
    // Shrinking comes first, because std::clamp needs its lower bound not to exceed the upper one.
    QRect moved(frame.topLeft(), frame.size().boundedTo(visible.size()));
    // QRect::right() is left + width - 1, hence the + 1 here and for bottom() below.
    moved.moveLeft(std::clamp(moved.left(), visible.left(), visible.right() + 1 - moved.width()));
    moved.moveTop(std::clamp(moved.top(), visible.top(), visible.bottom() + 1 - moved.height()));
    return moved;
}

// Centres the sheet across the parent's window with their tops level, then pulls it into that
// window's screen. The sheet's current size is used, so it must be sized before this call.
void QVUtils::placeSheet(QWidget *sheet, QWidget *parent)
{
    if (!sheet || !parent)
        return;
    QWidget *owner = parent->window();
    const QRect over = owner->geometry();
    QRect place(0, 0, sheet->width(), sheet->height());
    place.moveTopLeft(QPoint(over.center().x() - place.width() / 2, over.top()));
    if (const QScreen *screen = owner->screen()) {
        const QRect visible = screen->availableGeometry();
        // The inner max keeps the clamp bounds in order when the sheet is larger than the screen.
        // A sheet 1200 wide on a screen 1000 wide at x 0 would get an upper bound of -200; max
        // makes it 0, so the left edge stays visible.
        place.moveLeft(std::clamp(place.left(), visible.left(), std::max(visible.left(), visible.right() + 1 - place.width())));
        place.moveTop(std::clamp(place.top(), visible.top(), std::max(visible.top(), visible.bottom() + 1 - place.height())));
    }
    sheet->move(place.topLeft());
}

void QVUtils::centreOnScreen(QWidget *window)
{
    const QScreen *main = QGuiApplication::primaryScreen();
    if (!window || !main)
        return;
    const QRect visible = main->availableGeometry();
    // Limits only the size used for centring; the window is not resized. An oversized window thus
    // starts near the visible corner instead of far outside it.
    const QSize size = window->frameGeometry().size().boundedTo(visible.size());
    window->move(visible.center() - QPoint(size.width() / 2, size.height() / 2));
}

QRect QVUtils::unifiedScreensRect()
{
    // Starting from one pixel at the origin keeps the result non-empty with no screens. Screens of
    // 1920 by 1080 at x 0 and 1280 by 1024 at x 1920 give 3200 by 1080.
    QRect all(0, 0, 1, 1);
    for (const QScreen *screen : QGuiApplication::screens())
        all = all.united(screen->geometry());
    return all;
}

// Returns the panel hidden and without a parent, so the caller shows and deletes it. The labels
// and the button belong to the panel. The slot is a string in the form the SLOT() macro makes.
QDialog *QVUtils::alertPanel(const QString &title, const QString &message, const QImage &image,
                             QObject *receiver, const char *slot)
{
    auto *panel = new QDialog(nullptr, Qt::Tool | Qt::WindowStaysOnTopHint);
    panel->setFixedSize(468, 145);
    // Design geometry has its origin at the bottom left; y here is measured from the top.
    auto place = [](QWidget *w, int x, int y, int width, int height) { w->setGeometry(x, 145 - y - height, width, height); };
    auto *picture = new QLabel(panel);
    picture->setObjectName(QStringLiteral("image"));
    picture->setPixmap(QPixmap::fromImage(image.scaled(77, 85, Qt::KeepAspectRatio, Qt::SmoothTransformation)));
    picture->setAlignment(Qt::AlignCenter);
    // Worked through, the top edge lands at 145 - 25 - 85 = 35.
    place(picture, 20, 25, 77, 85);
    auto *ok = new QPushButton(QStringLiteral("OK"), panel);
    ok->setObjectName(QStringLiteral("okButton"));
    place(ok, 350, 12, 104, 32);
    // This is the button's only connection, so closing the panel is left to the receiver.
    if (receiver && slot)
        QObject::connect(ok, SIGNAL(clicked()), receiver, slot);
    auto *titleField = new QLabel(title, panel);
    titleField->setObjectName(QStringLiteral("title"));
    QFont titleFont = QApplication::font();
    titleFont.setPointSize(13);
    titleField->setFont(titleFont);
    place(titleField, 102, 85, 414, 17);
    auto *messageField = new QLabel(message, panel);
    messageField->setObjectName(QStringLiteral("message"));
    QFont messageFont = QApplication::font();
    messageFont.setPointSize(11);
    messageField->setFont(messageFont);
    messageField->setWordWrap(true);
    place(messageField, 102, 48, 349, 30);
    // The offset is half the panel's 468 by 145, rounded down, which centres it. Without a screen
    // the panel goes to the origin.
    panel->move(QGuiApplication::primaryScreen() ? QGuiApplication::primaryScreen()->availableGeometry().center() -
                                                       QPoint(234, 72)
                                                 : QPoint());
    return panel;
}

void QVUtils::addApplications(const QVariantList &applications, QComboBox *popUp, int indentationLevel)
{
    if (!popUp || !modelOf(popUp))
        return;
    for (const QVariant &v : applications) {
        const QVariantMap info = v.toMap();
        const QString name = info.value(kQVAppName).toString();
        const QString path = info.value(kQVAppPath).toString();
        QString id = info.value(kQVAppBundleIdentifier).toString();
        // A row needs a name to show and at least one of path and identifier to represent; other
        // records are skipped.
        if (name.isEmpty() || (path.isEmpty() && id.isEmpty()))
            continue;
        // An identifier that does not resolve is dropped, so the row then represents the path and
        // gets no icon.
        const auto app = id.isEmpty() ? std::nullopt : applicationForID(id);
        if (!app)
            id.clear();
        QStandardItem *item = appendItem(popUp, name, id.isEmpty() ? path : id);
        item->setData(indentationLevel, kQVPopUpIndentationRole);
        if (app)
            item->setIcon(applicationIcon(*app));
    }
}

// Resolves the included names to entries, sorts them by display name, and adds those neither
// filtered nor already present. A selected application that is also disabled still becomes the
// current row, though it cannot be picked again.
void QVUtils::updateApplicationPopUp(QComboBox *popUp, const QStringList &includedApps,
                                     const QStringList &filteredApps, const QStringList &disabledApps,
                                     const QString &selectedApp, const std::function<void()> &other)
{
    if (!popUp || !modelOf(popUp))
        return;
    struct Entry {
        QString displayName, identifier, path;
        plat::DesktopEntry app;
    };
    QList<Entry> entries;
    for (const QString &element : includedApps) {
        if (const auto app = applicationForID(element)) {
            entries.append({app->name.isEmpty() ? app->id : app->name, app->id, app->filePath, *app});
        } else if (element.startsWith(QLatin1Char('/')) && QFileInfo::exists(element)) {
            // A program without a desktop entry shows under its file name; it is never started.
            entries.append({QFileInfo(element).fileName(), element, element, {}});
        }
    }
    // Sorting ignores case and is stable, so entries with equal names keep their order from
    // includedApps, and the earlier of two duplicates is the one kept.
    std::stable_sort(entries.begin(), entries.end(), [](const Entry &a, const Entry &b) {
        return a.displayName.compare(b.displayName, Qt::CaseInsensitive) < 0;
    });
    // Starting from the filtered names lets a single test drop both filtered entries and repeats.
    // Two names that resolve to the same entry therefore give one row.
    QStringList seen = filteredApps;
    int selected = -1;
    for (const Entry &e : entries) {
        if (seen.contains(e.path) || seen.contains(e.identifier))
            continue;
        QStandardItem *item = appendItem(popUp, e.displayName, e.identifier);
        item->setIcon(applicationIcon(e.app));
        // The comparison is with the resolved identifier, or with the path for a program without a
        // desktop entry. The row is taken from the model, so rows already in the pop-up are
        // counted.
        if (e.identifier == selectedApp)
            selected = item->row();
        seen << e.identifier << e.path;
        if (disabledApps.contains(e.identifier) || disabledApps.contains(e.path))
            makeUnselectable(item, true);
    }
    if (other) {
        popUp->insertSeparator(popUp->count());
        QStandardItem *item = appendItem(popUp, plat::localizedString(QStringLiteral("Other...")), QVariant());
        // A persistent index follows the item if rows move and turns invalid when it is removed.
        // The connection lasts as long as the pop-up, so one left from an earlier fill does
        // nothing once its row is gone.
        const QPersistentModelIndex otherIndex(item->index());
        // activated is emitted on a user's choice, not by setCurrentIndex, so filling the pop-up
        // does not call other.
        QObject::connect(popUp, &QComboBox::activated, popUp, [otherIndex, other](int row) {
            if (otherIndex.isValid() && row == otherIndex.row())
                other();
        });
    }
    // Stays -1, showing no selection, when the selected application was not among the added rows.
    popUp->setCurrentIndex(selected);
}

// Collects everything the pop-up needs about inputs. A failed device list, name or UID makes the
// whole snapshot fail through listStatus, while later failures are kept in that device's own
// status.
QVInputDeviceSnapshot QVUtils::readInputDevices()
{
    QVInputDeviceSnapshot snap;
    // Declared before the first audio call and held until return, so all the reads below happen
    // within its lifetime.
    const plat::AudioHardwareReadScope oneRead;
    AudioDeviceID def = 0;
    // A missing default is not an error: its name and UID stay empty and the devices are still
    // listed.
    if (plat::defaultInputDevice(def) == 0 && def != 0) {
        plat::deviceName(def, snap.defaultName);
        plat::deviceUID(def, snap.defaultUID);
    }
    std::vector<AudioDeviceID> all;
    snap.listStatus = plat::audioDevices(all);
    if (snap.listStatus != 0)
        return snap;
    for (AudioDeviceID d : all) {
        uint32_t streams = 0;
        if (plat::deviceStreamCount(d, true, streams) != 0 || streams == 0)
            continue;
        QVInputDeviceSnapshot::Device device;
        OSStatus s = plat::deviceName(d, device.name);
        if (s == 0)
            s = plat::deviceUID(d, device.uid);
        // The devices already collected are discarded, so a failed snapshot never carries a
        // partial list.
        if (s != 0) {
            snap.listStatus = s;
            snap.devices.clear();
            return snap;
        }
        const OSStatus transport = plat::deviceTransportType(d, device.transportType);
        AudioDeviceID byUID = 0;
        const OSStatus lookup = plat::deviceForUID(device.uid, byUID);
        OSStatus sources = lookup == 0 ? plat::deviceDataSources(byUID, true, device.sourceIDs) : lookup;
        for (uint32_t id : device.sourceIDs) {
            QString name;
            // After the first failure the remaining names are skipped, which can leave fewer names
            // than IDs. The error then reaches the device's status, and the pop-up ignores the
            // sources of such a device.
            if (sources == 0 && (sources = plat::deviceDataSourceName(byUID, true, id, name)) == 0)
                device.sourceNames << name;
        }
        // Keeps the first failure in the order transport, lookup, sources. The device remains in
        // the list and is offered without its sources.
        device.status = transport != 0 ? transport : lookup != 0 ? lookup : sources;
        snap.devices.append(device);
    }
    return snap;
}

bool QVUtils::updateAudioDevicePopUp(QComboBox *popUp, const QString &selectedDeviceName,
                                     const QString &selectedDeviceUID, uint32_t selectedDeviceSourceID,
                                     const QStringList &disabledDeviceUIDs)
{
    return updateAudioDevicePopUp(popUp, readInputDevices(), selectedDeviceName, selectedDeviceUID,
                                  selectedDeviceSourceID, disabledDeviceUIDs);
}

// Returns true when the wanted device, or the default, was found and made current. False covers a
// failed snapshot, which adds nothing, an empty device list, and a selection that matched no row.
bool QVUtils::updateAudioDevicePopUp(QComboBox *popUp, const QVInputDeviceSnapshot &devices,
                                     const QString &selectedDeviceName, const QString &selectedDeviceUID,
                                     uint32_t selectedDeviceSourceID, const QStringList &disabledDeviceUIDs)
{
    if (!popUp || !modelOf(popUp) || devices.listStatus != 0)
        return false;
    if (devices.devices.isEmpty()) {
        appendItem(popUp, plat::localizedString(QStringLiteral("None Available")), QVariant());
        // Nothing here enables the pop-up again, so that falls to a caller who refills it once
        // devices appear.
        popUp->setEnabled(false);
        return false;
    }
    QString title = plat::localizedString(QStringLiteral("Default Device"));
    if (!devices.defaultName.isEmpty())
        title += QStringLiteral(" (%1)").arg(devices.defaultName);
    QStandardItem *first =
        appendItem(popUp, title, QVariantMap{{kAudioDeviceUID, kDefaultDevice}, {kAudioDeviceSourceID, 0u}});
    // The default row is blocked by its placeholder UID or by the UID of the device now behind it.
    // The empty check stops an unknown default from matching an empty entry in the list.
    if (disabledDeviceUIDs.contains(kDefaultDevice) ||
        (!devices.defaultUID.isEmpty() && disabledDeviceUIDs.contains(devices.defaultUID)))
        makeUnselectable(first, true);

    int byUID = -1, byName = -1;
    for (const auto &device : devices.devices) {
        QStandardItem *item = appendItem(popUp, device.name, QVariantMap{{kAudioDeviceUID, device.uid}});
        const int row = item->row();
        if (device.uid == selectedDeviceUID)
            byUID = row;
        if (device.name == selectedDeviceName)
            byName = row;
        const QString imageName = transportImageName(device.transportType);
        // Uses artworkNamed rather than imageNamed, so a missing transport picture leaves the row
        // plain instead of showing the question mark and recording the name.
        if (!imageName.isEmpty())
            item->setIcon(smallIcon(QVUtils::artworkNamed(imageName)));
        const bool disabled = disabledDeviceUIDs.contains(device.uid);
        if (disabled)
            makeUnselectable(item, true);
        // A device with data sources is a heading over them; otherwise it is chosen itself.
        if (device.status != 0 || device.sourceIDs.empty())
            continue;
        // The heading loses its selectability even when the device is allowed; the partial mark is
        // set only when the device is disabled.
        makeUnselectable(item, disabled);
        for (size_t k = 0; k < device.sourceIDs.size(); ++k) {
            const uint32_t id = device.sourceIDs[k];
            QStandardItem *source = appendItem(popUp, device.sourceNames.value(int(k)),
                                               QVariantMap{{kAudioDeviceUID, device.uid}, {kAudioDeviceSourceID, id}});
            source->setData(1, kQVPopUpIndentationRole);
            if (disabled)
                makeUnselectable(source, false);
            // Moves the match from the heading to the wanted source. With the device on row 1 and
            // sources 10 and 20 on rows 2 and 3, choosing source 20 turns 1 into 3. If no source
            // matches, the heading's row remains.
            if (byUID == row && id == selectedDeviceSourceID)
                byUID = source->row();
            if (byName >= 0 && id == selectedDeviceSourceID)
                byName = source->row();
        }
    }
    // A UID match wins; the name counts only when no device has the wanted UID.
    int chosen = byUID >= 0 ? byUID : byName;
    bool selected = chosen >= 0;
    // The default overrides any match. Row 0 is its row only if the pop-up was empty when filling
    // began.
    if (selectedDeviceUID == kDefaultDevice) {
        chosen = 0;
        selected = true;
    }
    popUp->setCurrentIndex(chosen);
    return selected;
}
