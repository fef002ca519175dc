#pragma once
// The region class of a file edited in a view: what the drawing adds to a skipped region (its
// opacity), and whether it is a stand-in that a running region animation put into the list.
#include "OVLAudioRegion.h"

class OVLAudioEditorViewRegion : public OVLAudioRegion {
public:
    OVLAudioEditorViewRegion() = default;
    OVLAudioEditorViewRegion(int64_t index, int64_t end) : OVLAudioRegion(index, end) {}

    Ptr newInstance() const override { return std::make_shared<OVLAudioEditorViewRegion>(); }
    // For the edit model's region class.
    static OVLAudioRegionFactory factory()
    {
        return [] { return std::make_shared<OVLAudioEditorViewRegion>(); };
    }

    // The base copy with alpha and the consumer flag.
    Ptr copy() const override;
    // The base values only: alpha and the consumer flag stay.
    void takeValuesFrom(const OVLAudioRegion &other) override { OVLAudioRegion::takeValuesFrom(other); }

    bool isConsumer() const { return mConsumer; }
    void setConsumer(bool consumer) { mConsumer = consumer; }
    float alpha() const { return mAlpha; }
    void setAlpha(float alpha) { mAlpha = alpha; }

private:
    float mAlpha = 1.0f;
    bool mConsumer = false;
};
