#include "ProcessNotifier.h"
#include "ProcessTable.h"

#include "BackgroundWork.h"

#include <QSocketNotifier>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <future>
#include <memory>
#include <system_error>

#include <linux/cn_proc.h>
#include <linux/connector.h>
#include <linux/netlink.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace plat {
namespace {

QVariantMap withIdentifier(QVariantMap info)
{
    if (info.value(kAppBundleIdentifier).toString().isEmpty())
        info.insert(kAppBundleIdentifier, info.value(kAppPath));
    return info;
}

int pidOf(const QVariant &info)
{
    return info.toMap().value(kAppProcessIdentifier).toInt();
}

// Looks are made at most this often while events arrive: a busy machine forks all the time.
constexpr int kSettleMs = 250;
// Without the kernel's events: a new application shows within a second, and a machine that
// forks all the time costs a listing of /proc a second, not two.
constexpr int kLookMs = 1000;
// Room for the events of one settling spell on a machine that forks hundreds of times a second.
constexpr int kEventBufferBytes = 4 << 20;

void insertSorted(QList<int> &list, int value)
{
    const auto at = std::lower_bound(list.begin(), list.end(), value);
    if (at == list.end() || *at != value)
        list.insert(at, value);
}

void eraseSorted(QList<int> &list, int value)
{
    const auto at = std::lower_bound(list.begin(), list.end(), value);
    if (at != list.end() && *at == value)
        list.erase(at);
}

// The kernel's count of tasks and the last process number it gave out (/proc/loadavg): while
// neither changes no task has started or ended, and one small read says so where listing /proc
// would read every process's entry.
QByteArray taskCounters()
{
    char buffer[128];
    const int fd = ::open("/proc/loadavg", O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return {};
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    ::close(fd);
    if (n <= 0)
        return {};
    const QByteArray line(buffer, qsizetype(n));
    // "0.50 0.40 0.30 2/345 6789": the fields after the load averages.
    const int slash = line.indexOf('/');
    return slash < 0 ? QByteArray() : line.mid(slash + 1).trimmed();
}

} // namespace

ProcessNotifier::Applications ProcessNotifier::readApplications(const QList<int> &numbers)
{
    Applications read;
    for (const QVariant &v : applicationsForProcesses(numbers)) {
        const QVariantMap info = withIdentifier(v.toMap());
        const int pid = info.value(kAppProcessIdentifier).toInt();
        const uint64_t t = processStartTime(pid);
        if (!t)
            continue;
        read.startTimes.insert(pid, t);
        read.running.append(info);
    }
    return read;
}

ProcessNotifier *ProcessNotifier::sharedNotifier()
{
    static ProcessNotifier *notifier = new ProcessNotifier;
    return notifier;
}

ProcessNotifier::ProcessNotifier()
{
    // The notifier is made while the first window is built, which soon lists the applications:
    // reading every process takes a while, so it runs beside the building. The counters are read
    // first: a process that starts meanwhile changes them, and the next look finds it.
    mTaskCounters = taskCounters();
    mNumbers = processNumbers();
    mLive = mNumbers;
    // The notifier lives as long as the process, but its first read must not: background work
    // ends before the program's end destroys what it reads.
    auto read = std::make_shared<std::promise<Applications>>();
    try {
        mFirstRead = read->get_future();
        plat::runInBackground([read, numbers = mNumbers] { read->set_value(readApplications(numbers)); });
    } catch (const std::system_error &) {
        mFirstRead = {};
        // No thread to spare: read them here.
        adopt(readApplications(mNumbers));
    }
    QObject::connect(&mTimer, &QTimer::timeout, [this] { poll(); });
    mAnnounceTimer.setSingleShot(true);
    mAnnounceTimer.setInterval(0);
    QObject::connect(&mAnnounceTimer, &QTimer::timeout, [this] { announce(); });
    if (listenToProcessEvents()) {
        // Each burst of events makes one look once it has settled.
        mTimer.setSingleShot(true);
        mTimer.setInterval(kSettleMs);
    } else {
        mTimer.setInterval(kLookMs);
    }
    setLooking(false);
}

ProcessNotifier::Watch ProcessNotifier::watch()
{
    if (mWatchers++ == 0)
        setLooking(true);
    // The notifier lives as long as the process.
    return Watch(this, [](void *self) {
        auto *notifier = static_cast<ProcessNotifier *>(self);
        if (--notifier->mWatchers == 0)
            notifier->setLooking(false);
    });
}

void ProcessNotifier::setLooking(bool looking)
{
    // Unwatched, the kernel's events wait in the socket; should it fill, the next look lists /proc.
    if (mEventNotifier)
        mEventNotifier->setEnabled(looking);
    // A watch begins with a look: the snapshot may be as old as the last reading of the list.
    if (looking)
        mTimer.start();
    else
        mTimer.stop();
}

bool ProcessNotifier::looksByItself() const
{
    return mTimer.isActive() || (mEventNotifier && mEventNotifier->isEnabled());
}

ProcessNotifier::~ProcessNotifier()
{
    mEventNotifier.reset();
    if (mEventSocket >= 0)
        ::close(mEventSocket);
}

bool ProcessNotifier::listenToProcessEvents()
{
    // Listening needs the right to administer the network (root, or CAP_NET_ADMIN); without it
    // the bind or the subscription fails and the timer looks instead.
    const int fd = ::socket(PF_NETLINK, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, NETLINK_CONNECTOR);
    if (fd < 0)
        return false;
    sockaddr_nl address{};
    address.nl_family = AF_NETLINK;
    address.nl_groups = CN_IDX_PROC;
    address.nl_pid = 0;
    if (::bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0) {
        ::close(fd);
        return false;
    }
    // The events wait in the socket between looks. The right that lets us listen lets us pass the
    // system's limit of a socket's buffer; where it does not, the largest allowed is taken.
    const int bytes = kEventBufferBytes;
    if (::setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &bytes, sizeof bytes) != 0)
        ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes);
    // One netlink message carrying one connector message that asks for the process events.
    alignas(nlmsghdr) char request[NLMSG_SPACE(sizeof(cn_msg) + sizeof(proc_cn_mcast_op))] = {};
    auto *header = reinterpret_cast<nlmsghdr *>(request);
    header->nlmsg_len = NLMSG_LENGTH(sizeof(cn_msg) + sizeof(proc_cn_mcast_op));
    header->nlmsg_type = NLMSG_DONE;
    header->nlmsg_pid = uint32_t(::getpid());
    auto *message = static_cast<cn_msg *>(NLMSG_DATA(header));
    message->id.idx = CN_IDX_PROC;
    message->id.val = CN_VAL_PROC;
    message->len = sizeof(proc_cn_mcast_op);
    const proc_cn_mcast_op op = PROC_CN_MCAST_LISTEN;
    std::memcpy(message->data, &op, sizeof op);
    if (::send(fd, request, header->nlmsg_len, 0) != ssize_t(header->nlmsg_len)) {
        ::close(fd);
        return false;
    }
    mEventSocket = fd;
    mEventNotifier = std::make_unique<QSocketNotifier>(fd, QSocketNotifier::Read);
    QObject::connect(mEventNotifier.get(), &QSocketNotifier::activated, [this] { readProcessEvents(); });
    return true;
}

