/*
 * Fills a source pop-up and puts its selection back. Each row carries a represented value whose
 * type tells a reader what was chosen: text for an application or the whole computer's audio, a
 * number for a process, nothing for "None" and for the process prompt. A rebuild waits while the
 * list is open, then is skipped if a snapshot kept on the pop-up matches what would be shown.
 * Otherwise the rows are added in a fixed order, applications before devices, and the current row
 * is settled at the end, because the later steps can override the earlier ones.
 */
#include "QVSessionEditorSourceMenu.h"

#include "QVIdentity.h"
#include "QVSessionEditorController.h"
#include "QVSessionSourceKeys.h"

#include "AudioUtil.h"
#include "OVLAudioInput.h"
#include "QVAudioHardwareForwarder.h"
#include "QVUtils.h"

#include <QAbstractItemView>
#include <QComboBox>
#include <QEvent>
#include <QHash>
#include <QPointer>
#include <QStandardItemModel>
#include <QTimer>

#include <functional>
#include <utility>

namespace {

using namespace QVSessionSourceKeys;

const QString kDefaultDevice = QStringLiteral(QV_DEFAULT_DEVICE_UID);

// The cast is unchecked: the pop-up must still have the QStandardItemModel that QComboBox makes by
// default. The model owns the new item, so the returned pointer lasts only until the row is
// removed or the pop-up cleared.
QStandardItem *addItem(QComboBox *popUp, const QString &title, const QVariant &represented, int tag = 0)
{
    auto *model = static_cast<QStandardItemModel *>(popUp->model());
    auto *item = new QStandardItem(title);
    item->setData(represented, kQVPopUpRepresentedObjectRole);
    item->setData(tag, kQVPopUpTagRole);
    item->setData(0, kQVPopUpIndentationRole);
    item->setFlags(Qt::ItemIsEnabled | Qt::ItemIsSelectable);
    model->appendRow(item);
    return item;
}

// Runs the latest rebuild asked for while the pop-up's list was open, once it has closed.
class RebuildWhenClosed : public QObject {
public:
    // The list lives in a container window of its own, and that window is what gets hidden, so the
    // filter goes there and not on the pop-up. Being a child of the pop-up, the watcher is deleted
    // with it.
    explicit RebuildWhenClosed(QComboBox *popUp) : QObject(popUp) { popUp->view()->window()->installEventFilter(this); }
    // Uses dynamic_cast because the class has no Q_OBJECT, which leaves qobject_cast and findChild
    // unable to pick it out.
    static RebuildWhenClosed *find(QComboBox *popUp)
    {
        for (QObject *child : popUp->children())
            if (auto *watcher = dynamic_cast<RebuildWhenClosed *>(child))
                return watcher;
        return nullptr;
    }
    static RebuildWhenClosed *of(QComboBox *popUp)
    {
        RebuildWhenClosed *watcher = find(popUp);
        return watcher ? watcher : new RebuildWhenClosed(popUp);
    }
    // Holds one rebuild at most: a later request overwrites an earlier one, whose selection would
    // be out of date.
    std::function<void()> pending;

protected:
    bool eventFilter(QObject *, QEvent *event) override
    {
        // Queued: the choice the closing list makes comes first, and may rebuild by itself.
        if (event->type() == QEvent::Hide && pending)
            QTimer::singleShot(0, this, [this] {
                // Emptied before the call, so a rebuild that finds the list open again can store a
                // new request without losing it. If update has cleared the request since the list
                // closed, nothing runs.
                if (auto rebuild = std::exchange(pending, nullptr))
                    rebuild();
            });
        return false;
    }
};

// The mixed mark sets apart a row that the other source already uses from one that is merely
// unavailable.
void disableItem(QStandardItem *item, bool mixed)
{
    item->setData(-1, kQVPopUpTagRole);
    item->setFlags(item->flags() & ~(Qt::ItemIsEnabled | Qt::ItemIsSelectable));
    if (mixed)
        item->setData(Qt::PartiallyChecked, Qt::CheckStateRole);
}

} // namespace

