/*
 * Adds the server settings to the remote export dialog: protocol menu, host field, login fields
 * and the Advanced sheet. One table links a menu tag to an exporter class and is read in both
 * directions, to create an exporter for a tag and to find the tag of a loaded one. The host field
 * holds host and port in one text, which takeHostField() splits into the exporter and
 * showHostField() joins again for display. Switching the protocol makes a new exporter and carries
 * the login settings over, while loading an exporter selects the tag that fits it. Before a
 * connection is made, the typed text is checked and written to the exporter.
 */
#include "OVLServerPanelController.h"

#include "OVLBonjourController.h"
#include "OVLExporterProxy.h"
#include "OVLSummaryView.h"

#include "LocalizedString.h"
#include "OVLServerConnection.h"
#include "OVLServerExporter.h"

#include <QCheckBox>
#include <QDialogButtonBox>
#include <QFormLayout>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSpinBox>
#include <QRegularExpression>
#include <QVBoxLayout>

#include <algorithm>

namespace {

QString loc(const char *key)
{
    return plat::localizedString(QString::fromUtf8(key), QStringLiteral("OVLExporter"));
}

// One menu entry. Several rows share the class OVLNFSExporter and differ only in volumeProtocol,
// so class and number together identify a row.
struct ProtocolRow {
    const char *title;
    const char *className;
    int volumeProtocol; // the network-volume exporter's protocol; -1: another exporter
};

// Indexed by tag.
const ProtocolRow kProtocols[] = {
    {"Automatic", "OVLServerExporter", -1}, {"FTP", "OVLFTPExporter", -1}, {"SFTP", "OVLSFTPExporter", -1},
    {"AFP", "OVLNFSExporter", 2},           {"SMB", "OVLNFSExporter", 1},  {"SCP", "OVLSCPExporter", -1},
    {"NFS", "OVLNFSExporter", 0},
};

// The network-volume exporter's own protocol (0 NFS, 1 SMB, 2 AFP).
const QString kVolumeProtocolKey = QStringLiteral("protocol");

} // namespace

// Copies without asking whether either side knows the key. Callers test respondsToKey() first for
// settings that only some exporters have.
void CopyKey(const OVLExporter &source, OVLExporter &target, const QString &key)
{
    target.setValueForKey(source.valueForKey(key), key);
}

