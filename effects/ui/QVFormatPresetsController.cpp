/*
 * Fills a menu with built-in and user presets, and keeps menu, buttons and description in line
 * with the settings the delegate reports as current. Presets are matched by their settings, not by
 * a stored selection, so update() can rebuild everything at any moment. Settings that match no
 * preset are kept in mCustomPreset and offered under a Custom item at the end. User presets live
 * in the defaults: a save or delete changes mCustomPresets, writes it, updates the menu and only
 * then notifies other controllers, which reload what was written. The graph presets controller
 * reuses all of this with a different built-in list.
 */
#include "QVFormatPresetsController.h"

#include "Defaults.h"
#include "LocalizedString.h"
#include "OVLAudioConverter.h"
#include "OVLAudioFileWriterCatalogue.h"
#include "OVLSheets.h"
#include "PropertyList.h"
#include "QVSaveRecordingPresetPanel.h"

#include <QAbstractButton>
#include <QComboBox>
#include <QDir>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QStandardItemModel>
#include <QStandardPaths>

namespace {

const QString kFileTypeKey = QStringLiteral("fileType");
const QString kEncoderSettingsKey = QStringLiteral("encoderSettings");

plat::Defaults &defaults() { return plat::Defaults::standard(kQVPresetsDefaultsDomain); }

QVariantList resourcePresets(const QString &name)
{
    // A resource that is not found gives an empty list, so the menu then holds no built-in
    // presets.
    const QString path = plat::resourcePath(QStringLiteral("quavix-studio"), name);
    return path.isEmpty() ? QVariantList()
                          : QVFormatPresetsController::presetsFromValue(plat::readPropertyListFile(path));
}

void setItemEnabled(QComboBox *popUp, int index, bool enabled)
{
    // Item flags are reached through the combo box's standard item model; with another kind of
    // model this does nothing.
    if (auto *model = qobject_cast<QStandardItemModel *>(popUp->model()))
        if (QStandardItem *item = model->item(index))
            item->setEnabled(enabled);
}

} // namespace

QVFormatPresetsController::QVFormatPresetsController(QObject *parent) : QObject(parent)
{
    loadPresets();
    auto &center = plat::NotificationCenter::defaultCenter();
    // The callback gets the sender, so that presetsUpdated can ignore this controller's own
    // notification.
    mUpdateObserver = plat::ObserverGuard(
        center, center.addObserver(kQVFormatPresetsUpdateNotification, nullptr,
                                   [this](const plat::Notification &n) { presetsUpdated(n.object); }));
}

QVFormatPresetsController::~QVFormatPresetsController()
{
    // The panel is made by the first save, so there may be none to delete.
    if (mSavePresetPanel)
        delete mSavePresetPanel.data();
}

QVariantList QVFormatPresetsController::formatPresets()
{
    // Read once and kept for the life of the process; later changes to the file are not seen.
    static const QVariantList presets = resourcePresets(QStringLiteral("QVSettingsPresets.plist"));
    return presets;
}

// Filters what comes from a file or the defaults, so the rest of the class can rely on a list of
// maps. A preset without settings is kept, while one whose settings are not a map is dropped.
// Anything but a list gives no presets.
QVariantList QVFormatPresetsController::presetsFromValue(const QVariant &value)
{
    QVariantList out;
    if (value.typeId() != QMetaType::QVariantList)
        return out;
    for (const QVariant &v : value.toList()) {
        if (v.typeId() != QMetaType::QVariantMap)
            continue;
        const QVariantMap preset = v.toMap();
        const QVariant settings = preset.value(kQVPresetSettingsKey);
        if (settings.isValid() && settings.typeId() != QMetaType::QVariantMap)
            continue;
        out.append(preset);
    }
    return out;
}

void QVFormatPresetsController::setControls(QComboBox *popUp, QLabel *description)
{
    // The description is stored first because setPresetsPopUpButton ends in update(), which fills
    // both.
    mPresetDescriptionTextField = description;
    setPresetsPopUpButton(popUp);
}

void QVFormatPresetsController::setPresetsPopUpButton(QComboBox *popUp)
{
    if (mPresetsPopUp)
        disconnect(mPresetsPopUp, nullptr, this, nullptr);
    mPresetsPopUp = popUp;
    // activated reports only a user's choice, so rebuilding the menu in code does not apply a
    // preset.
    if (popUp)
        connect(popUp, &QComboBox::activated, this, &QVFormatPresetsController::changePreset);
    update();
}