void ProcessNotifier::readProcessEvents()
{
    drainProcessEvents();
    // Until the look the events wait in the socket: one wake-up per spell, not one per event.
    mEventNotifier->setEnabled(false);
    if (!mTimer.isActive())
        mTimer.start();
}

bool ProcessNotifier::drainProcessEvents()
{
    alignas(nlmsghdr) char buffer[8192];
    bool look = false;
    for (;;) {
        const ssize_t received = ::recv(mEventSocket, buffer, sizeof buffer, 0);
        if (received < 0) {
            if (errno == EINTR)
                continue;
            // ENOBUFS: events were lost; a look that lists /proc finds what they would have said.
            if (errno == ENOBUFS) {
                mEventsLost = look = true;
                continue;
            }
            break;
        }
        int left = int(received);
        // NLMSG_OK's own test compares the unsigned length with the signed count.
        const auto fits = [](const nlmsghdr *h, int left) {
            return left >= int(sizeof(nlmsghdr)) && h->nlmsg_len >= sizeof(nlmsghdr) && h->nlmsg_len <= unsigned(left);
        };
        for (auto *h = reinterpret_cast<nlmsghdr *>(buffer); fits(h, left); h = NLMSG_NEXT(h, left)) {
            if (h->nlmsg_type != NLMSG_DONE)
                continue;
            const auto *message = static_cast<const cn_msg *>(NLMSG_DATA(h));
            if (message->id.idx != CN_IDX_PROC || message->len < sizeof(proc_event))
                continue;
            proc_event event;
            std::memcpy(&event, message->data, sizeof event);
            // Threads of a process share its number: only the process itself counts.
            switch (event.what) {
            case proc_event::PROC_EVENT_EXEC:
                if (event.event_data.exec.process_pid == event.event_data.exec.process_tgid) {
                    mExecuted.append(event.event_data.exec.process_tgid);
                    insertSorted(mLive, event.event_data.exec.process_tgid);
                    look = true;
                }
                break;
            case proc_event::PROC_EVENT_FORK:
                if (event.event_data.fork.child_pid == event.event_data.fork.child_tgid) {
                    insertSorted(mLive, event.event_data.fork.child_tgid);
                    look = true;
                }
                break;
            case proc_event::PROC_EVENT_EXIT:
                // Until its parent reaps it the process stays in /proc, and the reaping sends no
                // event: the exit itself says it has ended.
                if (event.event_data.exit.process_pid == event.event_data.exit.process_tgid) {
                    mExited.append(event.event_data.exit.process_tgid);
                    eraseSorted(mLive, event.event_data.exit.process_tgid);
                    look = true;
                }
                break;
            default:
                break;
            }
        }
    }
    return look;
}

