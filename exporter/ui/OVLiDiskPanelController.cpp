#include "OVLiDiskPanelController.h"

#include "OVLExporterProxy.h"
#include "OVLSummaryView.h"

#include "LocalizedString.h"

#include <QCheckBox>
#include <QFormLayout>
#include <QGroupBox>

namespace {
QString loc(const char *key)
{
    return plat::localizedString(QString::fromUtf8(key), QStringLiteral("OVLExporter"));
}
} // namespace

OVLiDiskPanelController::OVLiDiskPanelController()
    : OVLRemotePanelController(OVLExportDestination::iDiskDestination(), QStringLiteral("iDisk Panel"),
                               loc("Move File to iDisk..."), loc("Export to iDisk..."))
{
    // A new member name points somewhere else: the chosen path goes.
    addBoundField(loc("Member name:"), QStringLiteral("username"), false, true);
    addBoundField(loc("Password:"), QStringLiteral("password"), true, false);
    mUseSystemLoginCheckbox = new QCheckBox(loc("Use the stored login"), mSettingsAndBrowserGroup);
    mUseSystemLoginCheckbox->setObjectName(QStringLiteral("mUseSystemLoginCheckbox"));
    settingsForm()->addRow(QString(), mUseSystemLoginCheckbox);
    connect(mUseSystemLoginCheckbox, &QCheckBox::toggled, this, &OVLiDiskPanelController::toggleUseSystemLogin);
    connect(mExporterProxy, &OVLExporterProxy::contentChanged, this, [this] {
        const auto exporter = mExporterProxy->content();
        const QVariant stored = exporter ? exporter->valueForKey(QStringLiteral("useStoredLogin")) : QVariant();
        mUseSystemLoginCheckbox->setEnabled(stored.isValid());
        mUseSystemLoginCheckbox->setChecked(stored.toBool());
    });
}

void OVLiDiskPanelController::toggleUseSystemLogin(bool on)
{
    if (const auto exporter = mExporterProxy->content())
        exporter->setValueForKey(on, QStringLiteral("useStoredLogin"));
}

void OVLiDiskPanelController::prepareFreshExporter()
{
    didLoadExporter(mExporterProxy->content(), true);
}

void OVLiDiskPanelController::didLoadExporter(const OVLExporter::Ptr &exporter, bool programatically)
{
    if (!programatically)
        mBrowserController->connectToServer();
    exporter->loadPasswordFromKeychain();
    reloadFields();
}

void OVLiDiskPanelController::browserDidConnect()
{
    pathView()->hide();
}
