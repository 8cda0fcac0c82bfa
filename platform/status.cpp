/*
 * Finds the text and level of a Status by using its value as the index into one constant table, so
 * the enum and the table must change together.
 */
#include "status.h"

namespace {

// In the order of enum Status.
constexpr StatusEntry Table[] = {
    {"Create", 8},
    {"Initializing Winsock", 8},
    {"Connecting", 8},
    {"Resolve Host", 8},
    {"Timer On", 8},
    {"Timer Off", 8},
    {"Timer Triggered", 8},
    {"Write", 8},
    {"Sending Buffer", 4},
    {"Read( ", 8, " )"},
    {"Disconnecting", 8},
    {"Request Close Socket", 4},
    {"Canceling", 8},
    {"Data Available", 8},
    {"Looking Up Error Message", 8},
    {"Destroy", 8},
    {"Listening", 8},
    {"Accepting", 4},
};
// Catches a missing or surplus entry, but not two entries swapped.
static_assert(std::size(Table) == static_cast<size_t>(Status::Accepting) + 1);

} // namespace

const StatusEntry& StatusInfo(Status s)
{
    return Table[static_cast<int>(s)];
}

QByteArray StatusText(Status s, const QByteArray& count)
{
    const StatusEntry& entry = StatusInfo(s);
    // For Read, a count of "12" gives "Read( 12 )".
    return entry.text + count + entry.afterCount;
}
