// The built program under a continuous load for minutes: nothing lost, memory flat, nothing
// left over.
//
//   bench_soak [seconds] [program]       (defaults: 300 s, the dirlako built with it; at most 300)
//
// The program runs offscreen in this benchmark's own network namespace (made when it runs as
// root; otherwise port 6711 must be free), with the lines its transcript shows written to its
// standard error (QT_LOGGING_RULES="dirlako.transcript.debug=true", QT_FORCE_STDERR_LOGGING=1).
// A thread of the benchmark reads that pipe all the time, so the program's logging, and with
// it its user-interface thread, never waits for a full pipe. Once it has settled, 8 client
// threads send for the given time, each exchange as a sender makes it (connect, frame, 16
// bytes of reply, close), each text "c<client> s<sequence>", so that every message can be
// found in the transcript exactly once. Afterwards it reports:
// - messages sent, replies received, failed exchanges by kind;
// - lines shown: missing (replied to but never shown), duplicated, shown without a reply,
//   and lines that are no message of this benchmark (all must be 0);
// - the program's resident memory at the start (settled, before the load), at 1 minute and
//   at the end of the load, and its largest value after the first minute;
// - its threads and descriptors before the load (taken after one first exchange, since what
//   that starts once and keeps, such as ThreadSanitizer's own thread, is no leftover) and once
//   the clients have stopped (they must return to the baseline within 45 s: the toolkit keeps
//   idle threads of its own pool for 30 s);
// - that SIGTERM ends it with exit code 0.

#include "bench/childprogram.h"
#include "tests/support/frames.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

constexpr int Clients = 8;
constexpr int MaxSeconds = 300;
constexpr int ExchangeBoundMs = 30000;
constexpr int DrainBoundMs = 30000;
// Painting hands some of its work to the toolkit's own pool of threads, which lets an idle one
// go after 30 s: what is left over is looked for once they have.
constexpr int ReleaseBoundMs = 45000;
constexpr int SampleMs = 1000;
const QByteArray Name = "soak";
const std::string Prefix = "dirlako.transcript: soak > ";

// What the transcript showed, as read from the program's standard error.
class ShownLines {
public:
    explicit ShownLines(int fd) : FFd(fd), FThread([this] { Run(); }) {}
    ~ShownLines() { Join(); }

    long Count() const { return FCount.load(); }
    // Waits for the end of the pipe, which comes when the program has ended. What follows is
    // read only after that.
    void Join()
    {
        if (FThread.joinable())
            FThread.join();
    }
    // How often each message was shown: [client][sequence].
    const std::vector<std::vector<unsigned char>>& Seen() const { return FSeen; }
    long Strangers() const { return FStrangers; }
    const std::vector<std::string>& Others() const { return FOthers; }
    long OtherCount() const { return FOtherCount; }

private:
    void Run()
    {
        FSeen.resize(Clients + 1); // and the first exchange's, before the load
        std::string pending;
        char buffer[65536];
        for (;;) {
            const ssize_t n = ::read(FFd, buffer, sizeof buffer);
            if (n == 0)
                break;
            if (n < 0) {
                if (errno == EINTR)
                    continue;
                break;
            }
            pending.append(buffer, size_t(n));
            size_t start = 0;
            for (size_t end; (end = pending.find('\n', start)) != std::string::npos; start = end + 1)
                Take(pending.substr(start, end - start));
            pending.erase(0, start);
        }
        if (!pending.empty())
            Take(pending);
    }

    void Take(const std::string& line)
    {
        if (line.rfind("dirlako.transcript: ", 0) != 0) {
            if (FOthers.size() < 5)
                FOthers.push_back(line);
            ++FOtherCount;
            return;
        }
        ++FCount;
        int client = -1;
        long sequence = -1;
        char tail = 0;
        if (line.rfind(Prefix, 0) != 0
            || std::sscanf(line.c_str() + Prefix.size(), "c%d s%ld%c", &client, &sequence, &tail) != 2
            || client < 0 || client > Clients || sequence < 0) {
            ++FStrangers;
            return;
        }
        std::vector<unsigned char>& seen = FSeen[size_t(client)];
        if (size_t(sequence) >= seen.size())
            seen.resize(size_t(sequence) + 1 + seen.size() / 2, 0);
        if (seen[size_t(sequence)] < 255)
            ++seen[size_t(sequence)];
    }

