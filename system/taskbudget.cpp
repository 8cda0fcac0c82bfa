#include "system/taskbudget.h"

#include <QThreadPool>
#include <algorithm>
#include <cerrno>
#include <climits>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <memory>
#include <mutex>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <vector>

namespace {

// The pool's threads that KeepToolkitPoolThreads started and keeps; on the user-interface thread.
int gKeptPoolThreads = 0;

// A file as text, read through a descriptor of its own that is closed again: at the start.
std::string ReadFile(const std::string& path)
{
    std::string text;
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return text;
    char buffer[8192];
    for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0;)
        text.append(buffer, size_t(n));
    ::close(fd);
    return text;
}

// The pieces of text between separators.
std::vector<std::string> Split(const std::string& text, char separator)
{
    std::vector<std::string> pieces;
    for (size_t at = 0; at < text.size();) {
        const size_t next = std::min(text.find(separator, at), text.size());
        pieces.push_back(text.substr(at, next - at));
        at = next + 1;
    }
    return pieces;
}

// A file opened at the start, read again from its beginning (cgroup and /proc files make their
// text anew for each read from offset 0).
std::string ReadAgain(int fd)
{
    char buffer[256];
    const ssize_t n = ::pread(fd, buffer, sizeof buffer - 1, 0);
    return n > 0 ? std::string(buffer, size_t(n)) : std::string();
}

// A number of tasks as a file holds it; "max" (no limit) and what cannot be read: LONG_MAX.
long Number(const std::string& text)
{
    char* end = nullptr;
    errno = 0;
    const long value = std::strtol(text.c_str(), &end, 10);
    return end == text.c_str() || errno != 0 ? LONG_MAX : value;
}

// The system's tasks, as the fourth field of /proc/loadavg tells them ("1/123": 123).
long SystemTasks(const std::string& loadavg)
{
    const size_t slash = loadavg.find('/');
    return slash == std::string::npos ? LONG_MAX : Number(loadavg.substr(slash + 1));
}

// A mount of mountinfo: its root inside the file system, where it is mounted, its type and its
// options.
struct Mount {
    std::string root, point, type, options;
};

std::vector<Mount> CgroupMounts()
{
    std::vector<Mount> mounts;
    for (const std::string& line : Split(ReadFile("/proc/self/mountinfo"), '\n')) {
        // id parent major:minor root point options [optional fields] - type source super-options
        const std::vector<std::string> fields = Split(line, ' ');
        const auto dash = std::find(fields.begin(), fields.end(), "-");
        if (fields.size() < 5 || dash == fields.end() || fields.end() - dash < 4)
            continue;
        const std::string& type = *(dash + 1);
        if (type == "cgroup" || type == "cgroup2")
            mounts.push_back({fields[3], fields[4], type, *(dash + 3)});
    }
    return mounts;
}

bool HasOption(const std::string& options, const char* option)
{
    const std::vector<std::string> all = Split(options, ',');
    return std::find(all.begin(), all.end(), option) != all.end();
}

// The folder of this process's pids cgroup (v1, or v2 with the pids controller), and the
// mount point above which no level is looked at; empty when there is none.
std::pair<std::string, std::string> OwnPidsCgroup()
{
    std::string v1Path, v2Path;
    bool haveV1 = false, haveV2 = false;
    for (const std::string& line : Split(ReadFile("/proc/self/cgroup"), '\n')) {
        const size_t first = line.find(':'), second = line.find(':', first + 1);
        if (first == std::string::npos || second == std::string::npos)
            continue;
        const std::string controllers = line.substr(first + 1, second - first - 1);
        const std::string path = line.substr(second + 1);
        if (controllers.empty() && line.compare(0, first, "0") == 0) {
            v2Path = path;
            haveV2 = true;
        } else if (HasOption(controllers, "pids")) {
            v1Path = path;
            haveV1 = true;
        }
    }
    for (const Mount& mount : CgroupMounts()) {
        const bool v1 = haveV1 && mount.type == "cgroup" && HasOption(mount.options, "pids");
        const bool v2 = !haveV1 && haveV2 && mount.type == "cgroup2";
        if (!v1 && !v2)
            continue;
        const std::string& path = v1 ? v1Path : v2Path;
        // The mount shows the hierarchy from its root down: the process's path below it.
        if (path.compare(0, mount.root.size(), mount.root) != 0)
            continue;
        std::string rest = mount.root == "/" ? path : path.substr(mount.root.size());
        if (!rest.empty() && rest.back() == '/')
            rest.pop_back();
        return {mount.point + rest, mount.point};
    }
    return {};
}

