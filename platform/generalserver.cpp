#include "generalserver.h"

#include "descriptorlimit.h"
#include "exceptions.h"
#include "quietly.h"
#include "servethread.h"
#include "sockerrors.h"
#include "socketaddress.h"
#include "taskbudget.h"
#include "uithreadqueue.h"

#include <QTimer>
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <system_error>
#include <unistd.h>
#include <unordered_map>
#include <vector>

namespace {

constexpr int MaxAcceptBurst = 8;
// With the descriptor table full, how long the listener first waits before it looks again, and
// how long at most as the waits double.
constexpr int FirstFullTableRetryMs = 10;
constexpr int LastFullTableRetryMs = 1000;

// The connection copies of a listener that are alive, behind a lock of their own.
class ConnectionList {
public:
    void Add(std::shared_ptr<TNMGeneralServer> connection)
    {
        std::lock_guard lock(FLock);
        FItems.push_back(std::move(connection));
    }
    void Remove(const TNMGeneralServer* connection)
    {
        std::lock_guard lock(FLock);
        const auto it = std::find_if(FItems.begin(), FItems.end(),
                                     [connection](const auto& item) { return item.get() == connection; });
        if (it == FItems.end())
            return;
        std::iter_swap(it, FItems.end() - 1);
        FItems.pop_back();
    }
    // Runs f on every connection in the list, holding the list's lock.
    void ForEach(const std::function<void(TNMGeneralServer&)>& f)
    {
        std::lock_guard lock(FLock);
        for (const auto& item : FItems)
            f(*item);
    }
    size_t Count()
    {
        std::lock_guard lock(FLock);
        return FItems.size();
    }

private:
    std::mutex FLock;
    std::vector<std::shared_ptr<TNMGeneralServer>> FItems;
};

} // namespace

// What a listener has: its connections, their workers, the hand-over to the user-interface
// thread, the accept notifier and what the accept step keeps from one step to the next.
struct TNMGeneralServer::ListenerPart {
    ConnectionList connections;
    // Events and worker notices on their way to the user-interface thread; what is still
    // queued at shut-down is dropped with it. Without the descriptors it needs, the listener
    // cannot be built (uithreadqueue.cpp tells with which text).
    UiThreadQueue events;
    std::unique_ptr<QSocketNotifier> acceptNotifier;
    // The IPv6 listening socket and its notifier, beside the IPv4 one (the component's own
    // socket): one more descriptor held at rest.
    int socket6 = -1;
    std::unique_ptr<QSocketNotifier> acceptNotifier6;
    std::unordered_map<InstantiateServethread*, std::unique_ptr<InstantiateServethread>> workers;
    // The tasks that workers may take (taskbudget.h): counted at the loaded step, told of every
    // worker made and joined.
    std::unique_ptr<TaskBudget> tasks;
    // Workers whose end notice has run and whose thread has not been joined yet.
    std::vector<InstantiateServethread*> endedWorkers;
    bool reapQueued = false;
    std::atomic<bool> shuttingDown{false};
    // Accepted descriptors from this number up are refused: the top of the table is kept for
    // the rest of the process. Set at the start of each burst of accept steps.
    int acceptLine = INT_MAX;
    // The last accepted connection was refused at that line, or for want of a task.
    bool refusing = false;
    // The last accept found no descriptor free; the notifier is off until one is, or until the
    // retry timer has looked again.
    bool tableFull = false;
    QTimer fullTableRetry;
    int fullTableRetryMs = FirstFullTableRetryMs;
};

// What a connection copy has: the listener that accepted it, its peer, and what keeps its
// worker's close of the socket apart from a cancel's shutdown of it.
struct TNMGeneralServer::CopyPart {
    TNMGeneralServer* server = nullptr;
    sockaddr_storage peer{};
    std::mutex socketLock;
    // Under the socket lock: a cancel has shut the socket down, and whether the peer had closed
    // it before.
    bool shutLocally = false;
    bool peerClosedBeforeCancel = false;

