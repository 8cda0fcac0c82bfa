#include "generalserver.h"

#include "descriptorlimit.h"
#include "exceptions.h"
#include "servethread.h"
#include "sockerrors.h"

#include <QTimer>
#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

constexpr int MaxAcceptBurst = 8;
// With the descriptor table full, how long the listener first waits before it looks again, and
// how long at most as the waits double.
constexpr int FirstFullTableRetryMs = 10;
constexpr int LastFullTableRetryMs = 1000;

} // namespace

std::mutex& ServerLock()
{
    static std::mutex lock;
    return lock;
}

// ---- ConnectionList --------------------------------------------------------------------------

void ConnectionList::Add(std::shared_ptr<TNMGeneralServer> connection)
{
    std::lock_guard lock(FLock);
    FItems.push_back(std::move(connection));
}

void ConnectionList::Remove(const TNMGeneralServer* connection)
{
    std::lock_guard lock(FLock);
    const auto it = std::find_if(FItems.begin(), FItems.end(),
                                 [connection](const auto& item) { return item.get() == connection; });
    if (it == FItems.end())
        return;
    std::iter_swap(it, FItems.end() - 1);
    FItems.pop_back();
}

void ConnectionList::ForEach(const std::function<void(TNMGeneralServer&)>& f)
{
    std::lock_guard lock(FLock);
    for (const auto& item : FItems)
        f(*item);
}

size_t ConnectionList::Count()
{
    std::lock_guard lock(FLock);
    return FItems.size();
}

// ---- TNMGeneralServer ------------------------------------------------------------------------

// A listener's connection copies are owned by it; whatever else owns a server makes it a
// listener.
TNMGeneralServer::TNMGeneralServer(TComponent* Owner)
    : TNMGeneralServer(Owner, !dynamic_cast<TNMGeneralServer*>(Owner))
{
}

// A connection copy makes no socket of its own: it is given the accepted one.
TNMGeneralServer::TNMGeneralServer(TComponent* Owner, bool isListener)
    : TPowersock(Owner, isListener), FIsListener(isListener)
{
    // Connection copies are owned by their listener and keep no list of their own.
    if (IsListener()) {
        FConnections = std::make_unique<ConnectionList>();
        FEvents = std::make_unique<UiThreadQueue>();
    }
}

TNMGeneralServer::~TNMGeneralServer()
{
    ShutDown();
}

std::shared_ptr<TNMGeneralServer> TNMGeneralServer::MakeConnectionCopy()
{
    return std::make_shared<TNMGeneralServer>(this);
}