OVLServerPanelController::OVLServerPanelController()
    : OVLRemotePanelController(OVLExportDestination::serverDestination(), QStringLiteral("Server Panel"),
                               loc("Move File to Server..."), loc("Export to Server..."))
{
    mProtocol = new QComboBox(mSettingsAndBrowserGroup);
    mProtocol->setObjectName(QStringLiteral("mProtocol"));
    for (int tag = 0; tag < int(std::size(kProtocols)); ++tag) {
        // Items are added in tag order, so the tag is also the item's index, which setItemData()
        // below relies on. Writing 0 to the role Qt::UserRole - 1, where the combo box's standard
        // model keeps the item flags, disables the entry.
        mProtocol->addItem(loc(kProtocols[tag].title), tag);
        // A protocol whose exporter this program lacks cannot be chosen.
        if (!OVLExporter::newInstanceOfClass(QString::fromLatin1(kProtocols[tag].className)))
            mProtocol->setItemData(tag, 0, Qt::UserRole - 1);
    }
    auto *protocolRow = new QHBoxLayout;
    protocolRow->addWidget(mProtocol);
    mProtocolIndicator = new QLabel(mSettingsAndBrowserGroup);
    mProtocolIndicator->setObjectName(QStringLiteral("mProtocolIndicator"));
    protocolRow->addWidget(mProtocolIndicator, 1);
    mAdvancedButton = new QPushButton(loc("Advanced..."), mSettingsAndBrowserGroup);
    mAdvancedButton->setObjectName(QStringLiteral("mAdvancedButton"));
    protocolRow->addWidget(mAdvancedButton);
    settingsForm()->addRow(loc("Protocol:"), protocolRow);

    mHostnameField = new QComboBox(mSettingsAndBrowserGroup);
    mHostnameField->setObjectName(QStringLiteral("mHostnameField"));
    mHostnameField->setEditable(true);
    // Return in the field would otherwise add the typed text to the list.
    mHostnameField->setInsertPolicy(QComboBox::NoInsert);
    mHostnameField->setMinimumWidth(260);
    settingsForm()->addRow(loc("Server:"), mHostnameField);
    // The host gets no bound field like these two, because its text may also contain a port and
    // has to be split first.
    addBoundField(loc("User name:"), QStringLiteral("username"), false, false);
    addBoundField(loc("Password:"), QStringLiteral("password"), true, false);

    mBonjourController = new OVLBonjourController(mHostnameField, this);
    // A new host or port (typed or chosen) clears the chosen path.
    connect(mHostnameField, &QComboBox::editTextChanged, this, [this](const QString &text) {
        // The signal also comes when showHostField() sets the text. The exporter then already
        // holds the same host and port, nothing counts as changed, and the path is kept.
        if (takeHostField(text))
            clearPath();
    });
    connect(mExporterProxy, &OVLExporterProxy::contentChanged, this, &OVLServerPanelController::showHostField);
    // activated is emitted for the user's choice but not for setCurrentIndex(), so selectTag()
    // does not start a protocol change and replace an exporter just loaded.
    connect(mProtocol, &QComboBox::activated, this, [this](int index) { protocolChanged(mProtocol->itemData(index).toInt()); });
    connect(mAdvancedButton, &QPushButton::clicked, this, &OVLServerPanelController::showAdvancedSheet);
    loadBonjourForTag(0);
}

OVLServerPanelController::~OVLServerPanelController()
{
    // Runs before the base destructor, which deletes the dialog that is the sheet's parent.
    delete mAdvancedSheet;
}

QString OVLServerPanelController::classNameForTag(int tag)
{
    // A tag outside the table, such as the -1 of an unknown exporter, gives an empty name.
    return tag >= 0 && tag < int(std::size(kProtocols)) ? QString::fromLatin1(kProtocols[tag].className) : QString();
}

QStringList OVLServerPanelController::bonjourServicesForTag(int tag)
{
    // Automatic looks for three kinds of service at once. SMB (4), NFS (6) and unknown tags have
    // none to look for and get an empty list.
    switch (tag) {
    case 0:
        return {OVLFTPBonjourService, OVLSFTPBonjourService, OVLAFPBonjourService};
    case 1:
        return {OVLFTPBonjourService};
    case 2:
        return {OVLSFTPBonjourService};
    case 3:
        return {OVLAFPBonjourService};
    case 5:
        return {OVLSSHBonjourService};
    default:
        return {};
    }
}

// Splits the typed text into host and port. "files.example:2222" gives "files.example" and 2222,
// "[2001:db8::1]:2222" gives "2001:db8::1" and 2222, and a bare "2001:db8::1" is all host. A colon
// with nothing after it, as in "files.example:", counts as no port.
OVLServerPanelController::HostAndPort OVLServerPanelController::splitHostAndPort(const QString &text)
{
    const QString typed = text.trimmed();
    HostAndPort split{typed};
    QString port;
    if (typed.startsWith(QLatin1Char('['))) {
        const qsizetype close = typed.indexOf(QLatin1Char(']'));
        const QString rest = close < 0 ? QString() : typed.mid(close + 1);
        // Rejects "[::1" and "[::1]x". portText stays empty here, so validateBeforeConnect()
        // complains about the server name and not about a port.
        if (close < 0 || !(rest.isEmpty() || rest.startsWith(QLatin1Char(':')))) {
            split.valid = false;
            return split;
        }
        split.host = typed.mid(1, close - 1);
        // Drops the colon after the bracket; an empty rest stays empty and means no port.
        port = rest.mid(1);
    } else if (typed.count(QLatin1Char(':')) == 1) {
        split.host = typed.section(QLatin1Char(':'), 0, 0);
        port = typed.section(QLatin1Char(':'), 1);
    } // Two colons or more: an IPv6 address, which names no port without brackets.
    if (port.isEmpty())
        return split;
    split.portText = port;
    bool number = false;
    split.port = port.toInt(&number);
    // toInt() also accepts a sign: "+22" would pass as 22, and the digit test turns it down.
    // "70000" fails the range and "22x" the conversion.
    split.valid = number && split.port >= 1 && split.port <= 65535 &&
                  std::all_of(port.cbegin(), port.cend(), [](QChar c) { return c.isDigit(); });
    // Callers see port 0 for a bad port, while portText keeps what was typed for the message.
    if (!split.valid)
        split.port = 0;
    return split;
}

