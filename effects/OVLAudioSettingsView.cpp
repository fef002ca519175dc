/*
 * Lets the user pick a writable file type and shows below it the settings view of a converter made
 * for that type. A user's pick swaps converter and view and then reports the change, while
 * setSettings goes through the same swap with reports held back until the end. The encoder values
 * live in the converter and the type in the pop-up, so settings() is put together from both on
 * each call. The converter's view is only borrowed, and is taken out of this widget before the
 * converter is replaced or the widget destroyed.
 */
#include "OVLAudioSettingsView.h"

#include "NotificationCenter.h"
#include "OVLAudioConverter.h"
#include "OVLAudioFileWriterCatalogue.h"

#include <QComboBox>
#include <QFormLayout>
#include <QVBoxLayout>

OVLAudioSettingsView::OVLAudioSettingsView(QWidget *parent) : QWidget(parent)
{
    auto *v = new QVBoxLayout(this);
    auto *form = new QFormLayout;
    mFileTypePopUp = new QComboBox(this);
    mFileTypePopUp->setObjectName(QStringLiteral("fileTypePopUp"));
    for (const QVariant &entry : OVLAudioFileWriterCatalogue::writableFileTypes().value_or(QVariantList())) {
        const QVariantMap e = entry.toMap();
        mFileTypePopUp->addItem(e.value(QStringLiteral("localizedName")).toString(),
                                e.value(QStringLiteral("value")).toUInt());
    }
    form->addRow(tr("File Type:"), mFileTypePopUp);
    v->addLayout(form);
    mConverterArea = new QVBoxLayout;
    v->addLayout(mConverterArea);
    v->addStretch(1);
    // activated fires for a user's pick but not for setCurrentIndex, so selectFileType can move
    // the pop-up without ending up here again.
    connect(mFileTypePopUp, &QComboBox::activated, this, [this](int index) {
        selectFileType(mFileTypePopUp->itemData(index).toUInt());
        announce();
    });
    if (mFileTypePopUp->count())
        selectFileType(mFileTypePopUp->itemData(0).toUInt());
}

OVLAudioSettingsView::~OVLAudioSettingsView()
{
    // The converter's view belongs to the converter: take it out before the widgets go.
    if (mConverterView)
        mConverterView->setParent(nullptr);
}

uint32_t OVLAudioSettingsView::fileType() const
{
    return mFileTypePopUp->currentData().toUInt();
}

void OVLAudioSettingsView::selectFileType(uint32_t type)
{
    // A type missing from the list leaves pop-up, converter and view as they were.
    const int index = mFileTypePopUp->findData(type);
    if (index < 0)
        return;
    mFileTypePopUp->setCurrentIndex(index);
    // Replacing mConverter below can destroy the old converter along with its view, so the view is
    // detached and the pointer cleared first.
    if (mConverterView) {
        mConverterView->hide();
        mConverterView->setParent(nullptr);
        mConverterView = nullptr;
    }
    mConverter = OVLAudioConverter::initWithFileType(type);
    if (mConverter && (mConverterView = mConverter->settingsView())) {
        mConverterArea->addWidget(mConverterView);
        mConverterView->show();
        watchControls();
    }
}

void OVLAudioSettingsView::watchControls()
{
    for (QComboBox *box : mConverterView->findChildren<QComboBox *>())
        connect(box, &QComboBox::activated, this, [this] { announce(); }, Qt::UniqueConnection);
}

QVariantMap OVLAudioSettingsView::settings() const
{
    QVariantMap s{{QStringLiteral("fileType"), fileType()}};
    if (mConverter)
        s.insert(QStringLiteral("encoderSettings"), mConverter->settings());
    return s;
}

void OVLAudioSettingsView::setSettings(const QVariantMap &settings)
{
    mHoldNotifications = true;
    // A missing "fileType" reads as 0 and keeps the present type, so encoder settings can be
    // applied alone. The present type is selected again only if it has no converter yet.
    const uint32_t type = settings.value(QStringLiteral("fileType")).toUInt();
    if (type && type != fileType())
        selectFileType(type);
    else if (type && !mConverter)
        selectFileType(type);
    if (mConverter && settings.contains(QStringLiteral("encoderSettings"))) {
        mConverter->setSettings(settings.value(QStringLiteral("encoderSettings")).toMap());
        mConverter->updateGUI();
    }
    mHoldNotifications = false;
    announce();
}

void OVLAudioSettingsView::setEnabled(bool enabled)
{
    QWidget::setEnabled(enabled);
    if (enabled && mConverter)
        mConverter->updateGUI();
}

void OVLAudioSettingsView::announce()
{
    // setSettings raises this flag so that listeners don't read a new type paired with encoder
    // values not yet applied.
    if (mHoldNotifications)
        return;
    plat::NotificationCenter::defaultCenter().post(kOVLAudioSettingsViewChangedNotification, this);
    if (mDelegate)
        mDelegate->settingsViewChanged(this);
    emit changed();
}
