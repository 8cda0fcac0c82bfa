#pragma once
// The test process's descriptor table: what is open below a number, a lowered soft limit that
// puts itself back, the gaps below a limit filled, and the margin that a listener is to keep.

#include <sys/resource.h>
#include <vector>

// The descriptors open in this process whose numbers are below limit (a descriptor above the
// soft limit stays usable, but takes no room below it).
int OpenDescriptorsBelow(int limit);
// The lowest number below which exactly free descriptors are free (not open).
int NumberWithFreeBelow(int free);
// The gaps below the highest descriptor open (descriptors closed below others that stay).
int GapsBelowTheTop();
// The highest number open in this process; -1 when none is.
int HighestOpenDescriptor();

// The descriptors that a listener is to leave free below the soft limit, worked out from the
// toolkit's global pool as it is now and from what docs/reliability.md gives, not from the
// listener's own count: one for each thread that the pool may run at once (each opens an
// eventfd as it starts), and what the rest of the process opens at once beyond what it holds
// at rest: a post to a host name 2, the first error box 2, the refused connection 1, the
// presence's lookup 2 and a peer's reverse lookup 2.
int ExpectedMargin();

// The soft descriptor limit lowered to soft while it lives (never above the hard limit).
class LoweredDescriptorLimit {
public:
    explicit LoweredDescriptorLimit(rlim_t soft);
    ~LoweredDescriptorLimit() { Restore(); }
    LoweredDescriptorLimit(const LoweredDescriptorLimit&) = delete;
    LoweredDescriptorLimit& operator=(const LoweredDescriptorLimit&) = delete;

    bool Lowered() const { return FLowered; }
    void Restore();

private:
    rlimit FSaved{};
    bool FLowered = false;
};

// Descriptors of /dev/null that fill every gap below the soft limit while they live, or up to
// a given count.
class FilledDescriptors {
public:
    explicit FilledDescriptors(int count = -1);
    ~FilledDescriptors() { Release(); }
    FilledDescriptors(const FilledDescriptors&) = delete;
    FilledDescriptors& operator=(const FilledDescriptors&) = delete;

    int Count() const { return int(FFds.size()); }
    void Release();

private:
    std::vector<int> FFds;
};