QString OVLServerPanelController::joinHostAndPort(const QString &host, int port)
{
    if (port <= 0)
        return host;
    // An address with colons needs brackets: without them "2001:db8::1" and port 2222 would read
    // back as one longer address.
    return (host.contains(QLatin1Char(':')) ? QLatin1Char('[') + host + QLatin1Char(']') : host) + QLatin1Char(':') +
           QString::number(port);
}

namespace {

// The port the exporter's protocol uses unless told another; 0 when unknown.
int usualPort(const OVLExporter &exporter)
{
    // An exporter of another type has no usual port here. The resulting 0 is also what an unset
    // port reads as.
    const auto *ported = dynamic_cast<const OVLRemotePortExporter *>(&exporter);
    return ported ? OVLServerDefaultPort(ported->protocolNumber()) : 0;
}

} // namespace

int OVLServerPanelController::unusualPort(const OVLExporter &exporter)
{
    // Returns 0 when there is no port worth showing. With a usual port of 22, a stored 22 and a
    // stored 0 both give 0, and 2222 gives 2222.
    const int port = exporter.valueForKey(QStringLiteral("port")).toInt();
    return port == usualPort(exporter) ? 0 : port;
}

// Writes the field's text into the exporter and returns whether host or port really changed. The
// caller clears the chosen path on that answer.
bool OVLServerPanelController::takeHostField(const QString &text)
{
    const auto exporter = mExporterProxy->content();
    if (!exporter)
        return false;
    const HostAndPort typed = splitHostAndPort(text);
    bool changed = false;
    // Text that does not split properly is kept whole as the host, and the stored port is left
    // alone.
    const QString host = typed.valid ? typed.host : text;
    // Comparing first keeps an unchanged host from being set again, which validateBeforeConnect()
    // counts on.
    if (exporter->valueForKey(QStringLiteral("host")).toString() != host) {
        exporter->setValueForKey(host, QStringLiteral("host"));
        changed = true;
    }
    // A field without a port means the protocol's usual one, which Advanced then shows too.
    const int usual = usualPort(*exporter);
    // With a usual port of 22, "files" and "files:22" both want 0, and "files:2222" wants 2222.
    // Going back from "files:2222" to "files" thus stores 22 below.
    const int wanted = typed.port == usual ? 0 : typed.port;
    if (typed.valid && exporter->respondsToKey(QStringLiteral("port")) && unusualPort(*exporter) != wanted) {
        exporter->setValueForKey(wanted ? wanted : usual, QStringLiteral("port"));
        changed = true;
    }
    return changed;
}

void OVLServerPanelController::showHostField()
{
    const auto exporter = mExporterProxy->content();
    const QString host = exporter ? exporter->valueForKey(QStringLiteral("host")).toString() : QString();
    const int port = exporter ? unusualPort(*exporter) : 0;
    // What the user typed stays as typed while it says the same ("host:22" for SSH); a port the
    // protocol takes none of stays too, so that connecting can say where the port goes.
    const HostAndPort shown = splitHostAndPort(mHostnameField->currentText());
    const bool ported = exporter && exporter->respondsToKey(QStringLiteral("port"));
    // Typed "files:22" with usual port 22 counts as port 0 and matches the exporter, so the text
    // stays. For an exporter without a port the typed one is not compared. The exporter is
    // dereferenced only when ported is true, so a null one is no problem here.
    const bool same = shown.valid && shown.host == host &&
                      (!ported || (shown.port == usualPort(*exporter) ? 0 : shown.port) == port);
    if (!same)
        mHostnameField->setEditText(joinHostAndPort(host, port));
}

