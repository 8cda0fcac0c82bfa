/*
 * Keeps two queues and shows them to views as one list: the machines take the first rows, the
 * network peers the rows after them. A peer's model row is therefore its place in FPeers plus the
 * number of machines, and it shifts whenever a machine is added or dropped. Each change of the row
 * count or order stands between the matching begin and end calls, which attached views need to
 * keep their indexes right. MachineRow and PeerRow find the existing entry first, so that an
 * update does not make a duplicate.
 */
#include "app/hostoffers.h"

HostOffers::HostOffers(QObject* parent) : QAbstractListModel(parent) {}

int HostOffers::MachineRow(const QString& host) const
{
    for (size_t i = 0; i < FMachines.size(); ++i)
        if (FMachines[i].compare(host, Qt::CaseInsensitive) == 0)
            return int(i);
    return -1;
}

int HostOffers::PeerRow(const QString& key) const
{
    // Keys compare exactly, case included, unlike the machines' names.
    for (size_t i = 0; i < FPeers.size(); ++i)
        if (FPeers[i].key == key)
            return int(i);
    return -1;
}

void HostOffers::AddMachine(const QString& host)
{
    if (host.isEmpty())
        return;
    const int row = MachineRow(host);
    // Handled apart from the move below: the model refuses to move a row onto its own place.
    if (row == 0) {
        // Already the newest; it shows as it was written last.
        if (FMachines[0] != host) {
            FMachines[0] = host;
            emit dataChanged(index(0), index(0));
        }
        return;
    }
    if (row > 0) {
        // With a, b, c listed, adding "C" moves row 2 to row 0 and gives C, a, b.
        beginMoveRows(QModelIndex(), row, row, QModelIndex(), 0);
        FMachines.erase(FMachines.begin() + row);
        FMachines.push_front(host);
        endMoveRows();
        // The move tells views only of the new order; the spelling may have changed too, as from
        // "c" to "C".
        emit dataChanged(index(0), index(0));
        return;
    }
    // Room is made before the insertion, so the list does not exceed its limit even briefly: with
    // 50 machines, row 49 goes first.
    if (int(FMachines.size()) >= MachineLimit) {
        const int last = int(FMachines.size()) - 1;
        beginRemoveRows(QModelIndex(), last, last);
        FMachines.pop_back();
        endRemoveRows();
    }
    beginInsertRows(QModelIndex(), 0, 0);
    FMachines.push_front(host);
    endInsertRows();
}

void HostOffers::RenameMachine(const QString& from, const QString& to)
{
    const int row = MachineRow(from);
    if (row < 0 || to.isEmpty())
        return;
    const int other = MachineRow(to);
    // The new name is already listed in another row: that row stays where it is and the old one
    // goes. When only the case differs, both searches find the same row and it is rewritten below.
    if (other >= 0 && other != row) {
        beginRemoveRows(QModelIndex(), row, row);
        FMachines.erase(FMachines.begin() + row);
        endRemoveRows();
        return;
    }
    FMachines[row] = to;
    emit dataChanged(index(row), index(row));
}

void HostOffers::SetNetworkPeer(const QString& key, const QString& shown, const QString& fill, const QString& hostName)
{
    const int found = PeerRow(key);
    // Looked for before the limit is checked, so that known peers can still be updated when the
    // list is full.
    if (found >= 0) {
        FPeers[found] = Peer{key, shown, fill, hostName};
        const QModelIndex at = index(int(FMachines.size()) + found);
        emit dataChanged(at, at);
        return;
    }
    // A peer turned away here is not remembered; it gets a row only if it is set again once there
    // is room.
    if (int(FPeers.size()) >= NetworkPeerLimit)
        return;
    const int row = int(FMachines.size() + FPeers.size());
    beginInsertRows(QModelIndex(), row, row);
    FPeers.push_back(Peer{key, shown, fill, hostName});
    endInsertRows();
}

void HostOffers::RemoveNetworkPeer(const QString& key)
{
    const int found = PeerRow(key);
    if (found < 0)
        return;
    const int row = int(FMachines.size()) + found;
    beginRemoveRows(QModelIndex(), row, row);
    FPeers.erase(FPeers.begin() + found);
    endRemoveRows();
}

bool HostOffers::Matches(int row, const QString& prefix) const
{
    if (row < 0 || row >= rowCount())
        return false;
    if (row < int(FMachines.size()))
        return FMachines[row].startsWith(prefix, Qt::CaseInsensitive);
    // Peers are found by what the user sees or by host name; the fill text is not searched.
    const Peer& peer = FPeers[row - FMachines.size()];
    return peer.shown.startsWith(prefix, Qt::CaseInsensitive) || peer.hostName.startsWith(prefix, Qt::CaseInsensitive);
}

int HostOffers::rowCount(const QModelIndex& parent) const
{
    // A flat list: rows have no children, so a valid parent has none.
    return parent.isValid() ? 0 : int(FMachines.size() + FPeers.size());
}

QVariant HostOffers::data(const QModelIndex& index, int role) const
{
    if (!index.isValid() || index.row() >= rowCount())
        return {};
    const int row = index.row();
    if (row < int(FMachines.size())) {
        switch (role) {
        // A machine has just one text, which serves as shown text, fill and host name alike.
        case Qt::DisplayRole:
        case FillRole:
        case HostNameRole:
            return FMachines[row];
        case NetworkRole:
            return false;
        default:
            return {};
        }
    }
    const Peer& peer = FPeers[row - FMachines.size()];
    switch (role) {
    case Qt::DisplayRole:
        return peer.shown;
    case FillRole:
        return peer.fill;
    case HostNameRole:
        return peer.hostName;
    case NetworkRole:
        return true;
    default:
        return {};
    }
}

QHash<int, QByteArray> HostOffers::roleNames() const
{
    QHash<int, QByteArray> names = QAbstractListModel::roleNames();
    names.insert(FillRole, "fill");
    names.insert(HostNameRole, "hostName");
    names.insert(NetworkRole, "network");
    return names;
}
