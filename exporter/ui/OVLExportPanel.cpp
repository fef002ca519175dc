/*
 * Runs the export dialog of one destination and completes the exporter it yields. The panel makes
 * the controller of a local, server or iDisk destination itself; others come from a process-wide
 * table of factories, consulted when the controller is needed. runModal hands the controller
 * either a copy of the template or just the move flag, then sets the local files, applies the
 * required extension and posts the finished notification. The extension goes into the target path
 * or, for a folder target, through a delegate asked later for the remote name. Destination
 * controllers can share the helpers for the saved window frame and the button row.
 */
#include "OVLExportPanel.h"

#include "OVLLocalPanelController.h"
#include "OVLServerPanelController.h"
#include "OVLiDiskPanelController.h"

#include "Defaults.h"
#include "LocalizedString.h"
#include "NotificationCenter.h"
#include "OVLPathExporter.h"

#include <QBoxLayout>
#include <QDialog>
#include <QFileInfo>
#include <QHash>
#include <QPointer>
#include <QPushButton>
#include <QScreen>

#include <mutex>
#include <unordered_map>

namespace {

// Created on first use, so a registration made during static initialization already finds it. Keys
// are compared by pointer, so a destination must be looked up through the same object it was
// registered with. No lock guards it.
QHash<OVLExportDestination *, OVLExportPanel::ControllerFactory> &controllerFactories()
{
    static QHash<OVLExportDestination *, OVLExportPanel::ControllerFactory> factories;
    return factories;
}

// Names the single file of a folder target with the required extension. Lives as long as the
// process, since exporters keep their delegate without owning it.
class RequiredTypeNamer : public OVLExporterDelegate {
public:
    static RequiredTypeNamer &shared()
    {
        static RequiredTypeNamer namer;
        return namer;
    }
    // Clears out entries whose exporter is gone, so the map does not grow for the life of the
    // process. Requiring a type again for the same exporter replaces the earlier one, and any
    // delegate it had is replaced too.
    void require(const OVLExporter::Ptr &exporter, const QString &type)
    {
        std::lock_guard lock(mLock);
        for (auto it = mTypes.begin(); it != mTypes.end();)
            it = it->second.first.expired() ? mTypes.erase(it) : std::next(it);
        mTypes[exporter.get()] = {exporter, type};
        exporter->setDelegate(this);
    }
    // With type "zip", "/tmp/a.zip" stays "a.zip" and "/tmp/a.tar" becomes "a.tar.zip". The
    // comparison is case-sensitive, so "a.ZIP" becomes "a.ZIP.zip". An exporter without an entry
    // gets the plain file name.
    QString exporterRemoteNameForLocalPath(OVLExporter &exporter, const QString &localPath) override
    {
        QString type;
        {
            std::lock_guard lock(mLock);
            const auto it = mTypes.find(&exporter);
            if (it != mTypes.end())
                type = it->second.second;
        }
        const QString name = QFileInfo(localPath).fileName();
        if (type.isEmpty() || QFileInfo(name).suffix() == type)
            return name;
        return name + QLatin1Char('.') + type;
    }

private:
    std::mutex mLock;
    // The address serves just as a lookup key; the weak_ptr tells whether the exporter still lives
    // without keeping it alive.
    std::unordered_map<const OVLExporter *, std::pair<std::weak_ptr<OVLExporter>, QString>> mTypes;
};

} // namespace

// A second registration for a destination replaces the first; a panel that has already made its
// controller keeps it.
void OVLExportPanel::registerControllerFactory(OVLExportDestination *destination, ControllerFactory factory)
{
    controllerFactories().insert(destination, std::move(factory));
}

bool OVLExportPanel::hasControllerForDestination(const OVLExportDestination *destination)
{
    // The first three need no factory. The const_cast serves the lookup alone, as the table's keys
    // are non-const pointers.
    return destination && (destination == OVLExportDestination::localDestination() ||
                           destination == OVLExportDestination::serverDestination() ||
                           destination == OVLExportDestination::iDiskDestination() ||
                           controllerFactories().contains(const_cast<OVLExportDestination *>(destination)));
}

