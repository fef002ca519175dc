#pragma once
// The e-mail destination's controller: recipients (with completion from the address books),
// subject and body of the message the mail client will open, the files being attached, the
// History/Shortcuts pull-down and the add-shortcut button. Main thread.
#include "OVLExportPanel.h"
#include "OVLHistoryController.h"

#include <QObject>
#include <QPointer>

#include <functional>

class OVLAttachmentsView;
class OVLEmailExporter;
class OVLExporterProxy;
class OVLShortcutsController;
class QDialog;
class QLineEdit;
class QListWidget;
class QPlainTextEdit;
class QPushButton;
class QVBoxLayout;

class OVLEmailPanelController : public QObject, public OVLExportPanelController, public OVLHistoryControllerDelegate {
    Q_OBJECT
public:
    // Searches the address books for a typed text; the addresses to offer.
    using AddressSearch = std::function<QStringList(const QString &text)>;

    OVLEmailPanelController();
    ~OVLEmailPanelController() override;

    OVLExporter::Ptr runModalWithFiles(const QStringList &names, int64_t size, bool isMove) override;
    OVLExporter::Ptr runModalWithFiles(const QStringList &names, int64_t size,
                                       const OVLExporter::Ptr &exporter) override;
    void didLoadExporter(const OVLExporter::Ptr &exporter, bool programatically) override;

    void ok();
    void cancel();
    void addShortcut();

    QStringList candidateAddresses() const { return mCandidateAddresses; }
    void setCandidateAddresses(const QStringList &addresses);
    // The address books by default.
    void setAddressSearch(AddressSearch search) { mSearch = std::move(search); }

    // The recipient entry's editing, as its events report it.
    void controlTextDidBeginEditing();
    void controlTextDidChange();
    void controlTextDidEndEditing();

    QDialog *exportPanel() const { return mExportPanel; }
    OVLExporterProxy *exporterProxy() const { return mExporterProxy; }
    QLineEdit *newRecipientField() const { return mNewRecipient; }
    QLineEdit *recipientsField() const { return mRecipients; }
    QLineEdit *subjectField() const { return mSubject; }
    QPlainTextEdit *bodyView() const { return mBody; }
    QListWidget *addressesPopUp() const { return mAddressesPopUp; }
    QPushButton *sendButton() const { return mSendButton; }
    OVLHistoryController *historyController() const { return mHistoryController; }

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    // The steps of construction, top to bottom.
    void buildFilesRow(QVBoxLayout *layout);
    void buildAddressFields(QVBoxLayout *layout);
    QWidget *buildRecipientEntry();
    void buildBody(QVBoxLayout *layout);
    std::shared_ptr<OVLEmailExporter> exporter() const;
    OVLExporter::Ptr runDialog(const QStringList &names, int64_t size);
    void completeFromSelection();
    void selectRow(int row);
    void reloadFields();

    QPointer<QDialog> mExportPanel;
    QLineEdit *mSubject = nullptr;
    OVLExporterProxy *mExporterProxy = nullptr;
    QPushButton *mShortcutsButton = nullptr;
    OVLHistoryController *mHistoryController = nullptr;
    OVLShortcutsController *mShortcutsController = nullptr;
    OVLAttachmentsView *mFilesView = nullptr;
    QLineEdit *mNewRecipient = nullptr;
    QListWidget *mAddressesPopUp = nullptr;
    QPushButton *mSendButton = nullptr;
    QStringList mCandidateAddresses;

    QLineEdit *mRecipients = nullptr;
    QPlainTextEdit *mBody = nullptr;
    QPushButton *mCancelButton = nullptr;
    AddressSearch mSearch;
};

// Registers the e-mail exporter class and this destination's controller with the export panel.
void OVLRegisterEmailDestination();