void QVFormatPresetsController::setSaveButton(QAbstractButton *button)
{
    mSavePresetButton = button;
    if (button)
        connect(button, &QAbstractButton::clicked, this, &QVFormatPresetsController::savePreset);
}

void QVFormatPresetsController::setDeleteButton(QAbstractButton *button)
{
    mDeletePresetButton = button;
    if (button)
        connect(button, &QAbstractButton::clicked, this, &QVFormatPresetsController::deletePreset);
}

void QVFormatPresetsController::loadPresetsFrom(const QVariantList &builtIn)
{
    // Filled once, so reloading the lists keeps the unsaved settings remembered here. It starts
    // without settings, which leaves the Custom item disabled until there are some.
    if (mCustomPreset.isEmpty())
        mCustomPreset = {{kQVPresetNameKey, plat::localizedString(QStringLiteral("Custom"))},
                         {kQVPresetDescriptionKey, QString(QLatin1String(""))}};
    mPresets = builtIn;
    // Replaces the list in memory, so a change to user presets must go through savePresets before
    // anything reloads them.
    mCustomPresets = presetsFromValue(defaults().value(defaultsKey()));
}

void QVFormatPresetsController::loadPresets()
{
    loadPresetsFrom(formatPresets());
}

void QVFormatPresetsController::savePresets()
{
    defaults().setValue(defaultsKey(), mCustomPresets);
    plat::NotificationCenter::defaultCenter().post(kQVPresetsPreferencesChangedNotification);
}

// User presets come before built-in ones, and names compare exactly, including case.
QVariantList QVFormatPresetsController::presetsWithName(const QString &name) const
{
    QVariantList out;
    for (const QVariantList *list : {&mCustomPresets, &mPresets})
        for (const QVariant &p : *list)
            if (p.toMap().value(kQVPresetNameKey).toString() == name)
                out.append(p);
    return out;
}

// Touches only user presets. One saved under a built-in preset's name is listed beside it, and the
// built-in one stays.
void QVFormatPresetsController::deletePresetsWithName(const QString &name)
{
    mCustomPresets.removeIf(
        [&](const QVariant &p) { return p.toMap().value(kQVPresetNameKey).toString() == name; });
}

void QVFormatPresetsController::postPresetsUpdatedNotification()
{
    plat::NotificationCenter::defaultCenter().post(kQVFormatPresetsUpdateNotification, this);
}

void QVFormatPresetsController::presetsUpdated(const void *sender)
{
    // The sender has already updated itself. The others reload from the defaults, which is why
    // savePresets runs before the notification is posted.
    if (sender == this)
        return;
    loadPresets();
    update();
}

void QVFormatPresetsController::update()
{
    updatePresetsPopUp();
    updatePresetDescription();
}

void QVFormatPresetsController::addPresets(const QVariantList &presets)
{
    if (!mPresetsPopUp)
        return;
    for (const QVariant &v : presets) {
        const QVariantMap p = v.toMap();
        const QString title = p.value(kQVPresetNameKey).toString();
        // The settings become the item's data, which is what matching, choosing and deleting use.
        // An item without settings has invalid data, as a separator does.
        mPresetsPopUp->addItem(title.isEmpty() ? tr("Untitled") : title, p.value(kQVPresetSettingsKey));
    }
}

bool QVFormatPresetsController::currentSettingsMatch(const QVariant &settings, const QVariantMap &current) const
{
    // The whole map has to be equal: one extra or different key makes it another preset. Invalid
    // data never matches, so separators and presets without settings are passed over.
    return settings.typeId() == QMetaType::QVariantMap && settings.toMap() == current;
}

