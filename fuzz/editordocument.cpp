// Fuzz target of the editor document's stored state: the input is read as a property list and
// handed to an open document as the track's user meta, which it loads (window state, engine
// settings, stored peaks) and writes back; inputs that are no property list are read as a stored
// window frame. The window must stay on screen and at least its minimum size, the tab and zoom in
// range.
#include "OVLLibrary.h"
#include "PropertyList.h"
#include "QVAudioFileEditor.h"
#include "QVAudioFileEditorWindow.h"

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QGuiApplication>
#include <QScreen>
#include <QTemporaryDir>
#include <QtEndian>

#include <cmath>
#include <cstddef>
#include <cstdint>

namespace {

// A library of one track whose user meta is whatever the input was.
class MemoryLibrary : public OVLLibrary {
public:
    explicit MemoryLibrary(OVLFileRef::Ptr folder) : mFolder(std::move(folder)) {}
    std::optional<QVariantMap> meta;

    OVLFileRef::Ptr fileRef() const override { return mFolder; }
    QVariantMap head() const override { return {}; }
    uint64_t spaceAvailable() const override { return 0; }
    QString pathForNewOriginalFileWithName(const QString &, const OVLFileRef::Ptr &) override { return {}; }
    QString pathForNewCacheFileWithName(const QString &, const OVLFileRef::Ptr &) override { return {}; }
    bool reserveName(const QString &) override { return false; }
    void removeReservedName(const QString &) override {}
    void noteNewFile(const OVLFileRef::Ptr &) override {}
    void addFile(const OVLFileRef::Ptr &, const QVariantMap &) override {}
    bool setMeta(const QVariantMap &m, const OVLFileRef::Ptr &) override
    {
        meta = m;
        return true;
    }
    std::optional<QVariantMap> infoForFile(const OVLFileRef::Ptr &) override { return QVariantMap(); }
    bool renameTrack(const QVariantMap &, const QString &) override { return false; }
    bool removeFile(const QVariantMap &) override { return false; }
    QVariantMap subGroupsInGroup(const std::optional<QVariantMap> &) override { return {}; }
    std::optional<QVariantMap> getMetaForFile(const OVLFileRef::Ptr &) override { return meta; }
    bool setMetaForFile(const QVariantMap &m, const OVLFileRef::Ptr &) override
    {
        meta = m;
        return true;
    }

private:
    OVLFileRef::Ptr mFolder;
};

// Half a second of a mono 16-bit ramp.
bool writeWav(const QString &path)
{
    const uint32_t frames = 22050, rate = 44100, bytes = frames * 2;
    QByteArray wav;
    auto le32 = [&](uint32_t v) { char b[4]; qToLittleEndian(v, b); wav.append(b, 4); };
    auto le16 = [&](uint16_t v) { char b[2]; qToLittleEndian(v, b); wav.append(b, 2); };
    wav.append("RIFF");
    le32(36 + bytes);
    wav.append("WAVEfmt ");
    le32(16), le16(1), le16(1), le32(rate), le32(rate * 2), le16(2), le16(16);
    wav.append("data");
    le32(bytes);
    for (uint32_t i = 0; i < frames; ++i)
        le16(uint16_t(int16_t((i % 200) * 100 - 10000)));
    QFile f(path);
    return f.open(QIODevice::WriteOnly) && f.write(wav) == wav.size();
}

QTemporaryDir *gDir = nullptr;
std::shared_ptr<MemoryLibrary> gLibrary;
QVAudioFileEditor *gDocument = nullptr;

void check(bool condition)
{
    if (!condition)
        __builtin_trap();
}

} // namespace

// fontconfig keeps what it allocates for its caches until exit; it is not ours to free.
extern "C" const char *__lsan_default_suppressions()
{
    return "leak:libfontconfig\n";
}

extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv)
{
    qputenv("QT_QPA_PLATFORM", "offscreen");
    static QApplication app(*argc, *argv);
    gDir = new QTemporaryDir;
    const QString track = gDir->filePath("Take.original.wav");
    if (!gDir->isValid() || !writeWav(track))
        abort();
    gLibrary = std::make_shared<MemoryLibrary>(OVLFileRef::fileRefWithPath(gDir->path()));
    OVLLibrary::setSharedLibrary(gLibrary);
    gDocument = new QVAudioFileEditor;
    if (!gDocument->readFromFile(track))
        abort();
    gDocument->makeWindowControllers();
    // Font look-ups keep one-time caches in fontconfig: made here, they are not taken for leaks
    // of the first input.
    gLibrary->meta = QVariantMap();
    gDocument->loadMeta();
    gDocument->window()->grab();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QByteArray bytes(reinterpret_cast<const char *>(data), qsizetype(size));
    const QVariant plist = plat::propertyListFromData(bytes);
    if (!plist.isValid()) {
        if (const std::optional<QRectF> r = QVAudioFileEditorWindow::rectFromString(QString::fromUtf8(bytes)))
            check(std::isfinite(r->x()) && std::isfinite(r->y()) && r->width() > 0 && r->height() > 0);
        return 0;
    }
    gLibrary->meta = plist.typeId() == QMetaType::QVariantMap ? std::optional<QVariantMap>(plist.toMap()) : std::nullopt;
    gDocument->loadMeta();
    gDocument->saveSettings();
    gDocument->saveDocumentSettings();

    QVAudioFileEditorWindow *window = gDocument->window();
    const QSizeF min = window->minimumFrameSize();
    const QRectF frame = window->frameBL();
    check(frame.width() >= min.width() && frame.height() >= min.height());
    bool onScreen = false;
    for (const QScreen *screen : QGuiApplication::screens())
        onScreen |= screen->geometry().intersects(window->frameGeometry());
    check(onScreen);
    check(gDocument->selectedTab() >= 0 && gDocument->selectedTab() <= 2);
    const float zoom = gDocument->zoomLevel();
    check(zoom >= 0.0f && zoom <= 1.0f);
    // What was written back reads as the document's own.
    check(gLibrary->meta.has_value() == (plist.typeId() == QMetaType::QVariantMap));
    return 0;
}
