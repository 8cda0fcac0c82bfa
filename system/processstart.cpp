#include "system/processstart.h"

#include "system/commandline.h"
#include "system/descriptorlimit.h"

#include <QDir>
#include <QFileInfo>

#include <cerrno>
#include <csignal>
#include <climits>
#include <sched.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <system_error>
#include <thread>
#include <unistd.h>

extern char** environ;

namespace {

QByteArray ProgramFolder()
{
    char buffer[PATH_MAX];
    const ssize_t n = readlink("/proc/self/exe", buffer, sizeof buffer);
    if (n <= 0 || n >= ssize_t(sizeof buffer))
        return QByteArray(".");
    return QFileInfo(QString::fromLocal8Bit(buffer, n)).absolutePath().toLocal8Bit();
}

bool IsDrivePath(const QByteArray& path)
{
    return path.size() >= 2 && path[1] == ':'
        && ((path[0] >= 'A' && path[0] <= 'Z') || (path[0] >= 'a' && path[0] <= 'z'));
}

// The child resolves a relative program path after its change of folder; the system resolves it
// against the starting program's current folder, so make it absolute first.
QByteArray AbsoluteFromHere(const QByteArray& path)
{
    if (path.startsWith('/'))
        return path;
    char cwd[PATH_MAX];
    if (!getcwd(cwd, sizeof cwd))
        return path;
    return QByteArray(cwd) + '/' + path;
}

// What the child needs, prepared by the parent: the child may only make system calls.
struct ChildStart {
    const char* program = nullptr;
    char* const* argv = nullptr;
    char* const* environment = nullptr;
    const char* folder = nullptr; // nullptr: this program's current folder
    rlimit limit{};
    int error = 0; // set by a child whose start failed, before it exits
};

// The signal set of the kernel's own calls: 64 signals.
constexpr size_t KernelSignalSetBytes = 8;
struct KernelSignalAction {
    void (*handler)(int);
    unsigned long flags;
    void (*restorer)();
    unsigned long mask;
};

// The child, between the clone and its exec. It shares this process's memory (and its
// threads' locks and the sanitizers' state), so it makes system calls only, not even through
// the C library's wrappers that a sanitizer replaces, and reports a failure by writing into
// start.
[[gnu::no_sanitize_address, gnu::no_sanitize_thread, gnu::no_sanitize_undefined]] int RunChild(void* argument)
{
    auto& start = *static_cast<ChildStart*>(argument);
    // The started program runs on its own: every signal at its default, none blocked. A handler
    // of this program must not run in the child either, on memory it shares with the parent.
    const KernelSignalAction byDefault{SIG_DFL, 0, nullptr, 0};
    for (int signal = 1; signal <= 64; ++signal)
        ::syscall(SYS_rt_sigaction, signal, &byDefault, nullptr, KernelSignalSetBytes);
    const unsigned long none = 0;
    ::syscall(SYS_rt_sigprocmask, SIG_SETMASK, &none, nullptr, KernelSignalSetBytes);
    // Handles are not inherited: the child gets standard input, output and error only, not the
    // listening socket or anything else this program has open.
    if (::syscall(SYS_close_range, 3u, ~0u, 0u) != 0)
        for (long fd = 3; fd < long(start.limit.rlim_max) && fd < 65536; ++fd)
            ::syscall(SYS_close, fd);
    // The limits this program was started with, not the ones it raised for itself.
    ::syscall(SYS_prlimit64, 0, RLIMIT_NOFILE, &start.limit, nullptr);
    long result = 0;
    if (start.folder)
        result = ::syscall(SYS_chdir, start.folder);
    if (result == 0)
        result = ::syscall(SYS_execve, start.program, start.argv, start.environment);
    start.error = errno ? errno : ENOEXEC;
    ::syscall(SYS_exit, 127);
    return 127;
}

#if defined(__SANITIZE_THREAD__)
// ThreadSanitizer replaces clone() with one that takes every clone for a fork: its child would
// do the bookkeeping of a forked child on the parent's own memory. The C library's other name
// for the same function is left alone, and the child runs nothing that ThreadSanitizer needs to
// know of.
extern "C" int __clone(int (*function)(void*), void* stack, int flags, void* argument, ...);
#define CloneChild __clone
#else
#define CloneChild ::clone
#endif

// Starts the child and comes back once it has exec'd or failed: its pid, or 0 when it could not
// be started (no such file, not executable, folder missing, no process to be had).
pid_t StartChild(ChildStart& start)
{
    // The child shares this process's memory until its exec, as vfork() does: nothing is
    // copied, and an exec that fails is reported in start.error without a pipe. But the child
    // runs on a stack of its own, not on the frames of the caller; and ThreadSanitizer turns a
    // vfork() into a fork, which would lose the report (its clone(): see CloneChild above).
    constexpr size_t StackBytes = 64 * 1024;
    void* stack = ::mmap(nullptr, StackBytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
    if (stack == MAP_FAILED)
        return 0;
    // No signal reaches the child before it has set its own: a handler of this program would
    // run on the parent's memory.
    sigset_t all, previous;
    sigfillset(&all);
    ::pthread_sigmask(SIG_SETMASK, &all, &previous);
    const pid_t pid = CloneChild(RunChild, static_cast<char*>(stack) + StackBytes, CLONE_VM | CLONE_VFORK | SIGCHLD, &start);
    ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    ::munmap(stack, StackBytes);
    if (pid <= 0)
        return 0;
    if (start.error != 0) {
        int status;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        return 0;
    }
    return pid;
}

// Reaping: a detached thread per started process waits for that one pid. It blocks nobody
// but itself, needs no signal handler (which would fight with any other SIGCHLD user in the
// process, Qt's own process class among them) and no timer, and leaves every other child
// alone. When the program exits first, the process passes to init, which reaps it.
void ReapWhenDone(pid_t pid)
{
    try {
        std::thread([pid] {
            int status;
            while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
            }
        }).detach();
    } catch (const std::system_error&) {
        // No thread to be had: the process stays a zombie until this program exits.
    }
}

} // namespace

