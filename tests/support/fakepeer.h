#pragma once
// A loopback listener for tests of the sending side. It runs on a thread of its own (the
// sender waits on the test's thread), reads each connection's frame with the receiving
// side's parser and then answers as its mode says.

#include "tests/support/loopback.h"

#include <QByteArray>
#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

class FakePeer {
public:
    enum class Mode {
        Reply,      // "OK" and 14 spaces
        OtherReply, // 16 other bytes
        Close,      // orderly close without a reply
        Reset,      // reset instead of a reply
        Silent,     // keeps the connection open and never replies
        OnRelease,  // replies once Release() is called
    };

    explicit FakePeer(Mode mode, in_addr_t host = htonl(INADDR_LOOPBACK));
    // Listening on an IPv6 address ("::1").
    FakePeer(Mode mode, const char* ipv6);
    ~FakePeer();
    FakePeer(const FakePeer&) = delete;
    FakePeer& operator=(const FakePeer&) = delete;

    int Port() const { return FPort; }
    void Release();

    // The frames received so far, one per connection, whole as they came.
    std::vector<QByteArray> Frames() const;
    int Connections() const { return FConnections.load(); }

    static QByteArray OtherReply() { return QByteArrayLiteral("NOPE, NOT OK 123"); }

private:
    FakePeer(Mode mode, const Binding& binding);
    // Waits for fd to be readable; false when the peer is being stopped.
    bool Wait(int fd);
    QByteArray ReadExact(int fd, int k);
    QByteArray ReadFrame(int fd);
    void Run();

    Mode FMode;
    int FListen = -1;
    int FPort = 0;
    int FWake = -1;
    int FRelease = -1;
    std::thread FThread;
    std::vector<int> FOpen;
    mutable std::mutex FLock;
    std::vector<QByteArray> FFrames;
    std::atomic<int> FConnections{0};
};