    // Whether the peer has closed or reset the connection, as the socket shows it now.
    static bool PeerClosedNow(int socket)
    {
        if (socket < 0)
            return false;
        pollfd fd{socket, POLLRDHUP, 0};
        return ::poll(&fd, 1, 0) == 1 && (fd.revents & (POLLRDHUP | POLLHUP | POLLERR));
    }
    // From any thread: ends every wait of the copy's worker on its socket, at once and for
    // good, without a descriptor of its own. The worker owns the descriptor, and closes it and
    // marks it closed in one step under the same lock; so the number is read under the lock
    // too, and is either still the connection's or marked closed. (Read before the lock, it
    // could name a descriptor closed meanwhile, or one that another thread has been given
    // since under the same number, which the shutdown would then cut off.)
    void Cancel(const TNMGeneralServer& copy)
    {
        std::lock_guard lock(socketLock);
        const int socket = copy.Socket();
        if (socket < 0 || shutLocally)
            return;
        // From here on the socket shows a hang-up of its own making; whether the peer had
        // closed is what it showed before.
        peerClosedBeforeCancel = PeerClosedNow(socket);
        shutLocally = true;
        ::shutdown(socket, SHUT_RDWR);
    }
    // On the worker, once the serve has ended: whether the peer has closed (not this side, by
    // a cancel); then the socket goes.
    bool PeerHasClosed(int socket)
    {
        std::lock_guard lock(socketLock);
        return shutLocally ? peerClosedBeforeCancel : PeerClosedNow(socket);
    }
};

// A connection copy's wait, on its worker: poll() on the copy's socket, with no time-out. The
// peer's bytes, its close or reset, or a cancel end it: Wake, from any thread (cancel all runs
// on the user-interface thread), shuts the socket down (CopyPart::Cancel), which ends this wait
// and every later one at once and for good. A copy never connects: its socket is all it waits
// on.
struct TNMGeneralServer::PollWait final : SocketWait {
    explicit PollWait(TNMGeneralServer& copy) : copy(copy) {}

    // A socket shut down shows as ready too: the caller looks at the socket and the cancel flag
    // to know why the wait ended.
    bool Wait(int fd, QSocketNotifier::Type type) override
    {
        pollfd watched{fd, short(type == QSocketNotifier::Write ? POLLOUT : POLLIN), 0};
        while (::poll(&watched, 1, -1) < 0 && errno == EINTR) {
        }
        return true;
    }
    // While the copy is whole: its destruction wakes no wait (powersock.cpp).
    void Wake() override { copy.FCopyPart->Cancel(copy); }

    TNMGeneralServer& copy; // the owner of this wait
};

std::mutex& ServerLock()
{
    static std::mutex lock;
    return lock;
}

void ShutDownFirst::operator()(TNMGeneralServer* server) const
{
    server->ShutDown();
    delete server;
}

// ---- TNMGeneralServer ------------------------------------------------------------------------

// A listener's connection copies are owned by it; whatever else owns a server makes it a
// listener.
TNMGeneralServer::TNMGeneralServer(TComponent* Owner)
    : TNMGeneralServer(Owner, dynamic_cast<TNMGeneralServer*>(Owner) != nullptr)
{
}

// A connection copy makes no socket of its own (it is given the accepted one), and its worker
// waits in poll(); a listener waits on the event loop.
TNMGeneralServer::TNMGeneralServer(TComponent* Owner, bool copy)
    : TPowersock(Owner, !copy,
                 copy ? std::unique_ptr<SocketWait>(std::make_unique<PollWait>(*this))
                      : std::make_unique<EventLoopWait>())
{
    if (copy)
        FCopyPart = std::make_unique<CopyPart>();
    else
        FListenerPart = std::make_unique<ListenerPart>();
}