OVLExportPanel::OVLExportPanel(OVLExportDestination *destination) : mDestination(destination)
{
    // Only the dialog of this panel's own destination is ever shown: the others are not made.
    if (destination == OVLExportDestination::localDestination())
        mLocalPanelController = std::make_unique<OVLLocalPanelController>();
    else if (destination == OVLExportDestination::serverDestination())
        mServerPanelController = std::make_unique<OVLServerPanelController>();
    else if (destination == OVLExportDestination::iDiskDestination())
        miDiskPanelController = std::make_unique<OVLiDiskPanelController>();
}

OVLExportPanel::~OVLExportPanel() = default;

std::unique_ptr<OVLExportPanel> OVLExportPanel::initWithTemplate(const OVLExporter::Ptr &exporter)
{
    // A null exporter gives a panel without a destination, whose runModal fails with the
    // unknown-destination error.
    auto panel = std::make_unique<OVLExportPanel>(exporter ? exporter->destination() : nullptr);
    panel->mTemplate = exporter;
    // Copied into the panel so that setDeletesOriginalFiles can change it for a run without
    // touching the template.
    if (exporter)
        panel->mDeletesOriginals = exporter->deletesOriginalFiles();
    return panel;
}

QStringList OVLExportPanel::localFilePaths() const
{
    QStringList paths;
    for (const auto &ref : mLocalFileRefs)
        paths << ref->path();
    return paths;
}

bool OVLExportPanel::setLocalFilePaths(const QStringList &paths, plat::Error *error)
{
    // Collected aside and assigned after the loop, so a failure at the second of three paths
    // leaves the stored list as it was.
    QList<OVLFileRef::Ptr> refs;
    for (const QString &path : paths) {
        plat::Error refError;
        auto ref = OVLFileRef::fileRefWithPath(path, &refError);
        if (!ref) {
            if (error)
                *error = plat::Error{QStringLiteral("NSCocoaErrorDomain"), 0,
                                     {{QStringLiteral("NSLocalizedDescription"),
                                       QStringLiteral("Bad input path %1. %2").arg(path, refError.localizedDescription())}}};
            return false;
        }
        refs << ref;
    }
    mLocalFileRefs = refs;
    return true;
}

// A built-in destination other than the panel's own has no controller here, so it falls through to
// the factory table and normally ends as null.
OVLExportPanelController *OVLExportPanel::controllerForDestination(OVLExportDestination *destination)
{
    if (!destination)
        return nullptr;
    if (destination == OVLExportDestination::localDestination() && mLocalPanelController)
        return mLocalPanelController.get();
    if (destination == OVLExportDestination::iDiskDestination() && miDiskPanelController)
        return miDiskPanelController.get();
    if (destination == OVLExportDestination::serverDestination() && mServerPanelController)
        return mServerPanelController.get();
    // The media-player library and the iPod share one controller, told its default source.
    const auto factory = controllerFactories().value(destination);
    if (!factory)
        return nullptr;
    // Made on first request and kept for the panel's lifetime, so repeated runs use the same
    // controller and dialog.
    if (!mOtherController)
        mOtherController = factory();
    return mOtherController.get();
}

OVLExporter::Ptr OVLExportPanel::runModal(plat::Error *error)
{
    OVLExportPanelController *controller = controllerForDestination(mDestination);
    if (!controller) {
        if (error)
            *error = plat::Error{QStringLiteral("NSInvalidArgumentException"), 0,
                                 {{QStringLiteral("NSLocalizedDescription"),
                                   QStringLiteral("Unknown OVLExportDestination %1")
                                       .arg(mDestination ? mDestination->identifier() : QStringLiteral("(null)"))}}};
        return nullptr;
    }
    // Display names change what the dialog lists, not what is exported: the exporter gets
    // mLocalFileRefs either way.
    const QStringList names = mLocalFileDisplayNames.isEmpty() ? localFilePaths() : mLocalFileDisplayNames;
    OVLExporter::Ptr exporter;
    if (mTemplate) {
        // A new copy for each run keeps the template unchanged, and the panel's move flag
        // overrides the one stored in it.
        auto copy = mTemplate->copy();
        copy->setDeletesOriginalFiles(mDeletesOriginals);
        exporter = controller->runModalWithFiles(names, mEstimatedSize, copy);
    } else {
        exporter = controller->runModalWithFiles(names, mEstimatedSize, mDeletesOriginals);
    }
    if (exporter) {
        // Must come before applyRequiredFileType, which counts the exporter's files.
        exporter->setLocalFileRefs(mLocalFileRefs);
        applyRequiredFileType(*exporter);
    }
    // Any null from the controller counts as cancelled, even when no dialog appeared, as when the
    // e-mail controller is given an exporter of another class.
    plat::NotificationCenter::defaultCenter().post(OVLExportPanelFinishedNotification, this,
                                                   {{QStringLiteral("userCanceled"), !exporter}});
    return exporter;
}