    int FFd;
    std::atomic<long> FCount{0};
    std::vector<std::vector<unsigned char>> FSeen;
    long FStrangers = 0;
    std::vector<std::string> FOthers;
    long FOtherCount = 0;
    std::thread FThread;
};

// One client's record: for each sequence number, whether its frame went out and whether the
// reply came.
struct ClientRecord {
    std::vector<unsigned char> sent, replied;
    std::map<Outcome, long> outcomes;
};

void Client(int index, const std::atomic<bool>& stop, ClientRecord& record)
{
    for (long sequence = 0; !stop; ++sequence) {
        const QByteArray text = "c" + QByteArray::number(index) + " s" + QByteArray::number(sequence);
        bool frameSent = false;
        const Outcome outcome = BoundedExchange(ProgramPort, Frame(Name, text), ExchangeBoundMs, &frameSent);
        record.sent.push_back(frameSent ? 1 : 0);
        record.replied.push_back(outcome == Outcome::Replied ? 1 : 0);
        ++record.outcomes[outcome];
    }
}

double MiB(long kib)
{
    return double(kib) / 1024.0;
}

} // namespace

int main(int argc, char* argv[])
{
    const char* network = StartProgramBenchmark();
    if (!network)
        return 2;
    const int seconds = argc > 1 ? std::atoi(argv[1]) : MaxSeconds;
    if (seconds < 1 || seconds > MaxSeconds) {
        std::printf("seconds must be 1 to %d\n", MaxSeconds);
        return 2;
    }
    const std::string program = argc > 2 ? argv[2] : BuiltProgram();
    std::printf("soak: %s, %d clients for %d s, %s\n", program.c_str(), Clients, seconds, network);

    ChildProgram child;
    std::string why;
    const ChildOptions options{.softDescriptorLimit = 0,
                               .environment = {"QT_LOGGING_RULES=dirlako.transcript.debug=true",
                                               "QT_FORCE_STDERR_LOGGING=1"},
                               .pipeStandardError = true};
    if (!child.Start(program, options, &why)) {
        std::printf("cannot start %s: %s\n", program.c_str(), why.c_str());
        return 2;
    }
    ShownLines shown(child.StandardError());
    if (!child.WaitSettled(2000, 60000)) {
        std::printf("the program did not come up listening on %d\n", ProgramPort);
        child.Terminate(30000);
        return 2;
    }
    // One exchange first, and the baseline once it has settled: what the first connection
    // starts once and keeps (ThreadSanitizer's own thread, in a build with it) is no leftover.
    // It shows as the message of one client more than the load has.
    const Outcome warmUp = BoundedExchange(ProgramPort, Frame(Name, "c" + QByteArray::number(Clients) + " s0"),
                                           ExchangeBoundMs);
    if (warmUp != Outcome::Replied || !child.WaitSettled(2000, 60000)) {
        std::printf("the first exchange: %s; the program did not settle after it\n", OutcomeName(warmUp));
        child.Terminate(30000);
        return 2;
    }
    const int threads0 = child.Threads(), descriptors0 = child.Descriptors();
    const long rssStart = child.ResidentKiB();

    std::atomic<bool> stop{false};
    std::vector<ClientRecord> records(Clients);
    std::vector<std::thread> clients;
    const double start = NowMs();
    for (int c = 0; c < Clients; ++c)
        clients.emplace_back([c, &stop, &records] { Client(c, stop, records[size_t(c)]); });

    long rssMinute = -1, rssMaxAfterMinute = -1, rssEnd = -1;
    bool alive = true;
    for (int tick = 1; NowMs() - start < seconds * 1000.0; ++tick) {
        const double next = start + tick * double(SampleMs);
        if (next > NowMs())
            ::usleep(useconds_t((next - NowMs()) * 1000));
        alive = child.Running();
        if (!alive)
            break;
        const long rss = child.ResidentKiB();
        rssEnd = rss;
        if (rssMinute < 0 && NowMs() - start >= 60000)
            rssMinute = rss;
        if (rssMinute >= 0)
            rssMaxAfterMinute = std::max(rssMaxAfterMinute, rss);
    }
    const double loadSeconds = (NowMs() - start) / 1000.0;
    stop = true;
    for (std::thread& t : clients)
        t.join();

    long sent = 0, replied = 0;
    std::map<Outcome, long> outcomes;
    for (const ClientRecord& r : records) {
        for (size_t i = 0; i < r.sent.size(); ++i) {
            sent += r.sent[i];
            replied += r.replied[i];
        }
        for (const auto& [outcome, count] : r.outcomes)
            outcomes[outcome] += count;
    }

    // The last lines may still be on their way to the pane.
    const double drainEnd = NowMs() + DrainBoundMs;
    while (alive && shown.Count() < replied && NowMs() < drainEnd)
        ::usleep(10000);
    // The workers of the last connections end once their peers' closes are handled.
    const double releaseEnd = NowMs() + ReleaseBoundMs;
    int threads1 = child.Threads(), descriptors1 = child.Descriptors();
    while (alive && (threads1 != threads0 || descriptors1 != descriptors0) && NowMs() < releaseEnd) {
        ::usleep(10000);
        threads1 = child.Threads();
        descriptors1 = child.Descriptors();
    }
    const long rssAfter = child.ResidentKiB();
    const ChildProgram::Ending ending = child.Terminate(30000);
    shown.Join();

    // Every message against the transcript.
    long missing = 0, duplicated = 0, withoutReply = 0, unsent = 0;
    for (int c = 0; c < Clients; ++c) {
        const ClientRecord& r = records[size_t(c)];
        const std::vector<unsigned char>& seen = shown.Seen()[size_t(c)];
        for (size_t i = 0; i < std::max(r.sent.size(), seen.size()); ++i) {
            const int times = i < seen.size() ? seen[i] : 0;
            const bool wasReplied = i < r.replied.size() && r.replied[i];
            const bool wasSent = i < r.sent.size() && r.sent[i];
            if (wasReplied && times == 0)
                ++missing;
            if (times > 1)
                ++duplicated;
            if (times > 0 && !wasReplied)
                ++withoutReply;
            if (times > 0 && !wasSent)
                ++unsent;
        }
    }
    long failed = 0;
    for (const auto& [outcome, count] : outcomes)
        if (outcome != Outcome::Replied)
            failed += count;

    std::printf("  load: %.0f s; %ld messages sent (%.0f/s), %ld replies, %ld exchanges failed", loadSeconds, sent,
                double(sent) / loadSeconds, replied, failed);
    for (const auto& [outcome, count] : outcomes)
        if (outcome != Outcome::Replied)
            std::printf(", %s %ld", OutcomeName(outcome), count);
    std::printf("\n");
    std::printf("  transcript: %ld lines shown; missing %ld, duplicated %ld, shown without a reply %ld, never sent "
                "%ld, not a message of this benchmark %ld\n",
                shown.Count(), missing, duplicated, withoutReply, unsent, shown.Strangers());
    if (shown.OtherCount() > 0) {
        std::printf("  other lines on standard error: %ld, first ones:\n", shown.OtherCount());
        for (const std::string& line : shown.Others())
            std::printf("    %s\n", line.c_str());
    }
    if (rssMinute >= 0)
        std::printf("  resident memory: start %.1f MiB, 1 minute %.1f MiB, end %.1f MiB (end / 1 minute %.3f; "
                    "largest after 1 minute %.1f MiB), after the clients stopped %.1f MiB\n",
                    MiB(rssStart), MiB(rssMinute), MiB(rssEnd), double(rssEnd) / double(rssMinute),
                    MiB(rssMaxAfterMinute), MiB(rssAfter));
    else
        std::printf("  resident memory: start %.1f MiB, end %.1f MiB (the load was shorter than a minute), after "
                    "the clients stopped %.1f MiB\n",
                    MiB(rssStart), MiB(rssEnd), MiB(rssAfter));
    const bool released = threads1 == threads0 && descriptors1 == descriptors0;
    std::printf("  threads %d, descriptors %d after the clients stopped (before the load %d, %d): %s\n", threads1,
                descriptors1, threads0, descriptors0, released ? "back to the baseline" : "NOT back to the baseline");
    std::printf("  %s\n", Describe(ending).c_str());

    const bool ok = !ending.early && ending.exited && ending.code == 0 && released && missing == 0
                    && duplicated == 0 && withoutReply == 0 && shown.Strangers() == 0 && failed == 0;
    std::printf("  %s\n", ok ? "result: nothing lost, nothing left over" : "result: FAULTS (see above)");
    return ok ? 0 : 1;
}
