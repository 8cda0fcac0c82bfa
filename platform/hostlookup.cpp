#include "platform/hostlookup.h"

#include "platform/socketaddress.h"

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
    sockaddr_storage address{};
    int event = -1;

    ~State()
    {
        if (event >= 0)
            ::close(event);
    }
};

namespace {

void Finish(HostLookup::State& state, bool ok, const sockaddr_storage& address = {})
{
    std::lock_guard guard(state.lock);
    state.ok = ok;
    state.address = address;
    state.done = true;
    const uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(state.event, &one, sizeof one);
}

// The first address of family that the resolver gives for name, if it gives one.
bool FirstAddress(const std::string& name, int family, std::vector<char>& buffer, sockaddr_storage& address)
{
    // Not getaddrinfo(): it sorts the addresses by RFC 6724, and the first address of the
    // answer is to be the first that the resolver gave.
    hostent entry{};
    hostent* answer = nullptr;
    int error = 0;
    const auto lookUp = [&] {
        return ::gethostbyname2_r(name.c_str(), family, &entry, buffer.data(), buffer.size(), &answer, &error);
    };
    while (lookUp() == ERANGE && buffer.size() < 1024 * 1024)
        buffer.resize(buffer.size() * 2);
    // Further addresses are ignored.
    if (!answer || answer->h_addrtype != family || !answer->h_addr_list[0])
        return false;
    if (family == AF_INET) {
        in_addr_t v4 = INADDR_NONE;
        std::memcpy(&v4, answer->h_addr_list[0], sizeof v4);
        address = IPv4Address(v4, 0);
    } else {
        sockaddr_in6 v6{};
        v6.sin6_family = AF_INET6;
        std::memcpy(&v6.sin6_addr, answer->h_addr_list[0], sizeof v6.sin6_addr);
        address = IPv6Address(v6);
    }
    return true;
}

void Resolve(const std::shared_ptr<HostLookup::State>& state, const std::string& name)
{
    // Its IPv4 address if it has one; only a name with none at all is taken over IPv6. Both
    // questions on this thread, one after the other, so that the waiter's one time bound
    // covers them both.
    std::vector<char> buffer(1024);
    sockaddr_storage address{};
    const bool ok = FirstAddress(name, AF_INET, buffer, address) || FirstAddress(name, AF_INET6, buffer, address);
    Finish(*state, ok, address);
}

} // namespace

HostLookup::HostLookup(const QByteArray& name) : FState(std::make_shared<State>())
{
    FState->event = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    // A name with a zero byte in it cannot be looked up; it fails like an unknown name.
    if (FState->event < 0 || name.contains('\0')) {
        Finish(*FState, false);
        return;
    }
    try {
        // The thread gets the name as a copy of its own, shared with no byte array of the
        // caller's: a shared one is freed by whichever side lets go of it last, the two ordered
        // only by the byte array's reference count, which the toolkit may count down in code of
        // its own that ThreadSanitizer does not see.
        std::thread(Resolve, FState, std::string(name.constData(), size_t(name.size()))).detach();
    } catch (const std::system_error&) {
        Finish(*FState, false);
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

sockaddr_storage HostLookup::Address() const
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
