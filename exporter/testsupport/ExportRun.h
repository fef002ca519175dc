#pragma once
// Tests only: runs an export and waits for its one end.
#include "NotificationCenter.h"
#include "OVLExporter.h"
#include "TestSupport.h"

#include <gtest/gtest.h>

#include <utility>

namespace exporter_test {

// The end notification's name and its error.
inline std::pair<QString, OVLExportError> runExport(const std::shared_ptr<OVLExporter> &e)
{
    QString end;
    OVLExportError error;
    plat::NotificationCenter &center = plat::NotificationCenter::defaultCenter();
    plat::ObserverGuard guard(center, center.addObserver(QString(), e.get(), [&](const plat::Notification &n) {
        if (n.name == OVLExportFinishedNotification || n.name == OVLExportFailedNotification ||
            n.name == OVLExportAbortedNotification) {
            end = n.name;
            error = n.userInfo.value(QStringLiteral("error")).value<OVLExportError>();
        }
    }));
    e->exportFiles();
    EXPECT_TRUE(plat::test::runUntil([&] { return !end.isEmpty(); }));
    plat::test::processPendingEvents();
    return {end, error};
}

} // namespace exporter_test
