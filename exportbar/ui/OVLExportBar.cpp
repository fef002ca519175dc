/*
 * Keeps a row of export buttons in step with three inputs: the list of shown destinations, the
 * connected devices and the exports now running. A new list deletes and remakes the buttons and
 * the menu, while a device or export notification recomputes enabled states through
 * buttonEnabled(). Clicks and drops meet in a Request, which schedule() holds for a later pass
 * before _notifyDelegate() hands it on. mRunning stands behind both the spinner and the phone
 * button, so it is updated before either is refreshed.
 */
#include "OVLExportBar.h"

#include "OVLExportBarDevices.h"
#include "OVLBluetoothConnection.h"
#include "OVLDraggedFiles.h"
#include "OVLExportButton.h"
#include "OVLExportPanel.h"
#include "OVLExportShortcutEditor.h"
#include "OVLExporter.h"

#include "Defaults.h"
#include "LocalizedString.h"
#include "ViewGeometry.h"

#include <QBuffer>
#include <QContextMenuEvent>
#include <QFile>
#include <QMenu>
#include <QMouseEvent>
#include <QPainter>
#include <QSvgRenderer>
#include <QTimer>
#include <QtMath>

#include <cmath>

namespace {

constexpr int kBarHeight = 75;
// The label's column starts at 5 and is 60 wide, so it ends where the buttons begin.
constexpr int kFirstButtonX = 65;
constexpr int kButtonGap = 10;

QString localized(const char *text) { return plat::localizedString(QString::fromUtf8(text), QStringLiteral("OVLExportBar")); }

// The bar's own observers: players by every name a portable player's service goes by, phones by
// theirs. An observer that cannot watch devices counts none.
class ObservedDevices : public OVLExportBarDevices {
public:
    // The name iPhone is on both lists, so one connected phone can count as a player as well as a
    // phone.
    ObservedDevices()
        : mPlayers(OVLIODeviceObserver::initWithIOServiceNames(
              {QStringLiteral("com_apple_driver_iPodSBCNub"), QStringLiteral("com_apple_driver_iPodNub"),
               QStringLiteral("iPhone"), QStringLiteral("iPod")})),
          mPhones(OVLIODeviceObserver::initWithIOServiceNames({QStringLiteral("iPhone")}))
    {
    }
    int numberOfPortablePlayers() const override { return mPlayers ? mPlayers->numberOfConnectedDevices() : 0; }
    int numberOfPhones() const override { return mPhones ? mPhones->numberOfConnectedDevices() : 0; }
    bool bluetoothAvailable() const override { return OVLBluetoothConnection::bluetoothAvailable(); }

private:
    std::shared_ptr<OVLIODeviceObserver> mPlayers, mPhones;
};

// Replacement answers, null while none are installed. The object must stay alive until setShared()
// is given null or another one.
OVLExportBarDevices *gDevices = nullptr;

// Encodes an image as PNG bytes, the form in which OVLExportButton reads a destination's icon. A
// null image cannot be saved and gives an empty array, which the button in turn treats as no icon.
QByteArray pngData(const QImage &image)
{
    QByteArray data;
    QBuffer buffer(&data);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "PNG");
    return data;
}

} // namespace

void OVLExportBarDevices::setShared(OVLExportBarDevices *devices) { gDevices = devices; }

OVLExportBarDevices &OVLExportBarDevices::shared()
{
    // Built on the first call, even if replacement answers are installed by then, and kept until
    // the process ends.
    static ObservedDevices observed;
    return gDevices ? *gDevices : observed;
}

// ---- spinner

OVLClickableProgressIndicator::OVLClickableProgressIndicator(QWidget *parent) : QWidget(parent)
{
    setObjectName(QStringLiteral("mSpinner"));
    mTimer = new QTimer(this);
    // Twelve steps of 80 ms make one turn in 960 ms.
    mTimer->setInterval(80);
    connect(mTimer, &QTimer::timeout, this, [this] {
        mStep = (mStep + 1) % 12;
        update();
    });
    hide();
}

void OVLClickableProgressIndicator::startAnimation()
{
    mAnimating = true;
    mTimer->start();
    show();
}

void OVLClickableProgressIndicator::stopAnimation()
{
    mAnimating = false;
    mTimer->stop();
    hide();
}

