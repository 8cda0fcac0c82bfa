#pragma once
// The built program as the child of a benchmark: started offscreen with the soft descriptor
// limit and the environment that the benchmark gives it, looked at from outside through /proc
// (threads, descriptors, resident memory, CPU), and ended with SIGTERM as a session ends it.
// Also what the program's benchmarks need around it: a network of their own, the state of the
// listening port, and one exchange with a bound on every wait.

#include "tests/support/programport.h"

#include <QByteArray>
#include <string>
#include <sys/resource.h>
#include <sys/types.h>
#include <vector>


struct ChildOptions {
    rlim_t softDescriptorLimit = 0;       // 0: the benchmark's own
    rlim_t hardDescriptorLimit = 0;       // 0: the benchmark's own; only lowered
    std::vector<std::string> environment; // "NAME=value", set on top of the benchmark's own
    bool pipeStandardError = false;       // its standard error into a pipe (StandardError())
};

class ChildProgram {
public:
    ChildProgram() = default;
    // A program still running is killed and reaped.
    ~ChildProgram();
    ChildProgram(const ChildProgram&) = delete;
    ChildProgram& operator=(const ChildProgram&) = delete;

    // Starts path with QT_QPA_PLATFORM=offscreen; false with the reason in *why when it cannot.
    // The program gets SIGTERM when the thread that started it ends, so that a benchmark that
    // is stopped leaves nothing behind.
    bool Start(const std::string& path, const ChildOptions& options, std::string* why);
    // Whether it still runs; once it has ended, Terminate tells how.
    bool Running();
    pid_t Pid() const { return FPid; }
    // The pipe's reading end (the benchmark reads it), or -1.
    int StandardError() const { return FStandardError; }

    // From /proc/<pid>; -1 when the program is gone.
    int Threads() const;
    int Descriptors() const;
    // The descriptors that are sockets (one readlink each: not for tight loops).
    int Sockets() const;
    long ResidentKiB() const;
    // User and system time of all its threads.
    double CpuSeconds() const;

    // Waits until the program listens on ProgramPort (seen in /proc/net/tcp, without a
    // connection) and then until its thread and descriptor counts have stayed the same for
    // quietMs; false when that takes longer than boundMs or the program ends.
    bool WaitSettled(int quietMs, int boundMs);

    struct Ending {
        bool exited = false; // ended by itself, with code
        int code = -1;
        int signal = 0;      // the signal that ended it, when it did not exit
        bool killed = false; // it did not end within the bound and was killed
        bool early = false;  // it had ended before the SIGTERM
    };
    // SIGTERM, then a wait of up to boundMs; SIGKILL after that.
    Ending Terminate(int boundMs);

private:

    pid_t FPid = -1;
    int FStandardError = -1;
    int FStatus = 0;
    bool FEnded = false;
};

// Whether something listens on TCP port (any address) in this process's network namespace.
bool PortListened(int port);

// What a benchmark of the program does first in its main(), before any thread: standard output
// written line by line, and a network for the program: a network namespace of its own where it
// can be had (EnterOwnNetwork), else this one if ProgramPort is free here. Returns where the
// program runs, in words for the benchmark's first line; nullptr, after saying why, when
// neither.
const char* StartProgramBenchmark();

// The program built with the benchmark: <build>/dirlako beside <build>/bench/.
std::string BuiltProgram();

// How the program ended on the SIGTERM of Terminate, in words.
std::string Describe(const ChildProgram::Ending& ending);

// Connections waiting in the accept queue of the socket that listens on port; -1 when none
// listens.
int AcceptQueue(int port);

// One exchange with the program as a sender makes it (connect, frame, 16 bytes of reply,
// close), every wait bounded. frameSent tells whether the frame went out whole.
enum class Outcome { Replied, OtherReply, NotConnected, Ended, TimedOut };
Outcome BoundedExchange(int port, const QByteArray& frame, int boundMs, bool* frameSent = nullptr);
const char* OutcomeName(Outcome outcome);

// Raises this process's soft descriptor limit to the hard one; returns the soft limit now.
rlim_t RaiseOwnDescriptorLimit();

// The median of values (0 when there are none).
double Median(std::vector<double> values);

// Milliseconds of the monotonic clock.
double NowMs();
