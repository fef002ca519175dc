/*
 * Runs a modal dialog that shows the files to send and the ringtones on the connected phone, and
 * returns an exporter when the user accepts. A run first checks the support framework, then clears
 * what an earlier run showed and registers as a phone-manager delegate until the dialog closes.
 * Phones coming and going set the phone, its name and its free space, then pass the new list to
 * setExistingRingtones, which resets the table and refreshes labels and buttons. Removing a
 * ringtone changes the phone manager's list and syncs it, and the table is then read back from
 * that list.
 */
#include "OVLiPhonePanelController.h"

#include "OVLAttachmentsView.h"
#include "OVLRingtoneCache.h"

#include "Defaults.h"
#include "DistributedNotificationCenter.h"
#include "KBDYDynel.h"
#include "KBDYPhone.h"
#include "KBDYRingtoneManager.h"
#include "LocalizedString.h"
#include "OVLFormatters.h"

#include <QAbstractTableModel>
#include <QApplication>
#include <QDialog>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QScreen>
#include <QStyle>
#include <QTableView>
#include <QVBoxLayout>

namespace {

QString loc(const char *key)
{
    return plat::localizedString(QString::fromUtf8(key), QStringLiteral("OVLExporter"));
}

const QString kPanelAutosaveName = QStringLiteral("iPhone Panel");
const QString kSyncWillStart = QStringLiteral("com.VevozedER.itunes-mobdev.syncWillStart");
// The position here is the table's column number: buildPanel gives section 0 a fixed width for the
// icon and lets the last one stretch for the name.
const QStringList kColumns = {QStringLiteral("icon"), QStringLiteral("name")};

// Records what a removal's sync reports, so that a failed one is told and leaves the cache.
class RemovalSync : public KBDYRingtoneSyncDelegate {
public:
    void syncStatus(int32_t, int32_t, uint64_t, uint64_t, const QString &) override {}
    bool reportError(const plat::Error &e, bool) override
    {
        // Only the first error is kept; a later report finds failed already set.
        if (!failed)
            error = e;
        failed = true;
        return true;
    }
    bool failed = false;
    plat::Error error;
};

} // namespace

// The ringtone table's model: the controller's data source seen by a Qt view.
class OVLiPhoneRingtonesModel : public QAbstractTableModel {
public:
    explicit OVLiPhoneRingtonesModel(OVLiPhonePanelController *controller) : mController(controller) {}
    int rowCount(const QModelIndex &parent) const override
    {
        // The table is flat: Qt asks for the children of a cell with a valid parent, and there are
        // none.
        return parent.isValid() ? 0 : mController->numberOfRowsInTableView();
    }
    int columnCount(const QModelIndex &parent) const override { return parent.isValid() ? 0 : int(kColumns.size()); }
    QVariant data(const QModelIndex &index, int role) const override
    {
        if (!index.isValid())
            return {};
        // value() gives an empty string for a column out of range, which matches neither name
        // below and ends in an invalid QVariant.
        const QString column = kColumns.value(index.column());
        if ((role == Qt::DisplayRole && column == QLatin1String("name")) ||
            (role == Qt::DecorationRole && column == QLatin1String("icon")))
            return mController->tableViewObjectValue(column, index.row());
        return {};
    }
    void reload()
    {
        // A reset makes the view ask for the row count and all cells again. It also clears the
        // selection without a selectionChanged signal, so the caller has to refresh the Remove
        // button itself.
        beginResetModel();
        endResetModel();
    }

private:
    OVLiPhonePanelController *mController;
};

OVLiPhonePanelController::OVLiPhonePanelController()
{
    // Made here so that mExporter is never null, even before the first run.
    mExporter = OVLExporter::make<OVLiPhoneRingtoneExporter>();
    // Falls back from the MP3 icon to the generic audio icon, and to the style's file icon when
    // the theme has neither.
    QIcon music = QIcon::fromTheme(QStringLiteral("audio-mpeg"), QIcon::fromTheme(QStringLiteral("audio-x-generic")));
    if (music.isNull())
        music = QApplication::style()->standardIcon(QStyle::SP_FileIcon);
    mMusicIcon = QIcon(music.pixmap(16, 16));
}

