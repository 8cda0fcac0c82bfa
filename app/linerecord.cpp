/*
 * Writes the tool tips of lines and keeps the table of machine names that their records share. For
 * hands out one entry per address and queues its lookup; when a name arrives, the callback writes
 * it into that same entry, so every record holding it shows the name from then on. The table holds
 * weak pointers only, so the records alone keep an entry alive, and Sweep clears out those that
 * have expired.
 */
#include "linerecord.h"

#include "reverselookup.h"
#include "windowtexts.h"


namespace {

QString Time(const QDateTime& time, const QDateTime& now)
{
    const QDateTime local = time.toLocalTime();
    // Both dates are taken in local time, so a line from 23:59 shows its date as soon as local
    // midnight has passed.
    if (local.date() == now.toLocalTime().date())
        return local.toString(QStringLiteral("HH:mm:ss"));
    return local.toString(QStringLiteral("dd/MM/yyyy HH:mm:ss"));
}

QString Outcome(const LineRecord& record)
{
    switch (record.outcome) {
    case LineRecord::Outcome::UnderWay:
        return QString::fromUtf8(windowtexts::UnderWay);
    case LineRecord::Outcome::Delivered:
        return QString::fromUtf8(windowtexts::Delivered);
    case LineRecord::Outcome::NoReply:
        return QString::fromUtf8(windowtexts::NoReply);
    case LineRecord::Outcome::Failed:
        return QString::fromUtf8(windowtexts::NotDelivered) + record.error;
    }
    return {};
}

} // namespace

QString LineToolTip(const LineRecord& record, const QDateTime& now)
{
    if (record.kind == LineRecord::Kind::Received) {
        const QString machine = record.machine ? record.machine->Shown() : QString();
        return QString::fromUtf8(windowtexts::ReceivedAt) + Time(record.time, now) +
               QString::fromUtf8(windowtexts::ReceivedFrom) + machine;
    }
    return QString::fromUtf8(windowtexts::SentAt) + Time(record.time, now) +
           QString::fromUtf8(windowtexts::SentTo) + record.host +
           QLatin1Char('\n') + Outcome(record);
}

MachineNames::MachineNames(NameFound found, std::function<QByteArray(const QByteArray&)> resolver) : FFound(std::move(found))
{
    FLookups = std::make_unique<ReverseLookups>([this](const QByteArray& address, const QByteArray& name) {
        // An address missing from the table yields an empty weak pointer, whose lock gives null
        // just as an expired one does.
        const auto entry = FNames.value(address).lock();
        // The lines from it may have gone meanwhile, and the name with them.
        if (!entry || name.isEmpty())
            return;
        entry->name = QString::fromUtf8(name);
        if (FFound)
            FFound(*entry);
    }, std::move(resolver));
}

// Defined here because the header only declares ReverseLookups, and deleting it needs the full
// type.
MachineNames::~MachineNames() = default;

std::shared_ptr<MachineName> MachineNames::For(const QByteArray& address)
{
    if (auto known = FNames.value(address).lock())
        return known;
    auto entry = std::make_shared<MachineName>();
    entry->address = QString::fromLatin1(address);
    Sweep();
    // Replaces an expired entry of the same address. It comes before the queueing so that the
    // callback finds the entry.
    FNames.insert(address, entry);
    // A full queue: this address goes without a name.
    FLookups->Queue(address);
    return entry;
}

int MachineNames::Named()
{
    // A threshold of 0 makes the sweep below run whatever the table's size, so that only live
    // entries are counted.
    FSweepAt = 0;
    Sweep();
    return int(FNames.size());
}

void MachineNames::Sweep()
{
    // Entries whose lines have all gone are dropped now and then: the table stays within twice
    // the addresses named at the last sweep.
    if (FNames.size() < FSweepAt)
        return;
    for (auto it = FNames.begin(); it != FNames.end();)
        it = it->expired() ? FNames.erase(it) : std::next(it);
    // With 30 entries left, the next sweep waits until there are 60; with 5 left, until 16, so
    // small tables are not scanned for each new address.
    FSweepAt = std::max<qsizetype>(16, 2 * FNames.size());
}
