#include "powersock.h"

#include "exceptions.h"
#include "hostlookup.h"
#include "quietly.h"
#include "sockerrors.h"
#include "socketaddress.h"

#include <QScopeGuard>
#include <QTimer>
#include <arpa/inet.h>
#include <cerrno>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

TPowersock::TPowersock(TComponent* Owner) : TPowersock(Owner, true, std::make_unique<EventLoopWait>())
{
}

TPowersock::TPowersock(TComponent* Owner, bool makeSocket, std::unique_ptr<SocketWait> wait)
    : FOwner(Owner), FWait(std::move(wait))
{
    StatusReport(Status::Create);
    // No socket library needs starting here; what remains of the start-up is making the socket.
    StatusReport(Status::InitializingWinsock);
    if (makeSocket)
        MakeSocket(true);
}

TPowersock::~TPowersock()
{
    FDestroying = true;
    StatusReport(Status::Destroy);
    // Cancelled and disconnected as Abort does it, but without waking a wait: none is under way
    // on a component that goes, and its wait may be one that a derived class made for itself,
    // which needs what has gone with that class. A failing close at destruction has nobody to
    // tell.
    FCanceled = true;
    if (FConnected)
        Quietly("abort at destruction", [this] { Disconnect(); });
    FTimer.reset();
    CloseSocket();
}

