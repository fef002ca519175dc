// The settings views' side of the converters: building a converter's view, and the operations
// that fill and read its pop-ups.
#include "OVLAudioConverterViews.h"

#include "OVLCoreAudioConverterView.h"
#include "OVLLameConverterView.h"

#include <QColor>
#include <QComboBox>
#include <QLabel>
#include <QPalette>
#include <QSignalBlocker>
#include <QStandardItemModel>

namespace {

// A text colour the user interface has set, else the default: black, or the palette's colour for
// disabled text.
QColor textColor(const QVariant &set, bool enabled)
{
    if (set.isValid())
        return set.value<QColor>();
    return enabled ? QColor(Qt::black) : QPalette().color(QPalette::Disabled, QPalette::WindowText);
}

} // namespace

// The static object is built on the first call and lives until the program ends; a second call
// registers the same one again.
void OVLAudioConverterViews::install()
{
    static OVLAudioConverterViews views;
    OVLAudioConverter::setViewSupport(&views);
}

// Builds the view on the first call and hands back the same widget later. The converter gets
// copies of the view's outlet pointers, and a user's choice in a pop-up then goes to
// popUpValueChanged.
QWidget *OVLAudioConverterViews::settingsView(OVLAudioConverter &c)
{
    if (c.mSettingsView)
        return qobject_cast<QWidget *>(c.mSettingsView.data());
    QString name = c.nibName();
    OVLAudioConverterView *view = nullptr;
    if (name == "OVLCoreAudioConverterView")
        view = new OVLCoreAudioConverterView;
    else if (name == "OVLLameConverterView")
        view = new OVLLameConverterView;
    if (!view)
        return nullptr;
    // Set before awakeFromNib, because updatePopUps returns at once while there is no view.
    c.mSettingsView = view;
    c.mAudioFormatPopUp = view->audioFormatPopUp;
    c.mAudioFormatSubtypesPopUp = view->audioFormatSubtypesPopUp;
    c.mBitsPerChannelPopUp = view->bitsPerChannelPopUp;
    c.mSampleRatePopUp = view->sampleRatePopUp;
    c.mBitRatePopUp = view->bitRatePopUp;
    c.mQualityPopUp = view->qualityPopUp;
    c.mChannelsPopUp = view->channelsPopUp;
    c.mAudioFormatLabel = view->audioFormatLabel;
    c.mAudioFormatSubtypesLabel = view->audioFormatSubtypesLabel;
    c.mBitsPerChannelLabel = view->bitsPerChannelLabel;
    c.mSampleRateLabel = view->sampleRateLabel;
    c.mBitRateLabel = view->bitRateLabel;
    c.mQualityLabel = view->qualityLabel;
    c.mChannelsLabel = view->channelsLabel;
    c.mVersionLabel = view->versionLabel;
    // With p as context the connection ends with the pop-up; outlets the view left null are
    // skipped.
    for (QComboBox *p : {c.mAudioFormatPopUp, c.mAudioFormatSubtypesPopUp, c.mBitsPerChannelPopUp,
                         c.mSampleRatePopUp, c.mBitRatePopUp, c.mQualityPopUp, c.mChannelsPopUp})
        if (p)
            QObject::connect(p, &QComboBox::activated, p, [&c, p](int) { c.popUpValueChanged(p); });
    // The view may be deleted by a parent it was put into; forget the outlets then.
    QObject::connect(view, &QObject::destroyed, [&c] {
        // The outlets are plain pointers and would dangle; once null, updateGUI, setTextField and
        // updatePopUp skip them.
        c.mAudioFormatPopUp = c.mAudioFormatSubtypesPopUp = c.mBitsPerChannelPopUp = nullptr;
        c.mSampleRatePopUp = c.mBitRatePopUp = c.mQualityPopUp = c.mChannelsPopUp = nullptr;
        c.mAudioFormatLabel = c.mAudioFormatSubtypesLabel = c.mBitsPerChannelLabel = nullptr;
        c.mSampleRateLabel = c.mBitRateLabel = c.mQualityLabel = c.mChannelsLabel = c.mVersionLabel = nullptr;
    });
    c.awakeFromNib();
    return view;
}

void OVLAudioConverterViews::setSettingsViewEnabled(OVLAudioConverter &c, bool enabled)
{
    // With no view the flag keeps its value, so a request made before the view exists is not
    // remembered.
    if (enabled == c.mSettingsViewEnabled || !c.mSettingsView)
        return;
    auto *view = qobject_cast<OVLAudioConverterView *>(c.mSettingsView.data());
    if (!view)
        return;
    c.mSettingsViewEnabled = enabled;
    view->viewSetEnabled(enabled);
}

