// A packaged track's Info.plist comes from whoever sent the bundle: reading it must never crash,
// and what it yields as the track's meta must be a dictionary the library can store.
#include "OVLLibraryPackage.h"
#include "QVPackagedTrack.h"

#include "PropertyList.h"

#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QByteArray bytes(reinterpret_cast<const char *>(data), int(size));
    const std::optional<QVariantMap> user = QVPackagedTrack::userMetaFromInfoPlist(bytes);
    if (!user)
        return 0;
    // The library stores it as the "User" entry of a binary meta list.
    const QByteArray stored =
        plat::dataFromPropertyList(QVariantMap{{OVLLibraryPackage::kUserKey, *user}}, plat::PlistFormat::Binary);
    if (stored.isEmpty())
        return 0; // a value the binary form cannot hold (the write then fails)
    const OVLLibraryPackage::MetaList again = OVLLibraryPackage::metaListFromData(stored);
    if (!again.readable || again.user().keys() != user->keys())
        abort();
    return 0;
}