void TNMGeneralServer::Loaded()
{
    if (!IsListener())
        return; // a connection copy never listens
    ServerLock(); // set up once for the process, by the first listener
    StatusReport(Status::Listening);
    if (Port < 0 || Port > 65535)
        throw ERangeError("Range check error");

    // A restarted copy can listen at once, while connections of the one before it are still
    // closing. (On Linux this does not let two live listeners share the port.)
    const int one = 1;
    ::setsockopt(Socket(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);

    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = htonl(INADDR_ANY);
    local.sin_port = htons(static_cast<uint16_t>(Port));
    // Whether the port could be had is not reported: a copy whose port is taken still opens
    // its window and sends. But Linux would bind an unbound socket to some random port at
    // listen(), so a failed bind means no listening at all.
    if (::bind(Socket(), reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0)
        return;

    FAcceptNotifier = std::make_unique<QSocketNotifier>(Socket(), QSocketNotifier::Read);
    QObject::connect(FAcceptNotifier.get(), &QSocketNotifier::activated, FAcceptNotifier.get(), [this] {
        // One accept step for each connection waiting, without a trip through the event loop
        // between them: a burst of senders is taken in one go. The burst is bounded, so that
        // senders that never stop coming cannot keep the window from its own events; the
        // notifier fires again for those still waiting.
        // Whether the notification reports an error, and where connections have to stop in
        // the descriptor table, are asked once for the burst.
        const bool failed = NotificationReportsError();
        FAcceptLine = SoftDescriptorLimit() - ReservedDescriptors();
        for (int step = 0; step < MaxAcceptBurst; ++step)
            if (!AcceptStep(failed) || FShuttingDown || !ConnectionWaiting())
                break;
        if (FTableFull && !FShuttingDown)
            StopAcceptingUntilDescriptorsFree();
    });
    // Made now, while descriptors are to be had, with everything else that a full table needs:
    // a sanitizer's first look at an object's type needs a pipe, and at a full table it would
    // report the object as broken.
    FFullTableRetry = std::make_unique<QTimer>();
    FFullTableRetry->setSingleShot(true);
    QObject::connect(FFullTableRetry.get(), &QTimer::timeout, FFullTableRetry.get(),
                     [this] { LookForAFreeDescriptor(); });
    // The system's largest backlog: a burst of senders is queued, not dropped into retries.
    ::listen(Socket(), SOMAXCONN);
}

bool TNMGeneralServer::ConnectionWaiting() const
{
    pollfd fd{Socket(), POLLIN, 0};
    return ::poll(&fd, 1, 0) == 1 && (fd.revents & POLLIN);
}

int TNMGeneralServer::LocalPort() const
{
    sockaddr_in local{};
    socklen_t length = sizeof local;
    if (Socket() < 0 || ::getsockname(Socket(), reinterpret_cast<sockaddr*>(&local), &length) != 0)
        return 0;
    return ntohs(local.sin_port);
}

size_t TNMGeneralServer::ConnectionCount() const
{
    return IsListener() ? FConnections->Count() : 0;
}

// ---- the accept step, on the user-interface thread -----------------------------------------

bool TNMGeneralServer::NotificationReportsError() const
{
    int pending = 0;
    socklen_t length = sizeof pending;
    return ::getsockopt(Socket(), SOL_SOCKET, SO_ERROR, &pending, &length) == 0 && pending != 0;
}

bool TNMGeneralServer::AcceptStep(bool notificationFailed)
{
    // Reported before the server lock is taken, so that the status handler never runs while
    // workers wait for the lock to end.
    StatusReport(Status::Accepting);
    // The worker is made before the server lock is taken: making a thread is the dearest part
    // of an accept. Not while connections are being refused at the margin, though: the next one
    // most likely is too, and its worker would only be made to end.
    std::unique_ptr<InstantiateServethread> worker;
    const bool workerAhead = !FRefusing;
    if (workerAhead) {
        try {
            worker = std::make_unique<InstantiateServethread>();
        } catch (...) {
            // No thread: the connection is still taken, and closed.
        }
    }
    bool accepted = false;
    {
        std::lock_guard serverLock(ServerLock());
        try {
            AcceptConnection(worker, workerAhead, notificationFailed);
            accepted = true;
        } catch (...) {
            // A failed accept step is not reported; the listener goes on listening.
        }
    }
    // A worker that no connection took ends at once here.
    worker.reset();
    if (OnClientContact) {
        try {
            OnClientContact(this);
        } catch (...) {
            // Runs from the accept notifier; like every failure of the listening side it ends
            // quietly.
        }
    }
    return accepted;
}

void TNMGeneralServer::AcceptConnection(std::unique_ptr<InstantiateServethread>& worker, bool workerAhead,
                                        bool notificationFailed)
{
    if (FCanceled)
        throw ESockError("Accepting Canceled");
    if (notificationFailed)
        throw ESockError("Error creating Data Connection");

    sockaddr_in peer{};
    socklen_t length = sizeof peer;
    const int fd = ::accept4(Socket(), reinterpret_cast<sockaddr*>(&peer), &length,
                             SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) {
        const int error = errno;
        // The table is full, beyond even the descriptors kept for the rest of the process (or
        // the system's is). The connection stays waiting, and the notifier would fire again at
        // once, for ever: it is switched off until a descriptor is free again.
        FTableFull = error == EMFILE || error == ENFILE;
        throw ESockError(sockerrors::TextOfErrno(error));
    }
    FTableFull = false;
    FFullTableRetryMs = FirstFullTableRetryMs;
    FRefusing = fd >= FAcceptLine;
    if (FRefusing) {
        // The descriptors from here up are the rest of the process's (descriptorlimit.h): a
        // connection that would hold one is refused.
        ::close(fd);
        throw ESockError(sockerrors::TextOfErrno(EMFILE));
    }

    std::shared_ptr<TNMGeneralServer> copy;
    try {
        if (!worker && workerAhead)
            throw ESockError("Error creating Data Connection");
        if (!worker)
            worker = std::make_unique<InstantiateServethread>();
        copy = MakeConnectionCopy();
    } catch (...) {
        ::close(fd); // no copy took it over
        throw;
    }
    copy->FConnected = true;
    copy->FPeerAddress = peer;
    copy->OnConnect = OnConnect;
    copy->OnDisconnect = OnDisconnect;
    copy->TakeSocket(fd); // from here on the copy closes it
    copy->FServer = this;

    // What can fail comes first, and is undone if what follows fails: a step that fails leaves
    // no copy in the list, and the copy's socket closes as the copy goes.
    InstantiateServethread* started = worker.get();
    std::function<void()> life = [this, started, copy]() mutable { ServeAndRelease(std::move(copy), started); };
    FWorkers.emplace(started, std::move(worker));
    try {
        FConnections->Add(copy);
    } catch (...) {
        FWorkers.erase(started); // never resumed: it ends at once
        throw;
    }
    started->Resume(std::move(life));
}

void TNMGeneralServer::ReapWorker(InstantiateServethread* worker)
{
    FEndedWorkers.push_back(worker);
    ReapEndedWorkers();
    // Its connection's descriptor is free.
    if (FTableFull)
        AcceptAgain();
}

void TNMGeneralServer::ReapEndedWorkers()
{
    // A worker's notice is its last act, but the notice can run (in a run of the queue already
    // under way) before the worker's thread has returned, and this thread never waits for a
    // worker. One not ended yet is tried again with the queue's next run of the work that can
    // wait, at the latest some milliseconds later.
    std::erase_if(FEndedWorkers, [this](InstantiateServethread* worker) {
        if (!worker->TryJoin())
            return false;
        FWorkers.erase(worker);
        return true;
    });
    if (!FEndedWorkers.empty() && !FReapQueued) {
        FReapQueued = true;
        FEvents->PostLater([this] {
            FReapQueued = false;
            ReapEndedWorkers();
        });
    }
}

// ---- a full descriptor table ---------------------------------------------------------------

void TNMGeneralServer::StopAcceptingUntilDescriptorsFree()
{
    // Nothing tells when another part of the process, or another process, closes a descriptor;
    // the end of a connection of this listener does (ReapWorker). Until then the listener looks
    // again now and then, each time twice as late, and otherwise costs nothing.
    FAcceptNotifier->setEnabled(false);
    FFullTableRetry->start(FFullTableRetryMs);
}

void TNMGeneralServer::LookForAFreeDescriptor()
{
    // Asked without an accept step, which would raise OnClientContact each time.
    const int probe = ::fcntl(Socket(), F_DUPFD_CLOEXEC, 0);
    if (probe >= 0) {
        ::close(probe);
        AcceptAgain();
        return;
    }
    FFullTableRetryMs = std::min(2 * FFullTableRetryMs, LastFullTableRetryMs);
    FFullTableRetry->start(FFullTableRetryMs);
}

void TNMGeneralServer::AcceptAgain()
{
    if (FShuttingDown || !FAcceptNotifier)
        return;
    FFullTableRetry->stop();
    // A connection still waiting fires the notifier at once; the next accept step tells whether
    // the table has room for it.
    FTableFull = false;
    FAcceptNotifier->setEnabled(true);
}

// ---- a connection copy's worker --------------------------------------------------------------

void TNMGeneralServer::ServeAndRelease(std::shared_ptr<TNMGeneralServer> connection, InstantiateServethread* worker)
{
    try {
        connection->ServeConnection();
    } catch (...) {
        // Every failure of a serve ends its connection quietly.
    }
    // Looked at before the socket goes: a close that the serve saw, or that came while it ended.
    const bool peerClosed = connection->PeerHasClosed();

    // The socket goes now, even if queued events keep the copy itself a little longer, and
    // outside the server lock, which the accept step waits for.
    connection->CloseConnectionSocket();
    {
        std::lock_guard serverLock(ServerLock());
        FConnections->Remove(connection.get());
        // The notice below keeps the copy alive for the close handling.
        if (!peerClosed)
            connection.reset();
    }

    // The listener outlives every worker: its shut-down joins them all. The notice can wait
    // for the queue's next run, so that a connection wakes the user-interface thread once for
    // its message and not once more for its end. The thread may still be on its way out when
    // the notice runs: the listener joins it without waiting, then or later.
    FEvents->PostLater([this, worker, closed = std::move(connection)] {
        if (closed && !FShuttingDown)
            closed->HandleClose();
        ReapWorker(worker);
    });
}

void TNMGeneralServer::WaitSocket(QSocketNotifier::Type type)
{
    if (IsListener()) {
        TPowersock::WaitSocket(type);
        return;
    }
    pollfd fd{Socket(), short(type == QSocketNotifier::Write ? POLLOUT : POLLIN), 0};
    // No time-out: the peer's bytes, its close or reset, or cancel (which shuts the socket
    // down) end the wait. The caller looks at the socket and the cancel flag to know which.
    while (::poll(&fd, 1, -1) < 0 && errno == EINTR) {
    }
}

void TNMGeneralServer::WakeWait()
{
    if (IsListener()) {
        TPowersock::WakeWait();
        return;
    }
    // Shutting the socket down ends every wait of the worker on it, at once and for good, and
    // needs no descriptor of its own. The worker still owns the descriptor and closes it under
    // the same lock, so this never meets a closed descriptor (or a reused one).
    std::lock_guard lock(FSocketLock);
    if (Socket() < 0 || FShutLocally)
        return;
    // From here on the socket shows a hang-up of its own making; whether the peer had closed
    // is what it showed before.
    FPeerClosedBeforeCancel = PeerClosedNow();
    FShutLocally = true;
    ::shutdown(Socket(), SHUT_RDWR);
}

void TNMGeneralServer::CloseConnectionSocket()
{
    std::lock_guard lock(FSocketLock);
    CloseSocket();
}

void TNMGeneralServer::WaitForClose()
{
    if (IsListener())
        return;
    // Bytes that come after the frame are read and dropped, never used: left unread, they
    // would fill the receive window once they are more than the socket buffers hold, and the
    // peer's close, queued behind them, would never arrive. A reset shows as POLLHUP or
    // POLLERR, which poll always reports, and fails the recv.
    pollfd fd{Socket(), POLLIN | POLLRDHUP, 0};
    char dropped[4096];
    while (!FCanceled) {
        if (::poll(&fd, 1, -1) < 0) {
            if (errno == EINTR)
                continue;
            return;
        }
        if (FCanceled)
            return;
        const ssize_t n = ::recv(Socket(), dropped, sizeof dropped, MSG_DONTWAIT);
        if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR))
            return; // closed or failed
    }
}

