#pragma once
// The reference for the listener's throughput: a minimal server on a free loopback port, one
// thread and one poll() over the listening socket and every connection, doing the same
// exchange as the listener (frame in, the 16-byte reply out, then the peer's close) and
// closing the same way (linger 0, so its close after the peer's is a reset).

#include <QByteArray>
#include <atomic>
#include <thread>

class PollServer {
public:
    PollServer();
    ~PollServer();
    PollServer(const PollServer&) = delete;
    PollServer& operator=(const PollServer&) = delete;

    int Port() const { return FPort; }
    // The exchanges answered so far.
    long Served() const { return FServed.load(); }

private:
    struct Conn;
    bool Advance(Conn& c);
    void Run();

    int FListen = -1;
    int FStop = -1;
    int FPort = 0;
    std::thread FThread;
    std::atomic<long> FServed{0};
};
