// Meta lists and version files are read from library packages that other programs, older
// versions and damaged disks wrote: reading must never crash, what reads as a list must survive
// the library's rewrite with every key, and a version either asks for the upgrade or not.
#include "OVLLibraryPackage.h"

#include "PropertyList.h"

#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QByteArray bytes(reinterpret_cast<const char *>(data), int(size));

    const std::optional<QString> version = OVLLibraryPackage::versionFromData(bytes);
    const bool upgrade = OVLLibraryPackage::versionNeedsUpgrade(version);
    if (!version && !upgrade)
        abort();

    const OVLLibraryPackage::MetaList list = OVLLibraryPackage::metaListFromData(bytes);
    const QVariantMap user = list.user();
    if (!list.readable) {
        if (!list.whole.isEmpty() || !user.isEmpty())
            abort();
        return 0;
    }
    // What the writer would store: the same list with "User" replaced, in the binary form.
    QVariantMap whole = list.whole;
    whole.insert(OVLLibraryPackage::kUserKey, user);
    const QByteArray written = plat::dataFromPropertyList(whole, plat::PlistFormat::Binary);
    if (written.isEmpty())
        return 0; // a value the binary form cannot hold (the writer then reports failure)
    const OVLLibraryPackage::MetaList again = OVLLibraryPackage::metaListFromData(written);
    if (!again.readable || again.whole.keys() != whole.keys() || again.user().keys() != user.keys())
        abort();
    return 0;
}
