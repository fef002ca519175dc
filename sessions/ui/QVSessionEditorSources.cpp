/*
 * Carries the user's choices on the sheet's two source rows into the session, and keeps the
 * pop-ups, the window height and the preview recorder in step. The session's sources are a list of
 * maps whose positions 0 and 1 are the two rows. Choosing a source builds a new list and has the
 * recorder updated only if the list differs from the old one. Choices made in an open panel or the
 * process sheet end in a callback that gets 1 for accepted, then refreshes the sheet. Changes to a
 * source's options skip the recorder update and go straight to the live input or the radio
 * receiver.
 */
#include "QVSessionEditorSources.h"

#include "QVSessionEditorController.h"

#include "OVLAudioInput.h"
#include "QVCarbonProcessNotifier.h"
#include "QVPIDSelector.h"
#include "QVRadioControl.h"
#include "QVSessionAppExtensions.h"
#include "QVSessionEditorSourceMenu.h"
#include "QVSessionRecorder.h"
#include "QVSessionSourceKeys.h"
#include "QVSessionSourceTab.h"
#include "QVSlider.h"
#include "QVUtils.h"
#include "rs_deviceMgr.h"

#include "FourCC.h"

#include <QComboBox>
#include <QFileDialog>
#include <QFileInfo>
#include <QMessageBox>
#include <QProcess>
#include <QPushButton>
#include <QStandardItemModel>
#include <QStandardPaths>

namespace {

using namespace QVSessionSourceKeys;

bool isDevice(const QVariantMap &source)
{
    return source.value(kInputType).toString() == kDevice;
}

// An open panel that stays open on a file its check refuses.
class CheckedOpenPanel : public QFileDialog {
public:
    CheckedOpenPanel(QWidget *parent, const QString &directory, std::function<bool(const QString &)> check)
        : QFileDialog(parent, QString(), directory), mCheck(std::move(check))
    {
        // Refusing in accept can hold only Qt's own dialog open; a platform dialog manages its own
        // window.
        setOption(QFileDialog::DontUseNativeDialog);
    }
    void accept() override
    {
        // With nothing selected the check receives an empty path. A panel given no check accepts
        // whatever is chosen.
        const QString path = selectedFiles().value(0);
        if (mCheck && !mCheck(path))
            return;
        QFileDialog::accept();
    }

private:
    std::function<bool(const QString &)> mCheck;
};

QString identifierForPath(const QString &path)
{
    // An application is its desktop entry's identifier, or the program's own path; any other
    // file is known by its creator code.
    const QFileInfo info(path);
    // Tested before the executable case, since a desktop entry may have its execute bit set.
    // completeBaseName drops only the last suffix: org.example.Player.desktop gives
    // org.example.Player, where baseName would stop at org.
    if (info.suffix() == QLatin1String("desktop"))
        return info.completeBaseName();
    if (info.isFile() && info.isExecutable())
        return info.absoluteFilePath();
    return QVUtils::creatorTypeStringForPath(path);
}

} // namespace

// ---- pop-ups --------------------------------------------------------------------------------

QVariantMap QVSessionEditorSources::sourceAt(int index) const
{
    // No session, or an index outside the list, gives an empty map, which isDevice answers with
    // false; callers need no test of their own.
    const QVSession::Ptr session = d.currentSession();
    const QVariantList list = session ? session->sources() : QVariantList();
    return index >= 0 && index < list.size() ? list.at(index).toMap() : QVariantMap();
}

QVariantList QVSessionEditorSources::runningApplications()
{
    // Processes with a desktop entry are what the desktop reports as applications. The
    // notifier's snapshot is current and costs nothing to read; it names a program without a
    // desktop entry by its path.
    QVariantList apps;
    QVCarbonProcessNotifier *notifier = QVCarbonProcessNotifier::sharedNotifier();
    for (const QVariant &v : notifier ? notifier->runningApplications() : QVUtils::allLaunchedApplications()) {
        const QVariantMap app = v.toMap();
        const QString id = app.value(kQVAppBundleIdentifier).toString();
        // An identifier equal to the path marks a program without a desktop entry. Those are left
        // out here, as are identifiers that lead to no installed application.
        if (!id.isEmpty() && id != app.value(kQVAppPath).toString() && !QVUtils::appPathForBundleID(id).isEmpty() &&
            plat::isOwnProcess(app))
            apps.append(app);
    }
    return apps;
}