void OVLClickableProgressIndicator::mousePressEvent(QMouseEvent *event)
{
    // Accepting the press keeps it from travelling on to the bar beneath. The action runs on the
    // press, without waiting for the release.
    event->accept();
    if ((mAnimating || isVisible()) && mAction)
        mAction();
}

void OVLClickableProgressIndicator::paintEvent(QPaintEvent *)
{
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const QPointF centre = QRectF(rect()).center();
    const qreal outer = std::min(width(), height()) / 2.0 - 1;
    for (int i = 0; i < 12; ++i) {
        // Spokes stand 30 degrees apart, and the -90 puts spoke 0 at the top, since Qt's y axis
        // points down.
        const qreal angle = qDegreesToRadians(30.0 * i - 90.0);
        // Steps since the turning head passed this spoke; adding 12 keeps the sum from going
        // negative. With mStep 2, spoke 2 has age 0 and full opacity, spoke 11 has age (2 - 11 +
        // 12) % 12 = 3 and opacity 0.75, and spoke 3 has age 11, where 1 - 11/12 = 0.08 is raised
        // to the floor of 0.15.
        const int age = (mStep - i + 12) % 12;
        QColor c(60, 60, 60);
        c.setAlphaF(std::max(0.15, 1.0 - age / 12.0));
        p.setPen(QPen(c, 2, Qt::SolidLine, Qt::RoundCap));
        p.drawLine(centre + QPointF(std::cos(angle), std::sin(angle)) * outer * 0.45,
                   centre + QPointF(std::cos(angle), std::sin(angle)) * outer);
    }
}

// ---- bar

void OVLExportBar::initialize()
{
    // The destinations are shared by the whole process, so the first bar dresses them for later
    // ones too.
    static bool done = false;
    if (done)
        return;
    done = true;
    struct Entry {
        OVLExportDestination *destination;
        const char *image;
        const char *title;
    };
    const Entry entries[] = {
        {OVLExportDestination::localDestination(), "LocalDestination", "Local"},
        {OVLExportDestination::emailDestination(), "EmailDestination", "eMail"},
        {OVLExportDestination::iDiskDestination(), "iDiskDestination", "iDisk"},
        {OVLExportDestination::serverDestination(), "ServerDestination", "Server"},
        {OVLExportDestination::iTunesDestination(), "iTunesDestination", "iTunes"},
        {OVLExportDestination::iPodDestination(), "iPodDestination", "iPod"},
        {OVLExportDestination::bluetoothDestination(), "BluetoothDestination", "Bluetooth"},
        {OVLExportDestination::iPhoneDestination(), "iPhoneDestination", "iPhone"},
    };
    for (const Entry &e : entries) {
        const QString image = QString::fromLatin1(e.image);
        // The artwork is rendered when the destination asks for its icon, not here. The lambda
        // holds its own copy of the name, because the loop's variables are gone by then.
        e.destination->setIconSource([image] { return pngData(_imageNamed(image, QSize(64, 64))); });
        e.destination->setDescription(localized(e.title));
    }
}

QImage OVLExportBar::_imageNamed(const QString &name, const QSize &size)
{
    // SVG artwork wins over a PNG of the same name. It is drawn to fill the target, so a size of
    // other proportions stretches it.
    const QString svg = QStringLiteral(":/OVLExportBar/%1.svg").arg(name);
    if (QFile::exists(svg)) {
        QSvgRenderer renderer(svg);
        const QSize target = size.isValid() ? size : renderer.defaultSize();
        QImage image(target, QImage::Format_ARGB32_Premultiplied);
        // A new QImage holds undefined pixels; without the fill they would show wherever the
        // drawing is empty.
        image.fill(Qt::transparent);
        QPainter p(&image);
        renderer.render(&p);
        return image;
    }
    QImage image(QStringLiteral(":/OVLExportBar/%1.png").arg(name));
    return size.isValid() && !image.isNull() ? image.scaled(size, Qt::IgnoreAspectRatio, Qt::SmoothTransformation) : image;
}