int OVLServerPanelController::tagForExporter(const OVLExporter &exporter)
{
    const QString name = exporter.className();
    // Other classes get -1, the number in their table rows. An OVLNFSExporter with protocol 1
    // matches the SMB row and gives tag 4.
    const int volume = name == QLatin1String("OVLNFSExporter") ? exporter.valueForKey(kVolumeProtocolKey).toInt() : -1;
    for (int tag = 0; tag < int(std::size(kProtocols)); ++tag)
        if (name == QLatin1String(kProtocols[tag].className) && volume == kProtocols[tag].volumeProtocol)
            return tag;
    // No row fits: selectTag() then leaves the menu without a selection.
    return -1;
}

QString OVLServerPanelController::freshClassName() const
{
    const int tag = protocolTag();
    // A menu without a selection counts as Automatic.
    const QString preferred = classNameForTag(tag < 0 ? 0 : tag);
    // Creating an instance is the test for whether the class exists in this program; the instance
    // itself is dropped.
    if (OVLExporter::newInstanceOfClass(preferred))
        return preferred;
    // The best-available exporter may be missing from this program: the first protocol it has.
    for (const auto &row : kProtocols)
        if (OVLExporter::newInstanceOfClass(QString::fromLatin1(row.className)))
            return QString::fromLatin1(row.className);
    // Nothing is available. The name is returned all the same: newContent() then fails in
    // runModalWithFiles(), which shows it in its message.
    return preferred;
}

int OVLServerPanelController::protocolTag() const
{
    // Without a selection the item data would convert to 0, which is the tag of Automatic.
    return mProtocol->currentIndex() < 0 ? -1 : mProtocol->currentData().toInt();
}

void OVLServerPanelController::selectTag(int tag)
{
    // findData() gives -1 for an unknown tag, and that clears the selection.
    mProtocol->setCurrentIndex(mProtocol->findData(tag));
}

void OVLServerPanelController::setAdvancedOptionsAvailable(bool available)
{
    mAdvancedOptionsAvailable = available;
    mAdvancedButton->setEnabled(available);
}

void OVLServerPanelController::loadBonjourForTag(int tag)
{
    mBonjourController->setServices(bonjourServicesForTag(tag));
}

void OVLServerPanelController::protocolChanged(int tag)
{
    // Held here because newContent() replaces the proxy's content, and the settings are copied
    // from the old exporter afterwards.
    const OVLExporter::Ptr old = mExporterProxy->content();
    loadBonjourForTag(tag);
    selectTag(tag);
    mExporterProxy->setObjectClassName(classNameForTag(tag));
    if (!mExporterProxy->newContent())
        return;
    const OVLExporter::Ptr fresh = mExporterProxy->content();
    // AFP, SMB and NFS share one class, so the new exporter has to be told which of them it stands
    // for.
    if (tag >= 0 && tag < int(std::size(kProtocols)) && kProtocols[tag].volumeProtocol >= 0)
        fresh->setValueForKey(kProtocols[tag].volumeProtocol, kVolumeProtocolKey);
    setAdvancedOptionsAvailable(tag != 0);
    if (old) {
        // The host is copied before the password because setting a host reloads the secret from
        // the keyring; the other way round, a typed password could be overwritten.
        for (const QString &key : {QStringLiteral("host"), QStringLiteral("username"), QStringLiteral("password"),
                                   QStringLiteral("deletesOriginalFiles")})
            CopyKey(*old, *fresh, key);
        // Both sides have to know the key, as not every protocol offers SSH keys. The passphrase
        // goes along with the setting it belongs to.
        if (old->respondsToKey(QStringLiteral("useKeyAuthentication")) && fresh->respondsToKey(QStringLiteral("useKeyAuthentication"))) {
            CopyKey(*old, *fresh, QStringLiteral("useKeyAuthentication"));
            CopyKey(*old, *fresh, QStringLiteral("keyPassphrase"));
        }
        if (old->respondsToKey(QStringLiteral("guestAccount")) && fresh->respondsToKey(QStringLiteral("guestAccount")))
            CopyKey(*old, *fresh, QStringLiteral("guestAccount"));
        // SFTP and SCP speak to the same SSH server: its port holds for both.
        if (isSSHTag(tagForExporter(*old)) && isSSHTag(tag) && old->respondsToKey(QStringLiteral("port")) &&
            fresh->respondsToKey(QStringLiteral("port")))
            CopyKey(*old, *fresh, QStringLiteral("port"));
    }
    fresh->setUsesKeychain(true);
    // The fields and the path view show the settings carried over.
    mExporterProxy->setContent(fresh);
    // The path is not among the settings carried over. This empties it and tells the path view.
    clearPath();
}

