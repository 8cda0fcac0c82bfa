#include "platform/servethread.h"

#include <cerrno>
#include <chrono>
#include <link.h>
#include <mutex>
#include <sys/mman.h>
#include <system_error>
#include <unistd.h>
#include <vector>

namespace {

// A serve needs little stack: its buffers are on the heap.
constexpr size_t ServeStackBytes = 256 * 1024;
// Stacks kept for the next workers; beyond that many, ended workers' stacks are unmapped.
constexpr size_t KeptStacks = 64;
// How long a new worker spins for its connection before it sleeps. Measured with 8 and with 1
// loopback clients against the program (crr, 80,570 connections, AMD EPYC): the gate opened
// within 0.2 us of the thread's first look at it for half of them, within 3.6 us for 99%, and
// within 79 us for all. A budget in time, since a pause instruction lasts from about 10 to
// 140 cycles from one processor to the next (2000 of them took 88 us there).
constexpr auto GateSpinBudget = std::chrono::microseconds(20);
// Pauses between two looks at the clock.
constexpr int PausesPerLook = 16;

// A spinning thread's hint to the processor.
inline void Pause()
{
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__)
    asm volatile("yield");
#endif
}

// The C library puts a thread's static thread-local storage into the stack it is given, so a
// stack block holds that as well (a sanitizer's runtime keeps most of a megabyte there).
size_t StackBytes()
{
    static const size_t bytes = [] {
        size_t tls = 0;
        ::dl_iterate_phdr(
            [](dl_phdr_info* info, size_t, void* total) {
                for (int i = 0; i < info->dlpi_phnum; ++i)
                    if (info->dlpi_phdr[i].p_type == PT_TLS)
                        *static_cast<size_t*>(total) += info->dlpi_phdr[i].p_memsz + info->dlpi_phdr[i].p_align;
                return 0;
            },
            &tls);
        const size_t page = size_t(::sysconf(_SC_PAGESIZE));
        const size_t wanted = ServeStackBytes + tls + 64 * 1024; // and room for the library's own
        return (wanted + page - 1) / page * page;
    }();
    return bytes;
}

// The workers' stacks. A thread per connection is cheap only when its stack is: the C
// library's own stacks are given back to the system page by page when each thread ends,
// which stops every other thread of the process for a moment (a TLB flush on each CPU), once
// per connection. Stacks kept here are reused as they are, by one worker after another.
class StackCache {
public:
    void* Take()
    {
        {
            std::lock_guard lock(FLock);
            if (!FFree.empty()) {
                void* stack = FFree.back();
                FFree.pop_back();
                return stack;
            }
        }
        const size_t guard = size_t(::sysconf(_SC_PAGESIZE));
        void* block = ::mmap(nullptr, guard + StackBytes(), PROT_READ | PROT_WRITE,
                             MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
        if (block == MAP_FAILED)
            throw std::system_error(errno, std::generic_category(), "mmap");
        // A guard page below the stack: an overflow faults instead of writing past it.
        ::mprotect(block, guard, PROT_NONE);
        return static_cast<char*>(block) + guard;
    }

    // stack's thread has been joined.
    void Give(void* stack)
    {
        {
            std::lock_guard lock(FLock);
            if (FFree.size() < KeptStacks) {
                FFree.push_back(stack);
                return;
            }
        }
        const size_t guard = size_t(::sysconf(_SC_PAGESIZE));
        ::munmap(static_cast<char*>(stack) - guard, guard + StackBytes());
    }

private:
    std::mutex FLock;
    std::vector<void*> FFree;
};

StackCache& Stacks()
{
    static StackCache* cache = new StackCache; // never destroyed: workers may outlive statics
    return *cache;
}

} // namespace

InstantiateServethread::InstantiateServethread() : FStack(Stacks().Take())
{
    pthread_attr_t attributes;
    ::pthread_attr_init(&attributes);
    ::pthread_attr_setstack(&attributes, FStack, StackBytes());
    const int error = ::pthread_create(&FThread, &attributes, &InstantiateServethread::Run, this);
    ::pthread_attr_destroy(&attributes);
    if (error != 0) {
        Stacks().Give(FStack);
        throw std::system_error(error, std::generic_category(), "pthread_create");
    }
}

InstantiateServethread::~InstantiateServethread()
{
    if (FJoined)
        return;
    if (!FResumed)
        Open(); // the run ends at once
    ::pthread_join(FThread, nullptr);
    Stacks().Give(FStack);
}

bool InstantiateServethread::TryJoin()
{
    if (!FJoined && ::pthread_tryjoin_np(FThread, nullptr) == 0) {
        FJoined = true;
        Stacks().Give(FStack);
    }
    return FJoined;
}

void InstantiateServethread::Resume(std::function<void()> work)
{
    FWork = std::move(work);
    FResumed = true;
    Open();
}

void InstantiateServethread::Open()
{
    FGate.store(1, std::memory_order_release);
    // Wakes the worker only if it has stopped spinning and sleeps; otherwise costs nothing.
    FGate.notify_one();
}

void* InstantiateServethread::Run(void* self)
{
    auto* worker = static_cast<InstantiateServethread*>(self);
    // The accept step resumes a worker a few microseconds after making it, while the new
    // thread is still getting under way: spinning for that long first spares both threads a
    // trip through the kernel. A worker that waits longer sleeps.
    const auto spinUntil = std::chrono::steady_clock::now() + GateSpinBudget;
    while (!worker->FGate.load(std::memory_order_acquire) && std::chrono::steady_clock::now() < spinUntil)
        for (int pause = 0; pause < PausesPerLook; ++pause)
            Pause();
    worker->FGate.wait(0, std::memory_order_acquire);
    if (worker->FWork) {
        worker->FWork();
        // What the work still holds goes on this thread, before the thread ends.
        worker->FWork = nullptr;
    }
    return nullptr;
}
