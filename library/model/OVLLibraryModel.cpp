/*
 * Keeps a tree of groups and tracks that mirrors a package folder; edits touch the disk first and
 * the tree after. Callers get map snapshots instead of tree nodes, and an entry handed back is
 * resolved anew through the file references in it, by their present paths. A recursive lock guards
 * the tree. Messages for the delegate queue up under that lock and go out on the main thread once
 * the outermost operation has let go of it. The tree starts empty: until reload() fills it,
 * look-ups know only the top group and whatever was entered since.
 */
#include "OVLLibraryModel.h"
#include "OVLLibraryFamily.h"
#include "OVLLibraryLoader.h"
#include "OVLLibraryPackage.h"
#include "OVLLibraryRepair.h"
#include "OVLLibraryTree.h"

#include "OVLFileNameFormatter.h"
#include "QVFileManager.h"

#include "FileManagerAdditions.h"
#include "MainThread.h"
#include "NotificationCenter.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <algorithm>

#include <unistd.h>

namespace Family = OVLLibraryFamily;
namespace Package = OVLLibraryPackage;

namespace {

// Keys of the maps handed to callers. The same keys are read back when an entry returns as an
// argument, so writing and reading must change together.
const QString kName = QStringLiteral("name");
const QString kFileRefKey = QStringLiteral("FileRef");
const QString kFiles = QStringLiteral("Files");
const QString kGroups = QStringLiteral("Groups");
// One key per role a track's file can have; trackOfEntry() tries them to find the track again.
const QString kOriginalKey = QStringLiteral("Original");
const QString kCachedKey = QStringLiteral("Cached");
const QString kMetaKey = QStringLiteral("Meta");
const QString kContainerKey = QStringLiteral("Container");

// Operations nest (an edit runs a rename); what they tell goes out when the outermost one ends.
thread_local int tOperationDepth = 0;

QString folderOf(const QString &path) { return QFileInfo(path).absolutePath(); }

// True only for a direct child: "/L/A/x" lies in "/L/A" but not in "/L". A null reference, or one
// that has no path any more, lies nowhere.
bool liesIn(const OVLFileRef::Ptr &member, const QString &folder)
{
    if (!member)
        return false;
    const QString p = member->path();
    return !p.isEmpty() && folderOf(p) == folder;
}

QVariant refValue(const OVLFileRef::Ptr &ref) { return ref ? QVariant::fromValue(ref) : QVariant(); }

// A missing key or a value of another type gives a null reference, so callers need no separate
// check for the key.
OVLFileRef::Ptr refOf(const QVariantMap &map, const QString &key) { return map.value(key).value<OVLFileRef::Ptr>(); }

} // namespace

// ---------------------------------------------------------------------------------------------
// Creation

OVLLibraryModel::OVLLibraryModel(OVLFileRef::Ptr package)
    : mTop(std::move(package)), mRepair(std::make_unique<OVLLibraryRepair>()),
      mLoader(std::make_unique<OVLLibraryLoader>(mContainerFileExtension, *mRepair,
                                                 [this](const TrackPtr &track) { tellLoaded(track); }))
{
    // The defaults ask the real volume; setFreeSpaceSource() replaces both.
    mFreeBytes = [](const QString &path) { return QVFileManager::freeSpaceOnVolumeWithPath(path); };
    mOnStartupDisk = [](const QString &path) { return QVFileManager::isPathOnStartupDisk(path); };
    // Only the top group is made here. Nothing is read from the disk before reload() or
    // loadMissingChildren().
    mDatabase = std::make_shared<Group>();
    mDatabase->top = true;
    mDatabase->name = QStringLiteral("Library");
    mDatabase->fileRef = mTop;
}

// Defined here, where the full types of the loader and the repair are included: deleting them
// through their unique_ptrs needs those.
OVLLibraryModel::~OVLLibraryModel() = default;

// Gives null for anything but an existing folder, so a model that exists had a folder for its top
// when it was made.
std::shared_ptr<OVLLibraryModel> OVLLibraryModel::initWithFileRef(const OVLFileRef::Ptr &package)
{
    if (!package || !package->isDirectory())
        return nullptr;
    return std::shared_ptr<OVLLibraryModel>(new OVLLibraryModel(package));
}

// Makes the folder, with the folders above it, when the path leads to nothing yet. A leading "~"
// becomes the home folder: "~/Music/Lib" loses its first character and is put behind the home
// path.
std::shared_ptr<OVLLibraryModel> OVLLibraryModel::initWithPath(const QString &path)
{
    OVLFileRef::Ptr ref = OVLFileRef::fileRefWithPath(path);
    OVLFileRef::Ptr root;
    if (!ref) {
        const QString made = plat::createDirectoryWithIntermediates(path.startsWith(QLatin1Char('~'))
                                                                       ? QDir::homePath() + path.mid(1)
                                                                       : path);
        ref = made.isEmpty() ? nullptr : OVLFileRef::fileRefWithPath(made);
        // Kept so that locate() can refuse the root folder by reference. It is set on this branch
        // alone; otherwise locate() relies on its comparison with the path "/".
        root = OVLFileRef::fileRefWithPath(QStringLiteral("/"));
    }
    auto library = initWithFileRef(ref);
    if (library)
        library->mRoot = root;
    return library;
}

QStringList OVLLibraryModel::defaultAcceptedFileTypes()
{
    return {QStringLiteral("m4a"), QStringLiteral("m4b"), QStringLiteral("mp4"), QStringLiteral("aif"),
            QStringLiteral("aiff"), QStringLiteral("aifc"), QStringLiteral("wav"), QStringLiteral("caf"),
            QStringLiteral("mp3"), QStringLiteral("mov")};
}

// ---------------------------------------------------------------------------------------------
// Delivery

namespace {

// Holds the lock for one public operation; delivers what it told once the outermost ends.
class Operation {
public:
    // The lock is already held when the body runs, as mLocker takes it while the members are
    // initialised. The depth is kept per thread, like the ownership of the recursive lock.
    Operation(std::recursive_mutex &lock, std::function<void()> flush) : mLock(lock), mFlush(std::move(flush))
    {
        ++tOperationDepth;
    }
    // Unlocks before flushing, so that the outermost operation hands out its messages without
    // holding the lock. An inner operation only lowers the depth and leaves its messages queued.
    ~Operation()
    {
        mLock.unlock();
        if (--tOperationDepth == 0)
            mFlush();
    }

private:
    // Takes the lock but does not release it: the release has to come at a set point in
    // ~Operation(), ahead of the flush, and not when the members are destroyed.
    struct Locker {
        explicit Locker(std::recursive_mutex &m) { m.lock(); }
    };
    std::recursive_mutex &mLock;
    // Must stay declared after mLock, since members are initialised in the order of declaration
    // and this one uses that reference.
    Locker mLocker{mLock};
    std::function<void()> mFlush;
};

} // namespace

// Put first in a member function that may queue messages or calls others that do. The result is
// computed before the operation ends, so it is settled by the time the delegate hears anything.
#define OVL_LIBRARY_OPERATION Operation operation(mLock, [this] { flush(); })

