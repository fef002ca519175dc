#include "KBDYDynel.h"

#include "KBDYIMobileDeviceBackend.h"
#include "KBDYPluginValidator.h"
#include "KBDYTestSeams.h"
#include "PropertyList.h"

#include <QDir>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>
#include <QUuid>

#include <dlfcn.h>

#include <atomic>
#include <mutex>
#include <tuple>

namespace {

struct ErrorRecord {
    int32_t line = 0;
    const char *file = nullptr;
    int32_t code = 0;
};

std::mutex gErrorMutex;
ErrorRecord gError;
QString gErrorDomain = kKBDYDefaultErrorDomain;
std::atomic<int> gDynelOpen{0};
thread_local int tPublicDepth = 0;

std::mutex gSeamMutex;
std::shared_ptr<KBDYDeviceBackend> gBackendOverride;
QString gResourcesFolder;
QString gUnzipPath = QStringLiteral("/usr/bin/unzip");

const QString kPluginName = QStringLiteral("BelvineSupport.bundle");

using Version = std::tuple<int, int, int>;

// "2.0.3" → (2, 0, 3); "2.1" → (2, 1, 0); the patch counts only when there are exactly three parts.
Version parseVersion(const QString &text)
{
    const QStringList parts = text.split(u'.');
    int major = parts.value(0).toInt();
    int minor = parts.size() > 1 ? parts[1].toInt() : 0;
    int patch = parts.size() == 3 ? parts[2].toInt() : 0;
    return {major, minor, patch};
}

QString unzipPath()
{
    std::lock_guard lock(gSeamMutex);
    return gUnzipPath;
}

bool runUnzip(const QStringList &arguments, QByteArray *output = nullptr)
{
    QProcess unzip;
    unzip.setProgram(unzipPath());
    unzip.setArguments(arguments);
    unzip.setStandardInputFile(QProcess::nullDevice());
    unzip.start();
    if (!unzip.waitForFinished(120000)) {
        unzip.kill();
        unzip.waitForFinished(5000);
        return false;
    }
    if (output)
        *output = unzip.readAllStandardOutput();
    return unzip.exitStatus() == QProcess::NormalExit && unzip.exitCode() == 0;
}

// Members that would land outside the folder (absolute, "..") or links that could lead there
// are refused before anything is unpacked.
bool archiveIsConfined(const QString &archive)
{
    QByteArray names, listing;
    if (!runUnzip({QStringLiteral("-Z1"), archive}, &names) || !runUnzip({QStringLiteral("-Z"), archive}, &listing))
        return false;
    for (const QByteArray &line : names.split('\n')) {
        if (line.isEmpty())
            continue;
        const QString name = QString::fromUtf8(line);
        if (name.startsWith(u'/') || name.contains(u'\\') || name.contains(u'\0'))
            return false;
        for (const QString &part : name.split(u'/'))
            if (part == u"..")
                return false;
    }
    for (const QByteArray &line : listing.split('\n'))
        if (line.startsWith('l'))
            return false;
    return true;
}

// Unpacks beside the installed plug-in and puts the new bundle in its place only once the
// archive has unpacked whole, so a failure keeps the old plug-in.
bool performUnzip(const QString &archive, const QString &folder)
{
    if (!QFileInfo(unzipPath()).isExecutable()) {
        KBDYSetErrorDomain(QStringLiteral("com.kobrant.dynel.unzipNotFound"));
        return false;
    }
    const QString failed = QStringLiteral("com.kobrant.dynel.unzipFailed");
    if (!QDir().mkpath(folder)) {
        KBDYSetErrorDomain(failed);
        return false;
    }
    QTemporaryDir staging(folder + QStringLiteral("/.BelvineSupport-XXXXXX"));
    if (!staging.isValid() || !archiveIsConfined(archive) ||
        !runUnzip({QStringLiteral("-qq"), QStringLiteral("-d"), staging.path(), QStringLiteral("-o"), archive})) {
        KBDYSetErrorDomain(failed);
        return false;
    }
    const QString unpacked = staging.path() + u'/' + kPluginName;
    const QString target = folder + u'/' + kPluginName;
    const QString old = staging.path() + QStringLiteral("/old");
    QFileInfo info(unpacked);
    if (!info.isDir() || info.isSymLink()) {
        KBDYSetErrorDomain(failed);
        return false;
    }
    bool hadOld = QFileInfo::exists(target) || QFileInfo(target).isSymLink();
    if (hadOld && ::rename(QFile::encodeName(target).constData(), QFile::encodeName(old).constData()) != 0) {
        KBDYSetErrorDomain(failed);
        return false;
    }
    if (::rename(QFile::encodeName(unpacked).constData(), QFile::encodeName(target).constData()) != 0) {
        if (hadOld)
            ::rename(QFile::encodeName(old).constData(), QFile::encodeName(target).constData());
        KBDYSetErrorDomain(failed);
        return false;
    }
    return true;
}

} // namespace

void KBDYErrorSet(int32_t line, const char *file, int32_t code)
{
    std::lock_guard lock(gErrorMutex);
    if (gError.line == 0 && !gError.file)
        gError = ErrorRecord{line, file, code};
}

int KBDYError()
{
    std::lock_guard lock(gErrorMutex);
    return gError.line > 0 ? 1 : 0;
}

int32_t KBDYErrorGetLine()
{
    std::lock_guard lock(gErrorMutex);
    return gError.line;
}

const char *KBDYErrorGetFile()
{
    std::lock_guard lock(gErrorMutex);
    return gError.file;
}

int32_t KBDYErrorGetCode()
{
    std::lock_guard lock(gErrorMutex);
    return gError.code;
}

void KBDYErrorClear()
{
    std::lock_guard lock(gErrorMutex);
    gError = ErrorRecord{};
}