QVariantList ProcessNotifier::runningApplications()
{
    awaitFirstRead();
    // Watched, the snapshot is at most a look old. A caller may be handling a notice: what this
    // look finds is announced once it has returned.
    if (!isWatched() && !mAnnouncing) {
        look();
        if (!mNotices.isEmpty())
            mAnnounceTimer.start();
    }
    return mRunningApplications;
}

void ProcessNotifier::takeSnapshot()
{
    awaitFirstRead();
    mNumbers = processNumbers();
    ++mListings;
    mLive = mNumbers;
    adopt(readApplications(mNumbers));
}

void ProcessNotifier::adopt(Applications read)
{
    mRunningApplications = std::move(read.running);
    mStartTimes = std::move(read.startTimes);
}

void ProcessNotifier::awaitFirstRead()
{
    if (mFirstRead.valid())
        adopt(mFirstRead.get());
}

void ProcessNotifier::appLaunched(const QVariantMap &userInfo)
{
    takeSnapshot();
    mNotificationCenter.post(kProcessDidLaunchNotification, this, userInfo);
}

QVariantMap ProcessNotifier::forget(int pid)
{
    awaitFirstRead();
    for (int i = 0; i < mRunningApplications.size(); ++i) {
        if (pidOf(mRunningApplications.at(i)) != pid)
            continue;
        QVariantMap info = mRunningApplications.takeAt(i).toMap();
        mStartTimes.remove(pid);
        return info;
    }
    return {};
}

void ProcessNotifier::appTerminated(int pid)
{
    const QVariantMap info = forget(pid);
    if (!info.isEmpty())
        mNotificationCenter.post(kProcessDidTerminateNotification, this, info);
}

