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
    // Whether the tag's protocol runs over SSH (SFTP, SCP): a server's port holds for both.
    static bool isSSHTag(int tag) { return tag == 2 || tag == 5; }

    // The Server field's text as ssh and file managers take it: "name", "name:port",
    // "[address]:port" or a bare IPv6 address. port is 0 when none is given; valid is false when
    // what follows the colon is no port (1 to 65535).
    struct HostAndPort {
        QString host;
        int port = 0;
        bool valid = true;
        // What was typed after the colon, valid or not.
        QString portText;
    };
    static HostAndPort splitHostAndPort(const QString &text);
    // The field's text for a host and a port (0: none); an IPv6 address is bracketed before a port.
    static QString joinHostAndPort(const QString &host, int port);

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
    // The exporter's port when it is not its protocol's usual one, else 0.
    static int unusualPort(const OVLExporter &exporter);
    // Host and port from the field's text into the exporter; whether either changed.
    bool takeHostField(const QString &text);
    void showHostField();
    void selectTag(int tag);

    QPointer<QDialog> mAdvancedSheet;
    QComboBox *mHostnameField;
    QComboBox *mProtocol;
    QLabel *mProtocolIndicator;
    QPushButton *mAdvancedButton;
    OVLBonjourController *mBonjourController;
    bool mAdvancedOptionsAvailable = false;
};