void QVSessionEditorSources::updatePopUps()
{
    QVSessionSourceTab *tab = d.sourceTab();
    if (!tab || !d.currentSession())
        return;
    // The restriction runs one way: the first row's choice is disabled in the second, while the
    // first row is filled with nothing disabled. Only the second row offers "None", so a session
    // can have one source but is not offered zero.
    const QVariantMap first = sourceAt(0), second = sourceAt(1);
    d.updateSourcePopUp(d.sourcePopUp(0), first, QString(), QString(), true, false);
    d.updateSourcePopUp(d.sourcePopUp(1), second, first.value(kBundleID).toString(),
                        first.value(kAudioDeviceUID).toString(), true, true);
    // PulseAudio devices have no configuration application of their own: the volume control
    // configures them, when it is installed.
    const bool volumeControl = !QStandardPaths::findExecutable(QStringLiteral("pavucontrol")).isEmpty();
    tab->configureButton(0)->setEnabled(volumeControl && isDevice(first));
    tab->configureButton(1)->setEnabled(volumeControl && isDevice(second));
}

void QVSessionEditorSources::changeSource(QComboBox *popUp, int index)
{
    const QVSession::Ptr session = d.currentSession();
    if (!session || !popUp)
        return;
    const int row = popUp->currentIndex();
    const QString action = popUp->itemData(row, QVSessionEditorSourceMenu::kActionRole).toString();
    if (action == QLatin1String("pid")) {
        d.choosePIDSourceApp(index);
        return;
    }
    // "Other..." runs its own panel (the pop-up builder wired it).
    if (action == QLatin1String("other") || !d.validateMenuItem(popUp, row))
        return;
    const QVariantList old = session->sources();
    // Read before the pop-ups are refreshed at the end, which may replace the rows. Its type alone
    // decides which kind of source is added; the empty value of "None" matches no branch and so
    // removes the row's source.
    const QVariant represented = popUp->itemData(row, kQVPopUpRepresentedObjectRole);
    // The list is built again in row order: the kept first source, the new one, then the kept
    // second. From A and B, choosing C in row 0 gives C, B; choosing "None" in row 1 gives A.
    session->clearSources();
    if (index == 1 && !old.isEmpty())
        session->addSource(old.at(0).toMap());
    if (represented.typeId() == QMetaType::QString) {
        session->addKEXTSource(represented.toString());
    } else if (represented.typeId() == QMetaType::UInt || represented.typeId() == QMetaType::Int
               || represented.typeId() == QMetaType::LongLong || represented.typeId() == QMetaType::ULongLong) {
        session->addKEXTSourcePID(represented);
    } else if (represented.typeId() == QMetaType::QVariantMap) {
        const QVariantMap device = represented.toMap();
        if (device.contains(kAudioDeviceUID))
            QVSessionAppExtensions::addInputDevice(*session, device.value(kAudioDeviceUID).toString(),
                                                   device.value(kAudioDeviceSourceID).toUInt());
    }
    if (index == 0 && old.size() > 1)
        session->addSource(old.at(1).toMap());
    // Compared with the list as it was on entry, so a choice that leaves the sources equal does
    // not disturb the preview recorder.
    if (session->sources() != old)
        d.updateRecorder();
    if (d.selectedTabIdentifier() == QLatin1String("SOURCE"))
        updateSourceHeight();
    // Refreshes both rows, because a new first source changes what the second may choose.
    d.updateSourcePopUps();
}

// ---- other application, process ---------------------------------------------------------------

void QVSessionEditorSources::runOpenPanel(const QString &directory, std::function<bool(const QString &)> check,
                                          std::function<void(const QString &, int)> done)
{
    // open returns at once, so the outcome reaches the caller through done. The panel deletes
    // itself on closing, and with d as the connections' context neither callback runs once the
    // sheet is gone.
    auto *panel = new CheckedOpenPanel(d.window(), directory, std::move(check));
    panel->setObjectName(QStringLiteral("openPanel"));
    panel->setFileMode(QFileDialog::ExistingFile);
    panel->setLabelText(QFileDialog::Accept, QVSessionEditorController::tr("Choose"));
    panel->setWindowModality(Qt::WindowModal);
    panel->setAttribute(Qt::WA_DeleteOnClose);
    QObject::connect(panel, &QFileDialog::accepted, &d, [panel, done] { done(panel->selectedFiles().value(0), 1); });
    QObject::connect(panel, &QFileDialog::rejected, &d, [done] { done(QString(), 0); });
    panel->open();
}