// Queues a message; the caller holds the lock. With no delegate set nothing is queued at all.
// Messages capture maps built at the moment of the call, so each one describes the track or group
// as it was then, even if later steps of the same operation change it.
void OVLLibraryModel::tell(std::function<void(OVLLibraryModelDelegate *)> message)
{
    if (!mDelegate)
        return;
    mPending.append([this, message = std::move(message)] {
        // The delegate is read again at delivery, under the lock, because it may have been
        // replaced or cleared since the message was queued. The call itself is made after the lock
        // is released, so the delegate can call back into the model.
        OVLLibraryModelDelegate *delegate = nullptr;
        {
            std::lock_guard<std::recursive_mutex> lock(mLock);
            delegate = mDelegate;
        }
        if (delegate)
            message(delegate);
    });
}

// Delivers what has been queued, in order. The list is swapped out under the lock first, so
// messages queued by a delegate during delivery go to a fresh list and are flushed by their own
// operation.
void OVLLibraryModel::flush()
{
    QList<std::function<void()>> pending;
    {
        std::lock_guard<std::recursive_mutex> lock(mLock);
        pending.swap(mPending);
    }
    if (pending.isEmpty())
        return;
    auto deliver = [pending] {
        for (const auto &fn : pending)
            fn();
    };
    if (plat::isMainThread()) {
        deliver();
        return;
    }
    // Off the main thread the delivery is put off, and the model may be gone by the time it runs.
    // The weak token tells: once it has expired, the messages are dropped.
    std::weak_ptr<int> alive = mLifeToken;
    plat::performOnMainThread([alive, deliver] {
        if (alive.lock())
            deliver();
    });
}

// Posts on the main thread, at once if already there. The weak token keeps a postponed post from
// using a model that has been destroyed.
void OVLLibraryModel::postLibraryChangedNotification()
{
    std::weak_ptr<int> alive = mLifeToken;
    auto post = [this, alive] {
        if (alive.lock())
            plat::NotificationCenter::defaultCenter().post(kOVLLibraryChangedNotification, this);
    };
    if (plat::isMainThread())
        post();
    else
        plat::performOnMainThread(post);
}

// ---------------------------------------------------------------------------------------------
// Settings

void OVLLibraryModel::setDelegate(OVLLibraryModelDelegate *delegate)
{
    std::lock_guard<std::recursive_mutex> lock(mLock);
    mDelegate = delegate;
}

// accepts() lower-cases a file's extension before looking it up here, so the entries have to be
// lower case to match.
void OVLLibraryModel::setAcceptedFileTypes(const QStringList &types)
{
    std::lock_guard<std::recursive_mutex> lock(mLock);
    mAcceptedFileTypes = types;
}

QStringList OVLLibraryModel::acceptedFileTypes() const
{
    std::lock_guard<std::recursive_mutex> lock(mLock);
    return mAcceptedFileTypes;
}

// The loader was given a reference to this same string, so a new value counts from its next read
// without telling it. Empty means that no folder is treated as a container.
void OVLLibraryModel::setContainerFileExtension(const QString &extension)
{
    std::lock_guard<std::recursive_mutex> lock(mLock);
    mContainerFileExtension = extension;
}

QString OVLLibraryModel::containerFileExtension() const
{
    std::lock_guard<std::recursive_mutex> lock(mLock);
    return mContainerFileExtension;
}

void OVLLibraryModel::setLibraryIconName(const QString &name)
{
    std::lock_guard<std::recursive_mutex> lock(mLock);
    mLibraryIconName = name;
}

void OVLLibraryModel::setGroupIconName(const QString &name)
{
    std::lock_guard<std::recursive_mutex> lock(mLock);
    mGroupIconName = name;
}

QString OVLLibraryModel::libraryIconName() const
{
    std::lock_guard<std::recursive_mutex> lock(mLock);
    return mLibraryIconName;
}

QString OVLLibraryModel::groupIconName() const
{
    std::lock_guard<std::recursive_mutex> lock(mLock);
    return mGroupIconName;
}

// Both functions must be callable, as spaceAvailable() calls them without a test. It does so
// without the lock, possibly on several threads at once.
void OVLLibraryModel::setFreeSpaceSource(std::function<uint64_t(const QString &)> freeBytes,
                                         std::function<bool(const QString &)> onStartupDisk)
{
    std::lock_guard<std::recursive_mutex> lock(mLock);
    mFreeBytes = std::move(freeBytes);
    mOnStartupDisk = std::move(onStartupDisk);
}

QStringList OVLLibraryModel::reservedNames() const
{
    std::lock_guard<std::recursive_mutex> lock(mLock);
    return mReservedNames;
}

// ---------------------------------------------------------------------------------------------
// Snapshots

QVariantMap OVLLibraryModel::trackMap(const TrackPtr &track) const
{
    QVariantMap m{{kName, track->name}};
    const std::pair<const QString &, const OVLFileRef::Ptr &> members[] = {
        {kOriginalKey, track->original}, {kCachedKey, track->cached},
        {kMetaKey, track->meta}, {kContainerKey, track->container}};
    for (const auto &[key, ref] : members)
        if (ref)
            m.insert(key, refValue(ref));
    if (track->creationDate.isValid())
        m.insert(QStringLiteral("creationDate"), track->creationDate);
    if (track->modificationDate.isValid())
        m.insert(QStringLiteral("modificationDate"), track->modificationDate);
    return m;
}

// With deep, sub-groups are written out in full, down to the last level. Without it each one is
// its name alone; such a stub carries no folder reference, so groupOfEntry() finds no group for
// it.
QVariantMap OVLLibraryModel::groupMap(const GroupPtr &group, bool deep) const
{
    QVariantMap m{{kName, group->name}, {kFileRefKey, refValue(group->fileRef)}};
    if (group->top)
        m.insert(QStringLiteral("FileType"), QStringLiteral("Library"));
    else if (group->loaded)
        m.insert(QStringLiteral("Icon"), QStringLiteral("Group"));
    QVariantMap files, groups;
    for (auto it = group->files.cbegin(); it != group->files.cend(); ++it)
        files.insert(it.key(), trackMap(it.value()));
    for (auto it = group->groups.cbegin(); it != group->groups.cend(); ++it)
        groups.insert(it.key(), deep ? groupMap(it.value(), true) : QVariantMap{{kName, it.value()->name}});
    m.insert(kFiles, files);
    m.insert(kGroups, groups);
    return m;
}

QVariantMap OVLLibraryModel::head() const
{
    std::lock_guard<std::recursive_mutex> lock(mLock);
    return groupMap(mDatabase);
}

// No value means the top group, and so does an empty map, by way of groupOfEntry(). An entry that
// no longer resolves gives an empty result, the same as a group without sub-groups.
QVariantMap OVLLibraryModel::subGroupsInGroup(const std::optional<QVariantMap> &group)
{
    OVL_LIBRARY_OPERATION;
    GroupPtr g = group ? groupOfEntry(*group) : mDatabase;
    return g ? groupMap(g).value(kGroups).toMap() : QVariantMap();
}

