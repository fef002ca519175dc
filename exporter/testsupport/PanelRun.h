#pragma once
// Tests of exporter/ui only (header-only; they link the widgets): runs an export panel modally
// while a test acts on what it shows.
#include "OVLBrowserController.h"
#include "OVLExportPanel.h"
#include "OVLExporterProxy.h"

#include <QApplication>
#include <QMessageBox>
#include <QPushButton>
#include <QSize>
#include <QTimer>

#include <gtest/gtest.h>

#include <functional>

namespace exporter_test {

// Runs the panel; act sees every modal window (and the panel's browser controller, when it has
// one) until it says the run is over. An alert that act leaves open fails the test and cancels
// the panel, so that no run waits for ever.
inline OVLExporter::Ptr runPanel(OVLExportPanel &panel, const std::function<bool(QWidget *, OVLBrowserController *)> &act)
{
    bool failed = false;
    auto *timer = new QTimer;
    timer->setInterval(5);
    QObject::connect(timer, &QTimer::timeout, [&, timer] {
        QWidget *modal = QApplication::activeModalWidget();
        if (!modal || !modal->isVisible())
            return;
        if (failed) {
            if (auto *cancel = modal->findChild<QPushButton *>(QStringLiteral("mCancelButton"))) {
                cancel->click();
                timer->stop();
                timer->deleteLater();
            }
            return;
        }
        if (act(modal, modal->findChild<OVLBrowserController *>())) {
            timer->stop();
            timer->deleteLater();
            return;
        }
        if (auto *box = qobject_cast<QMessageBox *>(modal); box && box->isVisible()) {
            ADD_FAILURE() << "unexpected alert: " << box->text().toStdString() << ": "
                          << box->informativeText().toStdString();
            failed = true;
            box->done(QMessageBox::Cancel);
        }
    });
    timer->start();
    return panel.runModal();
}

// A remote browser in a window of its own below its OK button, as a panel holds it, shown, on a
// copy of exporter (connected by the test).
struct BrowserWindow {
    QWidget window;
    QPushButton ok{QStringLiteral("OK"), &window};
    QWidget container{&window};
    OVLBrowserController browser{&container, &ok};
    OVLExporterProxy proxy;
    BrowserWindow(const OVLExporter::Ptr &exporter, bool canChooseFiles, QSize size = QSize(700, 400))
    {
        container.setGeometry(0, 40, size.width(), size.height() - 40);
        proxy.setContent(exporter);
        browser.setExporterProxy(&proxy);
        browser.setCanChooseFiles(canChooseFiles);
        window.resize(size);
        window.show();
    }
};

} // namespace exporter_test