// Serves as the open panel's check, so false keeps the panel open. The alert appears only for our
// own products; a file that yields no identifier is refused without a message.
bool QVSessionEditorSources::panelIsValidFilename(const QString &path)
{
    const QString id = identifierForPath(path);
    if (QVSessionEditorSourceMenu::ownProducts().contains(id)) {
        QMessageBox alert(QMessageBox::Warning, QVSessionEditorController::tr("Select a Different Application"),
                          QVSessionEditorController::tr("Select a Different Application"), QMessageBox::Ok, d.window());
        alert.setObjectName(QStringLiteral("ownProductAlert"));
        alert.setInformativeText(QVSessionEditorController::tr("The selected application can not be recorded."));
        alert.exec();
        return false;
    }
    return !id.isEmpty();
}

void QVSessionEditorSources::chooseOtherSourceApp(int index)
{
    // The row travels inside the context text: "sourceApp 1" is read back by its last character,
    // and any ending other than 1 means row 0.
    const QString context = QStringLiteral("sourceApp %1").arg(index);
    d.runOpenPanel(QVUtils::systemPath(plat::fourcc("apps")),
                   [this](const QString &path) { return panelIsValidFilename(path); },
                   [this, context](const QString &path, int code) { chooseOtherAppSheetDidEnd(path, code, context); });
}

void QVSessionEditorSources::chooseOtherAppSheetDidEnd(const QString &path, int returnCode, const QString &context)
{
    const QVSession::Ptr session = d.currentSession();
    // A cancelled panel or a missing session leaves id empty. The branches below use session
    // without a test, relying on id being filled only when there is one.
    const QString id = returnCode == 1 && session ? identifierForPath(path) : QString();
    if (!id.isEmpty()) {
        if (context.startsWith(QLatin1String("sourceApp"))) {
            if (!QVSessionEditorSourceMenu::ownProducts().contains(id))
                replaceSource(context.endsWith(QLatin1Char('1')) ? 1 : 0, {{kInputType, kKEXT}, {kBundleID, id}});
        } else if (context == QLatin1String("preProcessorApp")) {
            session->setPreProcessorApp(id);
        } else if (context == QLatin1String("postProcessorApp")) {
            session->setPostProcessorApp(id);
        } else if (context == QLatin1String("creatorApp")) {
            session->setOpenWithApp(id);
        }
    }
    // Also runs after a cancel, when the session is unchanged.
    d.updateGUI();
}

void QVSessionEditorSources::runPIDSelectionModalForWindow(QWidget *window, const QString &context)
{
    // Deferred, because the earlier sheet may still be running the handler that led here.
    if (mPIDSelector)
        mPIDSelector->deleteLater();
    mPIDSelector = new QVPIDSelector(window);
    // The callback keeps the sheet it was started with, so a later selector stored in mPIDSelector
    // cannot answer for this one.
    QVPIDSelector *sheet = mPIDSelector;
    sheet->beginSheetForWindow(window, [this, sheet, context](int code) { pidSheetDidEnd(sheet, code, context); });
}

void QVSessionEditorSources::pidSheetDidEnd(QVPIDSelector *sheet, int returnCode, const QString &context)
{
    if (returnCode == 1 && !context.isEmpty() && sheet && d.currentSession()) {
        // A context other than "0" or "1" becomes -1, which replaceSource turns into an added
        // source.
        const int index = context == QLatin1String("0") ? 0 : context == QLatin1String("1") ? 1 : -1;
        replaceSource(index, {{kInputType, kKEXT}, {kPID, sheet->pid()}});
    }
    d.updateGUI();
}

// Expects a current session; both callers test for one. An index outside the list appends: with
// one source, index 1 adds the second, while with none it lands in position 0.
void QVSessionEditorSources::replaceSource(int index, const QVariantMap &source)
{
    const QVSession::Ptr session = d.currentSession();
    QVariantList list = session->sources();
    const QVariantList old = list;
    if (index >= 0 && index < list.size())
        list[index] = source;
    else
        list.append(source);
    if (list != old) {
        session->setSources(list);
        d.updateRecorder();
    }
}

// ---- layout ---------------------------------------------------------------------------------

void QVSessionEditorSources::updateSourceTab(bool animate)
{
    (void)animate; // resizes are immediate here
    if (!d.isWindowLoaded())
        return;
    QDialog *window = d.window();
    // The height is worked out from scratch: the base, both rows, then the bottom part. If the
    // rows return 40 and 0, they add 50, as each brings 5 more. updateSourceHeight adjusts the
    // present height instead.
    int height = int(d.sourceBaseHeight());
    for (int i = 0; i < 2; ++i) {
        const bool device = isDevice(sourceAt(i));
        height += d.sourceTab()->setRowShowsOptions(i, device) + 5;
        setOptionsVisible(device, i);
    }
    height += d.sourceTab()->bottomContainerView()->height();
    if (!window->isVisible())
        height += d.titleBarHeight();
    d.setWindowSize(int(d.tabViewWidth()), height);
    d.fitCurrentPage();
}