QVariantMap OVLLibraryModel::filesInGroup(const QVariantMap &group) const
{
    std::lock_guard<std::recursive_mutex> lock(mLock);
    GroupPtr g = groupOfEntry(group);
    return g ? groupMap(g, false).value(kFiles).toMap() : QVariantMap();
}

// Counts tracks, not files on disk, through all levels: a group with 3 tracks and one sub-group
// holding 2 gives 5. An original with its cached copy and meta list counts once.
int OVLLibraryModel::fileCountInGroup(const QVariantMap &group) const
{
    std::lock_guard<std::recursive_mutex> lock(mLock);
    const std::function<int(const GroupPtr &)> count = [&count](const GroupPtr &g) {
        int n = int(g->files.size());
        for (const GroupPtr &sub : g->groups)
            n += count(sub);
        return n;
    };
    GroupPtr g = groupOfEntry(group);
    return g ? count(g) : 0;
}

// Looks among the direct sub-groups only, by exact name.
std::optional<QVariantMap> OVLLibraryModel::groupWithName(const QString &folderName, const QVariantMap &parent) const
{
    std::lock_guard<std::recursive_mutex> lock(mLock);
    GroupPtr g = groupOfEntry(parent);
    GroupPtr sub = g ? g->groups.value(folderName) : nullptr;
    return sub ? std::optional<QVariantMap>(groupMap(sub)) : std::nullopt;
}

// ---------------------------------------------------------------------------------------------
// Loading

void OVLLibraryModel::reload()
{
    OVL_LIBRARY_OPERATION;
    mDatabase = std::make_shared<Group>();
    mDatabase->top = true;
    mDatabase->name = QStringLiteral("Library");
    mDatabase->fileRef = mTop;
    mLoader->loadChildren(mTop, mDatabase, 0);
}

// Called by the loader for each track while a load holds the lock. Testing for a delegate here
// spares building a map that tell() would drop.
void OVLLibraryModel::tellLoaded(const TrackPtr &track)
{
    if (mDelegate)
        tell([map = trackMap(track), this](OVLLibraryModelDelegate *d) { d->libraryFileInfoLoaded(this, map); });
}

void OVLLibraryModel::loadMissingChildren(bool recurse)
{
    OVL_LIBRARY_OPERATION;
    mLoader->loadMissingChildren(mTop, mDatabase, recurse);
}

// ---------------------------------------------------------------------------------------------
// Look-up

bool OVLLibraryModel::locate(const OVLFileRef::Ptr &file, GroupPtr *group, TrackPtr *track, GroupPtr *asGroup)
{
    if (group)
        group->reset();
    if (track)
        track->reset();
    if (asGroup)
        asGroup->reset();
    // The results were reset above, so that on each way out with false the caller holds null and
    // not a value from before.
    if (!file || (mRoot && file->isEqualTo(mRoot.get())))
        return false;
    const QString path = file->path(), top = mTop->path();
    if (path.isEmpty() || top.isEmpty() || path == QLatin1String("/"))
        return false;
    if (path == top) {
        if (asGroup)
            *asGroup = mDatabase;
        return true;
    }
    // The slash matters: without it "/Music/Lib2/x" would pass as lying in "/Music/Lib".
    if (!path.startsWith(top + QLatin1Char('/')))
        return false;
    // For the top "/L" and the path "/L/Live/Set/x" this gives Live, Set and x. The loop follows
    // Live and Set through the groups and leaves x, the file itself, for the part below.
    const QStringList components = path.mid(top.size() + 1).split(QLatin1Char('/'));
    GroupPtr g = mDatabase;
    for (qsizetype i = 0; i + 1 < components.size(); ++i) {
        g = g->groups.value(components.at(i));
        if (!g)
            return false;
    }
    const QString last = components.last();
    const Family::Name parts = Family::split(last);
    // A folder with the container extension counts as a track's file and falls through to the
    // track look-up. The comparison is exact in case.
    if (file->isDirectory() && (mContainerFileExtension.isEmpty() || parts.extension != mContainerFileExtension)) {
        GroupPtr sub = g->groups.value(last);
        if (!sub)
            return false;
        if (asGroup)
            *asGroup = sub;
        return true;
    }
    if (group)
        *group = g;
    // A track is looked up by base name, so whichever member of its family is asked about leads to
    // the same track.
    TrackPtr t = g->files.value(file->isDirectory() ? parts.base : OVLLibrary::baseNameOfName(last));
    if (t) {
        // Members that were moved or renamed behind the library's back no longer count.
        const QString folder = folderOf(path);
        // Resetting changes the track itself, not a copy: the member stays forgotten until it is
        // entered again by a note, an add or a load. The track stays in its group even if nothing
        // is left in it.
        if (t->original && !liesIn(t->original, folder))
            t->original.reset();
        if (t->cached && !liesIn(t->cached, folder))
            t->cached.reset();
        if (t->meta && !liesIn(t->meta, folder))
            t->meta.reset();
    }
    if (track)
        *track = t;
    return true;
}

// A folder answers with its group's map, any other file with its track's; a known folder holding
// no such track gives no value.
std::optional<QVariantMap> OVLLibraryModel::infoForFile(const OVLFileRef::Ptr &file)
{
    OVL_LIBRARY_OPERATION;
    GroupPtr asGroup;
    TrackPtr track;
    if (!locate(file, nullptr, &track, &asGroup))
        return std::nullopt;
    if (asGroup)
        return groupMap(asGroup);
    if (track)
        return trackMap(track);
    return std::nullopt;
}

// Turns a caller's entry back into a node. An empty map stands for the top group, while a map with
// content but no folder reference gives null, so a stub or a track's entry is not mistaken for the
// top.
OVLLibraryModel::GroupPtr OVLLibraryModel::groupOfEntry(const QVariantMap &group) const
{
    const OVLFileRef::Ptr folder = refOf(group, kFileRefKey);
    if (!folder)
        return group.isEmpty() ? mDatabase : nullptr;
    GroupPtr asGroup;
    // The cast is needed because locate() may drop stale members, though this look-up is const for
    // its callers. An entry whose folder is a container gives null, as locate() sets no group for
    // it.
    if (!const_cast<OVLLibraryModel *>(this)->locate(folder, nullptr, nullptr, &asGroup))
        return nullptr;
    return asGroup;
}

// Tries the entry's files in turn until one leads to a track, so an entry still works when one of
// its files has gone elsewhere. The group is meaningful only if a track came back: a failed try
// can leave it set.
OVLLibraryModel::TrackPtr OVLLibraryModel::trackOfEntry(const QVariantMap &track, GroupPtr *group)
{
    for (const QString &key : {kOriginalKey, kCachedKey, kMetaKey, kContainerKey}) {
        if (OVLFileRef::Ptr member = refOf(track, key)) {
            TrackPtr t;
            if (locate(member, group, &t, nullptr) && t)
                return t;
        }
    }
    return nullptr;
}

OVLLibraryModel::GroupPtr OVLLibraryModel::parentOf(const GroupPtr &group) const { return group->parent.lock(); }