bool TPowersock::TryMakeSocket(bool lingerZero, int family)
{
    const int fd = ::socket(family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return false;
    if (lingerZero) {
        // Closing this socket resets the connection instead of closing it in an orderly way.
        const linger l{1, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    }
    FSocket = fd;
    FFamily = family;
    FLingerZero = lingerZero;
    return true;
}

void TPowersock::MakeSocket(bool lingerZero, int family)
{
    if (!TryMakeSocket(lingerZero, family))
        throw ESockError(sockerrors::SetupFailed);
}

void TPowersock::CloseSocket()
{
    if (FSocket >= 0) {
        ::close(FSocket);
        FSocket = -1;
    }
}

void TPowersock::TakeSocket(int fd)
{
    CloseSocket();
    FSocket = fd;
}

void TPowersock::StatusReport(Status s, const QByteArray& count)
{
    const StatusEntry& entry = StatusInfo(s);
    if (entry.level > ReportLevel)
        return;
    if (FDestroying || !OnStatus)
        return;
    // An error raised by the status handler is discarded.
    Quietly("OnStatus", [&] { OnStatus(this, StatusText(s, count)); });
}

void TPowersock::RaiseSocketError(int posixErrno)
{
    StatusReport(Status::LookingUpErrorMessage);
    throw ESockError(sockerrors::TextOfErrno(posixErrno));
}

void TPowersock::Cancel()
{
    StatusReport(Status::Canceling);
    FCanceled = true;
    FWait->Wake();
}

void TPowersock::Abort()
{
    if (FConnected) {
        Cancel();
        Disconnect();
    }
}

// ---- waiting ---------------------------------------------------------------------------------

void TPowersock::WaitFor(int fd, QSocketNotifier::Type type)
{
    // A wake that came before the wait began has nothing to end: the flags it set end the wait
    // before it begins.
    if (FCanceled || FTimedOut || FReadTimedOut)
        return;
    // A wait that ends without fd, and not for a time-out, was cancelled, or ended by the
    // application's quitting (every running loop is told to exit): that counts as cancel too,
    // so a closing window never waits for a peer.
    if (!FWait->Wait(fd, type) && !FTimedOut && !FReadTimedOut)
        FCanceled = true;
}

// ---- the TimeOut timer ---------------------------------------------------------------------

void TPowersock::TimerOn(bool arm)
{
    StatusReport(Status::TimerOn);
    FTimedOut = false;
    if (!arm || TimeOut <= 0)
        return;
    if (!FTimer) {
        FTimer = std::make_unique<QTimer>();
        FTimer->setSingleShot(true);
        QObject::connect(FTimer.get(), &QTimer::timeout, [this] { TimerTriggered(); });
    }
    FTimer->start(TimeOut);
}

void TPowersock::TimerOff()
{
    StatusReport(Status::TimerOff);
    if (FTimer)
        FTimer->stop();
}

void TPowersock::TimerTriggered()
{
    StatusReport(Status::TimerTriggered);
    FTimedOut = true;
    // Runs from the event loop; the wait in progress reports the time-out itself.
    Quietly("abort at the time-out", [this] { Abort(); });
    FWait->Wake();
}

// ---- connecting ----------------------------------------------------------------------------

bool TPowersock::ResolveHost(sockaddr_storage& address)
{
    StatusReport(Status::ResolveHost);
    if (Host.isEmpty())
        return false;
    // An address is taken as it is written, without a lookup; 0.0.0.0 and :: are no address.
    const in_addr_t dotted = DottedAddress(Host);
    if (dotted != INADDR_NONE) {
        address = IPv4Address(dotted, 0);
        return dotted != 0;
    }
    if (LooksLikeIPv6(Host)) {
        const std::optional<sockaddr_in6> literal = IPv6Literal(Host);
        if (!literal || IN6_IS_ADDR_UNSPECIFIED(&literal->sin6_addr))
            return false;
        address = IPv6Address(*literal);
        return true;
    }
    TimerOn(true);
    HostLookup lookup(Host);
    while (!lookup.Done() && !FCanceled && !FTimedOut)
        WaitFor(lookup.Descriptor(), QSocketNotifier::Read);
    TimerOff();
    if (!lookup.Done()) {
        if (FTimedOut)
            throw ESockError(sockerrors::HostLookupTimedOut);
        throw ESockError(sockerrors::HostLookupCanceled);
    }
    if (!lookup.Ok())
        return false; // "Host Lookup Failed": the connection attempt takes it as no address
    address = lookup.Address();
    if (OnHostResolved)
        OnHostResolved(this);
    return true;
}

void TPowersock::ReplaceFailedSocket()
{
    // A socket whose connection attempt failed cannot attempt another one. A failing socket()
    // leaves none: the next Connect tries again and reports it.
    CloseSocket();
    TryMakeSocket(false, FFamily);
}

bool TPowersock::SocketForFamily(int family)
{
    if (FSocket >= 0 && FFamily == family)
        return true;
    // Closed before the other is made: a post holds one socket at a time, as the descriptors
    // kept free for the rest of the process count it.
    const bool lingerZero = FLingerZero;
    CloseSocket();
    if (TryMakeSocket(lingerZero, family))
        return true;
    const int error = errno;
    // A system without IPv6 (no such family at all) cannot reach the peer; the sender goes on
    // with IPv4.
    if (error == EAFNOSUPPORT && family != AF_INET) {
        FFamily = AF_INET;
        return false;
    }
    throw ESockError(sockerrors::SetupFailed);
}

void TPowersock::Connect()
{
    StatusReport(Status::Connecting);
    // Checked before the outcome flags are cleared, so that a refused caller never touches
    // the flags of the attempt under way.
    if (FConnected || FBusy)
        throw ESockError(sockerrors::AlreadyConnected);
    // Every attempt starts with its own outcome: a connect() that fails at once runs no timer,
    // and must not report the time-out of the post before it.
    FCanceled = false;
    FTimedOut = false;
    FBusy = true;
    const auto notBusy = qScopeGuard([this] { FBusy = false; });

    if (FSocket < 0)
        MakeSocket(false, FFamily);
    const sockaddr_storage peer = PeerAddress();
    const ConnectOutcome outcome = SocketForFamily(peer.ss_family) ? AttemptConnection(peer) : ConnectOutcome::Failed;
    if (outcome == ConnectOutcome::Connected)
        return;

    FConnected = false;
    ReplaceFailedSocket();
    if (OnConnectionFailed)
        OnConnectionFailed(this);
    switch (outcome) {
    case ConnectOutcome::TimedOut:
        throw ESockError(sockerrors::ConnectionTimedOut);
    case ConnectOutcome::Canceled:
        throw ESockError(sockerrors::ConnectionCanceled);
    default:
        throw ESockError(sockerrors::ConnectionFailed);
    }
}

sockaddr_storage TPowersock::PeerAddress()
{
    sockaddr_storage address{};
    bool haveAddress = ResolveHost(address);
    if (!haveAddress && OnInvalidHost) {
        bool handled = false;
        OnInvalidHost(handled);
        if (handled)
            haveAddress = ResolveHost(address);
    }
    if (!haveAddress)
        throw ESockError(sockerrors::NullRemoteAddress);
    const auto port = htons(static_cast<uint16_t>(Port));
    if (address.ss_family == AF_INET6)
        reinterpret_cast<sockaddr_in6&>(address).sin6_port = port;
    else
        reinterpret_cast<sockaddr_in&>(address).sin_port = port;
    return address;
}

TPowersock::ConnectOutcome TPowersock::AttemptConnection(const sockaddr_storage& peer)
{
    const auto* address = reinterpret_cast<const sockaddr*>(&peer);
    if (::connect(FSocket, address, AddressLength(peer)) != 0 && errno != EINPROGRESS) {
        // Refused or unreachable at once is a failed attempt like one reported later; any other
        // error the platform reports at once is shown by its text.
        const int error = errno;
        if (sockerrors::MeansUnreachable(error, peer.ss_family))
            return ConnectOutcome::Failed;
        ReplaceFailedSocket();
        RaiseSocketError(error);
    }
    TimerOn(true);
    // OnConnect is part of the wait: the timer stops after it, also when the handler fails.
    const auto timerOff = qScopeGuard([this] { TimerOff(); });
    WaitFor(FSocket, QSocketNotifier::Write);
    if (!FTimedOut && !FCanceled) {
        int error = 0;
        socklen_t length = sizeof error;
        ::getsockopt(FSocket, SOL_SOCKET, SO_ERROR, &error, &length);
        if (error != 0)
            return ConnectOutcome::Failed;
        FConnected = true;
        if (OnConnect)
            OnConnect(this);
    }
    // The time-out (or a cancel) can also come while OnConnect runs a loop of its own.
    if (FTimedOut)
        return ConnectOutcome::TimedOut;
    if (FCanceled)
        return ConnectOutcome::Canceled;
    return FConnected ? ConnectOutcome::Connected : ConnectOutcome::Failed;
}

void TPowersock::Disconnect()
{
    StatusReport(Status::Disconnecting);
    StatusReport(Status::RequestCloseSocket);
    FConnected = false;
    if (FSocket >= 0) {
        const int fd = FSocket;
        FSocket = -1;
        if (::close(fd) != 0 && errno != EINTR)
            RaiseSocketError(errno);
    }
    if (FDestroying)
        return;
    if (OnDisconnect)
        OnDisconnect(this);
    // A post from the handler has left a fresh socket of its own: that one is kept.
    if (FSocket >= 0)
        return;
    // A failing socket() leaves none: the next Connect tries again and reports it.
    TryMakeSocket(false, FFamily);
}

// ---- writing and reading ---------------------------------------------------------------------

void TPowersock::Write(const QByteArray& piece)
{
    StatusReport(Status::Write);
    StatusReport(Status::SendingBuffer);
    // TimeOut does not limit a write: the timer is reported but not armed.
    TimerOn(false);
    qsizetype sent = 0;
    while (sent < piece.size() && !FCanceled) {
        const ssize_t n = ::send(FSocket, piece.constData() + sent, size_t(piece.size() - sent),
                                 MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n >= 0) {
            sent += n;
        } else if (errno == EAGAIN || errno == EINTR) {
            // A peer that does not read holds the write up; the window goes on meanwhile and
            // cancel ends the wait.
            if (errno == EAGAIN)
                WaitFor(FSocket, QSocketNotifier::Write);
        } else {
            const int error = errno;
            TimerOff();
            RaiseSocketError(error);
        }
    }
    TimerOff();
    if (FCanceled) {
        FCanceled = false;
        throw EAbortError(sockerrors::SendAborted);
    }
}

QByteArray TPowersock::ReadExact(int count, int limitMs)
{
    StatusReport(Status::Read, QByteArray::number(count));
    // A timer of its own, not the TimeOut one: it reports no status text and leaves the
    // timed-out flag of the connection attempt alone.
    std::unique_ptr<QTimer> limit;
    FReadTimedOut = false;
    if (limitMs > 0) {
        limit = std::make_unique<QTimer>();
        limit->setSingleShot(true);
        QObject::connect(limit.get(), &QTimer::timeout, [this] {
            FReadTimedOut = true;
            FWait->Wake();
        });
        limit->start(limitMs);
    }
    QByteArray buffer(count, '\0');
    int got = 0;
    while (got < count) {
        if (FCanceled) {
            FCanceled = false;
            throw EAbortError(sockerrors::SendAborted);
        }
        if (FReadTimedOut) {
            FReadTimedOut = false;
            RaiseSocketError(ETIMEDOUT);
        }
        const ssize_t n = ::recv(FSocket, buffer.data() + got, size_t(count - got), MSG_DONTWAIT);
        if (n > 0) {
            got += int(n);
        } else if (n == 0) {
            StatusReport(Status::DataAvailable);
            return {}; // orderly close: what had arrived is dropped
        } else if (errno == EAGAIN) {
            WaitFor(FSocket, QSocketNotifier::Read);
        } else if (errno != EINTR) {
            const int error = errno;
            StatusReport(Status::DataAvailable);
            RaiseSocketError(error);
        }
    }
    return buffer;
}