void QVSessionEditorSources::updateSourceHeight()
{
    if (!d.isWindowLoaded())
        return;
    QDialog *window = d.window();
    for (int i = 0; i < 2; ++i) {
        const bool device = isDevice(sourceAt(i));
        // The window changes by exactly what the row reports, so a row that already has the right
        // height, answering 0, causes no resize.
        const int grown = d.sourceTab()->growRowForOptions(i, device);
        setOptionsVisible(device, i);
        if (grown != 0)
            d.setWindowSize(window->width(), window->height() + grown);
    }
    d.fitCurrentPage();
}

void QVSessionEditorSources::setOptionsVisible(bool visible, int index)
{
    if (QVSessionSourceTab *tab = d.sourceTab())
        tab->setOptionsVisible(visible, index, sourceAt(index));
}

void QVSessionEditorSources::optionsControlChanged(int index)
{
    const QVSession::Ptr session = d.currentSession();
    if (!session)
        return;
    QVariantList list = session->sources();
    // A row without a source has nowhere to keep options. Negative values are not tested, so index
    // must be 0 or more.
    if (index >= list.size())
        return;
    QVariantMap settings;
    // The control's type decides which settings are read. With neither kind present they stay
    // empty, and the source ends up without options.
    if (auto *gain = qobject_cast<QVGainControl *>(d.optionsControl(index)))
        settings = gain->settings();
    else if (auto *tuner = qobject_cast<QVRadioControl *>(d.optionsControl(index)))
        settings = tuner->settings();
    QVariantMap source = list.at(index).toMap();
    // Removed first, so that empty settings do not leave the previous options in the session.
    source.remove(kOptions);
    if (!settings.isEmpty())
        source.insert(kOptions, settings);
    list[index] = source;
    session->setSources(list);
    if (settings.contains(QStringLiteral("Gain"))) {
        const std::shared_ptr<QVSessionRecorder> recorder = d.sessionRecorder();
        // The gain is set on the running input, so moving the slider does not restart the preview.
        // Without a recorder or an input, the session alone keeps the value.
        if (recorder && recorder->audioInput())
            recorder->audioInput()->setGain(settings.value(QStringLiteral("Gain")).toFloat(), index);
    } else if (settings.contains(QStringLiteral("Frequency")) && settings.contains(QStringLiteral("Band"))) {
        // Band 2 tunes AM and any other value FM. Without a receiver only the session is changed.
        if (rs_device *receiver = rs_deviceMgr::defaultDevice())
            receiver->setFrequencyWithBand(settings.value(QStringLiteral("Frequency")).toFloat(),
                                           settings.value(QStringLiteral("Band")).toInt() == 2 ? kRadioBandAM : kRadioBandFM);
    }
}

void QVSessionEditorSources::showDeviceConfigurationApplication(int index)
{
    const QVariantMap source = sourceAt(index);
    if (!isDevice(source))
        return;
    // Looked up again, since the program may have been removed after updatePopUps enabled the
    // button; in that case nothing happens.
    const QString program = QStandardPaths::findExecutable(QStringLiteral("pavucontrol"));
    if (!program.isEmpty())
        QProcess::startDetached(program, {QStringLiteral("--tab=4")});
}

uint32_t QVSessionEditorSources::sourceMode() const
{
    const QVSession::Ptr session = d.currentSession();
    if (!session)
        return 0;
    const bool apps = session->recFromMacAudio(), devices = session->recFromMicAudio();
    // 2 means applications and devices together, 1 devices alone, and 0 applications alone or
    // nothing at all, the same answer as without a session.
    return apps && devices ? 2 : devices ? 1 : 0;
}

QVariantList QVSessionEditorSources::sources() const
{
    QVariantList out;
    if (!d.sourceTab())
        return out;
    // Lists what can be chosen, not what the session holds. The first row's pop-up is read because
    // updatePopUps disables nothing there on the other row's account.
    auto *model = static_cast<QStandardItemModel *>(d.sourcePopUp(0)->model());
    for (int r = 0; r < model->rowCount(); ++r) {
        const QStandardItem *item = model->item(r);
        const QVariant v = item->data(kQVPopUpRepresentedObjectRole);
        // Drops separators, disabled rows and rows with no represented value, such as the process
        // prompt.
        if ((item->flags() & Qt::ItemIsEnabled) && v.isValid() && !v.isNull())
            out.append(v);
    }
    return out;
}
