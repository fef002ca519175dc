/*
 * Gives tests control of what surrounds an export bar: running exports, attached devices and the
 * delegate that receives its requests. A test sets the doubles' fields, acts on the bar and then
 * reads the recorded calls. An export started here does no work of its own, so it stays running
 * until the test ends or fails it. Shortcuts go into shared preferences that outlast a test, so a
 * test that counts rows has to clear them first.
 */
#pragma once
// What the export bar's tests share: an exporter that ends when told, a devices double, a
// delegate that records what the bar hands it, and local shortcuts in the shared domain.
#include "OVLExportBar.h"
#include "OVLExportBarDevices.h"
#include "OVLExportPanel.h"

#include "OVLExportDestination.h"
#include "OVLExportShortcut.h"
#include "OVLLocalExporter.h"

#include <QStringList>

#include <gtest/gtest.h>

#include <functional>

class TestExporter : public OVLExporter {
public:
    // Public so that a test can pick another destination. Set it before exportFiles(), because the
    // bar looks at where a running export goes.
    OVLExportDestination *target = OVLExportDestination::localDestination();
    QString className() const override { return QStringLiteral("TestExporter"); }
    OVLExportDestination *destination() const override { return target; }
    bool exportFiles(plat::Error *error) override { return _prepareForExport(error); }
    void end() { _notifyFinished(); }
    void fail() { _notifyFailedDueToError(OVLExportError::errorWithPath(QString(), QStringLiteral("The disk is full."))); }
    void setCounts(uint64_t sent, uint64_t total)
    {
        setBytesSent(sent);
        setTotalBytes(total);
    }

protected:
    Ptr makeEmpty() const override { return make<TestExporter>(); }
};

struct DevicesDouble : OVLExportBarDevices {
    int players = 0;
    int phones = 0;
    bool bluetooth = false;
    int numberOfPortablePlayers() const override { return players; }
    int numberOfPhones() const override { return phones; }
    bool bluetoothAvailable() const override { return bluetooth; }
};

struct RecordingDelegate : OVLExportBarDelegate {
    QStringList selection;
    struct Call {
        QString kind;
        QStringList paths;
        OVLExportDestination *destination = nullptr;
        OVLExporter::Ptr templateExporter;
        OVLExportShortcut::Ptr shortcut;
    };
    QList<Call> calls;
    int details = 0;
    QStringList selectedFilesForExportBar(OVLExportBar *) override { return selection; }
    void exportBarPanelShouldRun(OVLExportBar *, OVLExportPanel *panel, const QStringList &paths) override
    {
        // The record keeps the destination and exporter instead of the panel, so reading it later
        // does not depend on the panel still being there.
        calls << Call{QStringLiteral("panel"), paths, panel->destination(), panel->exporter(), nullptr};
        EXPECT_EQ(panel->localFilePaths(), paths);
    }
    void exportBarFilesSentToShortcut(OVLExportBar *, const QStringList &paths, const OVLExportShortcut::Ptr &shortcut) override
    {
        calls << Call{QStringLiteral("shortcut"), paths, nullptr, nullptr, shortcut};
    }
    void showProgressDetails() override { ++details; }
};

inline OVLExportShortcut::Ptr addLocalShortcut(const QString &name, const QString &folder, bool showsPanel = false)
{
    auto exporter = OVLExporter::make<OVLLocalExporter>();
    exporter->setPath(folder);
    exporter->setPathIsDir(true);
    auto shortcut = OVLExportShortcut::shortcutForExporter(exporter, name);
    shortcut->setShowsPanel(showsPanel);
    // The order of these calls becomes the order of the rows: the first shortcut added is row 0.
    shortcut->addToPrefs();
    return shortcut;
}