void OVLExportPanel::applyRequiredFileType(OVLExporter &exporter) const
{
    auto *pathExporter = dynamic_cast<OVLPathExporter *>(&exporter);
    // One extension can only be applied to one file, so an export of none or several keeps its
    // names, as does an exporter that has no path.
    if (!pathExporter || mRequiredFileType.isEmpty() || exporter.localFileRefs().size() != 1)
        return;
    if (!pathExporter->pathIsDir()) {
        // With type "zip", "/x/report" becomes "/x/report.zip" and "/x/a.tar" becomes
        // "/x/a.tar.zip"; a path already ending in ".zip" stays.
        const QString path = pathExporter->path();
        if (QFileInfo(path).suffix() != mRequiredFileType)
            pathExporter->setPath(path + QLatin1Char('.') + mRequiredFileType);
    } else {
        // A folder target: the local file keeps its name, the copy at the destination gets the type.
        RequiredTypeNamer::shared().require(pathExporter->shared_from_this(), mRequiredFileType);
    }
}

int OVLRunPanelWithSavedFrame(QDialog *panel, const QString &autosaveName)
{
    plat::Defaults &defaults = plat::Defaults::standard(OVLExporterApplicationIdentifier());
    const QString frameKey = QStringLiteral("NSWindow Frame ") + autosaveName;
    // A stored "10 20 400 300" means x 10, y 20, width 400, height 300. Any other number of fields
    // is ignored and the panel is centred.
    const QStringList frame = defaults.stringValue(frameKey).split(QLatin1Char(' '), Qt::SkipEmptyParts);
    // Sizes the panel from its layout first, since the centring below needs its real size.
    panel->adjustSize();
    if (frame.size() == 4) {
        panel->setGeometry(frame[0].toInt(), frame[1].toInt(), frame[2].toInt(), frame[3].toInt());
    } else if (QScreen *screen = panel->screen()) {
        // move() places the outer frame, so the centring uses frameGeometry, within the screen
        // area not taken by system bars.
        QRect r = panel->frameGeometry();
        r.moveCenter(screen->availableGeometry().center());
        panel->move(r.topLeft());
    }
    panel->raise();
    const int code = panel->exec();
    // Read after a cancel as well. geometry() leaves out the title bar, as setGeometry expects, so
    // the panel does not drift by its height from run to run.
    const QRect g = panel->geometry();
    defaults.setValue(frameKey, QStringLiteral("%1 %2 %3 %4").arg(g.x()).arg(g.y()).arg(g.width()).arg(g.height()));
    return code;
}

OVLExportPanelController::ButtonRow OVLExportPanelController::addCancelOKRow(QDialog *panel, QBoxLayout *layout,
                                                                             const QString &okTitle,
                                                                             const QString &okName)
{
    auto *buttons = new QHBoxLayout;
    // Takes up the spare width and so pushes both buttons to the right.
    buttons->addStretch(1);
    ButtonRow row;
    // The buttons are children of panel, which deletes them; the returned pointers are valid no
    // longer than that.
    row.cancel = new QPushButton(
        plat::localizedString(QStringLiteral("Cancel"), QStringLiteral("OVLExporter")), panel);
    row.cancel->setObjectName(QStringLiteral("mCancelButton"));
    buttons->addWidget(row.cancel);
    row.ok = new QPushButton(okTitle, panel);
    row.ok->setObjectName(okName);
    buttons->addWidget(row.ok);
    layout->addLayout(buttons);
    return row;
}