bool TNMGeneralServer::PeerClosedNow() const
{
    if (Socket() < 0)
        return false;
    pollfd fd{Socket(), POLLRDHUP, 0};
    return ::poll(&fd, 1, 0) == 1 && (fd.revents & (POLLRDHUP | POLLHUP | POLLERR));
}

bool TNMGeneralServer::PeerHasClosed()
{
    // A cancel shuts the socket down here, which looks like the peer's close.
    std::lock_guard lock(FSocketLock);
    return FShutLocally ? FPeerClosedBeforeCancel : PeerClosedNow();
}

void TNMGeneralServer::RaiseOnListenerThread(
    std::function<void(TNMGeneralServer& listener, TNMGeneralServer& copy)> event)
{
    TNMGeneralServer* listener = FServer;
    listener->FEvents->Post([listener, copy = shared_from_this(), event = std::move(event)] {
        if (!listener->FShuttingDown)
            event(*listener, *copy);
    });
}

void TNMGeneralServer::HandleClose()
{
    FConnected = false;
    if (!FDestroying && OnDisconnect)
        OnDisconnect(this);
}

// ---- shut-down -------------------------------------------------------------------------------

void TNMGeneralServer::CancelAll()
{
    if (IsListener())
        FConnections->ForEach([](TNMGeneralServer& connection) { connection.Cancel(); });
}

void TNMGeneralServer::ShutDown()
{
    if (!IsListener() || FShuttingDown.exchange(true))
        return;
    // Nothing is reported from here on, and no queued event is delivered.
    FDestroying = true;
    CancelAll();
    Cancel();
    FAcceptNotifier.reset();
    FFullTableRetry.reset();
    StatusReport(Status::RequestCloseSocket);
    CloseSocket();
    // Workers never wait for this thread, so these joins end; each worker has removed its copy
    // from the list by the time it is joined.
    FEndedWorkers.clear();
    FWorkers.clear();
    // The events still queued go, and with them the last references to the copies they name.
    FEvents->Clear();
}
