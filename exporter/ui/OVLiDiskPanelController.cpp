#include "OVLiDiskPanelController.h"

#include "OVLExporterProxy.h"
#include "OVLSummaryView.h"

#include "LocalizedString.h"

#include <QCheckBox>
#include <QFormLayout>
#include <QGroupBox>
#include <QSignalBlocker>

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
    const auto exporter = mExporterProxy->content();
    if (!exporter)
        return;
    exporter->setValueForKey(on, QStringLiteral("useStoredLogin"));
    // The member name and password change with the login: the stored one's, or the keyring's.
    reloadFields();
    // Without a stored login the box cannot stay on.
    const bool stored = exporter->valueForKey(QStringLiteral("useStoredLogin")).toBool();
    if (mUseSystemLoginCheckbox->isChecked() != stored) {
        const QSignalBlocker block(mUseSystemLoginCheckbox);
        mUseSystemLoginCheckbox->setChecked(stored);
    }
}

void OVLiDiskPanelController::prepareFreshExporter()
{
    didLoadExporter(mExporterProxy->content(), true);
}

void OVLiDiskPanelController::didLoadExporter(const OVLExporter::Ptr &exporter, bool programatically)
{
    // The browser connects with a copy made now: the password has to be in it.
    exporter->loadPasswordFromKeychain();
    reloadFields();
    if (!programatically)
        mBrowserController->connectToServer();
}

void OVLiDiskPanelController::browserDidConnect()
{
    pathView()->hide();
}
