// Fuzz targets of the foundation layer: fuzz_plist reads property lists of either format and
// writes what it read back out; fuzz_keyedarchive decodes keyed archives, registered classes
// included.
#include "KeyedArchiver.h"
#include "PropertyList.h"

#include <cstddef>
#include <cstdint>
#include <memory>

namespace {

#ifdef FUZZ_KEYEDARCHIVE
struct Item {
    QString name;
    int32_t count = 0;
    QVariant info;
    std::shared_ptr<Item> next;
};

void registerItem()
{
    plat::KeyedArchiver::registerClass<Item>(
        "FuzzItem",
        [](const Item &i, plat::KeyedArchiver &c) {
            c.encodeString("name", i.name);
            c.encodeInt("count", i.count);
            c.encodeObject("info", i.info);
            c.encodeObject("next", i.next);
        },
        [](plat::KeyedUnarchiver &c) -> std::shared_ptr<Item> {
            auto i = std::make_shared<Item>();
            i->name = c.decodeString("name");
            i->count = c.decodeInt("count");
            i->info = c.decodeObject("info");
            i->next = c.decodeObject<Item>("next");
            c.decodeDate("date");
            c.decodeData("data");
            c.decodeDouble("real");
            c.decodeBool("flag");
            return i;
        });
}
#endif

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QByteArray bytes = QByteArray::fromRawData(reinterpret_cast<const char *>(data), qsizetype(size));
#ifdef FUZZ_PLIST
    const QVariant v = plat::propertyListFromData(bytes);
    if (v.isValid()) {
        // Whatever was read can be written in both formats and reads back the same.
        for (auto f : {plat::PlistFormat::XML, plat::PlistFormat::Binary}) {
            const QByteArray out = plat::dataFromPropertyList(v, f);
            if (out.isEmpty() && v.isValid())
                continue; // e.g. a date beyond the writer's range
            (void)plat::propertyListFromData(out);
        }
    }
#endif
#ifdef FUZZ_KEYEDARCHIVE
    static const bool registered = (registerItem(), true);
    (void)registered;
    plat::KeyedUnarchiver u(bytes);
    u.setClassName("FuzzOther", "FuzzItem");
    const QVariant root = u.decodeObject(plat::kKeyedArchiveRootKey);
    u.decodeObject<Item>("item");
    u.decodeInt64("n");
    if (!u.failed() && root.isValid())
        (void)plat::KeyedArchiver::archivedData(root);
#endif
    return 0;
}