// Finds the group for a folder path inside the package, or null for a path outside it or one with
// a component that is no folder. It is const, yet it can add groups to the tree.
OVLLibraryModel::GroupPtr OVLLibraryModel::groupForFolderPath(const QString &path) const
{
    const QString top = mTop->path();
    if (path == top)
        return mDatabase;
    if (top.isEmpty() || !path.startsWith(top + QLatin1Char('/')))
        return nullptr;
    // Folders made inside the package since it was loaded are entered on the way.
    GroupPtr g = mDatabase;
    // Grows along with the walk: for the top "/L" and the path "/L/A/B" it is "/L/A" and then
    // "/L/A/B", each checked on the disk if the tree lacks it.
    QString folder = top;
    for (const QString &component : path.mid(top.size() + 1).split(QLatin1Char('/'))) {
        folder += QLatin1Char('/') + component;
        GroupPtr sub = g->groups.value(component);
        if (!sub) {
            OVLFileRef::Ptr ref = OVLFileRef::fileRefWithPath(folder, false);
            if (!ref || !ref->isDirectory())
                return nullptr;
            // Enters the group without reading its files; the caller adds the one it came for.
            sub = std::make_shared<Group>();
            sub->name = component;
            sub->fileRef = ref;
            sub->parent = g;
            g->groups.insert(component, sub);
        }
        g = sub;
    }
    return g;
}

// Answers for files and containers only. For a plain sub-folder locate() sets no group, so the
// result is empty, even though that folder has a parent in the tree.
std::optional<QVariantMap> OVLLibraryModel::parentGroupForFile(const OVLFileRef::Ptr &file)
{
    OVL_LIBRARY_OPERATION;
    GroupPtr group;
    if (!file || !locate(file, &group, nullptr, nullptr) || !group)
        return std::nullopt;
    return groupMap(group);
}

OVLFileRef::Ptr OVLLibraryModel::originalFileForFile(const OVLFileRef::Ptr &file)
{
    OVL_LIBRARY_OPERATION;
    TrackPtr track;
    locate(file, nullptr, &track, nullptr);
    return track ? track->original : nullptr;
}

OVLFileRef::Ptr OVLLibraryModel::cachedFileForFile(const OVLFileRef::Ptr &file)
{
    OVL_LIBRARY_OPERATION;
    TrackPtr track;
    locate(file, nullptr, &track, nullptr);
    return track ? track->cached : nullptr;
}

OVLFileRef::Ptr OVLLibraryModel::metaFileForFile(const OVLFileRef::Ptr &file)
{
    OVL_LIBRARY_OPERATION;
    TrackPtr track;
    locate(file, nullptr, &track, nullptr);
    return track ? track->meta : nullptr;
}

// Gives the path of the cached file if the track has one, else the path where it would belong:
// beside the original, with the same base name and the extension "aif". The second kind need not
// exist.
QString OVLLibraryModel::cachedPathForFile(const OVLFileRef::Ptr &file)
{
    OVL_LIBRARY_OPERATION;
    TrackPtr track;
    locate(file, nullptr, &track, nullptr);
    if (track && track->cached)
        return track->cached->path();
    // Without an original only a folder, such as a container, can give its name to the cached
    // file; any other file ends in an empty path.
    OVLFileRef::Ptr from = track && track->original ? track->original : (file && file->isDirectory() ? file : nullptr);
    if (!from || from->path().isEmpty())
        return {};
    return folderOf(from->path()) + QLatin1Char('/') + Family::join(Family::baseName(*from), Family::kCached,
                                                                     QStringLiteral("aif"));
}

// ---------------------------------------------------------------------------------------------
// Names for new files

QString OVLLibraryModel::pathForNewOriginalFileWithName(const QString &name, const OVLFileRef::Ptr &directory)
{
    return pathForNewFile(name, directory, Family::kOriginal);
}

QString OVLLibraryModel::pathForNewCacheFileWithName(const QString &name, const OVLFileRef::Ptr &directory)
{
    return pathForNewFile(name, directory, Family::kCached);
}

// Finds a free path for a new file in the folder, or an empty string. Nothing is created or
// reserved, so two calls in a row can give the same path; a caller that writes later holds the
// base name with reserveName().
QString OVLLibraryModel::pathForNewFile(const QString &name, const OVLFileRef::Ptr &directory, const QString &inner)
{
    if (!directory || !directory->isDirectory())
        return {};
    QString base, extension;
    // A leading dot means that only the extension is given: ".wav" has an empty base, and
    // numbering supplies the name.
    if (name.startsWith(QLatin1Char('.'))) {
        extension = name.mid(1);
    } else {
        const qsizetype dot = name.lastIndexOf(QLatin1Char('.'));
        // A dot splits the name only if something stands on both sides of it. "Take.wav" gives
        // "Take" and "wav"; in "Take." the dot is the last character (4 is not below 5 - 1), so
        // the whole name stays the base.
        if (dot > 0 && dot < name.size() - 1) {
            base = name.left(dot);
            extension = name.mid(dot + 1);
        } else {
            base = name;
        }
    }
    // The name stays one component of the folder.
    if (base.contains(QLatin1Char('/')) || extension.contains(QLatin1Char('/')) || base == QLatin1String(".."))
        return {};
    const QString folder = directory->path();
    OVL_LIBRARY_OPERATION;
    GroupPtr group;
    // The folder may be unknown to the tree; then the track names are not compared, but the
    // reserved names and the disk still are.
    locate(directory, nullptr, nullptr, &group);
    // An empty base starts at 1, since there is no plain name to try first.
    for (int i = base.isEmpty() ? 1 : 0; i < kNewFileTries; ++i) {
        const QString candidate = Family::numberedBase(base, i);
        // The base name has to be free, not just the full file name: files with the same base
        // gather into one track, whatever their extension. Reserved names count in every folder.
        if ((group && group->files.contains(candidate)) || mReservedNames.contains(candidate))
            continue;
        const QString fileName = Family::join(candidate, inner, extension);
        // The limit is in bytes as the file system sees them, and accented letters can take more
        // than one.
        if (QFile::encodeName(fileName).size() > OVLFileNameFormatter::kMaxNameBytes)
            continue;
        const QString path = folder + QLatin1Char('/') + fileName;
        const QFileInfo info(path);
        // exists() follows links, so a link with a missing target would look free; the second test
        // catches it.
        if (info.exists() || info.isSymLink())
            continue;
        return path;
    }
    return {};
}

// Holds a base name back from pathForNewFile(). A second request for the same name fails and is
// not counted, so one removeReservedName() frees it.
bool OVLLibraryModel::reserveName(const QString &baseName)
{
    std::lock_guard<std::recursive_mutex> lock(mLock);
    if (mReservedNames.contains(baseName))
        return false;
    mReservedNames.append(baseName);
    return true;
}

void OVLLibraryModel::removeReservedName(const QString &baseName)
{
    std::lock_guard<std::recursive_mutex> lock(mLock);
    mReservedNames.removeAll(baseName);
}

