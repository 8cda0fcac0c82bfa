#pragma once
// Sockets on loopback for tests and benchmarks.

#include <arpa/inet.h>
#include <netinet/in.h>

// A TCP socket bound to a free port of a loopback address (127.0.0.1 unless told); listening
// with backlog unless that is negative. Gives the socket, and the address in *address.
int LoopbackSocket(int backlog, sockaddr_in* address, in_addr_t host = htonl(INADDR_LOOPBACK));