TNMGeneralServer::~TNMGeneralServer()
{
    // Its owner's handle has done this, while the members of derived classes were still there.
    ShutDown();
}

std::shared_ptr<TNMGeneralServer> TNMGeneralServer::MakeConnectionCopy()
{
    return NewConnectionCopy<TNMGeneralServer>();
}

void TNMGeneralServer::Loaded()
{
    if (!FListenerPart)
        return; // a connection copy never listens
    StatusReport(Status::Listening);
    if (Port < 0 || Port > 65535)
        throw ERangeError(sockerrors::RangeCheckError);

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

    ListenerPart& listener = *FListenerPart;
    listener.tasks = std::make_unique<TaskBudget>();
    listener.acceptNotifier = std::make_unique<QSocketNotifier>(Socket(), QSocketNotifier::Read);
    QObject::connect(listener.acceptNotifier.get(), &QSocketNotifier::activated, listener.acceptNotifier.get(),
                     [this] { AcceptBurst(Socket()); });
    // Set up now, while descriptors are to be had, with everything else that a full table
    // needs: a sanitizer's first look at an object's type needs a pipe, and at a full table it
    // would report the object as broken.
    listener.fullTableRetry.setSingleShot(true);
    QObject::connect(&listener.fullTableRetry, &QTimer::timeout, &listener.fullTableRetry,
                     [this] { LookForAFreeDescriptor(); });
    // The system's largest backlog: a burst of senders is queued, not dropped into retries.
    ::listen(Socket(), SOMAXCONN);
    // Only once the IPv4 port is this listener's: two programs never share one port's
    // connections by family.
    ListenOverIPv6();
}

void TNMGeneralServer::ListenOverIPv6()
{
    ListenerPart& listener = *FListenerPart;
    // A system without IPv6 (EAFNOSUPPORT) listens on IPv4 alone, and says nothing of it.
    const int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return;
    // As the IPv4 listening socket: its accepted sockets reset their connections when they
    // close, and a restarted copy can listen while the old one's connections close. IPv6 only:
    // IPv4 peers are the other socket's, and are never seen as mapped addresses here.
    const linger l{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    const int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
    sockaddr_in6 local{};
    local.sin6_family = AF_INET6;
    local.sin6_addr = in6addr_any;
    local.sin6_port = htons(static_cast<uint16_t>(LocalPort()));
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0
        || ::listen(fd, SOMAXCONN) != 0) {
        ::close(fd);
        return;
    }
    listener.socket6 = fd;
    listener.acceptNotifier6 = std::make_unique<QSocketNotifier>(fd, QSocketNotifier::Read);
    QObject::connect(listener.acceptNotifier6.get(), &QSocketNotifier::activated, listener.acceptNotifier6.get(),
                     [this, fd] { AcceptBurst(fd); });
}

bool TNMGeneralServer::ConnectionWaiting(int listening)
{
    pollfd fd{listening, POLLIN, 0};
    return ::poll(&fd, 1, 0) == 1 && (fd.revents & POLLIN);
}

int TNMGeneralServer::LocalPort(int family) const
{
    const int fd = family == AF_INET6 ? (FListenerPart ? FListenerPart->socket6 : -1) : Socket();
    sockaddr_storage local{};
    socklen_t length = sizeof local;
    if (fd < 0 || ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length) != 0)
        return 0;
    return AddressPort(local);
}

sockaddr_storage TNMGeneralServer::PeerAddress() const
{
    return FCopyPart ? FCopyPart->peer : sockaddr_storage{};
}

TNMGeneralServer* TNMGeneralServer::Server() const
{
    return FCopyPart ? FCopyPart->server : nullptr;
}

size_t TNMGeneralServer::ConnectionCount() const
{
    return FListenerPart ? FListenerPart->connections.Count() : 0;
}

size_t TNMGeneralServer::WorkerCount() const
{
    return FListenerPart ? FListenerPart->workers.size() : 0;
}

// ---- the accept step, on the user-interface thread -----------------------------------------

