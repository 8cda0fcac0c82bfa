/*
 * Runs a test again in a forked child of the same program that has network and mount namespaces of
 * its own, and gives code in that child ways to change its IPv6. The parent prepares files,
 * arguments and environment, collects the child's output over a pipe and turns its exit code into
 * a pass, a skip or a failure. An environment variable put into the child's environment alone
 * tells the two apart, and the IPv6 helpers return false without it. A second way moves the whole
 * process into a new network without a child, or falls back to a machine lock.
 */
#include "tests/support/ownnamespaces.h"

#include "tests/support/machinelock.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>
#include <arpa/inet.h>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/ipv6.h>
#include <linux/seccomp.h>
#include <net/if.h>
#include <poll.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <string>
#include <utility>
#include <vector>

namespace {

constexpr char OwnNamespacesVariable[] = "DIRLAKO_OWN_NAMESPACES";

} // namespace

bool InOwnNamespaces()
{
    return qEnvironmentVariableIsSet(OwnNamespacesVariable);
}

void RunInOwnNamespaces(const QByteArray& hosts)
{
    // The child's exit code when it could not enter its namespaces.
    constexpr int NoNamespaces = 125;
    if (::geteuid() != 0)
        QSKIP("needs root to make namespaces of its own");
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    // With attempts:1 the resolver sends a query once and waits up to 30 seconds, so a slow answer
    // from the test does not bring a repeated query.
    const std::pair<const char*, QByteArray> files[] = {
        {"/etc/hosts", hosts},
        {"/etc/resolv.conf", "nameserver 127.0.0.1\noptions timeout:30 attempts:1\n"},
        {"/etc/nsswitch.conf", "hosts: files dns\n"},
    };
    std::vector<std::pair<QByteArray, QByteArray>> mounts; // source, target
    for (const auto& [target, text] : files) {
        const QString source = dir.filePath(QString::fromLatin1(std::strrchr(target, '/') + 1));
        // The file closes at the end of each round, which flushes the text before the child mounts
        // it.
        QFile file(source);
        QVERIFY(file.open(QIODevice::WriteOnly) && file.write(text) == text.size());
        mounts.emplace_back(QFile::encodeName(source), target);
    }

    // Everything the child needs is made before the fork; after it, system calls only. (Not
    // QProcess: its way of starting a process makes ThreadSanitizer refuse every thread that
    // this process starts afterwards.)
    QByteArray program = QFile::encodeName(QCoreApplication::applicationFilePath());
    // The test to run, as QTest takes it on the command line: function Connects with row v6 gives
    // "Connects:v6".
    QByteArray row = QByteArray(QTest::currentTestFunction()) + ':' + QTest::currentDataTag();
    QByteArray marker = QByteArray(OwnNamespacesVariable) + "=1";
    char* argv[] = {program.data(), row.data(), nullptr};
    // The marker goes into this copy and not into environ, so InOwnNamespaces() stays false in the
    // parent. The pointers must stay valid until execve, which also needs the closing null.
    std::vector<char*> envp;
    for (char** e = environ; *e; ++e)
        envp.push_back(*e);
    envp.push_back(marker.data());
    envp.push_back(nullptr);
    int output[2];
    // Both ends close at execve, but the copies that dup2 makes do not inherit the flag, so the
    // child keeps only its standard output and error on the pipe.
    QVERIFY(::pipe2(output, O_CLOEXEC) == 0);
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(output[1], STDOUT_FILENO);
        ::dup2(output[1], STDERR_FILENO);
        // A new mount namespace may still share mount events with the machine's. Making every
        // mount private first keeps the binds below from showing up outside the child.
        if (::unshare(CLONE_NEWNS | CLONE_NEWNET) != 0
            || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
            ::_exit(NoNamespaces);
        // Each bind covers the machine's file for this namespace only. The target must exist:
        // without an /etc/nsswitch.conf the child exits with 125 and the test is skipped.
        for (const auto& [source, target] : mounts)
            if (::mount(source.constData(), target.constData(), nullptr, MS_BIND, nullptr) != 0)
                ::_exit(NoNamespaces);
        ifreq lo{};
        std::strcpy(lo.ifr_name, "lo");
        const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        if (fd < 0 || ::ioctl(fd, SIOCGIFFLAGS, &lo) != 0)
            ::_exit(NoNamespaces);
        lo.ifr_flags |= IFF_UP;
        if (::ioctl(fd, SIOCSIFFLAGS, &lo) != 0)
            ::_exit(NoNamespaces);
        ::execve(argv[0], argv, envp.data());
        ::_exit(127);
    }
    ::close(output[1]);
    // The parent's write end had to be closed before the loop below, since read reports the end
    // only when no process holds a write end any more.
    QVERIFY(pid > 0);

    // The child's output until it ends, within a bound.
    QByteArray text;
    const QDeadlineTimer bound(120000);
    for (;;) {
        pollfd p{output[0], POLLIN, 0};
        // Once the bound has passed, remainingTime() is 0, so poll returns 0 at once when there is
        // no output and the loop ends.
        const int ready = ::poll(&p, 1, int(bound.remainingTime()));
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready != 1)
            break;
        char buffer[4096];
        const ssize_t n = ::read(output[0], buffer, sizeof buffer);
        if (n <= 0)
            break; // the child has ended
        text.append(buffer, n);
    }
    ::close(output[0]);
    // Without the kill, waitpid would block for as long as a hanging child lives.
    if (bound.hasExpired())
        ::kill(pid, SIGKILL);
    // The child is reaped before the checks, since a failing QVERIFY2 returns from here and would
    // leave a zombie.
    int status = 0;
    ::waitpid(pid, &status, 0);
    QVERIFY2(!bound.hasExpired(), "the child did not end");
    QVERIFY2(WIFEXITED(status), text.constData());
    // Only 125 skips. A failed execve gives 127, which fails the test below along with other
    // nonzero codes.
    if (WEXITSTATUS(status) == NoNamespaces)
        QSKIP("namespaces of its own cannot be made here");
    QVERIFY2(WEXITSTATUS(status) == 0, text.constData());
    // QTest exits with 0 for a skipped test too, so the output must also show a pass and no skip.
    QVERIFY2(text.contains("PASS   : ") && !text.contains("SKIP   : "), text.constData());
}

