#pragma once
// What a session recorder needs of the USB radio receivers: whether a sound device is one, and
// tuning the default receiver. The receiver manager implements it. Main thread only.
#include <QString>

#include <cstdint>

enum : uint32_t {
    kQVRadioBandFM = 0x5F666D5F, // '_fm_'
    kQVRadioBandAM = 0x5F616D5F, // '_am_'
};

class QVRadioTuning {
public:
    virtual ~QVRadioTuning() = default;
    virtual bool isDeviceUIDRadioShark(const QString &deviceUID) = 0;
    // Tunes the default receiver; NO when there is none.
    virtual bool tuneDefaultDevice(float frequency, uint32_t band) = 0;

    // The process-wide manager; null while no receiver support is installed. Not owned.
    static QVRadioTuning *shared() { return slot(); }
    static void setShared(QVRadioTuning *tuning) { slot() = tuning; }

private:
    static QVRadioTuning *&slot()
    {
        static QVRadioTuning *tuning = nullptr;
        return tuning;
    }
};