const QStringList &QVSessionEditorSourceMenu::ownProducts()
{
    static const QStringList products = {QStringLiteral("com.vevozeder.quavix_pro"),
                                         QStringLiteral("com.vevozeder.quavix_pro2"), QStringLiteral(QV_APP_ID)};
    return products;
}

QString QVSessionEditorSourceMenu::defaultInputUID()
{
    AudioDeviceID device = 0;
    QString uid;
    if (AudioUtilDefaultInputDevice(&device) == 0 && device)
        plat::deviceUID(device, uid);
    return uid;
}

void QVSessionEditorSourceMenu::update(QComboBox *popUp, const QVariantMap &selection, const QString &disabledApp,
                                       const QString &disabledDevice, bool allowOtherApps, bool showNone)
{
    // An open list is not rebuilt under the pointer: a row would move between the aim and the
    // click, and the click choose another source.
    if (popUp->view() && popUp->view()->isVisible()) {
        // The arguments are copied because the caller's are gone by the time the list closes. The
        // Alt key and the running applications are not captured; the later update reads them
        // afresh.
        RebuildWhenClosed::of(popUp)->pending = [this, popUp = QPointer<QComboBox>(popUp), selection, disabledApp,
                                                 disabledDevice, allowOtherApps, showNone] {
            if (popUp)
                update(popUp, selection, disabledApp, disabledDevice, allowOtherApps, showNone);
        };
        return;
    }
    // This update supersedes a waiting one, which would otherwise run afterwards and bring back an
    // older selection.
    if (RebuildWhenClosed *watcher = RebuildWhenClosed::find(popUp))
        watcher->pending = nullptr;
    // Only the keys belonging to the selection's type are read, so an application source cannot
    // also select a device row.
    const QString type = selection.value(kInputType).toString();
    const QString selectedApp = type == kKEXT ? selection.value(kBundleID).toString() : QString();
    const QVariant selectedPID = type == kKEXT ? selection.value(kPID) : QVariant();
    const QString selectedDeviceUID = type == kDevice ? selection.value(kAudioDeviceUID).toString() : QString();
    const uint32_t selectedSourceID = type == kDevice ? selection.value(kAudioDeviceSourceID).toUInt() : 0;
    const bool option = mEditor->optionKeyDown();
    const bool appRec = OVLAudioInput::appRecAvailable();
    const QStringList included = applications(selectedApp, option, appRec);
    const QVariantMap separate = appRec && !option ? separateProcesses() : QVariantMap();

    // Clearing and refilling moves the current row; with signals blocked, listeners do not take
    // that for a choice by the user.
    QSignalBlocker block(popUp);
    // Comes before the early return, so a pop-up disabled elsewhere is enabled again even when its
    // contents still match.
    popUp->setEnabled(true);
    // The device part asks the sound server: the pop-up is rebuilt only when what it would show
    // has changed (another selection, another application list, a device notice since).
    const QVariantList contents{selection,    disabledApp,        disabledDevice, allowOtherApps,
                                showNone,     option,             appRec,         OVLAudioInput::kextAvailable(),
                                included,     separate,
                                QVariant::fromValue(QVAudioHardwareForwarder::generation())};
    static const char *const kContents = "qvSourcePopUpContents";
    if (popUp->count() > 0 && popUp->property(kContents).toList() == contents)
        return;
    popUp->setProperty(kContents, contents);
    popUp->clear();
    if (showNone) {
        addItem(popUp, tr("None"), QVariant());
        popUp->insertSeparator(popUp->count());
    }
    int macAudioRow = -1;
    if (!OVLAudioInput::kextAvailable()) {
        disableItem(addItem(popUp, tr("Mac Audio Unavailable"), QVariant(), -1), false);
    } else {
        QStandardItem *item = addItem(popUp, tr("Mac Audio"), kAllAudio, 1);
        macAudioRow = item->row();
        if (disabledApp == kAllAudio)
            disableItem(item, true);
    }
    if (appRec)
        addApplications(popUp, included, separate, disabledApp, selectedApp, selectedPID, allowOtherApps, option);
    // The application part's choice is remembered here, as the device part works on the same
    // pop-up; it is put back when no device matches.
    const int selectedBefore = popUp->currentIndex();
    popUp->insertSeparator(popUp->count());
    // With "None" at row 0, a separator at 1, "Mac Audio" at 2 and no applications, the separator
    // just added is row 3 and firstDevice is 4. A count still at 4 after addDevices means there
    // are no devices, and the default cannot be selected.
    const int firstDevice = popUp->count();
    const bool deviceSelected = addDevices(popUp, disabledDevice, selectedDeviceUID, selectedSourceID);
    if (selectedDeviceUID == kDefaultDevice && firstDevice < popUp->count())
        popUp->setCurrentIndex(firstDevice);
    else if (!deviceSelected)
        popUp->setCurrentIndex(selectedBefore);
    if (selectedApp == kAllAudio && macAudioRow >= 0)
        popUp->setCurrentIndex(macAudioRow);
    if (popUp->currentIndex() < 0 && showNone)
        popUp->setCurrentIndex(0);
}