void OVLServerPanelController::didLoadExporter(const OVLExporter::Ptr &exporter, bool programatically)
{
    // An exporter that fits no row gives -1: no menu entry is selected and no services are looked
    // for, but Advanced stays enabled.
    const int tag = tagForExporter(*exporter);
    loadBonjourForTag(tag);
    selectTag(tag);
    setAdvancedOptionsAvailable(tag != 0);
    // The password has to be loaded before the fields are refilled. reloadFields() reads the
    // proxy's content, so the exporter passed in should already be that content, as
    // runModalWithFiles() arranges.
    exporter->loadPasswordFromKeychain();
    reloadFields();
    // Picked by the user, an entry connects at once. In a programmatic load the dialog may not be
    // up yet, and the caller connects later.
    if (!programatically)
        mBrowserController->connectToServer();
}

void OVLServerPanelController::browserDidConnect()
{
    // Automatic does not say which protocol was used, so the label does: a protocol name "SFTP"
    // shows as "via sftp". For a protocol chosen by hand the label is cleared.
    if (protocolTag() == 0)
        mProtocolIndicator->setText(loc("via %@").replace(QStringLiteral("%@"), mBrowserController->protocolName().toLower()));
    else
        mProtocolIndicator->clear();
    // Hidden while connected; browserDidDisconnect() shows it again.
    pathView()->hide();
}

bool OVLServerPanelController::validateBeforeConnect()
{
    const QString text = mHostnameField->currentText().trimmed();
    const HostAndPort typed = splitHostAndPort(text);
    const QString host = typed.host;
    const bool url = text.contains(QStringLiteral("://"));
    const bool spaces = host.contains(QRegularExpression(QStringLiteral("\\s")));
    // Blames the port only if the host part is acceptable: "files:22x" names "22x" in the message.
    // The remaining bad inputs fall through to the next test.
    if (!host.isEmpty() && !url && !spaces && !host.contains(QLatin1Char('/')) && !typed.valid && !typed.portText.isEmpty()) {
        showAlert(loc("Couldn't connect"),
                  loc("\"%@\" is not a port. A port is a number from 1 to 65535, typed after the server's name and a "
                      "colon (\"files.example:2222\").")
                      .replace(QStringLiteral("%@"), typed.portText));
        return false;
    }
    if (host.isEmpty() || url || spaces || host.contains(QLatin1Char('/')) || !typed.valid) {
        showAlert(loc("Couldn't connect"),
                  text.isEmpty() ? loc("Enter the name or address of the server.")
                                 : loc("\"%@\" is not a server name. Enter only the server's name or address, without "
                                       "spaces, protocol or folder, and a port after a colon where the server uses "
                                       "another (\"files.example:2222\", \"[2001:db8::1]:2222\").")
                                       .replace(QStringLiteral("%@"), text));
        return false;
    }
    const auto exporter = mExporterProxy->content();
    // The exporter has no place for a port, and takeHostField() would leave it out without a word.
    // So "files:2222" is refused here and the user is told why.
    if (typed.port && exporter && !exporter->respondsToKey(QStringLiteral("port"))) {
        showAlert(loc("Couldn't connect"),
                  loc("The protocol chosen connects only on its usual port. To reach the server on port %@, choose "
                      "its protocol (FTP, SFTP or SCP) in the Protocol menu.")
                      .replace(QStringLiteral("%@"), QString::number(typed.port)));
        return false;
    }
    // Setting the host reloads the secret from the keyring: only a new host may replace the
    // password the user typed.
    takeHostField(text);
    return true;
}