OVLiPhonePanelController::~OVLiPhonePanelController()
{
    // Set only while runModalWithFiles has its dialog open, so this matters when the controller is
    // destroyed during a run: the manager must not keep a pointer to it.
    if (mIsDelegate)
        if (auto manager = gKBDYPhoneManager())
            manager->removeDelegate(this);
    // The dialog has no parent, so it is deleted here, and its child widgets go with it.
    delete mExportPanel;
}

// Called once, on the first run that finds the framework ready. Later runs reuse the dialog, so
// whatever differs between runs is set in runModalWithFiles.
void OVLiPhonePanelController::buildPanel()
{
    mExportPanel = new QDialog;
    mExportPanel->setObjectName(QStringLiteral("mExportPanel"));
    mExportPanel->setWindowModality(Qt::ApplicationModal);
    auto *layout = new QVBoxLayout(mExportPanel);

    mFilesView = new OVLAttachmentsView(mExportPanel);
    mFilesView->setObjectName(QStringLiteral("mFilesView"));
    mFilesView->setMinimumSize(300, 36);
    layout->addWidget(mFilesView);

    mPhoneLabel = new QLabel(mExportPanel);
    mPhoneLabel->setObjectName(QStringLiteral("mPhoneLabel"));
    layout->addWidget(mPhoneLabel);

    mModel = new OVLiPhoneRingtonesModel(this);
    mRingtonesList = new QTableView(mExportPanel);
    mRingtonesList->setObjectName(QStringLiteral("mRingtonesList"));
    mRingtonesList->setModel(mModel);
    mRingtonesList->setSelectionBehavior(QAbstractItemView::SelectRows);
    mRingtonesList->setSelectionMode(QAbstractItemView::SingleSelection);
    mRingtonesList->setEditTriggers(QAbstractItemView::NoEditTriggers);
    mRingtonesList->horizontalHeader()->hide();
    mRingtonesList->verticalHeader()->hide();
    mRingtonesList->setShowGrid(false);
    mRingtonesList->setIconSize(QSize(16, 16));
    mRingtonesList->horizontalHeader()->setSectionResizeMode(0, QHeaderView::Fixed);
    mRingtonesList->horizontalHeader()->resizeSection(0, 24);
    mRingtonesList->horizontalHeader()->setStretchLastSection(true);
    mRingtonesList->setMinimumHeight(140);
    layout->addWidget(mRingtonesList, 1);

    auto *below = new QHBoxLayout;
    mRemoveButton = new QPushButton(loc("Remove"), mExportPanel);
    mRemoveButton->setObjectName(QStringLiteral("mRemoveButton"));
    below->addWidget(mRemoveButton);
    mSpaceLabel = new QLabel(mExportPanel);
    mSpaceLabel->setObjectName(QStringLiteral("mSpaceLabel"));
    mSpaceLabel->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    below->addWidget(mSpaceLabel, 1);
    layout->addLayout(below);

    const ButtonRow row = addCancelOKRow(mExportPanel, layout, loc("Send"), QStringLiteral("mSendButton"));
    mCancelButton = row.cancel;
    mSendButton = row.ok;

    connect(mRemoveButton, &QPushButton::clicked, this, &OVLiPhonePanelController::removeSelectedRingtone);
    connect(mSendButton, &QPushButton::clicked, this, &OVLiPhonePanelController::ok);
    connect(mCancelButton, &QPushButton::clicked, this, &OVLiPhonePanelController::cancel);
    // The selection model belongs to the model given to setModel, so this connection has to come
    // after that call.
    connect(mRingtonesList->selectionModel(), &QItemSelectionModel::selectionChanged, this,
            &OVLiPhonePanelController::refreshStatus);
}