OVLExportBar::OVLExportBar(QWidget *parent) : QWidget(parent)
{
    // Icons and titles go in first: the menu built below reads the descriptions, and each button
    // reads description and icon in its constructor.
    initialize();
    setObjectName(QStringLiteral("OVLExportBar"));
    setMinimumHeight(kBarHeight);
    setMaximumHeight(kBarHeight);
    auto &center = plat::NotificationCenter::defaultCenter();
    mObservers.emplace_back(center, center.addObserver(OVLNumberOfDevicesDidChangeNotification, nullptr,
                                                       [this](const plat::Notification &) { _numberOfDevicesChanged(); }));
    mBackgroundImage = _imageNamed(QStringLiteral("ExportBarBackground"), QSize(256, kBarHeight));
    mObservers.emplace_back(center, center.addObserver(OVLExportStartingNotification, nullptr,
                                                       [this](const plat::Notification &n) { exportBegan(n); }));
    // Finished, aborted and failed are alike to the bar: each one ends the export.
    for (const QString &name : {OVLExportFinishedNotification, OVLExportAbortedNotification, OVLExportFailedNotification})
        mObservers.emplace_back(center, center.addObserver(name, nullptr, [this](const plat::Notification &n) { exportDone(n); }));
    // The spinner must exist before _setupExportButtons(), whose call of layoutChildren()
    // positions it.
    mSpinner = new OVLClickableProgressIndicator(this);
    mSpinner->setAction([this] {
        if (mDelegate)
            mDelegate->showProgressDetails();
    });
    // What a new bar shows until setDestinationTypes() or a stored list replaces it.
    mDestinationTypes = {OVLExportDestination::localDestination(), OVLExportDestination::serverDestination(),
                         OVLExportDestination::iDiskDestination(), OVLExportDestination::emailDestination()};
    _setupContextualMenu();
    _setupExportButtons();
}

OVLExportBar::~OVLExportBar()
{
    // The handlers capture this bar, so they are taken off the notification center before its
    // other members are destroyed.
    mObservers.clear();
}

// Hides QWidget::setEnabled(), which is not virtual: a call through a QWidget pointer would
// disable the real widget and leave mEnabled as it was. A true flag is a permission, not a result,
// since each button must also pass buttonEnabled().
void OVLExportBar::setEnabled(bool flag)
{
    // The bar itself stays live: its contextual menu chooses destinations even while nothing can
    // be sent.
    mEnabled = flag;
    for (OVLExportButton *button : mButtons)
        button->setEnabled(buttonEnabled(button->destination()));
    update();
    emit buttonsChanged();
}

// Works out one button's state from scratch, so callers can apply it without knowing the previous
// state. The bar's own flag comes first, then the destination's needs, and the first test that
// fails settles it.
bool OVLExportBar::buttonEnabled(const OVLExportDestination *destination) const
{
    if (!mEnabled)
        return false;
    const OVLExportBarDevices &devices = OVLExportBarDevices::shared();
    if (destination == OVLExportDestination::iPodDestination() && devices.numberOfPortablePlayers() <= 0)
        return false;
    // One running export to a phone blocks this destination, even with two phones connected.
    if (destination == OVLExportDestination::iPhoneDestination() && (devices.numberOfPhones() <= 0 || phoneExportInProgress()))
        return false;
    // A destination whose panel this program lacks cannot be served.
    if (!OVLExportPanel::hasControllerForDestination(destination))
        return false;
    if (destination == OVLExportDestination::bluetoothDestination())
        return devices.bluetoothAvailable();
    return true;
}

void OVLExportBar::setAcceptsDragsFromOtherApplications(bool flag)
{
    // Kept as well as passed on, because _setupExportButtons() has to give the setting to buttons
    // made later.
    mAcceptDragsFromAllApps = flag;
    for (OVLExportButton *button : mButtons)
        button->setAcceptsDragsFromOtherApplications(flag);
}

void OVLExportBar::setDestinationTypes(const QList<OVLExportDestination *> &types)
{
    // The list's order is the order of the buttons from left to right, and it is saved in that
    // order.
    mDestinationTypes = types;
    _saveDestinationsToPrefs();
    _setupContextualMenu();
    _setupExportButtons();
}

void OVLExportBar::setDestinationsAutosaveName(const QString &name)
{
    mDestinationsAutosaveName = name;
    // Setting a name loads from it at once but saves nothing: with no list stored under it, the
    // current one stays and is first written by the next setDestinationTypes().
    _loadDestinationsFromPrefs();
}

