#include "platform/reverselookup.h"

#include <QSocketNotifier>
#include <algorithm>
#include <arpa/inet.h>
#include <cstring>
#include <deque>
#include <mutex>
#include <netdb.h>
#include <resolv.h>
#include <sys/eventfd.h>
#include <string>
#include <system_error>
#include <thread>
#include <unistd.h>
#include <utility>
#include <vector>

struct ReverseLookups::State {
    mutable std::mutex lock;
    std::deque<QByteArray> waiting;
    std::vector<std::pair<QByteArray, QByteArray>> answers;
    bool running = false;
    int event = -1;
    Resolver resolver;

    ~State()
    {
        if (event >= 0)
            ::close(event);
    }
};

namespace {

// The helper thread: looks up what waits, one address after the other, and ends when nothing
// does. It holds the state, which outlives the unit for as long as the thread needs it.
void Work(std::shared_ptr<ReverseLookups::State> state)
{
    for (;;) {
        QByteArray address;
        {
            std::lock_guard guard(state->lock);
            if (state->waiting.empty()) {
                state->running = false;
                return;
            }
            address = state->waiting.front();
            state->waiting.pop_front();
        }
        QByteArray name;
        try {
            name = state->resolver(address);
        } catch (...) {
            name.clear();
        }
        std::lock_guard guard(state->lock);
        state->answers.emplace_back(address, name);
        const uint64_t one = 1;
        [[maybe_unused]] ssize_t n = ::write(state->event, &one, sizeof one);
    }
}

// The resolver of this thread waits for each name server once, briefly.
void BoundThisThreadsResolver()
{
    if (!(_res.options & RES_INIT))
        res_init();
    _res.retrans = ReverseLookupSeconds;
    _res.retry = 1;
}

} // namespace

QByteArray VerifiedName(const QByteArray& address)
{
    BoundThisThreadsResolver();
    // The address as written ("10.0.0.5", "fd00::2", "fe80::1%eth0"): no lookup for that.
    addrinfo numeric{};
    numeric.ai_flags = AI_NUMERICHOST;
    numeric.ai_socktype = SOCK_STREAM;
    addrinfo* peer = nullptr;
    // A copy of its own for this thread: the caller's bytes are not shared with it.
    const std::string text(address.constData(), size_t(address.size()));
    if (::getaddrinfo(text.c_str(), nullptr, &numeric, &peer) != 0)
        return {};
    char host[NI_MAXHOST];
    const bool named = ::getnameinfo(peer->ai_addr, peer->ai_addrlen, host, sizeof host, nullptr, 0, NI_NAMEREQD) == 0;
    const int family = peer->ai_family;
    const sockaddr_storage wanted = [&] {
        sockaddr_storage s{};
        std::memcpy(&s, peer->ai_addr, std::min<size_t>(peer->ai_addrlen, sizeof s));
        return s;
    }();
    ::freeaddrinfo(peer);
    if (!named)
        return {};
    addrinfo hints{};
    hints.ai_family = family;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (::getaddrinfo(host, nullptr, &hints, &found) != 0)
        return {};
    // The same address, the interface of a link-local one aside: a forward lookup gives none.
    const auto same = [&](const sockaddr* a) {
        if (a->sa_family != family)
            return false;
        if (family == AF_INET)
            return reinterpret_cast<const sockaddr_in*>(a)->sin_addr.s_addr ==
                   reinterpret_cast<const sockaddr_in*>(&wanted)->sin_addr.s_addr;
        return std::memcmp(&reinterpret_cast<const sockaddr_in6*>(a)->sin6_addr,
                           &reinterpret_cast<const sockaddr_in6*>(&wanted)->sin6_addr, sizeof(in6_addr)) == 0;
    };
    bool back = false;
    for (const addrinfo* a = found; a && !back; a = a->ai_next)
        back = same(a->ai_addr);
    ::freeaddrinfo(found);
    return back ? QByteArray(host) : QByteArray();
}

ReverseLookups::ReverseLookups(Answer answer, Resolver resolver)
    : FState(std::make_shared<State>()), FAnswer(std::move(answer))
{
    FState->resolver = resolver ? std::move(resolver) : Resolver(VerifiedName);
    FState->event = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    // Without it no answer could come back: nothing is looked up, and addresses stay addresses.
    if (FState->event < 0)
        return;
    FNotifier = std::make_unique<QSocketNotifier>(FState->event, QSocketNotifier::Read);
    QObject::connect(FNotifier.get(), &QSocketNotifier::activated, FNotifier.get(), [this] { TakeAnswers(); });
}

ReverseLookups::~ReverseLookups()
{
    std::lock_guard guard(FState->lock);
    // A lookup under way finishes without anyone to hear of it.
    FState->waiting.clear();
}

bool ReverseLookups::Queue(const QByteArray& address)
{
    std::lock_guard guard(FState->lock);
    if (FState->event < 0 || int(FState->waiting.size()) >= QueueLimit)
        return false;
    FState->waiting.push_back(address);
    if (!FState->running) {
        try {
            std::thread(Work, FState).detach();
            FState->running = true;
        } catch (const std::system_error&) {
            // No thread now: the next address queued tries again.
        }
    }
    return true;
}

int ReverseLookups::Waiting() const
{
    std::lock_guard guard(FState->lock);
    return int(FState->waiting.size());
}

bool ReverseLookups::Running() const
{
    std::lock_guard guard(FState->lock);
    return FState->running;
}

void ReverseLookups::TakeAnswers()
{
    std::vector<std::pair<QByteArray, QByteArray>> answers;
    {
        std::lock_guard guard(FState->lock);
        uint64_t count = 0;
        [[maybe_unused]] ssize_t n = ::read(FState->event, &count, sizeof count);
        answers.swap(FState->answers);
    }
    for (const auto& [address, name] : answers) {
        ++FAnswered;
        if (FAnswer)
            FAnswer(address, name);
    }
}