bool AddIPv6AddressToLo(const char* address)
{
    if (!InOwnNamespaces())
        return false;
    in6_ifreq request{};
    request.ifr6_prefixlen = 128;
    request.ifr6_ifindex = int(::if_nametoindex("lo"));
    // Index 0 means that there is no such interface, and inet_pton returns 1 only for well-formed
    // address text.
    if (request.ifr6_ifindex == 0 || ::inet_pton(AF_INET6, address, &request.ifr6_addr) != 1)
        return false;
    const int fd = ::socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    const bool added = fd >= 0 && ::ioctl(fd, SIOCSIFADDR, &request) == 0;
    if (fd >= 0)
        ::close(fd);
    return added;
}

bool SwitchIPv6Off()
{
    // /proc/sys/net shows the network namespace of the process that opens it, so outside the child
    // this write would change the machine's setting.
    if (!InOwnNamespaces())
        return false;
    // Not QFile: written with system calls alone, as everything else in the child.
    const int fd = ::open("/proc/sys/net/ipv6/conf/all/disable_ipv6", O_WRONLY | O_CLOEXEC);
    const bool off = fd >= 0 && ::write(fd, "1\n", 2) == 2;
    if (fd >= 0)
        ::close(fd);
    return off;
}

bool MakeIPv6Absent()
{
#if defined(__x86_64__)
    constexpr unsigned Arch = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
    constexpr unsigned Arch = AUDIT_ARCH_AARCH64;
#else
    constexpr unsigned Arch = 0;
#endif
    // System call numbers differ between architectures, so the filter is built only where its
    // audit constant is set above.
    if (!InOwnNamespaces() || Arch == 0)
        return false;
    // A seccomp filter: socket() with the IPv6 family fails, every other call goes through.
    sock_filter program[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, Arch, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_socket, 0, 3),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, args[0])),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AF_INET6, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (EAFNOSUPPORT & SECCOMP_RET_DATA)),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    // Jump offsets count the instructions skipped. A foreign architecture falls into the first
    // ALLOW, a call other than socket jumps 3 ahead to the last ALLOW, and another family than
    // AF_INET6 jumps 1 ahead, over the errno.
    sock_fprog filter{static_cast<unsigned short>(sizeof program / sizeof program[0]), program};
    // Without no_new_privs, installing a filter takes CAP_SYS_ADMIN. Neither step can be undone,
    // and both carry over to child processes.
    return ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0
        && ::syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, 0, &filter) == 0;
}

bool EnterOwnNetwork(std::string* why)
{
    // unshare moves only the calling thread. Threads started later inherit the new network, while
    // those already running would stay in the old one.
    if (::unshare(CLONE_NEWNET) != 0) {
        *why = std::string("unshare(CLONE_NEWNET): ") + std::strerror(errno);
        return false;
    }
    // A new network namespace has lo alone, down.
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ifreq request{};
    std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
    bool up = fd >= 0 && ::ioctl(fd, SIOCGIFFLAGS, &request) == 0;
    if (up) {
        request.ifr_flags |= IFF_UP;
        up = ::ioctl(fd, SIOCSIFFLAGS, &request) == 0;
    }
    // errno is still that of the call that failed, so it is read before close can change it.
    if (!up)
        *why = std::string("bringing lo up: ") + std::strerror(errno);
    if (fd >= 0)
        ::close(fd);
    return up;
}

void TestInOwnNetwork()
{
    std::string why;
    // The child is tested first, so it keeps the network that it has already.
    if (InOwnNamespaces() || EnterOwnNetwork(&why))
        return;
    // The descriptor stays open, and the lock held, until the process ends.
    if (TakeMachineLock("port-6711", true) < 0)
        std::fprintf(stderr, "no network of its own (%s), and no turn on port 6711: %s\n", why.c_str(), std::strerror(errno));
}