// Stores a colour only if it is valid and differs from the one in effect: black for enabled text,
// while none is set, stores nothing and the default stays in force. Labels change colour at their
// next setTextField.
void OVLAudioConverter::setEnabledTextFieldColor(const QColor &enabled, const QColor &disabled)
{
    if (enabled.isValid() && enabled != textColor(mEnabledTextFieldColor, true))
        mEnabledTextFieldColor = QVariant::fromValue(enabled);
    if (disabled.isValid() && disabled != textColor(mDisabledTextFieldColor, false))
        mDisabledTextFieldColor = QVariant::fromValue(disabled);
}

void OVLAudioConverter::setTextField(QLabel *field, bool enabled)
{
    if (!field)
        return;
    QPalette p = field->palette();
    p.setColor(QPalette::WindowText, enabled ? textColor(mEnabledTextFieldColor, true) : textColor(mDisabledTextFieldColor, false));
    field->setPalette(p);
}

void OVLAudioConverterViews::updateGUI(OVLAudioConverter &c)
{
    if (c.mVersionLabel)
        c.mVersionLabel->setText(c.version());
    c.updatePopUps();
}

// Asks the converter anew for all seven lists, so a choice in one pop-up can show its effect on
// the others. An empty list gives the label the disabled colour.
void OVLAudioConverter::updatePopUps()
{
    if (!mSettingsView)
        return;
    auto fill = [this](QComboBox *p, QLabel *l, const QVariantList &content) {
        if (p)
            updatePopUp(p, content);
        setTextField(l, !content.isEmpty());
    };
    fill(mAudioFormatPopUp, mAudioFormatLabel, audioFormats());
    fill(mAudioFormatSubtypesPopUp, mAudioFormatSubtypesLabel, availableFormatFlags());
    fill(mBitsPerChannelPopUp, mBitsPerChannelLabel, bitsPerChannel());
    fill(mSampleRatePopUp, mSampleRateLabel, sampleRates());
    fill(mBitRatePopUp, mBitRateLabel, bitRates().value_or(QVariantList()));
    fill(mQualityPopUp, mQualityLabel, qualityLevels());
    fill(mChannelsPopUp, mChannelsLabel, channels());
}

// Item positions follow the accepted entries, not the list: if the second of three entries lacks a
// value, the third becomes item 1. If several are marked selected, the last one wins.
void OVLAudioConverter::updatePopUp(QComboBox *popUp, const QVariantList &content)
{
    if (!popUp)
        return;
    // Keeps the refill from emitting currentIndexChanged. popUpValueChanged hangs on activated,
    // which only a user's choice emits.
    QSignalBlocker block(popUp);
    popUp->clear();
    int selected = -1;
    for (const QVariant &v : content) {
        QVariantMap m = v.toMap();
        if (!m.contains("value") || !m.contains("localizedName"))
            continue;
        popUp->addItem(m.value("localizedName").toString(), m);
        int index = popUp->count() - 1;
        // An entry without the key counts as applicable; one that is not stays visible but cannot
        // be picked.
        bool applicable = !m.contains("applicable") || m.value("applicable").toBool();
        if (auto *model = qobject_cast<QStandardItemModel *>(popUp->model()))
            model->item(index)->setEnabled(applicable);
        if (m.value("selected").toBool())
            selected = index;
    }
    // addItem makes the first item of an empty box current; -1 undoes that when no entry is marked
    // selected.
    popUp->setCurrentIndex(selected);
    popUp->setEnabled(popUp->count() > 0);
}

void OVLAudioConverter::popUpValueChanged(QComboBox *sender)
{
    if (!sender)
        return;
    QVariant value = sender->currentData().toMap().value("value");
    if (value.isValid()) {
        if (sender == mAudioFormatPopUp)
            setAudioFormatID(value.toUInt());
        else if (sender == mAudioFormatSubtypesPopUp)
            setFormatFlags(value.toUInt());
        else if (sender == mBitsPerChannelPopUp)
            setBitsPerChannel(value.toUInt());
        else if (sender == mSampleRatePopUp)
            setSampleRate(value.toDouble());
        else if (sender == mBitRatePopUp)
            setBitRate(value.toUInt());
        else if (sender == mQualityPopUp)
            setCodecQuality(value.toUInt());
        else if (sender == mChannelsPopUp)
            setNumberChannels(value.toUInt());
    }
    // Runs even when no setter was called, so the pop-ups show what the converter reports, not
    // what was clicked.
    updatePopUps();
}

// The null receiver and slot drop every connection to activated, including the lambdas from
// settingsView, whose handles were not kept. The view can still be refilled, but choices no longer
// reach the converter, and settingsView does not reconnect an existing view.
void OVLAudioConverter::breakControllerCycle()
{
    for (QComboBox *p : {mAudioFormatPopUp, mAudioFormatSubtypesPopUp, mBitsPerChannelPopUp,
                         mSampleRatePopUp, mBitRatePopUp, mQualityPopUp, mChannelsPopUp})
        if (p)
            QObject::disconnect(p, &QComboBox::activated, nullptr, nullptr);
}