// What may still be written while a reserve stays free, larger or smaller by the kind of disk. An
// unknown path gives 0.
uint64_t OVLLibraryModel::spaceAvailable() const
{
    std::function<uint64_t(const QString &)> freeBytes;
    std::function<bool(const QString &)> onStartupDisk;
    {
        // The functions are copied out so that asking the disk, which can be slow, does not hold
        // up others waiting for the lock.
        std::lock_guard<std::recursive_mutex> lock(mLock);
        freeBytes = mFreeBytes;
        onStartupDisk = mOnStartupDisk;
    }
    const QString path = mTop->path();
    if (path.isEmpty())
        return 0;
    const uint64_t free = freeBytes(path);
    const uint64_t reserve = onStartupDisk(path) ? kStartupDiskReserve : kOtherDiskReserve;
    // The values are unsigned: with 3 free and a reserve of 5 a plain subtraction would wrap to a
    // huge number, so this gives 0.
    return free > reserve ? free - reserve : 0;
}

// ---------------------------------------------------------------------------------------------
// Meta lists

bool OVLLibraryModel::writeMeta(const QVariantMap &meta, const OVLFileRef::Ptr &file, bool merge)
{
    OVL_LIBRARY_OPERATION;
    TrackPtr track;
    if (!locate(file, nullptr, &track, nullptr) || !track)
        return false;
    // A track without a list gets one beside the file, named after the track, so that the next
    // load gathers it into the same track.
    const QString metaPath = track->meta && !track->meta->path().isEmpty()
                                 ? track->meta->path()
                                 : folderOf(file->path()) + QLatin1Char('/') + track->name + kOVLLibraryMetaSuffix;
    // A list that cannot be read is never written over: it may hold what cannot be had again.
    const Package::MetaList list = Package::readMetaList(metaPath);
    if (!list.readable) {
        qWarning("error updating meta.");
        return false;
    }
    QVariantMap user = meta;
    if (merge) {
        user = list.user();
        for (auto it = meta.cbegin(); it != meta.cend(); ++it)
            user.insert(it.key(), it.value());
    }
    if (!Package::writeMetaList(metaPath, list.whole, user)) {
        qWarning("error updating meta.");
        return false;
    }
    // The reference is taken anew by path after the write. If that fails it is only logged and the
    // result stays true, since the list itself is on the disk.
    if (OVLFileRef::Ptr written = OVLFileRef::fileRefWithPath(metaPath, false))
        track->meta = written;
    else
        qWarning("error updating meta.");
    tell([map = trackMap(track), this](OVLLibraryModelDelegate *d) { d->libraryFileInfoLoaded(this, map); });
    return true;
}

// Adds to the stored values; keys not given are kept.
bool OVLLibraryModel::setMeta(const QVariantMap &meta, const OVLFileRef::Ptr &originalFile)
{
    return writeMeta(meta, originalFile, true);
}

// Replaces the stored values; keys not given are gone from the user's part.
bool OVLLibraryModel::setMetaForFile(const QVariantMap &meta, const OVLFileRef::Ptr &file)
{
    return writeMeta(meta, file, false);
}

// No value means the file lies outside the known tree. A file in a known folder but without a
// track is still answered, from the list that its own base name points to.
std::optional<QVariantMap> OVLLibraryModel::getMetaForFile(const OVLFileRef::Ptr &file)
{
    OVL_LIBRARY_OPERATION;
    TrackPtr track;
    GroupPtr group;
    if (!locate(file, &group, &track, nullptr) || !group)
        return std::nullopt;
    QString metaPath = track && track->meta ? track->meta->path() : QString();
    if (metaPath.isEmpty())
        metaPath = folderOf(file->path()) + QLatin1Char('/') + Family::baseName(*file) + kOVLLibraryMetaSuffix;
    return Package::readMetaList(metaPath).user();
}

// ---------------------------------------------------------------------------------------------
// Adding, moving, renaming and removing

bool OVLLibraryModel::accepts(const OVLFileRef &file) const
{
    const Family::Name parts = Family::split(file.name());
    if (parts.inner == Family::kMeta)
        return true;
    const QString extension = parts.extension.toLower();
    return !extension.isEmpty() && mAcceptedFileTypes.contains(extension);
}

// Enters a file already written into the package. A name without a family word is changed on the
// way: placeFile() renames the file to the form of an original.
void OVLLibraryModel::noteNewFile(const OVLFileRef::Ptr &file)
{
    if (!file)
        return;
    OVL_LIBRARY_OPERATION;
    const QString path = file->path();
    if (path.isEmpty())
        return;
    // Only files written into the package are noted: a recording made elsewhere stays there.
    if (GroupPtr group = groupForFolderPath(folderOf(path)))
        addFileLocked(file, group, QString());
}

// A file whose track is known needs nothing and no message goes out; any other is treated as new.
void OVLLibraryModel::noteUpdatedFile(const OVLFileRef::Ptr &file)
{
    OVL_LIBRARY_OPERATION;
    TrackPtr track;
    locate(file, nullptr, &track, nullptr);
    if (!track)
        noteNewFile(file);
}

void OVLLibraryModel::addFile(const OVLFileRef::Ptr &file, const QVariantMap &group)
{
    addFile(file, group, QString());
}

OVLFileRef::Ptr OVLLibraryModel::addFile(const OVLFileRef::Ptr &file, const QVariantMap &group, const QString &rename)
{
    OVL_LIBRARY_OPERATION;
    GroupPtr g = groupOfEntry(group);
    return g ? addFileLocked(file, g, rename) : nullptr;
}

// Puts the file into the group's folder, clears what its old group knew of it and enters it in the
// new one. If the disk step fails, neither group is changed and nothing is told.
OVLFileRef::Ptr OVLLibraryModel::addFileLocked(const OVLFileRef::Ptr &file, const GroupPtr &group, const QString &rename)
{
    GroupPtr formerGroup;
    TrackPtr formerTrack;
    const OVLFileRef::Ptr result = placeFile(file, group, rename, &formerGroup, &formerTrack);
    if (!result)
        return nullptr;

    // A file moved out of another group leaves its old track.
    if (formerTrack && formerGroup && formerGroup != group) {
        // Only the member that moved is taken out. The rest of the family stays where it is, and
        // the old track goes only when nothing is left in it.
        for (OVLFileRef::Ptr *member : {&formerTrack->original, &formerTrack->cached, &formerTrack->meta,
                                        &formerTrack->container})
            if (*member && (*member)->isEqualTo(result.get()))
                member->reset();
        if (formerTrack->empty())
            formerGroup->files.remove(formerTrack->name);
    }

    const QVariantMap map = trackMap(enterMember(group, result));
    // One message for both calls keeps their order: the delegate gets the track's details before
    // it hears that the track was added.
    tell([map, this](OVLLibraryModelDelegate *d) {
        d->libraryFileInfoLoaded(this, map);
        d->libraryFileAdded(this, map);
    });
    return result;
}

