#include "hostlookup.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <netdb.h>
#include <string>
#include <sys/eventfd.h>
#include <thread>
#include <unistd.h>
#include <vector>

struct HostLookup::State {
    std::mutex lock;
    bool done = false;
    bool ok = false;
    in_addr_t address = INADDR_NONE;
    int event = -1;

    ~State()
    {
        if (event >= 0)
            ::close(event);
    }
};

namespace {

void Finish(HostLookup::State& state, bool ok, in_addr_t address)
{
    std::lock_guard guard(state.lock);
    state.ok = ok;
    state.address = address;
    state.done = true;
    const uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(state.event, &one, sizeof one);
}

void Resolve(const std::shared_ptr<HostLookup::State>& state, const std::string& name)
{
    // Not getaddrinfo(): it sorts the addresses by RFC 6724, and the first address of the
    // answer is to be the first that the resolver gave.
    hostent entry{};
    hostent* answer = nullptr;
    int error = 0;
    std::vector<char> buffer(1024);
    const auto lookUp = [&] {
        return ::gethostbyname2_r(name.c_str(), AF_INET, &entry, buffer.data(), buffer.size(), &answer, &error);
    };
    while (lookUp() == ERANGE && buffer.size() < 1024 * 1024)
        buffer.resize(buffer.size() * 2);
    // The first IPv4 address of the answer; further ones are ignored.
    const bool ok = answer && answer->h_addr_list[0];
    in_addr_t address = INADDR_NONE;
    if (ok)
        std::memcpy(&address, answer->h_addr_list[0], sizeof address);
    Finish(*state, ok, address);
}

} // namespace

HostLookup::HostLookup(const QByteArray& name) : FState(std::make_shared<State>())
{
    FState->event = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    // A name with a zero byte in it cannot be looked up; it fails like an unknown name.
    if (FState->event < 0 || name.contains('\0')) {
        Finish(*FState, false, INADDR_NONE);
        return;
    }
    try {
        // The thread gets the name as a copy of its own, shared with no byte array of the
        // caller's: a shared one is freed by whichever side lets go of it last, the two ordered
        // only by the byte array's reference count, which the toolkit may count down in code of
        // its own that ThreadSanitizer does not see.
        std::thread(Resolve, FState, std::string(name.constData(), size_t(name.size()))).detach();
    } catch (const std::system_error&) {
        Finish(*FState, false, INADDR_NONE);
    }
}

HostLookup::~HostLookup() = default;

int HostLookup::Descriptor() const
{
    return FState->event;
}

bool HostLookup::Done() const
{
    std::lock_guard guard(FState->lock);
    return FState->done;
}

bool HostLookup::Ok() const
{
    std::lock_guard guard(FState->lock);
    return FState->ok;
}

in_addr_t HostLookup::Address() const
{
    std::lock_guard guard(FState->lock);
    return FState->address;
}

in_addr_t DottedAddress(const QByteArray& host)
{
    if (host.contains('\0'))
        return INADDR_NONE;
    return ::inet_addr(host.constData());
}