int OVLExportBar::minPreferredWidth() const
{
    const int n = int(mDestinationTypes.size());
    if (n == 0)
        return 75;
    // Room for the label, n buttons, the n - 1 gaps between them and a right margin of 10. Four
    // buttons need 65 + 4 * 60 + 3 * 10 + 10 = 345. An empty bar returns earlier, since n - 1
    // would subtract a gap.
    return kFirstButtonX + n * OVLExportButtonFrameSize.width() + kButtonGap * (n - 1) + 10;
}

// Returns null for a destination that is not shown. The pointer holds until the next rebuild,
// which deletes the buttons.
OVLExportButton *OVLExportBar::buttonForDestination(const OVLExportDestination *destination) const
{
    for (OVLExportButton *button : mButtons)
        if (button->destination() == destination)
            return button;
    return nullptr;
}

void OVLExportBar::_loadDestinationsFromPrefs()
{
    if (mDestinationsAutosaveName.isEmpty())
        return;
    const QVariant stored = plat::Defaults::standard(OVLExporterApplicationIdentifier()).value(mDestinationsAutosaveName);
    if (!stored.isValid())
        return;
    // A list of another kind is a damaged value: the current list stays.
    if (stored.typeId() != QMetaType::QVariantList && stored.typeId() != QMetaType::QStringList) {
        qWarning("Failed to load export destinations \"%s\": not a list", qPrintable(mDestinationsAutosaveName));
        return;
    }
    QList<OVLExportDestination *> types;
    // Bad entries are dropped one by one, so an unknown identifier between two known ones still
    // leaves those two. A repeated destination keeps its first place.
    for (const QVariant &entry : stored.toList()) {
        const QString identifier = entry.typeId() == QMetaType::QString ? entry.toString() : QString();
        OVLExportDestination *destination = OVLExportDestination::destinationWithIdentifier(identifier);
        if (!destination) {
            qWarning("Failed to load export destination \"%s\"", qPrintable(entry.toString()));
            continue;
        }
        if (!types.contains(destination))
            types << destination;
    }
    // Assigned directly, because setDestinationTypes() would write back the list just read. A
    // stored empty list is valid and leaves the bar without buttons.
    mDestinationTypes = types;
    _setupContextualMenu();
    _setupExportButtons();
}

void OVLExportBar::_saveDestinationsToPrefs()
{
    if (mDestinationsAutosaveName.isEmpty())
        return;
    QVariantList identifiers;
    for (OVLExportDestination *destination : mDestinationTypes)
        identifiers << destination->identifier();
    plat::Defaults::standard(OVLExporterApplicationIdentifier()).setValue(mDestinationsAutosaveName, identifiers);
}

void OVLExportBar::_setupContextualMenu()
{
    // Rebuilt as a whole so that the check marks follow mDestinationTypes. A pointer kept from
    // contextualMenu() is dead after this.
    delete mMenu;
    mMenu = new QMenu(this);
    mMenu->setObjectName(QStringLiteral("exportBarMenu"));
    // Destinations that cannot be used now are offered too; the check mark tells whether one has a
    // button, not whether it is enabled.
    for (OVLExportDestination *destination : OVLExportDestination::allDestinations()) {
        QAction *item = mMenu->addAction(destination->description());
        item->setObjectName(destination->identifier());
        item->setCheckable(true);
        item->setChecked(mDestinationTypes.contains(destination));
        connect(item, &QAction::triggered, this, [this, destination] { toggleDestinationShown(destination); });
    }
    mMenu->addSeparator();
    QAction *edit = mMenu->addAction(localized("Edit Shortcuts..."));
    edit->setObjectName(QStringLiteral("editShortcuts"));
    connect(edit, &QAction::triggered, this, &OVLExportBar::editShortcuts);
}

void OVLExportBar::toggleDestinationShown(OVLExportDestination *destination)
{
    // A destination switched on goes to the right end. From Local, Server, iDisk, hiding Local and
    // showing it again gives Server, iDisk, Local.
    QList<OVLExportDestination *> types = mDestinationTypes;
    if (types.contains(destination))
        types.removeAll(destination);
    else
        types.append(destination);
    // The menu goes with the rebuild: let the triggering action finish first.
    QPointer<OVLExportBar> self(this);
    QTimer::singleShot(0, this, [self, types] {
        if (self)
            self->setDestinationTypes(types);
    });
}

