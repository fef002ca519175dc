/*
 * Builds the MP3 settings form once, in the constructor, storing the pop-up and label of each row
 * in members this class does not itself declare.
 */
#include "OVLLameConverterView.h"

#include <QGridLayout>

OVLLameConverterView::OVLLameConverterView(QWidget *parent) : OVLAudioConverterView(parent)
{
    setObjectName("OVLLameConverterView");
    auto *grid = new QGridLayout(this);
    audioFormatSubtypesPopUp = addRow(grid, "audioFormatSubtypes", tr("Encoding:"), &audioFormatSubtypesLabel);
    sampleRatePopUp = addRow(grid, "sampleRate", tr("Sample Rate:"), &sampleRateLabel);
    bitRatePopUp = addRow(grid, "bitRate", tr("Bit Rate:"), &bitRateLabel);
    qualityPopUp = addRow(grid, "quality", tr("Quality:"), &qualityLabel);
    channelsPopUp = addRow(grid, "channels", tr("Channels:"), &channelsLabel);
    versionLabel = new QLabel(this);
    versionLabel->setObjectName("versionLabel");
    grid->addWidget(versionLabel, grid->rowCount(), 0, 1, 2);
    // Column 1 takes the spare width when the view is widened; column 0 keeps its natural size.
    grid->setColumnStretch(1, 1);
}