// Gets the file into the group's folder, by where it comes from. In that folder already: kept, or
// renamed into the family form. Elsewhere in the package: moved. From outside: copied, so the
// source stays where it is. rename counts only for a file from outside. Returns the reference in
// its new place, or null.
OVLFileRef::Ptr OVLLibraryModel::placeFile(const OVLFileRef::Ptr &file, const GroupPtr &group, const QString &rename,
                                           GroupPtr *formerGroup, TrackPtr *formerTrack)
{
    if (!file || !group || !group->fileRef || !accepts(*file))
        return nullptr;
    const QString folderPath = group->fileRef->path(), filePath = file->path(), top = mTop->path();
    if (folderPath.isEmpty() || filePath.isEmpty())
        return nullptr;
    const Family::Name parts = Family::split(file->name());
    // A container has no family word in its name; other files named here get the word for an
    // original.
    const bool container = !mContainerFileExtension.isEmpty() && parts.extension == mContainerFileExtension;
    const OVLFileNameFormatter formatter;
    auto targetName = [&](const QString &base) {
        return formatter.stringForObjectValue(
            Family::join(base, container ? QString() : Family::kOriginal, parts.extension));
    };
    const bool family = parts.isFamilyWord();
    OVLFileRef::Ptr result;
    // Tested before the next branch, because a file in this folder also lies under the top and
    // would otherwise be moved into its own folder.
    if (folderOf(filePath) == folderPath) {
        if (family) {
            result = file;
        } else {
            // Raises the number until a rename succeeds, so a name already taken leads to the next
            // one.
            for (int i = 0; i < kNewFileTries && !result; ++i)
                if (file->renameWithName(targetName(Family::numberedBase(parts.base, i))))
                    result = file;
        }
    } else if (filePath.startsWith(top + QLatin1Char('/'))) {
        // Has to come before the move, while the path still leads to the old group;
        // addFileLocked() needs that group for clearing up.
        locate(file, formerGroup, formerTrack, nullptr);
        result = Family::moveFileRef(*file, *group->fileRef, parts.base, kMoveTries);
    } else if (family) {
        if (!rename.isEmpty()) {
            // The family word is kept, so a cached file or meta list keeps its role under the new
            // base name. There is no numbering here: if the copy fails, the result is null.
            const QString target = folderPath + QLatin1Char('/') + Family::join(rename, parts.inner, parts.extension);
            if (plat::copyItem(filePath, target))
                result = OVLFileRef::fileRefWithPath(target, false);
        } else {
            result = Family::duplicateFileRef(*file, *group->fileRef, file->name(), kMoveTries);
        }
    } else {
        result = Family::duplicateFileRef(*file, *group->fileRef,
                                          targetName(rename.isEmpty() ? parts.base : rename), kMoveTries);
    }
    return result;
}

// Puts a file that is already in place into the track of its base name, making the track if there
// is none. The word in its name decides the role, a name with no known word counts as a container,
// and a former member in that role is replaced.
OVLLibraryModel::TrackPtr OVLLibraryModel::enterMember(const GroupPtr &group, const OVLFileRef::Ptr &member)
{
    const Family::Name parts = Family::split(member->name());
    TrackPtr track = group->files.value(parts.base);
    if (!track)
        group->files.insert(parts.base, track = std::make_shared<Track>());
    track->name = parts.base;
    // Dates come from the recording, that is the original or the container. A cached copy or meta
    // list leaves them alone, so making one does not change the track's dates.
    auto takeDates = [&] {
        const QVariantMap attributes = member->attributes();
        track->creationDate = attributes.value(kOVLFileCreationDate).toDateTime();
        track->modificationDate = attributes.value(kOVLFileModificationDate).toDateTime();
    };
    if (parts.inner == Family::kOriginal) {
        track->original = member;
        takeDates();
    } else if (parts.inner == Family::kCached) {
        track->cached = member;
    } else if (parts.inner == Family::kMeta) {
        track->meta = member;
    } else {
        track->container = member;
        takeDates();
    }
    return track;
}

// Moves the whole family the file belongs to, not the one file.
bool OVLLibraryModel::moveFileRef(const OVLFileRef::Ptr &file, const QVariantMap &group)
{
    OVL_LIBRARY_OPERATION;
    TrackPtr track;
    locate(file, nullptr, &track, nullptr);
    return track && moveFile(trackMap(track), group);
}

// Moves a track with all its files to another group. It fails only before anything has changed:
// when an entry does not resolve, no member has a path or the first member cannot be moved. The
// same group counts as done, without a message.
bool OVLLibraryModel::moveFile(const QVariantMap &trackEntry, const QVariantMap &groupEntry)
{
    OVL_LIBRARY_OPERATION;
    GroupPtr from;
    TrackPtr track = trackOfEntry(trackEntry, &from);
    GroupPtr to = groupOfEntry(groupEntry);
    if (!track || !from || !to || !to->fileRef)
        return false;
    const QString targetFolder = to->fileRef->path();
    if (targetFolder.isEmpty())
        return false;
    if (from == to)
        return true;
    // Holds pointers into the track, so that assigning a moved reference below updates the track
    // itself. The order matters: the original, if there is one, comes first and sets the name.
    QList<OVLFileRef::Ptr *> members;
    for (OVLFileRef::Ptr *m : {&track->original, &track->cached, &track->meta, &track->container})
        if (*m && !(*m)->path().isEmpty())
            members.append(m);
    if (members.isEmpty())
        return false;
    // The first member decides the family's base name in the new folder.
    OVLFileRef::Ptr &first = *members.first();
    QString base = Family::baseName(*first);
    if (folderOf(first->path()) != targetFolder) {
        OVLFileRef::Ptr moved = Family::moveFileRef(*first, *to->fileRef, base, kMoveTries);
        if (!moved)
            return false;
        first = moved;
        // Read back after the move, since the file may have been given another name to avoid one
        // already there.
        base = Family::baseName(*moved);
    }
    // Taken out under the old name; track->name changes further down, and after that the key could
    // not be found through it.
    from->files.remove(track->name);
    for (qsizetype i = 1; i < members.size(); ++i) {
        OVLFileRef::Ptr &member = *members.at(i);
        if (folderOf(member->path()) == targetFolder)
            continue;
        if (OVLFileRef::Ptr moved = Family::moveFileRef(*member, *to->fileRef, Family::baseName(*member), kMoveTries)) {
            // Moved under its own name first and then given the first member's base. Otherwise the
            // next load would gather it as a separate track.
            Family::setBaseName(*moved, base);
            member = moved;
        }
    }
    track->name = base;
    to->files.insert(base, track);
    tell([map = trackMap(track), this](OVLLibraryModelDelegate *d) { d->libraryFileMoved(this, map); });
    return true;
}

bool OVLLibraryModel::renameTrack(const QVariantMap &trackEntry, const QString &baseName)
{
    OVL_LIBRARY_OPERATION;
    GroupPtr group;
    TrackPtr track = trackOfEntry(trackEntry, &group);
    return track && group && renameTrackLocked(track, group, baseName);
}

