#pragma once
// The phone's dialog of the export panel: checks the phone framework (with an alert when it is
// missing or the media player must be relaunched), lists the ringtones on the connected phone
// with its free space, lets the user remove one (synced at once), and hands back the phone
// exporter on Send. A phone-manager delegate only while its dialog runs. Main thread.
#include "OVLExportPanel.h"

#include "KBDYPhoneManager.h"
#include "OVLiPhoneRingtoneExporter.h"

#include <QIcon>
#include <QObject>
#include <QVariantList>

#include <cstdint>
#include <memory>

class OVLAttachmentsView;
class QDialog;
class QLabel;
class QPushButton;
class QTableView;
class OVLiPhoneRingtonesModel;

class OVLiPhonePanelController : public QObject, public OVLExportPanelController, public KBDYPhoneManagerDelegate {
    Q_OBJECT
public:
    OVLiPhonePanelController();
    ~OVLiPhonePanelController() override;

    OVLExporter::Ptr runModalWithFiles(const QStringList &names, int64_t size, bool isMove) override;
    // Phone exports are not prefilled from shortcuts: always null.
    OVLExporter::Ptr runModalWithFiles(const QStringList &names, int64_t size,
                                       const OVLExporter::Ptr &exporter) override;

    void removeSelectedRingtone();
    bool isListEmpty() const { return mExistingRingtones.isEmpty(); }
    std::shared_ptr<KBDYPhone> phone() const { return mPhone; }
    void setPhone(const std::shared_ptr<KBDYPhone> &phone) { mPhone = phone; }
    bool isPhoneConnected() const { return mPhoneConnected; }
    void setPhoneConnected(bool connected);
    QVariantList existingRingtones() const { return mExistingRingtones; }
    // Reloads the table.
    void setExistingRingtones(const QVariantList &ringtones);
    std::shared_ptr<OVLiPhoneRingtoneExporter> exporter() const { return mExporter; }
    // "<bytes> available".
    QString availableSpace() const;

    void phoneConnected(const std::shared_ptr<KBDYPhone> &phone) override;
    void phoneRemoved(const std::shared_ptr<KBDYPhone> &phone) override;

    void ok();
    void cancel();

    // The table's data: "name" shows the entry's name, "icon" the music icon, others nothing.
    int numberOfRowsInTableView() const { return int(mExistingRingtones.size()); }
    QVariant tableViewObjectValue(const QString &column, int row) const;

    // The dialog, for what drives it (null before the first run).
    QDialog *exportPanel() const { return mExportPanel; }

signals:
    void isListEmptyChanged();
    void exporterChanged();
    void availableSpaceChanged();

private:
    void buildPanel();
    void showAlert(const QString &message, const QString &informative);
    void refreshStatus();

    OVLAttachmentsView *mFilesView = nullptr;
    QDialog *mExportPanel = nullptr;
    QPushButton *mSendButton = nullptr;
    QTableView *mRingtonesList = nullptr;
    std::shared_ptr<KBDYPhone> mPhone;
    QVariantList mExistingRingtones;
    QIcon mMusicIcon;
    uint64_t mAvailableBytes = 0;
    std::shared_ptr<OVLiPhoneRingtoneExporter> mExporter;
    bool mPhoneConnected = false;

    OVLiPhoneRingtonesModel *mModel = nullptr;
    QLabel *mPhoneLabel = nullptr;
    QLabel *mSpaceLabel = nullptr;
    QPushButton *mRemoveButton = nullptr;
    QPushButton *mCancelButton = nullptr;
    bool mIsDelegate = false;
};