void TNMGeneralServer::AcceptBurst(int listening)
{
    ListenerPart& listener = *FListenerPart;
    // One accept step for each connection waiting, without a trip through the event loop
    // between them: a burst of senders is taken in one go. The burst is bounded, so that
    // senders that never stop coming cannot keep the window from its own events; the notifier
    // fires again for those still waiting. Whether the notification reports an error, and
    // where connections have to stop in the descriptor table, are asked once for the burst.
    const bool failed = NotificationReportsError(listening);
    listener.acceptLine = SoftDescriptorLimit() - ReservedDescriptors();
    listener.tasks->LookAgainAtTheCap();
    for (int step = 0; step < MaxAcceptBurst; ++step)
        if (!AcceptStep(listening, failed) || listener.shuttingDown || !ConnectionWaiting(listening))
            break;
    if (listener.tableFull && !listener.shuttingDown)
        StopAcceptingUntilDescriptorsFree();
}

bool TNMGeneralServer::NotificationReportsError(int listening)
{
    int pending = 0;
    socklen_t length = sizeof pending;
    return ::getsockopt(listening, SOL_SOCKET, SO_ERROR, &pending, &length) == 0 && pending != 0;
}

bool TNMGeneralServer::AcceptStep(int listening, bool notificationFailed)
{
    // Reported before the server lock is taken, so that the status handler never runs while
    // workers wait for the lock to end.
    StatusReport(Status::Accepting);
    // The worker is made before the server lock is taken: making a thread is the dearest part
    // of an accept. Not while connections are being refused at the margin, though: the next one
    // most likely is too, and its worker would only be made to end; nor beyond the task budget.
    std::unique_ptr<InstantiateServethread> worker;
    const bool workerAhead = !FListenerPart->refusing && FListenerPart->tasks->MayStart();
    // No thread: the connection is still taken, and closed.
    if (workerAhead)
        Quietly("the accept step's worker", [this, &worker] { worker = MakeWorker(); });
    bool accepted;
    {
        std::lock_guard serverLock(ServerLock());
        // A failed accept step is not reported; the listener goes on listening.
        accepted = Quietly("accept step",
                           [&] { AcceptConnection(listening, worker, workerAhead, notificationFailed); });
    }
    // A worker that no connection took ends at once here.
    if (worker) {
        worker.reset();
        FListenerPart->tasks->Ended();
    }
    // Runs from the accept notifier; like every failure of the listening side it ends quietly.
    if (OnClientContact)
        Quietly("OnClientContact", [this] { OnClientContact(this); });
    return accepted;
}