QStringList QVSessionEditorSourceMenu::applications(const QString &selectedApp, bool option, bool appRec) const
{
    QStringList included;
    // Added ahead of the test below, so the session's choice stays listed when it is not running
    // or when applications cannot be recorded.
    if (!selectedApp.isEmpty())
        included.append(selectedApp);
    if (!appRec)
        return included;
    for (const QVariant &v : option ? QVUtils::allLaunchedApplications() : mEditor->runningApplications()) {
        const QVariantMap app = v.toMap();
        if (option && !plat::isOwnProcess(app))
            continue;
        const QString id = app.value(kQVAppBundleIdentifier).toString();
        const QString path = app.value(kQVAppPath).toString();
        QString entry = id;
        // An identifier that no longer leads to an application is replaced by the program's path;
        // with neither, the process is left out.
        if (id.isEmpty() || QVUtils::appPathForBundleID(id).isEmpty())
            entry = path;
        if (!entry.isEmpty() && !included.contains(entry))
            included.append(entry);
    }
    return included;
}

QVariantMap QVSessionEditorSourceMenu::separateProcesses() const
{
    QHash<QString, QList<int>> byApp;
    for (const QVariant &v : mEditor->runningApplications()) {
        const QVariantMap app = v.toMap();
        const QString id = app.value(kQVAppBundleIdentifier).toString();
        const int pid = app.value(kQVAppProcessIdentifier).toInt();
        if (!id.isEmpty() && pid > 0)
            byApp[id].append(pid);
    }
    QVariantMap separate;
    for (auto it = byApp.cbegin(); it != byApp.cend(); ++it) {
        // A process started by another of the same application is that one's helper, not an
        // application of its own.
        QVariantList own;
        // With processes 100, 101 started by 100, and 200, own becomes 100 and 200, and the
        // application is split. With 100 and 101 alone only 100 is left, so it stays one entry.
        // Just the direct parent is looked at.
        for (int pid : it.value())
            if (!it.value().contains(QVUtils::getParentPIDForPID(pid)))
                own.append(pid);
        if (own.size() > 1)
            separate.insert(it.key(), own);
    }
    return separate;
}