// Renames a track's files all together or not at all, then its place in the tree. The track's
// present name counts as success without a message.
bool OVLLibraryModel::renameTrackLocked(const TrackPtr &track, const GroupPtr &group, const QString &name)
{
    if (name == track->name)
        return true;
    // Another track's name, or one that is no single file name, is refused before anything moves.
    if (name.isEmpty() || name.contains(QLatin1Char('/')) || name == QLatin1String(".") ||
        name == QLatin1String("..") || group->files.contains(name))
        return false;
    const QString oldName = track->name;
    QList<OVLFileRef::Ptr> renamed;
    bool ok = true;
    for (const OVLFileRef::Ptr &member : {track->original, track->cached, track->meta}) {
        if (!member || member->path().isEmpty())
            continue;
        // The rename works on the shared reference, so the track's members need no new assignment.
        // Those that worked are noted for the way back.
        if (Family::setBaseName(*member, name))
            renamed.append(member);
        else
            ok = false;
    }
    if (!ok) {
        // One member could not be renamed, so the others get their old name again: a family with
        // two base names would load as two tracks.
        for (const OVLFileRef::Ptr &member : renamed)
            Family::setBaseName(*member, oldName);
        return false;
    }
    if (track->container)
        Family::setBaseName(*track->container, name);
    // The tree is keyed by name: the old key goes before the name changes, and the track then
    // returns under the new one.
    group->files.remove(oldName);
    track->name = name;
    group->files.insert(name, track);
    tell([map = trackMap(track), this](OVLLibraryModelDelegate *d) { d->libraryFileRenamed(this, map); });
    return true;
}

// Announces the rename before trying it. Unlike renameTrack(), a name equal to the present one is
// refused, as is a null string.
bool OVLLibraryModel::setTrackName(const QVariantMap &trackEntry, const QString &name)
{
    OVL_LIBRARY_OPERATION;
    GroupPtr group;
    TrackPtr track = trackOfEntry(trackEntry, &group);
    if (!track || !group || name.isNull() || name == track->name)
        return false;
    tell([map = trackMap(track), this](OVLLibraryModelDelegate *d) { d->libraryFileWillBeRenamed(this, map); });
    const bool ok = renameTrackLocked(track, group, name);
    // On success renameTrackLocked() has already told of the rename. On failure it is told here
    // with the old name, so that the announcement above is still followed by its counterpart.
    if (!ok)
        tell([map = trackMap(track), this](OVLLibraryModelDelegate *d) { d->libraryFileRenamed(this, map); });
    return ok;
}

bool OVLLibraryModel::setGroupName(const QVariantMap &groupEntry, const QString &name)
{
    OVL_LIBRARY_OPERATION;
    GroupPtr group = groupOfEntry(groupEntry);
    GroupPtr parent = group ? parentOf(group) : nullptr;
    // The top group and any group without a parent keep their names.
    if (!group || group->top || !parent || !group->fileRef || name.isNull() || name == group->name)
        return false;
    tell([map = groupMap(group, false), this](OVLLibraryModelDelegate *d) { d->libraryGroupWillBeRenamed(this, map); });
    const bool ok = group->fileRef->renameWithName(name);
    if (ok) {
        parent->groups.remove(group->name);
        // Read back from the folder rather than taken from the argument: locate() finds groups by
        // the components of real paths, so the key must be the name on the disk.
        group->name = group->fileRef->name();
        parent->groups.insert(group->name, group);
    }
    // Told on failure too, then with the unchanged name, to match the announcement.
    tell([map = groupMap(group, false), this](OVLLibraryModelDelegate *d) { d->libraryGroupRenamed(this, map); });
    return ok;
}

// Takes an entry for either a track or a group. A group removed this way is told to the delegate
// but posts no library notification, unlike removeGroup().
bool OVLLibraryModel::removeFile(const QVariantMap &entry)
{
    OVL_LIBRARY_OPERATION;
    GroupPtr group;
    if (TrackPtr track = trackOfEntry(entry, &group))
        return group && removeTrackLocked(track, group);
    if (refOf(entry, kFileRefKey)) {
        GroupPtr g = groupOfEntry(entry);
        return g && removeGroupLocked(g, false);
    }
    return false;
}

bool OVLLibraryModel::removeTrackLocked(const TrackPtr &track, const GroupPtr &group)
{
    // The recording goes to the trash with its meta list, so that both put back give the track
    // with its edits; the cached copy can be made again from them and is deleted. Without an
    // original the cached file is the recording. Nothing is deleted while the recording stays.
    const auto pathOf = [](const OVLFileRef::Ptr &member) { return member ? member->path() : QString(); };
    // Also true if the original is still referenced but has no path any more.
    const bool cachedIsRecording = pathOf(track->original).isEmpty();
    const QString recording = cachedIsRecording ? pathOf(track->cached) : pathOf(track->original);
    // An empty result from the trash means failure, and then everything stays as it is. With no
    // recording left on the disk there is nothing to trash, and the entry is still cleared away.
    if (!recording.isEmpty() && plat::trashItem(recording).isEmpty())
        return false;
    bool ok = true;
    // A meta list left behind goes to the trash at the next load: its failure loses nothing.
    if (const QString meta = pathOf(track->meta); !meta.isEmpty() && plat::trashItem(meta).isEmpty())
        ok = false;
    // Without an original the cached file has just gone to the trash as the recording, so it must
    // not be deleted here as well.
    if (const QString cached = pathOf(track->cached);
        !cachedIsRecording && !cached.isEmpty() && ::unlink(QFile::encodeName(cached).constData()) != 0)
        ok = false;
    // From here the recording is gone, so the track leaves the tree even if the meta list or
    // cached copy stayed behind; the false result reports that.
    group->files.remove(track->name);
    tell([map = trackMap(track), this](OVLLibraryModelDelegate *d) { d->libraryFileRemoved(this, map); });
    return ok;
}

bool OVLLibraryModel::removeGroup(const QVariantMap &groupEntry)
{
    OVL_LIBRARY_OPERATION;
    GroupPtr group = groupOfEntry(groupEntry);
    return group && removeGroupLocked(group, true);
}

// The folder goes to the trash as a whole, with its tracks and sub-groups, and the delegate gets
// one message for the group, none for each track. The tree changes only once the trash has taken
// it.
bool OVLLibraryModel::removeGroupLocked(const GroupPtr &group, bool notify)
{
    GroupPtr parent = parentOf(group);
    if (group->top || !parent || !group->fileRef || group->fileRef->path().isEmpty())
        return false;
    if (plat::trashItem(group->fileRef->path()).isEmpty())
        return false;
    parent->groups.remove(group->name);
    tell([map = groupMap(group, false), this](OVLLibraryModelDelegate *d) { d->libraryGroupRemoved(this, map); });
    // Queued directly and not through tell(), which drops messages when there is no delegate; this
    // one is for other listeners too. It goes out after the delegate's message.
    if (notify)
        mPending.append([this] { postLibraryChangedNotification(); });
    return true;
}

bool OVLLibraryModel::removeAllFilesRelatedTo(const OVLFileRef::Ptr &file)
{
    OVL_LIBRARY_OPERATION;
    GroupPtr group;
    TrackPtr track;
    locate(file, &group, &track, nullptr);
    return track && group && removeTrackLocked(track, group);
}