void TNMGeneralServer::AcceptConnection(int listening, std::unique_ptr<InstantiateServethread>& worker,
                                        bool workerAhead, bool notificationFailed)
{
    ListenerPart& listener = *FListenerPart;
    if (FCanceled)
        throw ESockError(sockerrors::AcceptingCanceled);
    if (notificationFailed)
        throw ESockError(sockerrors::DataConnectionFailed);

    sockaddr_storage peer{};
    socklen_t length = sizeof peer;
    const int fd = ::accept4(listening, reinterpret_cast<sockaddr*>(&peer), &length, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) {
        const int error = errno;
        // The table is full, beyond even the descriptors kept for the rest of the process (or
        // the system's is). The connection stays waiting, and the notifier would fire again at
        // once, for ever: it is switched off until a descriptor is free again.
        listener.tableFull = error == EMFILE || error == ENFILE;
        throw ESockError(sockerrors::TextOfErrno(error));
    }
    listener.tableFull = false;
    listener.fullTableRetryMs = FirstFullTableRetryMs;
    // The descriptors from here up are the rest of the process's (descriptorlimit.h), and so
    // are the tasks beyond the budget (taskbudget.h): a connection that would hold one of
    // either is refused. A worker made ahead has its task already.
    const bool noTask = !worker && !listener.tasks->MayStart();
    listener.refusing = fd >= listener.acceptLine || noTask;
    if (listener.refusing) {
        ::close(fd);
        throw ESockError(sockerrors::TextOfErrno(fd >= listener.acceptLine ? EMFILE : EAGAIN));
    }

    std::shared_ptr<TNMGeneralServer> copy;
    try {
        if (!worker && workerAhead)
            throw ESockError(sockerrors::DataConnectionFailed);
        if (!worker)
            worker = MakeWorker();
        copy = MakeConnectionCopy();
    } catch (...) {
        ::close(fd); // no copy took it over
        throw;
    }
    copy->FConnected = true;
    copy->FCopyPart->peer = peer;
    copy->OnConnect = OnConnect;
    copy->OnDisconnect = OnDisconnect;
    copy->TakeSocket(fd); // from here on the copy closes it
    copy->FCopyPart->server = this;

    // What can fail comes first, and is undone if what follows fails: a step that fails leaves
    // no copy in the list, and the copy's socket closes as the copy goes.
    InstantiateServethread* started = worker.get();
    std::function<void()> life = [this, started, copy]() mutable { ServeAndRelease(std::move(copy), started); };
    listener.workers.emplace(started, std::move(worker));
    try {
        listener.connections.Add(copy);
    } catch (...) {
        listener.workers.erase(started); // never resumed: it ends at once
        listener.tasks->Ended();
        throw;
    }
    started->Resume(std::move(life));
}

std::unique_ptr<InstantiateServethread> TNMGeneralServer::MakeWorker()
{
    std::unique_ptr<InstantiateServethread> worker;
    try {
        worker = std::make_unique<InstantiateServethread>();
    } catch (const std::system_error&) {
        // No thread to be had: the workers stop short of what is alive now (taskbudget.h).
        FListenerPart->tasks->StartFailed();
        throw;
    }
    FListenerPart->tasks->Started();
    return worker;
}

void TNMGeneralServer::ReapWorker(InstantiateServethread* worker)
{
    FListenerPart->endedWorkers.push_back(worker);
    ReapEndedWorkers();
    // Its connection's descriptor is free.
    if (FListenerPart->tableFull)
        AcceptAgain();
}

