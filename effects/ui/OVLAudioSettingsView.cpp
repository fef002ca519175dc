/*
 * Keeps one encoder at a time and shows its settings widget under a pop-up of file types. A choice
 * in the pop-up reaches setFileType, which files the outgoing encoder's settings under its type,
 * swaps the encoder and puts back what was remembered for the new type. Edits inside the encoder
 * arrive through the notification center and leave as a notification, a signal and a delegate
 * call. The settings widget belongs to the encoder, so it must leave this widget tree before the
 * encoder is released. Applying a whole dictionary mutes the steps in between and announces at the
 * end.
 */
#include "OVLAudioSettingsView.h"

#include "OVLAudioConverter.h"
#include "OVLAudioConverterViews.h"
#include "OVLAudioFileWriterCatalogue.h"
#include "QVValueTransformers.h"

#include <QComboBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QPalette>
#include <QStandardItemModel>
#include <QVBoxLayout>

#include <sys/resource.h>

namespace {

const QString kFileTypeKey = QStringLiteral("fileType");
const QString kEncoderSettingsKey = QStringLiteral("encoderSettings");
const QString kValueKey = QStringLiteral("value");
const QString kLocalizedNameKey = QStringLiteral("localizedName");
const QString kApplicableKey = QStringLiteral("applicable");
const QString kSelectedKey = QStringLiteral("selected");

// The function-local static runs its lambda on the first call only, so further views do not
// register the transformers again.
void registerTransformersOnce()
{
    static const bool done = [] {
        QVValueTransformers::registerStandardTransformers();
        return true;
    }();
    (void)done;
}

} // namespace

OVLAudioSettingsView::OVLAudioSettingsView(QWidget *parent) : OVLView(parent)
{
    registerTransformersOnce();
    // Without them the encoders have no settings views to show.
    OVLAudioConverterViews::install();
    // Both colours must be set before makeConverter, which hands them to the new encoder.
    mEnabledColor = palette().color(QPalette::Active, QPalette::WindowText);
    mDisabledColor = palette().color(QPalette::Disabled, QPalette::WindowText);
    // The encoder comes before the widgets, so that updateGUI at the end of the constructor
    // already has a settings view to place.
    makeConverter(mFileType);

    auto *outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    mSubView = new QWidget(this);
    mSubView->setObjectName(QStringLiteral("mSubView"));
    outer->addWidget(mSubView);
    auto *v = new QVBoxLayout(mSubView);
    v->setContentsMargins(0, 0, 0, 0);
    auto *row = new QHBoxLayout;
    mFileFormatLabel = new QLabel(tr("File Format:"), mSubView);
    mFileFormatLabel->setObjectName(QStringLiteral("mFileFormatLabel"));
    mFileTypePopUp = new QComboBox(mSubView);
    mFileTypePopUp->setObjectName(QStringLiteral("mFileTypePopUp"));
    row->addWidget(mFileFormatLabel);
    row->addWidget(mFileTypePopUp, 1);
    v->addLayout(row);
    mSettingsParent = new QWidget(mSubView);
    mSettingsParent->setObjectName(QStringLiteral("mSettingsParent"));
    auto *settingsLayout = new QVBoxLayout(mSettingsParent);
    settingsLayout->setContentsMargins(0, 0, 0, 0);
    v->addWidget(mSettingsParent, 1);
    // QComboBox sends activated for a user's choice only, so refilling the pop-up from code does
    // not come back through popUpChanged.
    connect(mFileTypePopUp, &QComboBox::activated, this, [this] { popUpChanged(mFileTypePopUp); });
    setEnabledTextColor(mEnabledColor);
    updateGUI();
}

OVLAudioSettingsView::~OVLAudioSettingsView()
{
    // With the delegate gone and the observer removed first in releaseConverter, ending the
    // encoder cannot announce a change from a view being destroyed. The settings widget is
    // unparented there too, because the QWidget destructor deletes the children it still has.
    mDelegate = nullptr;
    releaseConverter();
}

// Serves the constructor; setFileType does the same steps itself because it has to start observing
// later. When the type has no encoder, mCurConverter stays null, and the other methods test for
// that.
void OVLAudioSettingsView::makeConverter(uint32_t fileType)
{
    mCurConverter = OVLAudioConverter::initWithFileType(fileType);
    if (!mCurConverter)
        return;
    mCurConverter->setEnabledTextFieldColor(mEnabledColor, mDisabledColor);
    const OVLAudioConverter *observed = mCurConverter.get();
    mConverterObserver = plat::NotificationCenter::defaultCenter().addObserver(
        kOVLAudioConverterHasChangedNotification, observed,
        [this](const plat::Notification &) { handleConverterSettingsChanged(); });
}

