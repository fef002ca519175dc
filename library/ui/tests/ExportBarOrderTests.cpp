// The order of the export bar's destinations as the library window hands them over.
#include "QVLibrary.h"

#include <gtest/gtest.h>

namespace {

// Each case compares the whole returned list, so a missing, extra or misplaced name fails it. A
// bar of Zeta, iPhone, Alpha, Local, Zeta comes back with Local first, then Bluetooth, iPod,
// iTunes and iPhone, then Zeta and Alpha once each.
TEST(ExportBarOrder, KnownDestinationsLeadOnceAndTheRestKeepTheirOrder)
{
    // Bluetooth, iPod, iTunes and iPhone are expected even from an empty bar, and with neverQuit
    // both true and false.
    struct Case {
        const char *what;
        QStringList bar;
        bool neverQuit;
        QStringList expected;
    } cases[] = {
        {"the bar's usual set",
         {"OVLEmailDestination", "OVLLocalDestination", "OVLServerDestination", "OVLiDiskDestination"},
         false,
         {"OVLLocalDestination", "OVLServerDestination", "OVLiDiskDestination", "OVLEmailDestination",
          "OVLBluetoothDestination", "OVLiPodDestination", "OVLiTunesDestination", "OVLiPhoneDestination"}},
        {"others after, in their order; no destination twice",
         {"Zeta", "OVLiPhoneDestination", "Alpha", "OVLLocalDestination", "Zeta"},
         true,
         {"OVLLocalDestination", "OVLBluetoothDestination", "OVLiPodDestination", "OVLiTunesDestination",
          "OVLiPhoneDestination", "Zeta", "Alpha"}},
        {"nothing from the bar", {}, true,
         {"OVLBluetoothDestination", "OVLiPodDestination", "OVLiTunesDestination", "OVLiPhoneDestination"}},
    };
    for (const Case &c : cases)
        EXPECT_EQ(QVLibrary::exportBarDestinations(c.bar, c.neverQuit), c.expected) << c.what;
}

} // namespace
