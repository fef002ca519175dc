#pragma once
// The converters' settings views, installed into the converters by a program that shows them.
#include "OVLAudioConverter.h"

class OVLAudioConverterViews : public OVLAudioConverterViewSupport {
public:
    // Makes the converters build their settings views from here on. Main thread; once, at
    // start-up (calling it again does nothing).
    static void install();

    QWidget *settingsView(OVLAudioConverter &converter) override;
    void setSettingsViewEnabled(OVLAudioConverter &converter, bool enabled) override;
    void updateGUI(OVLAudioConverter &converter) override;
};