void OVLExportBar::_setupExportButtons()
{
    // The buttons are deleted at once, so this must not be reached from a button's own event or
    // signal handler, and pointers kept from buttons() end here.
    for (OVLExportButton *button : mButtons)
        delete button;
    mButtons.clear();
    for (OVLExportDestination *destination : mDestinationTypes) {
        auto *button = new OVLExportButton(destination, this);
        button->setDelegate(this);
        button->setAcceptsDragsFromOtherApplications(mAcceptDragsFromAllApps);
        button->show();
        mButtons << button;
    }
    layoutChildren();
    // New buttons know nothing of the bar's flag or the devices yet; this applies both and emits
    // buttonsChanged().
    setEnabled(mEnabled);
}

void OVLExportBar::layoutChildren()
{
    const qreal h = height() > 0 ? height() : kBarHeight;
    // Positions are counted from the bottom left and converted with h. Buttons stand at x = 65,
    // 135, 205 and so on, a width of 60 plus a gap of 10 apart, and y is floor((75 - 60) * 0.5) =
    // 7.
    qreal x = kFirstButtonX;
    const qreal y = std::floor((kBarHeight - OVLExportButtonFrameSize.height()) * 0.5);
    for (OVLExportButton *button : mButtons) {
        button->setGeometry(plat::fromBottomLeft(QRectF(QPointF(x, y), QSizeF(OVLExportButtonFrameSize)), h).toRect());
        x += OVLExportButtonFrameSize.width() + kButtonGap;
    }
    mSpinner->setGeometry(plat::fromBottomLeft(QRectF(2, 2, 18, 18), h).toRect());
}

void OVLExportBar::resizeEvent(QResizeEvent *event)
{
    QWidget::resizeEvent(event);
    layoutChildren();
}

void OVLExportBar::contextMenuEvent(QContextMenuEvent *event)
{
    mMenu->popup(event->globalPos());
    event->accept();
}

void OVLExportBar::paintEvent(QPaintEvent *)
{
    QPainter p(this);
    p.setCompositionMode(QPainter::CompositionMode_SourceOver);
    if (!mBackgroundImage.isNull())
        p.drawImage(QRectF(rect()), mBackgroundImage, QRectF(mBackgroundImage.rect()));
    QFont font = this->font();
    font.setBold(true);
    // The layout's sizes are in pixels: the label must fit its 60-pixel column.
    font.setPixelSize(12);
    p.setFont(font);
    p.setPen(labelColor(mEnabled));
    p.drawText(plat::fromBottomLeft(QRectF(5, 0, 60, 65), height()), Qt::AlignLeft | Qt::AlignVCenter | Qt::TextWordWrap,
               localized("Send to:"));
}

// ---- requests

void OVLExportBar::exportButtonClicked(OVLExportButton *button)
{
    // A click brings no files of its own, so the delegate is asked for the selection; from there
    // it takes the same road as a drop on the button.
    if (!mDelegate)
        return;
    const QStringList files = mDelegate->selectedFilesForExportBar(this);
    // The window keeps the bar disabled while nothing is selected; a click that still comes
    // through has nothing to send.
    if (files.isEmpty()) {
        qWarning("Delegate returned nil or empty array from selectedFileForExportBar:");
        return;
    }
    exportButtonReceivedFiles(button, files);
}

// Prepares the panel now but leaves running it to the delegate, later. The result true means that
// the request was taken, and OVLExportButton::performDrop() accepts the drop by it; it tells
// nothing of how the export ends.
bool OVLExportBar::exportButtonReceivedFiles(OVLExportButton *button, const QStringList &paths)
{
    auto panel = std::make_shared<OVLExportPanel>(button->destination());
    panel->setLocalFilePaths(paths);
    schedule(Request{paths, panel, nullptr});
    return true;
}