void TNMGeneralServer::ReapEndedWorkers()
{
    ListenerPart& listener = *FListenerPart;
    // A worker's notice is its last act, but the notice can run (in a run of the queue already
    // under way) before the worker's thread has returned, and this thread never waits for a
    // worker. One not ended yet is tried again with the queue's next run of the work that can
    // wait, at the latest 10 ms later.
    std::erase_if(listener.endedWorkers, [&listener](InstantiateServethread* worker) {
        if (!worker->TryJoin())
            return false;
        listener.workers.erase(worker);
        listener.tasks->Ended();
        return true;
    });
    if (!listener.endedWorkers.empty() && !listener.reapQueued) {
        listener.reapQueued = true;
        listener.events.PostLater([this] {
            FListenerPart->reapQueued = false;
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
    EnableAccepting(false);
    FListenerPart->fullTableRetry.start(FListenerPart->fullTableRetryMs);
}

void TNMGeneralServer::LookForAFreeDescriptor()
{
    ListenerPart& listener = *FListenerPart;
    // Asked without an accept step, which would raise OnClientContact each time.
    const int probe = ::fcntl(Socket(), F_DUPFD_CLOEXEC, 0);
    if (probe >= 0) {
        ::close(probe);
        AcceptAgain();
        return;
    }
    listener.fullTableRetryMs = std::min(2 * listener.fullTableRetryMs, LastFullTableRetryMs);
    listener.fullTableRetry.start(listener.fullTableRetryMs);
}

void TNMGeneralServer::AcceptAgain()
{
    ListenerPart& listener = *FListenerPart;
    if (listener.shuttingDown || !listener.acceptNotifier)
        return;
    listener.fullTableRetry.stop();
    // A connection still waiting fires the notifier at once; the next accept step tells whether
    // the table has room for it.
    listener.tableFull = false;
    EnableAccepting(true);
}

void TNMGeneralServer::EnableAccepting(bool on)
{
    for (const auto& notifier : {FListenerPart->acceptNotifier.get(), FListenerPart->acceptNotifier6.get()})
        if (notifier)
            notifier->setEnabled(on);
}

// ---- a connection copy's worker --------------------------------------------------------------

void TNMGeneralServer::ServeAndRelease(std::shared_ptr<TNMGeneralServer> connection, InstantiateServethread* worker)
{
    // Every failure of a serve ends its connection quietly.
    Quietly("serve", connection->FCopyPart->peer, [&connection] { connection->ServeConnection(); });
    CopyPart& part = *connection->FCopyPart;
    // Looked at before the socket goes: a close that the serve saw, or that came while it ended.
    const bool peerClosed = part.PeerHasClosed(connection->Socket());

    // The socket goes now, even if queued events keep the copy itself a little longer, and
    // outside the server lock, which the accept step waits for. Under the socket lock: a cancel
    // reads the number there, and finds it either open or marked closed, never in between.
    {
        std::lock_guard lock(part.socketLock);
        connection->CloseSocket();
    }
    {
        std::lock_guard serverLock(ServerLock());
        FListenerPart->connections.Remove(connection.get());
        // The notice below keeps the copy alive for the close handling.
        if (!peerClosed)
            connection.reset();
    }

    // The listener outlives every worker: its shut-down joins them all. The notice can wait
    // for the queue's next run, so that a connection wakes the user-interface thread once for
    // its message and not once more for its end. The thread may still be on its way out when
    // the notice runs: the listener joins it without waiting, then or later.
    FListenerPart->events.PostLater([this, worker, closed = std::move(connection)] {
        if (closed && !FListenerPart->shuttingDown)
            closed->HandleClose();
        ReapWorker(worker);
    });
}

void TNMGeneralServer::WaitForClose()
{
    if (!FCopyPart)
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

void TNMGeneralServer::RaiseOnUiThread(
    std::function<void(TNMGeneralServer& listener, TNMGeneralServer& copy)> event)
{
    TNMGeneralServer* listener = FCopyPart->server;
    listener->FListenerPart->events.Post([listener, copy = shared_from_this(), event = std::move(event)] {
        if (!listener->FListenerPart->shuttingDown)
            event(*listener, *copy);
    });
}

void TNMGeneralServer::HandleClose()
{
    FConnected = false;
    // Runs in the connection's end notice, which reaps its worker next.
    if (!FDestroying && OnDisconnect)
        Quietly("OnDisconnect", FCopyPart->peer, [this] { OnDisconnect(this); });
}

// ---- shut-down -------------------------------------------------------------------------------

void TNMGeneralServer::CancelAll()
{
    if (FListenerPart)
        FListenerPart->connections.ForEach([](TNMGeneralServer& connection) { connection.Cancel(); });
}

void TNMGeneralServer::ShutDown()
{
    if (!FListenerPart || FListenerPart->shuttingDown.exchange(true))
        return;
    ListenerPart& listener = *FListenerPart;
    // Nothing is reported from here on, and no queued event is delivered.
    FDestroying = true;
    CancelAll();
    Cancel();
    listener.acceptNotifier.reset();
    listener.acceptNotifier6.reset();
    listener.fullTableRetry.stop();
    StatusReport(Status::RequestCloseSocket);
    CloseSocket();
    if (listener.socket6 >= 0) {
        ::close(listener.socket6);
        listener.socket6 = -1;
    }
    // Workers never wait for this thread, so these joins end; each worker has removed its copy
    // from the list by the time it is joined.
    listener.endedWorkers.clear();
    listener.workers.clear();
    // The events still queued go, and with them the last references to the copies they name.
    listener.events.Clear();
}