KBDYPublicCall::KBDYPublicCall()
{
    if (tPublicDepth++ == 0)
        KBDYErrorClear();
}

KBDYPublicCall::~KBDYPublicCall() { --tPublicDepth; }

QString KBDYErrorDomain()
{
    std::lock_guard lock(gErrorMutex);
    return gErrorDomain;
}

void KBDYSetErrorDomain(const QString &domain)
{
    std::lock_guard lock(gErrorMutex);
    gErrorDomain = domain;
}

plat::Error KBDYErrorObject(const QString &domain)
{
    std::lock_guard lock(gErrorMutex);
    return plat::Error{domain,
                       gError.code,
                       {{QStringLiteral("file"), QString::fromUtf8(gError.file ? gError.file : "")},
                        {QStringLiteral("line"), gError.line}}};
}

std::optional<plat::Error> KBDYErrorResult(int ok, const QString &domain)
{
    if (ok)
        return std::nullopt;
    return KBDYErrorObject(domain);
}

QString KBDYGenerateUUIDString()
{
    const QStringList groups = QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper().split(u'-');
    return groups.value(0) + groups.value(1);
}

void KBDYSetBackendOverride(std::shared_ptr<KBDYDeviceBackend> backend)
{
    std::lock_guard lock(gSeamMutex);
    gBackendOverride = std::move(backend);
}

void KBDYSetResourcesFolder(const QString &folder)
{
    std::lock_guard lock(gSeamMutex);
    gResourcesFolder = folder;
}

void KBDYSetUnzipPath(const QString &path)
{
    std::lock_guard lock(gSeamMutex);
    gUnzipPath = path.isEmpty() ? QStringLiteral("/usr/bin/unzip") : path;
}

QString KBDYDynelResourcesFolder()
{
    {
        std::lock_guard lock(gSeamMutex);
        if (!gResourcesFolder.isEmpty())
            return gResourcesFolder;
    }
    void *anchor = reinterpret_cast<void *>(&KBDYDynelInit);
    // A program that links these sources and loads the shared library too (the application, whose
    // exporter is built over them) finds the resources beside the shared library, not beside itself.
    if (void *shared = dlopen("libKBRDynel.so.0", RTLD_LAZY | RTLD_NOLOAD)) {
        if (void *own = dlsym(shared, "KBDYDynelInit"))
            anchor = own;
        dlclose(shared);
    }
    Dl_info info{};
    if (!dladdr(anchor, &info) || !info.dli_fname)
        return {};
    return QFileInfo(QFile::decodeName(info.dli_fname)).absolutePath() + QStringLiteral("/KBRDynel/Resources");
}

QString KBDYPluginBundlePath()
{
    QString dataHome = qEnvironmentVariable("XDG_DATA_HOME");
    if (dataHome.isEmpty() || !QDir::isAbsolutePath(dataHome))
        dataHome = QDir::homePath() + QStringLiteral("/.local/share");
    // No space in the folders below the data home: the dynamic loader splits LD_PRELOAD at
    // spaces (and colons), and the shim inside is loaded through it.
    return dataHome + QStringLiteral("/quavix-studio/plug-ins/") + kPluginName;
}

int KBDYInstallSupportPlugin()
{
    const QString resources = KBDYDynelResourcesFolder();
    const QVariantMap info = plat::readPropertyListFile(resources + QStringLiteral("/Info.plist")).toMap();
    const Version wanted = parseVersion(info.value(QStringLiteral("BvSupportVersionNumber")).toString());

    const QString bundle = KBDYPluginBundlePath();
    if (QFileInfo(bundle).isDir()) {
        const QVariantMap installed =
            plat::readPropertyListFile(bundle + QStringLiteral("/Contents/Info.plist")).toMap();
        // Whole versions in order: an older archive never replaces a newer plug-in.
        if (wanted <= parseVersion(installed.value(QStringLiteral("CFBundleVersion")).toString())) {
            gDynelOpen = 1;
            return 1;
        }
    }
    const QString archive = resources + QStringLiteral("/BelvineSupport.zip");
    if (resources.isEmpty() || !QFileInfo(archive).isFile()) {
        KBDYSetErrorDomain(QStringLiteral("com.kobrant.dynel.noPathFilePath"));
        return 0;
    }
    if (!performUnzip(archive, QFileInfo(bundle).absolutePath()))
        return 0;
    gDynelOpen = 1;
    return 2;
}

namespace {

// null when the phone library cannot be loaded.
std::shared_ptr<KBDYDeviceBackend> loadBackend()
{
    std::shared_ptr<KBDYDeviceBackend> backend;
    {
        std::lock_guard lock(gSeamMutex);
        backend = gBackendOverride;
    }
    if (!backend)
        backend = KBDYIMobileDeviceBackendLoad();
    if (backend)
        KBDYDeviceSetBackend(backend);
    return backend;
}

} // namespace

int KBDYDynelInit()
{
    KBDYPublicCall call;
    auto backend = loadBackend();
    if (!backend) {
        gDynelOpen = 0;
        return 0;
    }
    if (!backend->isConnectBound())
        return 0;
    gDynelOpen = 1;
    return KBDYInstallSupportPlugin();
}

int KBDYDynelInitLight()
{
    KBDYPublicCall call;
    auto backend = loadBackend();
    if (!backend)
        gDynelOpen = 0;
    else if (backend->isConnectBound())
        gDynelOpen = 1;
    return gDynelOpen;
}

int KBDYDynelIsValid() { return gDynelOpen; }

int KBDYValidatePlugin()
{
    KBDYPublicCall call;
    return KBDYPluginValidator::validator()->isValid() ? 1 : 0;
}
