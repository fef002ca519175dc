#pragma once
// Settings view of the platform-codec converter: format, format subtype, bit depth, sample
// rate, bit rate, quality and channels, with the codec version beneath. Main thread only.
#include "OVLAudioConverterView.h"

class OVLCoreAudioConverterView : public OVLAudioConverterView {
    Q_OBJECT
public:
    explicit OVLCoreAudioConverterView(QWidget *parent = nullptr);
};
