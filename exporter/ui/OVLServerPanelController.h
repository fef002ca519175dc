#pragma once
// The remote server's controller: protocol, host (with the hosts that service discovery finds),
// login, advanced options, and the remote folder browser. Main thread.
#include "OVLRemotePanelController.h"

#include <QComboBox>

class OVLBonjourController;
class QLabel;

// Copies one setting by name from source to target.
void CopyKey(const OVLExporter &source, OVLExporter &target, const QString &key);

class OVLServerPanelController : public OVLRemotePanelController {
    Q_OBJECT
public:
    OVLServerPanelController();
    ~OVLServerPanelController() override;

    // The protocol pop-up's tags: 0 best available, 1 FTP, 2 SFTP, 3 AFP, 4 SMB, 5 SCP, 6 NFS.
    static QString classNameForTag(int tag);
    static QStringList bonjourServicesForTag(int tag);
    // -1 for an exporter of no listed kind.
    static int tagForExporter(const OVLExporter &exporter);

    void didLoadExporter(const OVLExporter::Ptr &exporter, bool programatically) override;
    void browserDidConnect() override;
    void protocolChanged(int tag);
    int protocolTag() const;
    bool guestAccountAllowed() const { return protocolTag() == 3; }
    bool advancedOptionsAvailable() const { return mAdvancedOptionsAvailable; }
    void setAdvancedOptionsAvailable(bool available);
    void showAdvancedSheet();

    QComboBox *hostnameField() const { return mHostnameField; }
    QComboBox *protocolPopUp() const { return mProtocol; }
    QLabel *protocolIndicator() const { return mProtocolIndicator; }
    OVLBonjourController *bonjourController() const { return mBonjourController; }
    QDialog *advancedSheet() const { return mAdvancedSheet; }

protected:
    QString freshClassName() const override;
    bool validateBeforeConnect() override;

private:
    void loadBonjourForTag(int tag);
    void selectTag(int tag);

    QPointer<QDialog> mAdvancedSheet;
    QComboBox *mHostnameField;
    QComboBox *mProtocol;
    QLabel *mProtocolIndicator;
    QPushButton *mAdvancedButton;
    OVLBonjourController *mBonjourController;
    bool mAdvancedOptionsAvailable = false;
};
