#pragma once
// For tests that need a network and a resolver of their own. Such a test runs again in a
// child process: this test program, for the same function and row, in a network namespace of
// its own (only lo, up) and a mount namespace of its own in which /etc/hosts, /etc/resolv.conf
// and /etc/nsswitch.conf are the test's. Names resolve from the hosts text that the test
// gives, then from a name server on 127.0.0.1 that the test answers itself (nameserver.h).
// Needs root; the test is skipped where the namespaces cannot be made.
//
//     if (!InOwnNamespaces())
//         return RunInOwnNamespaces("127.0.0.1 localhost\n");
//     ... the test itself, run in the child ...

#include <QByteArray>
#include <string>

// Whether this process is the child, in the namespaces of its own.
bool InOwnNamespaces();

// Runs the current test function and row in the child and verifies that it passed there.
void RunInOwnNamespaces(const QByteArray& hosts);

// In the child: gives lo the IPv6 address (a /128, usable at once) besides ::1.
bool AddIPv6AddressToLo(const char* address);
// In the child: switches IPv6 off in its network, as the system's setting
// net.ipv6.conf.all.disable_ipv6 does (sockets and binds still work; connections fail).
bool SwitchIPv6Off();
// In the child: from now on the calling thread (and the threads it starts) can make no IPv6
// socket, as on a system without IPv6: socket(AF_INET6, ...) fails with EAFNOSUPPORT.
bool MakeIPv6Absent();

// Puts this process, while it has no other thread yet, into a network namespace of its own
// with lo up (needs root), so that its ports are its own. False with the reason otherwise.
bool EnterOwnNetwork(std::string* why);

// For a test program that meets port 6711 (the built program's, or a window's on the program's
// port): called first in main(), or from the test class's initMain(), before the application
// and any thread. The test runs in a network of its own (EnterOwnNetwork; the child of
// RunInOwnNamespaces has one already), so that such tests run side by side. Where none can be
// had (not root), it waits for its turn on the machine's port instead: a lock that the tests in
// that case take one at a time, held until the process ends.
void TestInOwnNetwork();
