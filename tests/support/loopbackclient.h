#pragma once
// A raw TCP client on loopback for tests of the listening side. It sends on the test's
// thread (blocking; loopback takes small writes at once) and reads only what has arrived,
// so a test waits for the listener with QTRY_* while the event loop runs the accept step.

#include <QByteArray>
#include <arpa/inet.h>
#include <netinet/in.h>

class LoopbackClient {
public:
    enum class End { Open, Closed, Reset };

    // A client that could not connect holds no socket: it sends nothing and never ends.
    explicit LoopbackClient(int port, in_addr_t address = htonl(INADDR_LOOPBACK));
    // To address of either family ("::1").
    LoopbackClient(const char* address, int port);
    ~LoopbackClient() { Close(); }
    LoopbackClient(const LoopbackClient&) = delete;
    LoopbackClient& operator=(const LoopbackClient&) = delete;

    bool Connected() const { return FConnected; }
    int Descriptor() const { return FSocket; }
    // Moves the socket to a descriptor numbered lowest or above (above a soft limit that is
    // to be lowered later, where it takes no room below it); false when it cannot.
    bool MoveAbove(int lowest);
    int LocalPort() const;

    bool Send(const QByteArray& bytes);
    // Sends what the socket takes now, without waiting, from bytes[sent] on; true once all of
    // bytes have gone. For more bytes than the peer's buffers hold before it reads them.
    bool SendWithoutWaiting(const QByteArray& bytes, qsizetype& sent);
    bool SendByteByByte(const QByteArray& bytes);

    // An orderly close of the sending direction; the reply can still be read.
    void ShutdownWrite();
    // Closes with a reset instead of an orderly close.
    void Reset();
    void Close();

    // What has arrived so far, read without waiting.
    const QByteArray& Received()
    {
        Poll();
        return FReceived;
    }
    // How the connection has ended so far, looked at without waiting.
    End Ended()
    {
        Poll();
        return FEnd;
    }
    bool HasEnded() { return Ended() != End::Open; }

    // Waits up to ms for bytes to be readable (a bounded wait on the test's own socket).
    bool WaitReadable(int ms) const;

private:
    void Poll();

    int FSocket = -1;
    bool FConnected = false;
    QByteArray FReceived;
    End FEnd = End::Open;
};