// Rebuilds the menu as built-in presets, a separator and the user presets if there are any, then a
// separator and Custom. With three built-in and two user presets, the built-in ones are at 0 to 2,
// the user's at 4 and 5, and Custom at 7; without user presets Custom is at 4.
void QVFormatPresetsController::updatePresetsPopUp()
{
    const QVariantMap current = mDelegate ? mDelegate->selectedPresetForPresetController(this) : QVariantMap();
    if (!mPresetsPopUp)
        return;
    QComboBox *popUp = mPresetsPopUp;
    // Clearing and refilling would otherwise announce one index change after another to whatever
    // listens to the combo box.
    const QSignalBlocker block(popUp);
    popUp->clear();

    addPresets(mPresets);
    int builtIn = -1;
    // Stops at the first match. Only built-in items are in the menu so far, so an index found here
    // is a built-in preset's.
    for (int i = 0; i < popUp->count() && builtIn < 0; ++i)
        if (currentSettingsMatch(popUp->itemData(i), current))
            builtIn = i;
    int user = -1;
    if (!mCustomPresets.isEmpty()) {
        popUp->insertSeparator(popUp->count());
        const int first = popUp->count();
        addPresets(mCustomPresets);
        for (int i = first; i < popUp->count() && user < 0; ++i)
            if (currentSettingsMatch(popUp->itemData(i), current))
                user = i;
    }
    popUp->insertSeparator(popUp->count());
    const QString custom = plat::localizedString(QStringLiteral("Custom"));
    popUp->addItem(custom);
    const int customIndex = popUp->count() - 1;

    // Custom has no data yet, so a match here is a real preset. That decides the buttons: Save
    // needs settings that no preset has, and Delete a match that is not also built in.
    int represented = -1;
    for (int i = 0; i < popUp->count() && represented < 0; ++i)
        if (currentSettingsMatch(popUp->itemData(i), current))
            represented = i;
    const bool found = represented >= 0;
    // Remembers unsaved settings, so the user can pick a preset and still return to them through
    // Custom. Empty settings, as when there is no delegate, do not replace what was kept.
    if (!found && !current.isEmpty())
        mCustomPreset.insert(kQVPresetSettingsKey, current);
    if (mSavePresetButton)
        mSavePresetButton->setEnabled(!found);
    if (mDeletePresetButton)
        mDeletePresetButton->setEnabled(found && builtIn < 0);

    const QVariant customSettings = mCustomPreset.value(kQVPresetSettingsKey);
    // Custom carries the remembered settings only while no preset above has the same ones. Once
    // they have been saved as a preset, Custom goes back to a plain title without data and is
    // disabled below.
    if (customSettings.typeId() == QMetaType::QVariantMap) {
        bool representedElsewhere = false;
        for (int i = 0; i < customIndex && !representedElsewhere; ++i)
            representedElsewhere = currentSettingsMatch(popUp->itemData(i), customSettings.toMap());
        if (!representedElsewhere) {
            popUp->setItemData(customIndex, customSettings);
            const QString name = nameForCustomPreset(customSettings.toMap());
            // The format's name is added when it is known, giving a title such as "Custom (WAVE)"
            // if that is the name returned.
            popUp->setItemText(customIndex, name.isEmpty() ? custom : QStringLiteral("%1 (%2)").arg(custom, name));
            if (currentSettingsMatch(customSettings, current))
                represented = customIndex;
        }
    }
    setItemEnabled(popUp, customIndex, validateMenuItem(customIndex));

    // A user preset wins over a built-in one with the same settings, in line with
    // updatePresetDescription. If nothing matches, Custom is selected, even when it is disabled.
    if (user >= 0)
        popUp->setCurrentIndex(user);
    else if (builtIn >= 0)
        popUp->setCurrentIndex(builtIn);
    else
        popUp->setCurrentIndex(represented >= 0 ? represented : customIndex);
}

void QVFormatPresetsController::updatePresetDescription()
{
    if (!mPresetDescriptionTextField)
        return;
    const QVariantMap current = mDelegate ? mDelegate->selectedPresetForPresetController(this) : QVariantMap();
    // Searches the user presets first, so the text belongs to the item the menu selects. A
    // matching preset's description is shown even if empty; only unmatched settings get one
    // generated from the encoder settings.
    for (const QVariantList *list : {&mCustomPresets, &mPresets}) {
        for (const QVariant &v : *list) {
            const QVariantMap p = v.toMap();
            if (currentSettingsMatch(p.value(kQVPresetSettingsKey), current)) {
                mPresetDescriptionTextField->setText(p.value(kQVPresetDescriptionKey).toString());
                return;
            }
        }
    }
    mPresetDescriptionTextField->setText(
        OVLAudioConverter::descriptionWithEncoderSettings(current.value(kEncoderSettingsKey).toMap()));
}

QString QVFormatPresetsController::nameForCustomPreset(const QVariantMap &settings) const
{
    bool ok = false;
    const uint32_t type = settings.value(kFileTypeKey).toUInt(&ok);
    // A type that is missing or does not convert to a number gives no name, and the menu then
    // shows the plain Custom title.
    return ok ? OVLAudioFileWriterCatalogue::formatNameForFileType(type) : QString();
}