// Returns the exporter only when the dialog ends with code 1. Cancelling, closing the dialog or a
// framework that is not ready gives null.
OVLExporter::Ptr OVLiPhonePanelController::runModalWithFiles(const QStringList &names, int64_t size, bool isMove)
{
    plat::DistributedNotificationCenter::defaultCenter().post(kSyncWillStart, kOVLBelvineSupportObject);
    const int framework = OVLiPhoneRingtoneExporter::loadSupportFramework();
    OVLExporter::Ptr result;
    if (framework == kOVLPhoneFrameworkReady) {
        if (!mExportPanel)
            buildPanel();
        // Each run hands out an exporter of its own: one that has run once is never run again.
        if (mExporter->hasEnded() || mExporter.use_count() > 1) {
            // A use count above 1 means that someone still holds the exporter of an earlier run;
            // at 1 only mExporter refers to it and it is used again. The name is copied before the
            // signal, so that listeners find it on the new exporter.
            const QString name = mExporter->phoneName();
            mExporter = OVLExporter::make<OVLiPhoneRingtoneExporter>();
            mExporter->setPhoneName(name);
            emit exporterChanged();
        }
        mFilesView->setEstimatedTotalSize(size);
        mFilesView->setFiles(names);
        mExportPanel->setWindowTitle(isMove ? loc("Move File to iPhone...") : loc("Send File to iPhone..."));
        mSendButton->setText(isMove ? loc("Move") : loc("Send"));
        mSendButton->setDefault(true);
        mExporter->setDeletesOriginalFiles(isMove);
        refreshStatus();

        // What an earlier run showed may have gone since.
        mPhone.reset();
        // Cleared before addDelegate, because the test below uses this flag to see whether
        // registering has already reported a phone.
        mPhoneConnected = false;
        mExporter->setPhoneName(QString());
        // Has to come before addDelegate as well: a phone reported during registration fills the
        // list, and emptying it afterwards would lose that.
        setExistingRingtones({});
        auto manager = KBDYPhoneManager::sharedManager();
        mIsDelegate = true;
        manager->addDelegate(this);
        // A search already running reports only phones that come later.
        if (!mPhoneConnected && !manager->phones().isEmpty())
            phoneConnected(manager->phones().first());

        // Blocks until ok() or cancel() ends the dialog. Phone callbacks arriving meanwhile update
        // it through phoneConnected and phoneRemoved.
        const int code = OVLRunPanelWithSavedFrame(mExportPanel, kPanelAutosaveName);
        mExportPanel->hide();
        mIsDelegate = false;
        manager->removeDelegate(this);
        if (code == 1)
            result = mExporter;
    } else if (framework == kOVLPhoneFrameworkMissing) {
        showAlert(loc("Missing required system framework"), loc("Please make sure iTunes 7.3 or greater is installed."));
    } else if (framework == kOVLPhonePlayerMustRelaunch) {
        showAlert(loc("Relaunch iTunes please"),
                  loc("You will need to relaunch iTunes before you can export to the iPhone"));
    } else {
        showAlert(loc("Couldn't load iPhone support"),
                  loc("You will need to relaunch iTunes before you can export to the iPhone"));
    }
    // Ends the sync announced at the top when no exporter is handed back, for a cancelled dialog
    // as well as for a framework problem. mPhone is null here if no phone was connected.
    if (!result)
        OVLiPhoneRingtoneExporter::notifySyncFinishedToPhone(mPhone);
    return result;
}

OVLExporter::Ptr OVLiPhonePanelController::runModalWithFiles(const QStringList &, int64_t, const OVLExporter::Ptr &)
{
    return nullptr;
}

void OVLiPhonePanelController::showAlert(const QString &message, const QString &informative)
{
    QMessageBox box;
    box.setObjectName(QStringLiteral("iPhoneAlert"));
    box.setIcon(QMessageBox::Warning);
    box.setText(message);
    box.setInformativeText(informative);
    box.setStandardButtons(QMessageBox::Ok);
    // button() finds the OK button only after setStandardButtons has created it.
    box.button(QMessageBox::Ok)->setText(loc("OK"));
    box.exec();
}

void OVLiPhonePanelController::ok()
{
    if (mExportPanel)
        mExportPanel->done(1);
}

void OVLiPhonePanelController::cancel()
{
    if (mExportPanel)
        mExportPanel->done(0);
}

// Changes the flag and the labels only; the phone, its name and its ringtones stay as they are.
void OVLiPhonePanelController::setPhoneConnected(bool connected)
{
    mPhoneConnected = connected;
    refreshStatus();
}

void OVLiPhonePanelController::setExistingRingtones(const QVariantList &ringtones)
{
    // Taken before the list is replaced, so that the signal is sent only when emptiness changes:
    // going from 0 to 3 entries sends it, from 3 to 2 does not.
    const bool wasEmpty = isListEmpty();
    mExistingRingtones = ringtones;
    if (mModel)
        mModel->reload();
    if (wasEmpty != isListEmpty())
        emit isListEmptyChanged();
    // Needed even if the number of rows is the same, since the table reset has dropped the
    // selection that enables Remove.
    refreshStatus();
}

