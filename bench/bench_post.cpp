// Post round trip on loopback, against a minimal listener, as a ratio to a plain blocking
// connect / write / read / close of the same bytes in the same run; and the CPU that a post
// costs while it waits for a reply that never comes.
//
//   bench_post [rounds] [wait-seconds]     (defaults: 2000 rounds, 10 s)

#include "protocol/NMMSG.h"
#include "protocol/frame.h"
#include "tests/support/loopback.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QTimer>
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

// Accepts connections one after another; reads a whole frame, replies (unless silent) and
// waits for the sender's close.
class MinimalListener {
public:
    explicit MinimalListener(bool silent) : FSilent(silent)
    {
        FFd = BoundSocket({.backlog = SOMAXCONN, .reuseAddress = true});
        FPort = LocalPort(FFd);
        FThread = std::thread([this] { Run(); });
    }
    ~MinimalListener()
    {
        FStop = true;
        ::shutdown(FFd, SHUT_RDWR);
        FThread.join();
        ::close(FFd);
    }
    int Port() const { return FPort; }

private:
    static bool ReadExact(int fd, char* out, int k)
    {
        int got = 0;
        while (got < k) {
            const ssize_t n = ::recv(fd, out + got, size_t(k - got), 0);
            if (n <= 0)
                return false;
            got += int(n);
        }
        return true;
    }
    void Run()
    {
        while (!FStop) {
            const int c = ::accept(FFd, nullptr, nullptr);
            if (c < 0)
                continue;
            char buf[10000];
            bool ok = true;
            for (int f = 0; f < 2 && ok; ++f) {
                ok = ReadExact(c, buf, 4);
                const auto n = ok ? frame::ParseLengthField(QByteArray(buf, 4)) : std::nullopt;
                ok = ok && n && (*n <= 0 || ReadExact(c, buf, *n));
            }
            if (ok && !FSilent) {
                const QByteArray r = frame::Reply();
                [[maybe_unused]] ssize_t n = ::send(c, r.constData(), size_t(r.size()), MSG_NOSIGNAL);
            }
            ::recv(c, buf, 1, 0); // the sender's close
            ::close(c);
        }
    }
    bool FSilent;
    int FFd = -1;
    int FPort = 0;
    std::atomic<bool> FStop{false};
    std::thread FThread;
};

double Median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

double CpuSeconds()
{
    rusage u{};
    ::getrusage(RUSAGE_SELF, &u);
    return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) + double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

} // namespace

int main(int argc, char* argv[])
{
    QCoreApplication app(argc, argv);
    const int rounds = argc > 1 ? std::atoi(argv[1]) : 2000;
    const int waitSeconds = argc > 2 ? std::atoi(argv[2]) : 10;

    MinimalListener listener(false);
    TNMMsg sender(nullptr);
    sender.Host = "127.0.0.1";
    sender.Port = listener.Port();
    sender.FromName = "bench";
    const QByteArray text = "a line of a usual length, about forty bytes";
    // The same exchange with plain blocking calls: the sender's two pieces, the reply.
    const QByteArrayList pieces = {frame::NamePiece(sender.FromName), frame::TextPiece(text)};

    // Alternate batches so that both see the same machine load; median of the batch means.
    std::vector<double> post, plain;
    const int batch = 100;
    for (int done = 0; done < rounds; done += batch) {
        QElapsedTimer t;
        t.start();
        for (int i = 0; i < batch; ++i)
            sender.Post(text);
        post.push_back(double(t.nsecsElapsed()) / batch / 1000.0);
        t.restart();
        for (int i = 0; i < batch; ++i)
            Exchange(listener.Port(), pieces);
        plain.push_back(double(t.nsecsElapsed()) / batch / 1000.0);
    }
    const double p = Median(post), q = Median(plain);
    std::printf("post round trip: median %.1f us; plain blocking exchange: median %.1f us; ratio %.2f (target <= 1.5)\n",
                p, q, p / q);

    // A post that waits for a reply that never comes, cancelled after waitSeconds.
    MinimalListener silent(true);
    sender.Port = silent.Port();
    QTimer::singleShot(waitSeconds * 1000, [&] { sender.Cancel(); });
    const double cpu0 = CpuSeconds();
    QElapsedTimer wall;
    wall.start();
    try {
        sender.Post(text);
    } catch (const std::exception& e) {
        std::printf("waiting post ended: %s\n", e.what());
    }
    const double cpu = CpuSeconds() - cpu0;
    std::printf("CPU while waiting %.1f s for a reply: %.4f s (%.3f%% of one core; target < 1%%)\n",
                double(wall.elapsed()) / 1000.0, cpu, 100.0 * cpu / (double(wall.elapsed()) / 1000.0));
    return 0;
}
