#include "reverselookup.h"

#include <QSocketNotifier>
#include <arpa/inet.h>
#include <cstring>
#include <deque>
#include <mutex>
#include <netdb.h>
#include <resolv.h>
#include <sys/eventfd.h>
#include <system_error>
#include <thread>
#include <unistd.h>
#include <utility>
#include <vector>

struct ReverseLookups::State {
    mutable std::mutex lock;
    std::deque<in_addr_t> waiting;
    std::vector<std::pair<in_addr_t, QByteArray>> answers;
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
        in_addr_t address;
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

QByteArray VerifiedName(in_addr_t address)
{
    BoundThisThreadsResolver();
    sockaddr_in peer{};
    peer.sin_family = AF_INET;
    peer.sin_addr.s_addr = address;
    char host[NI_MAXHOST];
    if (::getnameinfo(reinterpret_cast<const sockaddr*>(&peer), sizeof peer, host, sizeof host, nullptr, 0,
                      NI_NAMEREQD) != 0)
        return {};
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (::getaddrinfo(host, nullptr, &hints, &found) != 0)
        return {};
    bool back = false;
    for (const addrinfo* a = found; a && !back; a = a->ai_next)
        back = a->ai_family == AF_INET &&
               reinterpret_cast<const sockaddr_in*>(a->ai_addr)->sin_addr.s_addr == address;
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

bool ReverseLookups::Queue(in_addr_t address)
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
    std::vector<std::pair<in_addr_t, QByteArray>> answers;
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