// Takes down observer, widget and encoder in that order. Each step tests first, so it also works
// when there is no encoder.
void OVLAudioSettingsView::releaseConverter()
{
    if (mConverterObserver) {
        plat::NotificationCenter::defaultCenter().removeObserver(mConverterObserver);
        // An empty token keeps a second call from removing the same observer again.
        mConverterObserver = {};
    }
    // The encoder owns its settings view: take it out of ours before the encoder deletes it.
    if (mFormatSettingsView) {
        mFormatSettingsView->hide();
        mFormatSettingsView->setParent(nullptr);
    }
    // Cleared by hand because a caller of converter() may keep the encoder, and with it the
    // widget, alive; the QPointer would then not become null by itself.
    mFormatSettingsView = nullptr;
    if (mCurConverter)
        mCurConverter->breakControllerCycle();
    mCurConverter.reset();
}

// Both keys are present even without an encoder; the encoder settings are then an empty map.
QVariantMap OVLAudioSettingsView::settings() const
{
    return {{kFileTypeKey, mFileType},
            {kEncoderSettingsKey, mCurConverter ? mCurConverter->settings() : QVariantMap()}};
}

// Choosing the current type again returns at once and announces nothing. Otherwise, going from
// AIFF to another type files the current settings under AIFF, and going back finds them there as
// the map to restore.
void OVLAudioSettingsView::setFileType(uint32_t fileType)
{
    if (fileType == mFileType)
        return;
    const auto remembered = mPreviousFormats.constFind(fileType);
    const QVariantMap restore = remembered != mPreviousFormats.cend() ? *remembered : QVariantMap();
    // Type 0 is not remembered. An empty map is not stored either, so an earlier entry for the
    // type survives.
    if (mFileType != 0 && mCurConverter) {
        const QVariantMap current = mCurConverter->settings();
        if (!current.isEmpty())
            mPreviousFormats.insert(mFileType, current);
    }
    releaseConverter();
    // Observing starts only after the restore below, which announces once for the whole switch.
    mCurConverter = OVLAudioConverter::initWithFileType(fileType);
    if (mCurConverter)
        mCurConverter->setEnabledTextFieldColor(mEnabledColor, mDisabledColor);
    mFileType = fileType;
    // With nothing remembered, the encoder keeps the settings it was made with.
    if (mCurConverter && !restore.isEmpty())
        mCurConverter->setSettings(restore);
    updateGUI();
    handleConverterSettingsChanged();
    if (mCurConverter) {
        const OVLAudioConverter *observed = mCurConverter.get();
        mConverterObserver = plat::NotificationCenter::defaultCenter().addObserver(
            kOVLAudioConverterHasChangedNotification, observed,
            [this](const plat::Notification &) { handleConverterSettingsChanged(); });
    }
}

void OVLAudioSettingsView::popUpChanged(QComboBox *sender)
{
    if (sender == mFileTypePopUp) {
        // Each row carries the whole item dictionary that updatePopUp stored, so the type is read
        // from its "value".
        const QVariantMap item = sender->currentData().toMap();
        bool ok = false;
        const uint32_t type = item.value(kValueKey).toUInt(&ok);
        if (ok)
            setFileType(type);
    }
    // Runs even when no type was switched: the rebuilt pop-up then goes back to showing mFileType.
    updateGUI();
}

void OVLAudioSettingsView::updateGUI()
{
    QWidget *view = mCurConverter ? mCurConverter->settingsView() : nullptr;
    // The widget is replaced only when the encoder offers a different one, so repeated calls leave
    // the shown widget alone. The old one is unparented, not deleted, since its encoder owns it.
    if (view != mFormatSettingsView) {
        if (mFormatSettingsView) {
            mFormatSettingsView->hide();
            mFormatSettingsView->setParent(nullptr);
        }
        mFormatSettingsView = view;
        if (view) {
            view->setParent(mSettingsParent);
            view->setGeometry(0, 0, mSettingsParent->width(), mSettingsParent->height());
            mSettingsParent->layout()->addWidget(view);
            view->show();
        }
    }
    updatePopUp(mFileTypePopUp, fileTypes());
}

QVariantList OVLAudioSettingsView::fileTypes() const
{
    QVariantList out;
    const QVariant current = settings().value(kFileTypeKey);
    // When the catalogue yields nothing the list is empty, and updatePopUp then disables the
    // pop-up.
    for (const QVariant &v : OVLAudioFileWriterCatalogue::writableFileTypes().value_or(QVariantList())) {
        QVariantMap entry = v.toMap();
        entry.insert(kSelectedKey, entry.value(kValueKey) == current);
        out.append(entry);
    }
    return out;
}

