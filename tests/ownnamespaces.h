#pragma once
// For tests that need a network and a resolver of their own. Such a test runs again in a
// child process: this test program, for the same function and row, in a network namespace of
// its own (only lo, up) and a mount namespace of its own in which /etc/hosts, /etc/resolv.conf
// and /etc/nsswitch.conf are the test's. Names resolve from the hosts text that the test
// gives, then from a name server on 127.0.0.1 that the test answers itself (NameServer).
// Needs root; the test is skipped where the namespaces cannot be made.
//
//     if (!InOwnNamespaces())
//         return RunInOwnNamespaces("127.0.0.1 localhost\n");
//     ... the test itself, run in the child ...

#include <QByteArray>
#include <QCoreApplication>
#include <QFile>
#include <QList>
#include <QDeadlineTimer>
#include <QTemporaryDir>
#include <QTest>
#include <arpa/inet.h>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <utility>
#include <vector>

inline constexpr char OwnNamespacesVariable[] = "DIRLAKO_OWN_NAMESPACES";

inline bool InOwnNamespaces()
{
    return qEnvironmentVariableIsSet(OwnNamespacesVariable);
}

// Runs the current test function and row in the child and verifies that it passed there.
inline void RunInOwnNamespaces(const QByteArray& hosts)
{
    // The child's exit code when it could not enter its namespaces.
    constexpr int NoNamespaces = 125;
    if (::geteuid() != 0)
        QSKIP("needs root to make namespaces of its own");
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const std::pair<const char*, QByteArray> files[] = {
        {"/etc/hosts", hosts},
        {"/etc/resolv.conf", "nameserver 127.0.0.1\noptions timeout:30 attempts:1\n"},
        {"/etc/nsswitch.conf", "hosts: files dns\n"},
    };
    std::vector<std::pair<QByteArray, QByteArray>> mounts; // source, target
    for (const auto& [target, text] : files) {
        const QString source = dir.filePath(QString::fromLatin1(std::strrchr(target, '/') + 1));
        QFile file(source);
        QVERIFY(file.open(QIODevice::WriteOnly) && file.write(text) == text.size());
        mounts.emplace_back(QFile::encodeName(source), target);
    }

    // Everything the child needs is made before the fork; after it, system calls only. (Not
    // QProcess: its way of starting a process makes ThreadSanitizer refuse every thread that
    // this process starts afterwards.)
    QByteArray program = QFile::encodeName(QCoreApplication::applicationFilePath());
    QByteArray row = QByteArray(QTest::currentTestFunction()) + ':' + QTest::currentDataTag();
    QByteArray marker = QByteArray(OwnNamespacesVariable) + "=1";
    char* argv[] = {program.data(), row.data(), nullptr};
    std::vector<char*> envp;
    for (char** e = environ; *e; ++e)
        envp.push_back(*e);
    envp.push_back(marker.data());
    envp.push_back(nullptr);
    int output[2];
    QVERIFY(::pipe2(output, O_CLOEXEC) == 0);
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(output[1], STDOUT_FILENO);
        ::dup2(output[1], STDERR_FILENO);
        if (::unshare(CLONE_NEWNS | CLONE_NEWNET) != 0
            || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
            ::_exit(NoNamespaces);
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
    QVERIFY(pid > 0);

    // The child's output until it ends, within a bound.
    QByteArray text;
    const QDeadlineTimer bound(120000);
    for (;;) {
        pollfd p{output[0], POLLIN, 0};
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
    if (bound.hasExpired())
        ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
    QVERIFY2(!bound.hasExpired(), "the child did not end");
    QVERIFY2(WIFEXITED(status), text.constData());
    if (WEXITSTATUS(status) == NoNamespaces)
        QSKIP("namespaces of its own cannot be made here");
    QVERIFY2(WEXITSTATUS(status) == 0, text.constData());
    QVERIFY2(text.contains("PASS   : ") && !text.contains("SKIP   : "), text.constData());
}

// A name server on 127.0.0.1:53 of the test's own network. It answers a query only when told,
// so a lookup takes as long as the test wants.
class NameServer {
public:
    NameServer()
    {
        FSocket = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(53);
        FListening = ::bind(FSocket, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    }
    ~NameServer() { ::close(FSocket); }
    NameServer(const NameServer&) = delete;
    NameServer& operator=(const NameServer&) = delete;

    bool Listening() const { return FListening; }

    // Waits (bounded) for the next query and answers it with the IPv4 addresses given, in
    // that order. Queries for other record types get an answer without records.
    bool Answer(const QList<QByteArray>& dotted)
    {
        pollfd p{FSocket, POLLIN, 0};
        if (::poll(&p, 1, 15000) != 1)
            return false;
        unsigned char query[512];
        sockaddr_in from{};
        socklen_t length = sizeof from;
        const ssize_t n = ::recvfrom(FSocket, query, sizeof query, 0, reinterpret_cast<sockaddr*>(&from), &length);
        // The header, then the question: a name of labels up to the empty one, its type and class.
        ssize_t end = 12;
        while (end < n && query[end] != 0)
            end += 1 + query[end];
        end += 1 + 4;
        if (n < 12 || end > n)
            return false;
        const bool wantsA = query[end - 4] == 0 && query[end - 3] == 1;
        const int records = wantsA ? int(dotted.size()) : 0;
        QByteArray reply(reinterpret_cast<const char*>(query), int(end));
        const char header[] = {'\x81', '\x80', 0, 1, 0, char(records), 0, 0, 0, 0};
        reply.replace(2, 10, header, 10); // a response, no error, one question, no more sections
        for (int i = 0; i < records; ++i) {
            const in_addr_t address = ::inet_addr(dotted[i].constData());
            // The question's name (a pointer to offset 12), type A, class IN, a minute, 4 bytes.
            reply.append("\xc0\x0c\x00\x01\x00\x01\x00\x00\x00\x3c\x00\x04", 12);
            reply.append(reinterpret_cast<const char*>(&address), 4);
        }
        return ::sendto(FSocket, reply.constData(), size_t(reply.size()), 0, reinterpret_cast<sockaddr*>(&from),
                        length) == reply.size();
    }

private:
    int FSocket = -1;
    bool FListening = false;
};