void OVLExportBar::exportButtonReceivedFilesForShortcut(OVLExportButton *, const QStringList &paths,
                                                        const OVLExportShortcut::Ptr &shortcut)
{
    if (!shortcut)
        return;
    // The copy holds the shortcut as it was at the drop: the listed object can still change before
    // the request is delivered, for instance when the Control key flips its panel flag.
    const OVLExportShortcut::Ptr copy = shortcut->copy();
    // A shortcut that wants its panel becomes a panel request filled from its exporter, and the
    // delegate gets no shortcut. Without an exporter there is nothing to fill a panel from, so it
    // goes the direct way.
    if (copy->showsPanel() && copy->exporter()) {
        std::shared_ptr<OVLExportPanel> panel = OVLExportPanel::initWithTemplate(copy->exporter());
        panel->setLocalFilePaths(paths);
        schedule(Request{paths, panel, nullptr});
    } else {
        schedule(Request{paths, nullptr, copy});
    }
}

void OVLExportBar::schedule(Request request)
{
    // The request travels by value, so its shared pointers keep the panel or shortcut alive while
    // it waits. If the bar is destroyed in that time, the QPointer reads null and the request is
    // dropped.
    QPointer<OVLExportBar> self(this);
    OVLDraggedFiles::performLater(this, [self, request] {
        if (self)
            self->_notifyDelegate(request);
    });
}

void OVLExportBar::_notifyDelegate(const Request &request)
{
    // Checked again because the delegate may have been taken away since the click or drop.
    if (!mDelegate)
        return;
    // A request carries either a shortcut or a panel. The panel goes out as a plain pointer whose
    // owner is the request, so the delegate must not count on it after the call returns.
    if (request.shortcut)
        mDelegate->exportBarFilesSentToShortcut(this, request.paths, request.shortcut);
    else if (request.panel)
        mDelegate->exportBarPanelShouldRun(this, request.panel.get(), request.paths);
}

void OVLExportBar::editShortcuts() { OVLExportShortcutEditor::sharedEditor()->runEditorModalForWindow(window()); }

// ---- exports of the process

bool OVLExportBar::phoneExportInProgress() const
{
    for (auto it = mRunning.cbegin(); it != mRunning.cend(); ++it)
        if (it.value())
            return true;
    return false;
}

void OVLExportBar::exportBegan(const plat::Notification &notification)
{
    // A start without a poster could not be matched with its end, and a second start of the same
    // exporter changes nothing.
    if (!notification.object || mRunning.contains(notification.object))
        return;
    // The poster is a live exporter while its notice is delivered.
    const auto *exporter = static_cast<const OVLExporter *>(notification.object);
    // Noted now, so that exportDone() gets by with the poster's address and does not have to touch
    // the object.
    const bool phone = exporter->destination() == OVLExportDestination::iPhoneDestination();
    mRunning.insert(notification.object, phone);
    updateSpinner();
    // Runs after the insert, since buttonEnabled() looks into mRunning through
    // phoneExportInProgress().
    if (phone)
        _determineiPhoneEnabledState();
}

void OVLExportBar::exportDone(const plat::Notification &notification)
{
    // Only the first end of an export that was seen starting counts.
    const auto it = mRunning.constFind(notification.object);
    if (it == mRunning.cend())
        return;
    // Read before erase() makes the iterator invalid. The entry has to go before the refresh
    // below, or the phone button would still find its export running.
    const bool phone = it.value();
    mRunning.erase(it);
    updateSpinner();
    if (phone)
        _determineiPhoneEnabledState();
}

void OVLExportBar::updateSpinner()
{
    // Acts on the change between none and some: a second export starting beside the first leaves
    // the animation alone, and of two running exports the last to end stops it.
    if (!mRunning.isEmpty() && !mSpinner->isAnimating())
        mSpinner->startAnimation();
    else if (mRunning.isEmpty() && mSpinner->isAnimating())
        mSpinner->stopAnimation();
}

void OVLExportBar::_numberOfDevicesChanged()
{
    // In buttonEnabled() the counts bear on these two destinations alone, so the other buttons
    // keep their state.
    for (OVLExportButton *button : mButtons)
        if (button->destination() == OVLExportDestination::iPodDestination() ||
            button->destination() == OVLExportDestination::iPhoneDestination())
            button->setEnabled(buttonEnabled(button->destination()));
    emit buttonsChanged();
}

void OVLExportBar::_determineiPhoneEnabledState()
{
    for (OVLExportButton *button : mButtons)
        if (button->destination() == OVLExportDestination::iPhoneDestination())
            button->setEnabled(buttonEnabled(button->destination()));
    emit buttonsChanged();
}
