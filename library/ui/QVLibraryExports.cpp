// The library window's side of the export bar: the files it sends, the panels it runs and the
// exports it shows in the activity panel.
#include "QVLibrary.h"

#include "OVLActivityView.h"
#include "OVLExportActivityItem.h"
#include "OVLExportPanel.h"
#include "QVActivityPanel.h"
#include "QVLibraryActivity.h"

#include "Defaults.h"

#include <QBoxLayout>
#include <QFileInfo>

namespace {
const QString kExportBarDestinationsKey = QStringLiteral("ExportBarDestinations2");
} // namespace

void QVLibrary::loadExportBar(QWidget *central)
{
    mExportBar = new OVLExportBar(central);
    mExportBar->setDelegate(this);
    // The bar's own destinations with every device destination, in the window's order; a stored
    // choice then replaces them.
    const bool neverQuit = mDefaults && !mDefaults->value(QStringLiteral("LastVersionLaunched")).isValid();
    QStringList identifiers;
    for (OVLExportDestination *destination : mExportBar->destinationTypes())
        identifiers << destination->identifier();
    QList<OVLExportDestination *> types;
    for (const QString &identifier : exportBarDestinations(identifiers, false))
        if (OVLExportDestination *destination = OVLExportDestination::destinationWithIdentifier(identifier))
            types << destination;
    mExportBar->setDestinationTypes(types);
    mExportBar->setDestinationsAutosaveName(kExportBarDestinationsKey);
    // Until the program has quit once, the phone is always offered.
    types = mExportBar->destinationTypes();
    if (neverQuit && !types.contains(OVLExportDestination::iPhoneDestination())) {
        types << OVLExportDestination::iPhoneDestination();
        mExportBar->setDestinationTypes(types);
    }
    if (auto *box = qobject_cast<QBoxLayout *>(central->layout()))
        box->addWidget(mExportBar);
    connect(this, &QVLibrary::trackSelectionChanged, this, &QVLibrary::updateExportBar);
    updateExportBar();
}

void QVLibrary::setLibraryActivity(QVLibraryActivity *activity) { mActivity = activity; }

void QVLibrary::updateExportBar()
{
    if (mExportBar)
        mExportBar->setEnabled(!selectedTracks().isEmpty());
}

QStringList QVLibrary::selectedFilesForExportBar(OVLExportBar *)
{
    QStringList paths;
    for (const QVariantMap &track : selectedTracks()) {
        OVLFileRef::Ptr file = track.value(QStringLiteral("Original")).value<OVLFileRef::Ptr>();
        if (!file)
            file = track.value(QStringLiteral("Cached")).value<OVLFileRef::Ptr>();
        if (file && !file->path().isEmpty())
            paths << file->path();
    }
    return paths;
}

void QVLibrary::exportBarPanelShouldRun(OVLExportBar *, OVLExportPanel *panel, const QStringList &paths)
{
    if (!panel)
        return;
    QStringList names;
    for (const QString &path : paths)
        names << QFileInfo(path).fileName();
    panel->setLocalFileDisplayNames(names);
    if (names.size() == 1)
        panel->setRequiredFileType(QFileInfo(names.first()).suffix());
    plat::Error error;
    const OVLExporter::Ptr exporter = panel->runModal(&error);
    if (!exporter) {
        if (!error.domain.isEmpty())
            showError(error);
        return;
    }
    runOVLExporter(exporter);
}

void QVLibrary::exportBarFilesSentToShortcut(OVLExportBar *, const QStringList &paths, const OVLExportShortcut::Ptr &shortcut)
{
    const OVLExporter::Ptr exporter = shortcut ? shortcut->exporter() : nullptr;
    if (!exporter || !exporter->setLocalFilePaths(paths))
        return;
    runOVLExporter(exporter);
}

bool QVLibrary::runOVLExporter(const OVLExporter::Ptr &exporter)
{
    if (!exporter || exporter->localFileRefs().isEmpty())
        return false;
    QImage icon;
    if (OVLExportDestination *destination = exporter->destination())
        icon.loadFromData(destination->icon());
    auto *item = new OVLExportActivityItem(exporter, icon);
    if (mActivity)
        mActivity->activityPanel()->view()->addActivityItem(item);
    plat::Error error;
    const bool started = exporter->exportFiles(&error);
    if (!started)
        item->displayError(error.localizedDescription());
    if (mActivity)
        mActivity->showActivityPanelForWork();
    else if (!started)
        delete item;
    return started;
}
