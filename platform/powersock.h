#pragma once
// TPowersock: the socket component that the message sender and the message listener build on.
// It owns one TCP socket, the connected and cancel flags, the status report and the error
// texts, and the connecting side: host resolution, the connection attempt, writing, the exact
// read and disconnecting. How it waits for its socket is a strategy chosen once, when it is
// made (SocketWait): a sender's waits run a local event loop on the user-interface thread
// (EventLoopWait), so the window stays responsive and an idle wait costs nothing; a listener's
// connection copy waits in poll() on its worker, in a wait of its own (generalserver.cpp).

#include "component.h"
#include "socketwait.h"
#include "status.h"

#include <QByteArray>
#include <QSocketNotifier>
#include <atomic>
#include <memory>
#include <netinet/in.h>
#include <sys/socket.h>

class QTimer;

class TPowersock : public TComponent {
public:
    // Makes the socket (lingering on, linger time 0). Fails with ESockError
    // "Initializaton of windows sockets failed" when no socket can be made.
    explicit TPowersock(TComponent* Owner);
    ~TPowersock() override;
    TPowersock(const TPowersock&) = delete;
    TPowersock& operator=(const TPowersock&) = delete;

    // Settings.
    QByteArray Host;
    int Port = 0;
    int TimeOut = 0; // milliseconds, for the lookup and the connection attempt; 0: no limit
    int ReportLevel = 0;

    // Events.
    TOnStatus OnStatus;
    TNotifyEvent OnConnect;
    TNotifyEvent OnDisconnect;
    TNotifyEvent OnConnectionFailed;
    THandlerEvent OnInvalidHost;
    TOnHostResolved OnHostResolved;

    // Resolves Host and connects to Port. A connect on a component that is connected, or that
    // is still resolving or connecting for a caller further up, fails with "Already connected".
    // Host is a name, a dotted IPv4 address or an IPv6 address (socketaddress.h); the socket is
    // made anew for the family of the address, in place of the one that was there.
    virtual void Connect();
    // Closes the connection and makes a fresh socket for the next one.
    virtual void Disconnect();
    // Cancel, then disconnect, if connected; otherwise nothing.
    virtual void Abort();
    // Sets the cancel flag and wakes the wait in progress.
    void Cancel();

    // Writes one piece whole, zero bytes and all: the sender has cut its name and text at their
    // first zero byte already.
    void Write(const QByteArray& piece);
    // Waits for exactly count bytes and takes them; later bytes stay unread. An orderly close
    // before they have all arrived gives the empty result. With limitMs > 0 (on the
    // user-interface thread only), a wait that has not had them all by then fails with
    // ESockError 10060.
    QByteArray ReadExact(int count, int limitMs = 0);

    bool Connected() const { return FConnected.load(); }
    TComponent* Owner() const { return FOwner; }

protected:
    // For a listening server: makes no socket of its own when makeSocket is false (a
    // listener's connection copy, which takes the accepted one), and waits through wait (a
    // copy's worker, in poll(), with a wake that any thread may call).
    TPowersock(TComponent* Owner, bool makeSocket, std::unique_ptr<SocketWait> wait);

    // The status text of s (with the count, for Read) to OnStatus, when its level allows.
    void StatusReport(Status s, const QByteArray& count = {});
    // Reports "Looking Up Error Message" and throws ESockError with the error's text.
    [[noreturn]] void RaiseSocketError(int posixErrno);

    int Socket() const { return FSocket; }
    // Closes the component's socket and takes fd in its place.
    void TakeSocket(int fd);
    void CloseSocket();

    std::atomic<bool> FConnected{false};
    std::atomic<bool> FCanceled{false};
    bool FDestroying = false;

private:
    // How a connection attempt ended.
    enum class ConnectOutcome { Connected, Failed, TimedOut, Canceled };

    // A socket of family (AF_INET or AF_INET6); false, with errno, when none can be made.
    bool TryMakeSocket(bool lingerZero, int family);
    // The same, failing with ESockError "Initializaton of windows sockets failed".
    void MakeSocket(bool lingerZero, int family = AF_INET);
    // Host resolved, once more after OnInvalidHost if it asks for it, with Port; fails with
    // "Null Remote Address" (or a lookup's time-out or cancel) when there is no address.
    sockaddr_storage PeerAddress();
    bool ResolveHost(sockaddr_storage& address);
    // The socket for a connection to an address of family, made in place of one of the other
    // family with the same lingering; false when the system has no sockets of that family.
    bool SocketForFamily(int family);
    // Starts the connection and waits for its outcome; an error that the platform reports at
    // once, other than an unreachable peer, is raised as ESockError.
    ConnectOutcome AttemptConnection(const sockaddr_storage& peer);
    // Waits through the component's wait until fd is ready for type, the cancel flag is set,
    // or a time-out (TimeOut, or the exact read's limit) has come.
    void WaitFor(int fd, QSocketNotifier::Type type);
    void TimerOn(bool arm);
    void TimerOff();
    void TimerTriggered();
    void ReplaceFailedSocket();

    TComponent* FOwner;
    int FSocket = -1;
    int FFamily = AF_INET;    // of the socket, and of the one made after it
    bool FLingerZero = false; // the socket resets its connection when it is closed
    bool FBusy = false;     // resolving or connecting
    bool FTimedOut = false;
    bool FReadTimedOut = false; // the limit of ReadExact, apart from TimeOut
    std::unique_ptr<SocketWait> FWait;
    std::unique_ptr<QTimer> FTimer;
};