void ProcessNotifier::announce()
{
    // A handler that runs a modal loop may let the timer look again: this loop posts what that
    // look finds, after what came before it.
    if (mAnnouncing)
        return;
    mAnnounceTimer.stop();
    mAnnouncing = true;
    while (!mNotices.isEmpty()) {
        const auto [name, info] = mNotices.takeFirst();
        mNotificationCenter.post(name, this, info);
    }
    mAnnouncing = false;
}

void ProcessNotifier::poll()
{
    look();
    announce();
}

void ProcessNotifier::look()
{
    // What ran before this look, so that what starts or ends now can be told from it.
    awaitFirstRead();
    if (mEventNotifier) {
        drainProcessEvents();
        mEventNotifier->setEnabled(isWatched());
    }
    QList<int> numbers;
    if (!listensToProcessEvents()) {
        QByteArray counters = taskCounters();
        if (!counters.isEmpty() && counters == mTaskCounters)
            return;
        mTaskCounters = std::move(counters);
    }
    if (!listensToProcessEvents() || std::exchange(mEventsLost, false)) {
        numbers = processNumbers();
        ++mListings;
        mLive = numbers;
    } else {
        numbers = mLive;
    }
    QList<int> executed = std::exchange(mExecuted, {});
    const QList<int> exited = std::exchange(mExited, {});
    // Nothing started or ended since the last look: nothing else is read.
    if (numbers == mNumbers && executed.isEmpty() && exited.isEmpty())
        return;
    ++mChangedLooks;
    const QList<int> before = std::exchange(mNumbers, numbers);
    QList<int> ended, started;
    std::set_difference(before.begin(), before.end(), numbers.begin(), numbers.end(), std::back_inserter(ended));
    std::set_difference(numbers.begin(), numbers.end(), before.begin(), before.end(), std::back_inserter(started));
    // A number seen again with another start time belongs to another process.
    for (auto it = mStartTimes.cbegin(); it != mStartTimes.cend(); ++it)
        if (!ended.contains(it.key()) && (executed.contains(it.key()) || started.contains(it.key()))
            && processStartTime(it.key()) != it.value())
            ended.append(it.key());
    for (int pid : exited)
        if (!ended.contains(pid) && mStartTimes.contains(pid) && !started.contains(pid))
            ended.append(pid);
    const auto ends = [this](int pid) {
        if (QVariantMap info = forget(pid); !info.isEmpty())
            mNotices.append({kProcessDidTerminateNotification, std::move(info)});
    };
    for (int pid : std::as_const(ended))
        ends(pid);
    // A process that ran a new program is announced anew under its new path.
    for (int pid : std::as_const(executed)) {
        if (!mStartTimes.contains(pid) || started.contains(pid))
            continue;
        const QVariantList now = applicationsForProcesses({pid});
        const auto old = std::find_if(mRunningApplications.cbegin(), mRunningApplications.cend(),
                                      [pid](const QVariant &v) { return pidOf(v) == pid; });
        if (now.isEmpty() || old == mRunningApplications.cend()
            || now.first().toMap().value(kAppPath) == old->toMap().value(kAppPath))
            continue;
        ends(pid);
        started.append(pid);
    }
    std::sort(started.begin(), started.end());
    started.erase(std::unique(started.begin(), started.end()), started.end());
    for (const QVariant &v : applicationsForProcesses(started)) {
        const QVariantMap info = withIdentifier(v.toMap());
        const int pid = info.value(kAppProcessIdentifier).toInt();
        const uint64_t t = processStartTime(pid);
        if (!t || mStartTimes.contains(pid))
            continue;
        mStartTimes.insert(pid, t);
        const auto at = std::lower_bound(mRunningApplications.begin(), mRunningApplications.end(), pid,
                                         [](const QVariant &v, int p) { return pidOf(v) < p; });
        mRunningApplications.insert(at, info);
        mNotices.append({kProcessDidLaunchNotification, info});
    }
}

} // namespace plat
