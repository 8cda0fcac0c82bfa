#pragma once
// Reverse lookups of peer addresses, for showing where a line came from: one at a time, on one
// helper thread that runs only while addresses wait and ends when the queue is empty, so an
// idle program has neither the thread nor a wake-up of it. At most QueueLimit addresses wait;
// Queue refuses further ones until there is room, and such an address goes without a name.
//
// A name counts only when it resolves back to the address it was found for: a reverse entry
// says whatever its owner likes, the forward lookup is what a post to the name would use.
//
// Answers come back on the thread that made the unit, through an eventfd that a
// QSocketNotifier watches (taken when the unit is made, held while it lives). A lookup that
// is still running when the unit goes is left to finish on its own; its answer is dropped.

#include <QByteArray>
#include <functional>
#include <memory>

class QSocketNotifier;

// What the lookups cost the process, for the task budget and the descriptor margin.
// Threads: the helper thread, while addresses wait.
inline constexpr int ReverseLookupThreads = 1;
// Descriptors held while the unit lives: the answers' eventfd.
inline constexpr int ReverseLookupDescriptorsAtRest = 1;
// Descriptors that one lookup opens meanwhile, one at a time (the hosts file, or the socket to
// the name server), for the reverse and then for the forward lookup: 2.
inline constexpr int ReverseLookupDescriptors = 2;
// Each query to a name server waits this long, and is not tried again: a lookup takes at most
// this for each name server, twice (the reverse, then the forward lookup).
inline constexpr int ReverseLookupSeconds = 2;

class ReverseLookups {
public:
    static constexpr int QueueLimit = 64;

    // Gives the verified name of an address (as AddressText writes it), or the empty text.
    using Resolver = std::function<QByteArray(const QByteArray&)>;
    // Called on the unit's thread with each address and its name (empty: none).
    using Answer = std::function<void(const QByteArray&, const QByteArray&)>;

    // resolver is the system's (VerifiedName) unless a test gives its own. Without a
    // descriptor for the answers it looks nothing up: every Queue is refused.
    explicit ReverseLookups(Answer answer, Resolver resolver = {});
    ~ReverseLookups();
    ReverseLookups(const ReverseLookups&) = delete;
    ReverseLookups& operator=(const ReverseLookups&) = delete;

    // Queues address; false when QueueLimit addresses wait already (the one being looked up
    // does not count), or when the unit has no descriptor for the answers.
    bool Queue(const QByteArray& address);
    // Addresses waiting, not counting the one being looked up.
    int Waiting() const;
    // Whether the helper thread runs.
    bool Running() const;
    // Answers handed on so far.
    int Answered() const { return FAnswered; }

    struct State;

private:
    void TakeAnswers();

    std::shared_ptr<State> FState;
    std::unique_ptr<QSocketNotifier> FNotifier;
    Answer FAnswer;
    int FAnswered = 0;
};

// The name that a reverse lookup gives for address (IPv4 or IPv6, as AddressText writes it)
// when a forward lookup of that name gives the address back; otherwise the empty text. Blocks.
QByteArray VerifiedName(const QByteArray& address);