// Makes a folder in the parent, where an empty entry means the top, and enters it as a group.
std::optional<QVariantMap> OVLLibraryModel::createGroupWithName(const QString &name, const QVariantMap &parentEntry,
                                                                bool notify)
{
    OVL_LIBRARY_OPERATION;
    GroupPtr parent = groupOfEntry(parentEntry);
    if (!parent || !parent->fileRef)
        return std::nullopt;
    OVLFileRef::Ptr folder = Family::createFileRef(name, *parent->fileRef, kGroupTries, true);
    if (!folder)
        return std::nullopt;
    auto group = std::make_shared<Group>();
    // Read back from the folder made, whose name may differ from the one asked for if that was
    // taken.
    group->name = folder->name();
    group->fileRef = folder;
    group->parent = parent;
    parent->groups.insert(group->name, group);
    if (notify)
        mPending.append([this] { postLibraryChangedNotification(); });
    return groupMap(group);
}

// ---------------------------------------------------------------------------------------------
// A folder of recordings made before the package

int OVLLibraryModel::adoptFolder(const QString &folderPath)
{
    OVL_LIBRARY_OPERATION;
    const QFileInfo info(folderPath);
    const QString top = mTop->path();
    if (!info.isDir() || info.isSymLink())
        return -1;
    const QString folder = info.canonicalFilePath();
    // Refuses the package itself, a folder that contains it and one inside it, as each would mean
    // moving the package into itself or shuffling its own files.
    if (folder == top || top.startsWith(folder + QLatin1Char('/')) || folder.startsWith(top + QLatin1Char('/')))
        return -1;
    OVLFileRef::Ptr source = OVLFileRef::fileRefWithPath(folder, false);
    if (!source)
        return -1;
    int moved = 0;
    // Gathers the files by base name first, so that a recording and its companions move under one
    // new name.
    QMap<QString, QList<OVLFileRef::Ptr>> families;
    for (const OVLFileRef::Ptr &child : source->children()) {
        // Aliases, links and names that could not be decoded stay behind; the replacement
        // character shows that the real name is not known.
        if (child->aliasFileRef() || child->fsRef()->isSymbolicLink() ||
            child->name().contains(QChar::ReplacementCharacter))
            continue;
        // Sub-folders move whole, without a look at what they hold.
        if (child->isDirectory()) {
            if (Family::moveFileRef(*child, *mTop, Family::split(child->name()).base, kGroupTries))
                ++moved;
            continue;
        }
        const Family::Name parts = Family::split(child->name());
        // Files without a family word are left where they are.
        if (parts.isFamilyWord())
            families[parts.base].append(child);
    }
    for (auto it = families.cbegin(); it != families.cend(); ++it) {
        // Audio first, so that the family's new base name is the recording's.
        QList<OVLFileRef::Ptr> members = it.value();
        std::stable_sort(members.begin(), members.end(), [](const OVLFileRef::Ptr &a, const OVLFileRef::Ptr &b) {
            // False sorts before true, so meta lists come last; the stable sort keeps the other
            // files in their order.
            return Family::isMeta(*a) < Family::isMeta(*b);
        });
        OVLFileRef::Ptr first = Family::moveFileRef(*members.first(), *mTop, it.key(), kMoveTries);
        // If the first file cannot move, the whole family stays together in the old folder.
        if (!first)
            continue;
        const QString base = Family::baseName(*first);
        for (qsizetype i = 1; i < members.size(); ++i) {
            const Family::Name parts = Family::split(members.at(i)->name());
            // The others take the base the first one really got. Had "Take" become "Take 2", its
            // meta list would go to "Take 2" as well.
            QVFileManager::fastMovePath(members.at(i)->path(),
                                        top + QLatin1Char('/') + Family::join(base, parts.inner, parts.extension));
        }
        ++moved;
    }
    ::rmdir(QFile::encodeName(folder).constData());
    // The rmdir above removes only an empty folder, so one that still holds something stays.
    return moved;
}

// ---------------------------------------------------------------------------------------------
// Versions

bool OVLLibraryModel::needsUpgrade() const
{
    return Package::versionNeedsUpgrade(Package::readVersion(mTop->path()));
}

bool OVLLibraryModel::writeVersionFile() const { return Package::writeVersion(mTop->path()); }

// Rewrites each track's meta list through the normal write, then records the new version. It goes
// by the loaded tree, so a load has to come first: with an empty tree there would be nothing to
// rewrite and the version would be written at once.
bool OVLLibraryModel::upgrade()
{
    // Walks a snapshot, so the tree is free for other callers between two lists.
    QList<OVLFileRef::Ptr> tracks;
    const std::function<void(const QVariantMap &)> walk = [&](const QVariantMap &group) {
        const QVariantMap groups = group.value(kGroups).toMap();
        for (const QVariant &sub : groups)
            walk(sub.toMap());
        const QVariantMap files = group.value(kFiles).toMap();
        for (const QVariant &t : files) {
            const QVariantMap track = t.toMap();
            if (OVLFileRef::Ptr meta = refOf(track, kMetaKey))
                tracks.append(meta);
        }
    };
    walk(head());
    bool ok = true;
    for (const OVLFileRef::Ptr &meta : tracks) {
        // Asked for now and not taken from the snapshot, as the file may have moved or gone since.
        const QString path = meta->path();
        if (path.isEmpty())
            continue;
        const Package::MetaList list = Package::readMetaList(path);
        // An unreadable list is left as it is rather than replaced by an empty one.
        if (!list.readable)
            continue;
        if (!setMetaForFile(list.user(), meta))
            ok = false;
    }
    // The version is written only if every attempted rewrite worked, so that a failed upgrade can
    // be tried again. Lists skipped above do not hold it back.
    return ok && writeVersionFile();
}

void OVLLibraryModel::setFileOpener(FileOpener opener)
{
    std::lock_guard<std::recursive_mutex> lock(mLock);
    mFileOpener = std::move(opener);
}

void OVLLibraryModel::setWindowHooks(std::function<void()> show, std::function<bool()> updating)
{
    mShowWindow = std::move(show);
    mUpdating = std::move(updating);
}

void OVLLibraryModel::showWindow()
{
    if (mShowWindow)
        mShowWindow();
}

// Without a hook the answer is false.
bool OVLLibraryModel::updating() const { return mUpdating && mUpdating(); }

bool OVLLibraryModel::opensFiles() const
{
    std::lock_guard<std::recursive_mutex> lock(mLock);
    return bool(mFileOpener);
}

// The opener is copied under the lock and called without it, so it can take its time or use the
// model from another thread. With no opener set, or a null file, nothing happens.
void OVLLibraryModel::openFile(const OVLFileRef::Ptr &file, const QString &typeName)
{
    FileOpener opener;
    {
        std::lock_guard<std::recursive_mutex> lock(mLock);
        opener = mFileOpener;
    }
    if (opener && file)
        opener(file, typeName);
}
