#pragma once
// The process's limit on open descriptors: raised at the start, the limit it was started with
// kept for the programs it starts, and the descriptors at the top of it that the listener leaves
// to the rest of the process.

#include <sys/resource.h>

// Raises the soft limit to the hard one, once, at the start of the program, and keeps the
// limits it was started with. Each connection held costs a descriptor; the soft limit that a
// desktop session hands down (1024 on Debian) would cap the peers held at once far below what
// the hard limit allows. Servers raise it, and so does this program.
void RaiseDescriptorLimit();
// The limits the program was started with (before RaiseDescriptorLimit), or the limits now when
// it has not raised them. Programs it starts get these: many still use select(), which breaks
// on descriptors above 1024.
rlimit StartingDescriptorLimit();

// The soft limit on open descriptors (RLIMIT_NOFILE) as it is now, at most INT_MAX.
int SoftDescriptorLimit();

// How many descriptors below the soft limit connections must never take (the listener's margin,
// platform/margin.h): what the process may need at once, beyond what it holds at rest, for the
// toolkit's pool threads, a post, the error box, a program start, a refused connection and the
// presence's lookup (descriptorlimit.cpp tells how it was sized), and helpers besides: what the
// caller's own helper threads open at the same time (the margin gives the peer's reverse
// lookup's, ReverseLookupDescriptors in platform/reverselookup.h).
int ReservedDescriptors(int helpers);