QString OVLiPhonePanelController::availableSpace() const
{
    return loc("%@ available")
        .replace(QStringLiteral("%@"), OVLByteCountFormatter().stringForObjectValue(QVariant::fromValue(mAvailableBytes)));
}

QVariant OVLiPhonePanelController::tableViewObjectValue(const QString &column, int row) const
{
    // The model passes rows through unchecked, so a row outside the list yields an invalid
    // QVariant here.
    if (row < 0 || row >= mExistingRingtones.size())
        return {};
    if (column == QLatin1String("name"))
        return mExistingRingtones.at(row).toMap().value(KBDYRingtoneName);
    if (column == QLatin1String("icon"))
        return mMusicIcon;
    return {};
}

void OVLiPhonePanelController::phoneConnected(const std::shared_ptr<KBDYPhone> &phone)
{
    // A device that is not a phone has nothing to show.
    if (!phone)
        return;
    const QVariantMap info = phone->phoneInformation();
    // The phone, free space, name and flag are all set before setExistingRingtones, whose refresh
    // reads them for the labels. Without a free-space entry the space is 0. A second phone that
    // connects replaces the one shown.
    mPhone = phone;
    mAvailableBytes = info.value(KBDYPhoneFreeSpaceKey).toULongLong();
    mExporter->setPhoneName(info.value(KBDYPhoneNameKey).toString());
    mPhoneConnected = true;
    setExistingRingtones(phone->ringtoneManager()->currentRingtonesManaged());
    emit availableSpaceChanged();
}

void OVLiPhonePanelController::phoneRemoved(const std::shared_ptr<KBDYPhone> &phone)
{
    // Only a phone with a different reference is ignored. A null argument, or no phone shown, goes
    // on and clears the display.
    if (phone && mPhone && phone->_phoneRef() != mPhone->_phoneRef())
        return; // another phone than the one shown
    mExporter->setPhoneName(QString());
    mPhoneConnected = false;
    mPhone.reset();
    setExistingRingtones({});
}

void OVLiPhonePanelController::removeSelectedRingtone()
{
    if (!mRingtonesList || !mPhone)
        return;
    const QModelIndexList rows = mRingtonesList->selectionModel()->selectedRows();
    if (rows.isEmpty())
        return;
    // A copy, so the name is still at hand for the cache after the list has changed. A row outside
    // the list gives an empty map and ends the removal.
    const QVariantMap entry = mExistingRingtones.value(rows.first().row()).toMap();
    if (entry.isEmpty())
        return;
    const auto manager = mPhone->ringtoneManager();
    manager->removeRingtone(entry);
    RemovalSync sync;
    // An error returned by the call itself replaces one that the delegate recorded; either way the
    // removal counts as failed.
    if (auto busy = manager->syncCurrentListToPhone(&sync)) {
        sync.failed = true;
        sync.error = *busy;
    }
    if (sync.failed) {
        // The ringtone stays on the phone: so do its count and its original.
        manager->rebuildRingtoneListFromOriginal();
        showAlert(loc("Couldn't remove the ringtone"), sync.error.localizedDescription());
    } else {
        // The cached file goes only once the sync has succeeded, because after a failure the phone
        // still has the ringtone.
        OVLRingtoneCache::removeFile(entry.value(KBDYRingtoneName).toString(), mPhone);
    }
    // Read back from the manager in both cases: without the entry after success, with the rebuilt
    // list after a failure.
    setExistingRingtones(manager->currentRingtonesManaged());
}

void OVLiPhonePanelController::refreshStatus()
{
    // The setters also run before the first dialog is built, when there are no widgets to update.
    if (!mExportPanel)
        return;
    const QString name = mExporter->phoneName();
    // A connected phone without a name is shown as "iPhone".
    mPhoneLabel->setText(mPhoneConnected ? loc("Ringtones on %@").replace(QStringLiteral("%@"), name.isEmpty() ? loc("iPhone") : name)
                                         : loc("Connect your iPhone to send ringtones."));
    mSpaceLabel->setText(mPhoneConnected ? availableSpace() : QString());
    mRemoveButton->setEnabled(mPhoneConnected && mRingtonesList->selectionModel()->hasSelection());
}