void QVSessionEditorSourceMenu::addApplications(QComboBox *popUp, const QStringList &included,
                                                const QVariantMap &separate, const QString &disabledApp,
                                                const QString &selectedApp, const QVariant &selectedPID,
                                                bool allowOtherApps, bool option)
{
    const int firstApp = popUp->count();
    // A pop-up other than the sheet's second one, another window's included, acts for row 0.
    const int index = popUp == mEditor->sourcePopUp(1) ? 1 : 0;
    std::function<void()> other;
    if (allowOtherApps)
        other = [editor = mEditor, index] { editor->chooseOtherSourceApp(index); };
    const QStringList disabledApps = disabledApp.isEmpty() ? QStringList() : QStringList{disabledApp};
    // The whole computer's audio has a row of its own above, so it is not passed on as the
    // selected application.
    QVUtils::updateApplicationPopUp(popUp, included, ownProducts(), disabledApps,
                                    selectedApp == kAllAudio ? QString() : selectedApp, other);
    // Must come right after the call above, while "Other..." is still the last row; process rows
    // may be appended later.
    if (allowOtherApps)
        popUp->setItemData(popUp->count() - 1, QStringLiteral("other"), kActionRole);
    // Several processes of one application are several applications to the user: each is
    // offered by its process, and capturing it takes that process and what it starts alone. The
    // entry for the application as a whole stays only while it is the selection.
    auto *model = static_cast<QStandardItemModel *>(popUp->model());
    bool pidShown = false;
    // Say row 5 is split into two processes. They go in at 5 and 6, the original moves to 7 and is
    // removed, and row is set to 6, so the loop goes on with the next application. If the original
    // is kept, it stays at 5, the two take 6 and 7, and row becomes 7.
    for (int row = firstApp; row < popUp->count(); ++row) {
        QStandardItem *item = model->item(row);
        const QVariant represented = item ? item->data(kQVPopUpRepresentedObjectRole) : QVariant();
        if (represented.typeId() != QMetaType::QString || !separate.contains(represented.toString()))
            continue;
        const QString id = represented.toString();
        const bool keepWhole = id == selectedApp;
        int at = keepWhole ? row + 1 : row;
        for (const QVariant &pid : separate.value(id).toList()) {
            // The clone takes over the icon, the indentation and the flags, so the processes of a
            // disabled application are disabled too.
            auto *one = item->clone();
            one->setText(tr("%1 (PID %2)").arg(item->text()).arg(pid.toInt()));
            one->setData(pid.toUInt(), kQVPopUpRepresentedObjectRole);
            model->insertRow(at++, one);
            if (selectedPID.isValid() && !selectedPID.isNull() && selectedPID.toUInt() == pid.toUInt()) {
                popUp->setCurrentIndex(at - 1);
                pidShown = true;
            }
        }
        if (!keepWhole)
            model->removeRow(at);
        row = at - 1;
    }
    // A chosen process that has ended, or whose application is not split, still gets a row, so the
    // selection does not silently fall to another source.
    if (selectedPID.isValid() && !selectedPID.isNull() && !pidShown) {
        addItem(popUp, tr("PID %1").arg(selectedPID.toUInt()), selectedPID.toUInt());
        popUp->setCurrentIndex(popUp->count() - 1);
    }
    if (option)
        addItem(popUp, tr("Process ID..."), QVariant())->setData(QStringLiteral("pid"), kActionRole);
    // Done last, so that the cloned and appended process rows are indented as well.
    for (int r = firstApp; r < popUp->count(); ++r)
        popUp->setItemData(r, 1, kQVPopUpIndentationRole);
}

bool QVSessionEditorSourceMenu::addDevices(QComboBox *popUp, const QString &disabledDevice,
                                           const QString &selectedDeviceUID, uint32_t selectedSourceID)
{
    QStringList disabledUIDs;
    if (!disabledDevice.isEmpty()) {
        disabledUIDs.append(disabledDevice);
        // The default entry and the device behind it are the same input, so both are barred;
        // otherwise the two rows could record one microphone under two names.
        if (disabledDevice == kDefaultDevice) {
            const QString uid = defaultInputUID();
            if (!uid.isEmpty())
                disabledUIDs.append(uid);
        }
    }
    return QVUtils::updateAudioDevicePopUp(popUp, QString(), selectedDeviceUID, selectedSourceID, disabledUIDs);
}