QByteArray DefaultSystemRoot()
{
    return SystemRootBeside(ProgramFolder());
}

QByteArray SystemRootBeside(const QByteArray& folder)
{
    const QByteArray buildTree = folder + "/root";
    if (QFileInfo(QString::fromLocal8Bit(buildTree)).isDir())
        return buildTree;
    return QDir::cleanPath(QString::fromLocal8Bit(folder + "/../lib/dirlako/root")).toLocal8Bit();
}

QByteArray MapPath(const QByteArray& path, const QByteArray& root)
{
    if (!IsDrivePath(path))
        return path;
    QByteArray rest = path.mid(2);
    rest.replace('\\', '/');
    if (rest.isEmpty())
        return root;
    return rest.startsWith('/') ? root + rest : root + '/' + rest;
}

pid_t CreateProcess(const QByteArray& applicationName, const QByteArray& commandLine,
                    const QByteArray& workingFolder, const StartupInfo& /*startup*/,
                    const QByteArray& root)
{
    const std::vector<QByteArray> words = SplitCommandLine(commandLine);
    if (applicationName.isEmpty())
        return 0;
    const QByteArray program = AbsoluteFromHere(MapPath(applicationName, root));
    const QByteArray folder = MapPath(workingFolder, root);

    std::vector<char*> argv;
    for (const QByteArray& word : words)
        argv.push_back(const_cast<char*>(word.constData()));
    argv.push_back(nullptr);

    ChildStart start;
    start.program = program.constData();
    start.argv = argv.data();
    start.environment = environ;
    start.folder = folder.isEmpty() ? nullptr : folder.constData();
    start.limit = StartingDescriptorLimit();
    const pid_t pid = StartChild(start);
    if (pid > 0)
        ReapWhenDone(pid);
    return pid;
}