// An item can be chosen only if it has settings attached; this is what disables an empty Custom
// item.
bool QVFormatPresetsController::validateMenuItem(int index) const
{
    return mPresetsPopUp && index >= 0 && index < mPresetsPopUp->count()
        && mPresetsPopUp->itemData(index).isValid();
}

void QVFormatPresetsController::changePreset(int index)
{
    if (!mPresetsPopUp || index < 0 || index >= mPresetsPopUp->count())
        return;
    const QVariant settings = mPresetsPopUp->itemData(index);
    if (settings.typeId() == QMetaType::QVariantMap && mDelegate)
        mDelegate->presetsController(this, settings.toMap());
    // The menu is rebuilt from what the delegate now reports. If it did not take the settings, or
    // the item had none, the selection returns to the settings still in use.
    update();
}

QVSaveRecordingPresetPanel *QVFormatPresetsController::savePanelController()
{
    // Made on first use and then kept, so savePreset sets the name and description anew each time.
    if (!mSavePresetPanel)
        mSavePresetPanel = new QVSaveRecordingPresetPanel(mWindow);
    return mSavePresetPanel;
}

void QVFormatPresetsController::savePreset()
{
    QVSaveRecordingPresetPanel *panel = savePanelController();
    // The suggested texts come from the remembered custom settings, which update() set to the
    // current ones when no preset matched. What is saved later is read from the delegate.
    const QVariantMap custom = mCustomPreset.value(kQVPresetSettingsKey).toMap();
    bool ok = false;
    const uint32_t type = custom.value(kFileTypeKey).toUInt(&ok);
    const QString format = ok ? OVLAudioFileWriterCatalogue::formatNameForFileType(type) : QString();
    // Gives the user a start to type after: a format named "WAVE" suggests "WAVE - ".
    panel->setName(format.isEmpty() ? QString(QLatin1String("")) : QStringLiteral("%1 - ").arg(format));
    panel->setDescription(OVLAudioConverter::descriptionWithEncoderSettings(custom.value(kEncoderSettingsKey).toMap()));
    // Without a window there is nothing to attach a sheet to, and on a window that is itself a
    // sheet the panel runs modally instead of opening a second one. Both ways end in
    // savePresetSheetDidEnd.
    if (!mWindow || OVLIsSheet(mWindow)) {
        savePresetSheetDidEnd(panel, panel->runModal());
        return;
    }
    // The sheet ends after this method has returned, when the controller may already be gone, so
    // the callback holds a guarded pointer.
    QPointer<QVFormatPresetsController> self(this);
    panel->beginSheetModalForWindow(mWindow, [self](QVSaveRecordingPresetPanel *p, int code) {
        if (self)
            self->savePresetSheetDidEnd(p, code);
    });
}

bool QVFormatPresetsController::askToReplace()
{
    QMessageBox alert(QMessageBox::NoIcon, plat::localizedString(QStringLiteral("Replace preset?")),
                      plat::localizedString(QStringLiteral("Replace preset?")), QMessageBox::NoButton, mWindow);
    alert.setObjectName(QStringLiteral("replacePresetAlert"));
    alert.setInformativeText(plat::localizedString(
        QStringLiteral("A preset with that name already exists.  Are you sure you want to replace it?")));
    QPushButton *cancel = alert.addButton(plat::localizedString(QStringLiteral("Cancel")), QMessageBox::RejectRole);
    QPushButton *replace = alert.addButton(plat::localizedString(QStringLiteral("Replace")), QMessageBox::AcceptRole);
    // Both Return and Escape keep the existing preset; replacing it takes a deliberate choice.
    alert.setDefaultButton(cancel);
    alert.setEscapeButton(cancel);
    alert.setWindowModality(Qt::ApplicationModal);
    alert.exec();
    return alert.clickedButton() == replace;
}