void OVLAudioSettingsView::updatePopUp(QComboBox *popUp, const QVariantList &content)
{
    if (!popUp)
        return;
    // Without the blocker, clearing and refilling would send index changes to listeners although
    // nobody chose anything.
    const QSignalBlocker block(popUp);
    popUp->clear();
    // A pop-up with another kind of model gives null here, and its inapplicable rows then stay
    // enabled.
    auto *model = qobject_cast<QStandardItemModel *>(popUp->model());
    int select = -1;
    for (const QVariant &v : content) {
        if (v.typeId() != QMetaType::QVariantMap)
            continue;
        const QVariantMap item = v.toMap();
        if (!item.contains(kValueKey) || !item.contains(kLocalizedNameKey))
            continue;
        popUp->addItem(item.value(kLocalizedNameKey).toString(), item);
        // Counted from the pop-up, not from content, because skipped entries would shift the
        // numbers.
        const int index = popUp->count() - 1;
        if (model && item.contains(kApplicableKey) && !item.value(kApplicableKey).toBool())
            model->item(index)->setEnabled(false);
        if (item.value(kSelectedKey).toBool())
            select = index;
    }
    // Set explicitly because adding the first row makes it current. With no selected item, -1
    // leaves the pop-up blank; with several, the last one wins.
    popUp->setCurrentIndex(select);
    popUp->setEnabled(popUp->count() > 0);
}

void OVLAudioSettingsView::handleConverterSettingsChanged()
{
    // The flag holds back the notification and the signal but not the delegate, which is why
    // setSettings also detaches the delegate.
    if (mShouldPostNotifications) {
        plat::NotificationCenter::defaultCenter().post(kOVLAudioSettingsViewChangedNotification, this);
        emit changed();
    }
    if (mDelegate)
        mDelegate->settingsViewChanged(this);
}

void OVLAudioSettingsView::setSettings(const QVariantMap &settings)
{
    OVLAudioSettingsViewDelegate *delegate = mDelegate;
    mDelegate = nullptr;
    mShouldPostNotifications = false;
    bool ok = false;
    const uint32_t type = settings.value(kFileTypeKey).toUInt(&ok);
    // The type goes first: it may replace the encoder, and the encoder settings below must reach
    // the new one, where they are applied after any remembered settings. A value that is no number
    // leaves the type as it is.
    if (settings.contains(kFileTypeKey) && ok)
        setFileType(type);
    if (settings.contains(kEncoderSettingsKey) && mCurConverter)
        mCurConverter->setSettings(settings.value(kEncoderSettingsKey).toMap());
    updateGUI();
    if (mCurConverter)
        mCurConverter->updateGUI();
    mDelegate = delegate;
    plat::NotificationCenter::defaultCenter().post(kOVLAudioSettingsViewChangedNotification, this);
    emit changed();
    if (mDelegate)
        mDelegate->settingsViewChanged(this);
    // Raised only after the announcement, so a listener that calls setFileType during it sets off
    // no nested notification or signal.
    mShouldPostNotifications = true;
}

void OVLAudioSettingsView::setEnabled(bool enabled)
{
    // QWidget::setEnabled is not virtual: a call through a QWidget pointer skips the label colour
    // and the refresh below.
    QWidget::setEnabled(enabled);
    if (mFileFormatLabel) {
        QPalette p = mFileFormatLabel->palette();
        p.setColor(QPalette::WindowText, enabled ? mEnabledColor : mDisabledColor);
        mFileFormatLabel->setPalette(p);
    }
    if (enabled && mCurConverter) {
        mCurConverter->updatePopUps();
        updateGUI();
    }
}

void OVLAudioSettingsView::setEnabledTextColor(const QColor &color)
{
    mEnabledColor = color;
    if (mCurConverter)
        mCurConverter->setEnabledTextFieldColor(mEnabledColor, mDisabledColor);
    if (mFileFormatLabel) {
        QPalette p = mFileFormatLabel->palette();
        p.setColor(QPalette::WindowText, color);
        mFileFormatLabel->setPalette(p);
    }
}

// The label is left alone here; it takes this colour at the next setEnabled(false).
void OVLAudioSettingsView::setDisabledTextColor(const QColor &color)
{
    mDisabledColor = color;
    if (mCurConverter)
        mCurConverter->setEnabledTextFieldColor(mEnabledColor, mDisabledColor);
}

// The figure is a running total, so a load needs the difference of two calls. For example, 3 s
// user and 1 s system with 500000 and 250000 microseconds give 4 + 0.75 = 4.75. A failed call
// gives 0.
double OVLAudioSettingsView::getCPUUsage()
{
    rusage usage{};
    if (getrusage(RUSAGE_SELF, &usage) != 0)
        return 0;
    return double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec)
         + double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}
