#pragma once
// The process's limit on open descriptors, and the descriptors at the top of it that the
// listener leaves to the rest of the process.

// The soft limit on open descriptors (RLIMIT_NOFILE) as it is now, at most INT_MAX.
int SoftDescriptorLimit();

// How many descriptors below the soft limit connections must never take: what the process may
// need at once, beyond what it holds at rest, for the toolkit's pool threads, a post, the error
// box, a program start and a refused connection (descriptorlimit.cpp tells how it was sized).
int ReservedDescriptors();