bool NprocApplies()
{
    // Root, and whoever may raise the limit, is not held to it.
    if (::geteuid() == 0)
        return false;
    rlimit limit{};
    return ::getrlimit(RLIMIT_NPROC, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY;
}

// The threads of the process whose /proc entry is name, from the link count of its task folder
// (two more than its threads): no descriptor needed.
long TasksOf(int proc, const char* name)
{
    struct stat task{};
    std::string path = std::string(name) + "/task";
    return ::fstatat(proc, path.c_str(), &task, 0) == 0 && task.st_nlink >= 2 ? long(task.st_nlink) - 2 : 0;
}

// The tasks of this user outside this process, through /proc held open: its entries are listed
// and looked at without a descriptor of their own.
long OtherTasksOfUser(int proc)
{
    const uid_t user = ::getuid();
    const long self = long(::getpid());
    long tasks = 0;
    ::lseek(proc, 0, SEEK_SET);
    alignas(8) char buffer[8192];
    for (long n; (n = ::syscall(SYS_getdents64, proc, buffer, sizeof buffer)) > 0;) {
        for (long at = 0; at < n;) {
            struct Entry {
                uint64_t inode;
                int64_t offset;
                unsigned short length;
                unsigned char type;
                char name[1];
            };
            const auto* entry = reinterpret_cast<const Entry*>(buffer + at);
            at += entry->length;
            if (entry->name[0] < '1' || entry->name[0] > '9' || std::atol(entry->name) == self)
                continue;
            struct stat process{};
            if (::fstatat(proc, entry->name, &process, 0) == 0 && process.st_uid == user)
                tasks += TasksOf(proc, entry->name);
        }
    }
    return tasks;
}

} // namespace

// What the counts read. Everything a count reads again is opened here, at the start: a count
// during a burst of accept steps never takes one of the descriptors that the listener keeps
// free at its margin.
struct TaskBudget::Limits {
    struct Level {
        int max = -1, current = -1;
    };
    // The levels of the process's pids cgroup, up to the top, that had a limit at the start.
    std::vector<Level> cgroups;
    int loadavg = -1;
    long systemMax = LONG_MAX; // kernel.threads-max and kernel.pid_max, the smaller
    // RLIMIT_NPROC: the user's tasks, counted through /proc.
    int proc = -1;
    long nproc = LONG_MAX;
    long otherTasks = 0; // the user's tasks outside this process, at the last look

    Limits()
    {
        const auto [folder, top] = OwnPidsCgroup();
        if (!folder.empty())
            for (std::string level = folder;; level.erase(level.rfind('/'))) {
                const std::string max = ReadFile(level + "/pids.max");
                if (!max.empty() && Number(max) != LONG_MAX) {
                    Level opened{::open((level + "/pids.max").c_str(), O_RDONLY | O_CLOEXEC),
                                 ::open((level + "/pids.current").c_str(), O_RDONLY | O_CLOEXEC)};
                    if (opened.max >= 0 && opened.current >= 0)
                        cgroups.push_back(opened);
                    else
                        Close(opened);
                }
                if (level.size() <= top.size() || level.rfind('/') == std::string::npos)
                    break;
            }
        loadavg = ::open("/proc/loadavg", O_RDONLY | O_CLOEXEC);
        systemMax = std::min(Number(ReadFile("/proc/sys/kernel/threads-max")),
                             Number(ReadFile("/proc/sys/kernel/pid_max")));
        if (NprocApplies()) {
            rlimit limit{};
            ::getrlimit(RLIMIT_NPROC, &limit);
            nproc = long(std::min<rlim_t>(limit.rlim_cur, LONG_MAX));
            proc = ::open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
            if (proc >= 0)
                otherTasks = OtherTasksOfUser(proc);
        }
    }
    ~Limits()
    {
        for (Level& level : cgroups)
            Close(level);
        for (int fd : {loadavg, proc})
            if (fd >= 0)
                ::close(fd);
    }
    static void Close(Level& level)
    {
        for (int fd : {level.max, level.current})
            if (fd >= 0)
                ::close(fd);
    }

    long Headroom() const
    {
        long room = LONG_MAX;
        for (const Level& level : cgroups) {
            const long max = Number(ReadAgain(level.max)), current = Number(ReadAgain(level.current));
            if (max != LONG_MAX && current != LONG_MAX)
                room = std::min(room, max - current);
        }
        if (loadavg >= 0 && systemMax != LONG_MAX) {
            const long tasks = SystemTasks(ReadAgain(loadavg));
            if (tasks != LONG_MAX)
                room = std::min(room, systemMax - tasks);
        }
        if (proc >= 0)
            room = std::min(room, nproc - otherTasks - TasksOf(proc, "self"));
        return room;
    }
};