void OVLServerPanelController::showAdvancedSheet()
{
    // Closing a sheet only hides it, so the previous one is removed here. Each opening builds a
    // new sheet, as the options depend on the current exporter.
    delete mAdvancedSheet;
    const auto exporter = mExporterProxy->content();
    if (!exporter)
        return;
    mAdvancedSheet = new QDialog(mExportPanel);
    mAdvancedSheet->setObjectName(QStringLiteral("mAdvancedSheet"));
    mAdvancedSheet->setWindowModality(Qt::WindowModal);
    auto *layout = new QVBoxLayout(mAdvancedSheet);
    auto *form = new QFormLayout;
    // The options are bound to the exporter: OK and Cancel only close the sheet.
    if (exporter->respondsToKey(QStringLiteral("port"))) {
        auto *port = new QSpinBox(mAdvancedSheet);
        port->setObjectName(QStringLiteral("mPortField"));
        // 0 is the minimum, and a spin box shows its special text at the minimum, so 0 reads as
        // "Default".
        port->setRange(0, 65535);
        port->setSpecialValueText(loc("Default"));
        // Set before the signal is connected, so that showing the stored port does not write it
        // back.
        port->setValue(exporter->valueForKey(QStringLiteral("port")).toInt());
        // The Server field shows the port too.
        connect(port, &QSpinBox::valueChanged, this, [this, exporter](int v) {
            exporter->setValueForKey(v, QStringLiteral("port"));
            // The sheet keeps writing to the exporter it was opened for. If the proxy holds
            // another one by now, the Server field belongs to that one and is left alone.
            if (exporter == mExporterProxy->content())
                showHostField();
        });
        form->addRow(loc("Port:"), port);
    }
    const struct {
        const char *key, *title;
    } boxes[] = {{"useKeyAuthentication", "Log in with my SSH key"}, {"guestAccount", "Connect as guest"}};
    for (const auto &b : boxes) {
        const QString key = QString::fromLatin1(b.key);
        // A box appears only for a setting the exporter has.
        if (!exporter->respondsToKey(key))
            continue;
        auto *box = new QCheckBox(loc(b.title), mAdvancedSheet);
        box->setObjectName(key);
        box->setChecked(exporter->valueForKey(key).toBool());
        // Only the guest box can be disabled, when guestAccountAllowed() says no; the SSH key box
        // stays enabled.
        box->setEnabled(key != QLatin1String("guestAccount") || guestAccountAllowed());
        connect(box, &QCheckBox::toggled, this, [exporter, key](bool on) { exporter->setValueForKey(on, key); });
        form->addRow(QString(), box);
    }
    // Neither a port nor a box was added; a line of text keeps the sheet from being empty.
    if (form->rowCount() == 0)
        form->addRow(new QLabel(loc("This protocol has no further options."), mAdvancedSheet));
    layout->addLayout(form);
    auto *buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, mAdvancedSheet);
    connect(buttons, &QDialogButtonBox::accepted, mAdvancedSheet, [this] { mAdvancedSheet->done(1); });
    connect(buttons, &QDialogButtonBox::rejected, mAdvancedSheet, [this] { mAdvancedSheet->done(0); });
    layout->addWidget(buttons);
    mAdvancedSheet->open();
}
