/*
 * Builds a fixed table of eight destination objects and answers lookups from it, by position for
 * the named accessors and by identifier for strings. history() and shortcuts() keep no lists of
 * their own: they filter what OVLExporter and OVLExportShortcut hold by comparing destination
 * pointers, which works because the table's objects are made once and stay alive. An icon is
 * either held as data or produced by a source on first request.
 */
#include "OVLExportDestination.h"

#include "OVLExportShortcut.h"
#include "OVLExporter.h"

#include "LocalizedString.h"

#include <array>
#include <utility>

namespace {

QString text(const char *english)
{
    return plat::localizedString(QString::fromUtf8(english), QStringLiteral("OVLExporter"));
}

// Made once, in the table's order, on first use; never destroyed.
const std::array<OVLExportDestination *, 8> &destinations()
{
    // The order is a contract: the named accessors index this table by number, so the server entry
    // has to stay at 1 and the iPhone entry at 7. Titles are translated here, once, when the table
    // is first used.
    static const std::array<OVLExportDestination *, 8> all = {
        new OVLExportDestination(OVLLocalDestination, text("Local Folder"), text("Save files to a folder on your computer")),
        new OVLExportDestination(OVLServerDestination, text("Remote Server"), text("Send files to any remote server")),
        new OVLExportDestination(OVLiDiskDestination, text("iDisk"), text("Send files to your iDisk")),
        new OVLExportDestination(OVLEmailDestination, text("eMail"), text("Send files via email")),
        new OVLExportDestination(OVLiTunesDestination, text("iTunes"), text("Send files to iTunes")),
        new OVLExportDestination(OVLiPodDestination, text("iPod"), text("Save files to an iPod")),
        new OVLExportDestination(OVLBluetoothDestination, text("Bluetooth"), text("Send files to a Bluetooth device")),
        new OVLExportDestination(OVLiPhoneDestination, text("iPhone"), text("Send files to an iPhone")),
    };
    return all;
}

} // namespace

OVLExportDestination::OVLExportDestination(const QString &identifier, const QString &title,
                                           const QString &longDescription)
    : mDescription(title), mLongDescription(longDescription), mIdentifier(identifier)
{
}

QByteArray OVLExportDestination::icon() const
{
    // The source is taken out of the member before it runs, so it runs at most once, and a nested
    // icon() call from inside it returns the still empty icon instead of recursing.
    if (mIconSource)
        mIcon = std::exchange(mIconSource, nullptr)();
    return mIcon;
}

void OVLExportDestination::setIcon(const QByteArray &png)
{
    // A source still waiting is dropped, or the next icon() would overwrite this image with its
    // result.
    mIconSource = nullptr;
    mIcon = png;
}

void OVLExportDestination::setIconSource(std::function<QByteArray()> source)
{
    // Passing an empty function simply leaves the destination without an icon.
    mIconSource = std::move(source);
    mIcon.clear();
}

OVLExportDestination *OVLExportDestination::localDestination() { return destinations()[0]; }
OVLExportDestination *OVLExportDestination::serverDestination() { return destinations()[1]; }
OVLExportDestination *OVLExportDestination::iDiskDestination() { return destinations()[2]; }
OVLExportDestination *OVLExportDestination::emailDestination() { return destinations()[3]; }
OVLExportDestination *OVLExportDestination::iTunesDestination() { return destinations()[4]; }
OVLExportDestination *OVLExportDestination::iPodDestination() { return destinations()[5]; }
OVLExportDestination *OVLExportDestination::bluetoothDestination() { return destinations()[6]; }
OVLExportDestination *OVLExportDestination::iPhoneDestination() { return destinations()[7]; }

QList<OVLExportDestination *> OVLExportDestination::allDestinations()
{
    return QList<OVLExportDestination *>(destinations().begin(), destinations().end());
}

OVLExportDestination *OVLExportDestination::destinationWithIdentifier(const QString &identifier)
{
    // An exact, case-sensitive match against the current identifier, so setIdentifier() changes
    // what is found here.
    for (OVLExportDestination *d : destinations()) {
        if (d->identifier() == identifier)
            return d;
    }
    return nullptr;
}

QList<std::shared_ptr<OVLExporter>> OVLExportDestination::history() const
{
    QList<std::shared_ptr<OVLExporter>> result;
    for (const auto &exporter : OVLExporter::history()) {
        if (exporter->destination() == this)
            result.append(exporter);
    }
    return result;
}

QList<std::shared_ptr<OVLExportShortcut>> OVLExportDestination::shortcuts() const
{
    QList<std::shared_ptr<OVLExportShortcut>> result;
    for (const auto &shortcut : OVLExportShortcut::visibleShortcutsFromPrefs()) {
        // The shortcuts are decoded from the preferences on each call, so two calls never return
        // the same objects.
        if (shortcut->exporter() && shortcut->exporter()->destination() == this)
            result.append(shortcut);
    }
    return result;
}

int OVLExportDestination::compare(const OVLExportDestination &other) const
{
    // Case is folded but the user's locale is not consulted, so accented titles sort by character
    // value.
    return QString::compare(mDescription, other.mDescription, Qt::CaseInsensitive);
}
