/*
 * Lays out the codec settings as a two-column grid, one row per setting, built once in the
 * constructor. Each addRow call returns the row's pop-up and takes the address of the matching
 * label member.
 */
#include "OVLCoreAudioConverterView.h"

#include <QGridLayout>

OVLCoreAudioConverterView::OVLCoreAudioConverterView(QWidget *parent) : OVLAudioConverterView(parent)
{
    setObjectName("OVLCoreAudioConverterView");
    auto *grid = new QGridLayout(this);
    audioFormatPopUp = addRow(grid, "audioFormat", tr("Format:"), &audioFormatLabel);
    audioFormatSubtypesPopUp = addRow(grid, "audioFormatSubtypes", tr("Subtype:"), &audioFormatSubtypesLabel);
    bitsPerChannelPopUp = addRow(grid, "bitsPerChannel", tr("Bit Depth:"), &bitsPerChannelLabel);
    sampleRatePopUp = addRow(grid, "sampleRate", tr("Sample Rate:"), &sampleRateLabel);
    bitRatePopUp = addRow(grid, "bitRate", tr("Bit Rate:"), &bitRateLabel);
    qualityPopUp = addRow(grid, "quality", tr("Quality:"), &qualityLabel);
    channelsPopUp = addRow(grid, "channels", tr("Channels:"), &channelsLabel);
    versionLabel = new QLabel(this);
    versionLabel->setObjectName("versionLabel");
    // rowCount() is read after the setting rows exist, so the version lands beneath them, across
    // both columns.
    grid->addWidget(versionLabel, grid->rowCount(), 0, 1, 2);
    grid->setColumnStretch(1, 1);
}