void KeepToolkitPoolThreads(int peerNameThreads)
{
    QThreadPool& pool = *QThreadPool::globalInstance();
    pool.setExpiryTimeout(-1);
    // With too few tasks for the whole pool and the rest of the program, the pool is made
    // smaller: a pool thread that cannot start takes its task with it, and the painting that
    // waits for that task waits for good.
    TaskBudget::KeptBack others = TaskBudget::Reserved(peerNameThreads);
    others.pool = 0;
    const long headroom = TaskBudget::HeadroomNow();
    const long room = headroom == LONG_MAX ? LONG_MAX : headroom + gKeptPoolThreads - others.Total();
    if (room < pool.maxThreadCount())
        pool.setMaxThreadCount(int(std::max(1L, room)));

    // Each task holds its thread until all have been handed out, so that the pool starts a
    // thread for each instead of handing the next task to a thread that is done. The gate opens
    // only once every task runs: a thread's start takes a descriptor of its own (its wake-up
    // eventfd), and it is to take it now, not later against the window's own descriptors, where
    // on a slow machine it would meet a table that the window has filled meanwhile.
    struct Gate {
        std::mutex lock;
        std::condition_variable arrived, opened;
        int running = 0;
        bool open = false;
    };
    const auto gate = std::make_shared<Gate>();
    const int threads = pool.maxThreadCount();
    for (int i = 0; i < threads; ++i)
        pool.start([gate] {
            std::unique_lock lock(gate->lock);
            ++gate->running;
            gate->arrived.notify_one();
            gate->opened.wait(lock, [&gate] { return gate->open; });
        });
    {
        // A thread that could not be made never runs its task (the pool does not hand it on): the
        // wait ends once a second has brought no further thread.
        std::unique_lock lock(gate->lock);
        for (int seen = -1; gate->running < threads && gate->running != seen;) {
            seen = gate->running;
            gate->arrived.wait_for(lock, std::chrono::seconds(1), [&gate, threads] { return gate->running == threads; });
        }
        gate->open = true;
    }
    gate->opened.notify_all();
    gKeptPoolThreads = threads;
}

TaskBudget::KeptBack TaskBudget::Reserved(int peerNameThreads)
{
    KeptBack kept;
    kept.peerName = peerNameThreads;
    kept.pool = std::max(0, QThreadPool::globalInstance()->maxThreadCount() - gKeptPoolThreads);
    return kept;
}

long TaskBudget::HeadroomNow()
{
    return Limits().Headroom();
}

TaskBudget::TaskBudget(int peerNameThreads) : FLimits(new Limits), FPeerNameThreads(peerNameThreads)
{
    // What the machine's memory allows, whatever the task limits allow: they are sized for
    // threads in general (kernel.threads-max lets the kernel stacks alone take an eighth of it),
    // and a stranger's idle connections must not push the machine into swapping.
    const long pages = ::sysconf(_SC_PHYS_PAGES), page = ::sysconf(_SC_PAGESIZE);
    FMemoryCap = pages > 0 && page > 0
        ? long(std::min<long double>((long double)pages * page / MemoryShareDivisor / HeldConnectionBytes, INT_MAX))
        : INT_MAX;
    SetCap();
}

TaskBudget::~TaskBudget()
{
    delete FLimits;
}

long TaskBudget::Headroom() const
{
    return FLimits->Headroom();
}

void TaskBudget::SetCap()
{
    const long room = Headroom();
    const long counted = room == LONG_MAX ? LONG_MAX : FAlive + room - Reserved(FPeerNameThreads).Total();
    FCap = int(std::clamp(std::min({counted, FFailureCap, FMemoryCap}), 0L, long(INT_MAX)));
}

void TaskBudget::LookAgainAtTheCap()
{
    if (FAlive >= FCap)
        SetCap();
}

void TaskBudget::Ended()
{
    if (--FAlive == 0)
        FFailureCap = LONG_MAX;
}

void TaskBudget::StartFailed()
{
    if (FLimits->proc >= 0)
        FLimits->otherTasks = OtherTasksOfUser(FLimits->proc);
    // No room, whatever the counts show: if they show more than the kept-back share, the limit
    // that bit is one they do not see.
    const int kept = Reserved(FPeerNameThreads).Total();
    FFailureCap = Headroom() > kept ? long(FAlive) - kept : LONG_MAX;
    SetCap();
}
