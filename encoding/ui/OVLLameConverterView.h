#pragma once
// Settings view of the MP3 converter: encoding type (constant, average or variable bit rate),
// sample rate, bit rate, quality and channel mode, with the encoder version beneath. The
// format and bit-depth outlets stay empty: MP3 has one format and no bit depth. Main thread only.
#include "OVLAudioConverterView.h"

class OVLLameConverterView : public OVLAudioConverterView {
    Q_OBJECT
public:
    explicit OVLLameConverterView(QWidget *parent = nullptr);
};