void QVFormatPresetsController::savePresetSheetDidEnd(QVSaveRecordingPresetPanel *panel, int returnCode)
{
    // Only code 1 confirms the save; any other result, or an empty name, changes nothing.
    if (returnCode != 1 || !panel)
        return;
    const QString name = panel->name();
    if (name.isEmpty())
        return;
    // Built before the question below, so the preset holds the settings in use when the panel
    // ended.
    const QVariantMap preset{
        {kQVPresetNameKey, name},
        {kQVPresetDescriptionKey, panel->description()},
        {kQVPresetSettingsKey, mDelegate ? mDelegate->selectedPresetForPresetController(this) : QVariantMap()}};
    if (!presetsWithName(name).isEmpty() && !askToReplace())
        return;
    // Old user presets of this name go before the new one is added, so a name occurs once among
    // them and the replacement moves to the end of the list. Had the removal come second, it would
    // take the new preset too.
    deletePresetsWithName(name);
    mCustomPresets.append(preset);
    savePresets();
    update();
    postPresetsUpdatedNotification();
}

void QVFormatPresetsController::deletePreset()
{
    if (!mPresetsPopUp)
        return;
    auto *alert = new QMessageBox(mWindow);
    alert->setObjectName(QStringLiteral("deletePresetAlert"));
    alert->setText(plat::localizedString(QStringLiteral("Are you sure you want to delete the preset \"%@\"?"))
                       .replace(QStringLiteral("%@"), mPresetsPopUp->currentText()));
    alert->setInformativeText(QString());
    QPushButton *remove = alert->addButton(plat::localizedString(QStringLiteral("Delete")), QMessageBox::AcceptRole);
    QPushButton *cancel = alert->addButton(plat::localizedString(QStringLiteral("Cancel")), QMessageBox::RejectRole);
    alert->setDefaultButton(remove);
    alert->setEscapeButton(cancel);
    QPointer<QVFormatPresetsController> self(this);
    // Shared by both ways of showing the alert. The guard matters in each, since the controller
    // can be destroyed while the alert waits for an answer.
    auto ended = [self, alert, remove] {
        if (self)
            self->deleteSheetDidEnd(alert->clickedButton() == remove ? 1 : 0);
    };
    if (!mWindow || OVLIsSheet(mWindow)) {
        alert->setWindowModality(Qt::ApplicationModal);
        alert->exec();
        // exec has returned, so the alert is still alive for clickedButton and is deleted by hand
        // afterwards. The sheet below deletes itself on closing instead.
        ended();
        delete alert;
        return;
    }
    alert->setAttribute(Qt::WA_DeleteOnClose);
    alert->setWindowModality(Qt::WindowModal);
    connect(alert, &QMessageBox::finished, this, ended);
    alert->open();
}

void QVFormatPresetsController::deleteSheetDidEnd(int returnCode)
{
    if (returnCode != 1 || !mPresetsPopUp)
        return;
    // The preset is found by the selected item's settings, not by its name or index. Only the
    // first match is removed, which is also the one the menu selects, as it stops at the first
    // match in the same order. A built-in preset is never in this list.
    const QVariant selected = mPresetsPopUp->currentData();
    for (int i = 0; i < mCustomPresets.size(); ++i) {
        if (selected.typeId() == QMetaType::QVariantMap
            && currentSettingsMatch(mCustomPresets[i].toMap().value(kQVPresetSettingsKey), selected.toMap())) {
            mCustomPresets.removeAt(i);
            break;
        }
    }
    // Written first, because the notification makes the other controllers read the list back from
    // the defaults.
    savePresets();
    update();
    postPresetsUpdatedNotification();
}

void QVFormatPresetsController::exportSettingsToDesktop()
{
    QString desktop = QStandardPaths::writableLocation(QStandardPaths::DesktopLocation);
    if (desktop.isEmpty())
        desktop = QDir::homePath() + QStringLiteral("/Desktop");
    // The user's presets come first, followed by this controller's built-in list, whichever kind
    // that is. An existing list of presets in memory is not changed.
    plat::writePropertyListFile(desktop + QStringLiteral("/QVSettingsPresets.plist"), mCustomPresets + mPresets,
                                plat::PlistFormat::XML);
}

// ---- graph presets --------------------------------------------------------------------------

QVGraphPresetsController::QVGraphPresetsController(QObject *parent) : QVFormatPresetsController(parent)
{
    // The base constructor loaded the format presets: its own override was not yet in place.
    loadPresets();
}

QVariantList QVGraphPresetsController::graphPresets()
{
    // A separate static from the format presets, so each list is read once from its own file.
    static const QVariantList presets = resourcePresets(QStringLiteral("QVGraphPresets.plist"));
    return presets;
}

void QVGraphPresetsController::loadPresets()
{
    // Only the built-in list differs; the user presets are still read through the shared loader
    // under defaultsKey().
    loadPresetsFrom(graphPresets());
}
