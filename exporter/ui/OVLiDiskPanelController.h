#pragma once
// The online disk's controller: member name, password or the stored login, and the remote
// folder browser. Main thread.
#include "OVLRemotePanelController.h"

class QCheckBox;

class OVLiDiskPanelController : public OVLRemotePanelController {
    Q_OBJECT
public:
    OVLiDiskPanelController();

    void didLoadExporter(const OVLExporter::Ptr &exporter, bool programatically) override;
    void browserDidConnect() override;
    void toggleUseSystemLogin(bool on);

protected:
    QString freshClassName() const override { return QStringLiteral("OVLiDiskExporter"); }
    void prepareFreshExporter() override;

private:
    QCheckBox *mUseSystemLoginCheckbox;
};
