#pragma once
// What the pane knows of a line beside its text: when it came or went, from which machine or to
// which host, and what became of an own line's post. A record belongs to the rows of its line
// in the transcript model and goes with the last of them.
//
// The machines' names come from reverse lookups (reverselookup.h). Records of lines from one
// address share one MachineName; the book keeps it only while some record names it, so a name
// goes with the last line from its address.

#include <QDateTime>
#include <QHash>
#include <QString>
#include <functional>
#include <memory>

class ReverseLookups;

struct MachineName {
    QString address; // as people write it (socketaddress.h)
    QString name;    // the verified name once found; empty while looked up or when there is none
    // The machine as the user sees it: its name when there is one, else its address.
    QString Shown() const { return name.isEmpty() ? address : name; }
};

struct LineRecord {
    enum class Kind { Received, Own };
    enum class Outcome { UnderWay, Delivered, NoReply, Failed };

    Kind kind = Kind::Own;
    QDateTime time; // arrival, or the send action
    // Received: the connection's peer, as the accept step returned it.
    std::shared_ptr<const MachineName> machine;
    // Own: the host it went to, what became of it, and the error box's text when it failed.
    QString host;
    Outcome outcome = Outcome::UnderWay;
    QString error;

    bool Undelivered() const
    {
        return kind == Kind::Own && (outcome == Outcome::NoReply || outcome == Outcome::Failed);
    }
};

// The tool tip of a line: the time (HH:MM:SS, local, with the date when not of today's date),
// the machine or the host, and for an own line what became of it.
QString LineToolTip(const LineRecord& record, const QDateTime& now);

// The names of the addresses that lines came from, each looked up once while it is named.
class MachineNames {
public:
    // Called when a name has come for some line's address.
    using NameFound = std::function<void(const MachineName&)>;

    // resolver: the system's unless a test gives its own (reverselookup.h).
    explicit MachineNames(NameFound found = {}, std::function<QByteArray(const QByteArray&)> resolver = {});
    ~MachineNames();

    // The entry of address (IPv4 or IPv6, as AddressText writes it), shared with the other lines
    // from it; a new one is queued for its lookup, or goes without a name when the queue is full.
    std::shared_ptr<MachineName> For(const QByteArray& address);
    // Addresses named by some line now.
    int Named();
    // The lookups' unit (for tests).
    ReverseLookups& Lookups() { return *FLookups; }

private:
    void Sweep();

    QHash<QByteArray, std::weak_ptr<MachineName>> FNames;
    int FSweepAt = 16;
    std::unique_ptr<ReverseLookups> FLookups;
    NameFound FFound;
};

