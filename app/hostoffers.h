#pragma once
// The machines that the host box offers: one list with two sources.
//
// - This run's machines (AddMachine): each host that a post was delivered to and each sender's
//   machine, newest first, each once (host names compare without regard to case), at most
//   MachineLimit; the oldest goes when a further one comes.
// - Copies found on the network (SetNetworkPeer, RemoveNetworkPeer), after this run's
//   machines, in the order they were found, at most NetworkPeerLimit at once.
//
// Each row shows its text (Qt::DisplayRole) and has the text that goes into the box when it is
// chosen (FillRole). A typed prefix matches a row when the row's shown text or its host name
// starts with it, case aside. Kept in memory only.

#include <QAbstractListModel>
#include <QString>
#include <deque>

class HostOffers : public QAbstractListModel {
    Q_OBJECT
public:
    static constexpr int MachineLimit = 50;
    // A network that announces more copies than this at once offers the first ones only.
    static constexpr int NetworkPeerLimit = 256;

    enum Role {
        FillRole = Qt::UserRole + 1, // QString: what goes into the host box
        HostNameRole,                // QString: the machine's name, matched as the shown text is
        NetworkRole,                 // bool: found on the network, not one of this run's machines
    };

    explicit HostOffers(QObject* parent = nullptr);

    // A machine of this run: a host that a post was delivered to, or a sender's machine. An
    // empty host is none.
    void AddMachine(const QString& host);
    // A copy found on the network under key, shown as shown (for example "ana en pcb"),
    // filling the box with fill when chosen. The same key again updates its row in place.
    void SetNetworkPeer(const QString& key, const QString& shown, const QString& fill, const QString& hostName);
    void RemoveNetworkPeer(const QString& key);

    // Whether the row is offered for what is typed: its shown text or host name starts with
    // prefix, case aside. An empty prefix matches every row.
    bool Matches(int row, const QString& prefix) const;

    int rowCount(const QModelIndex& parent = QModelIndex()) const override;
    QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;
    QHash<int, QByteArray> roleNames() const override;

private:
    struct Peer {
        QString key, shown, fill, hostName;
    };
    int MachineRow(const QString& host) const;
    int PeerRow(const QString& key) const; // the row among the peers, not in the model

    std::deque<QString> FMachines; // newest first
    std::deque<Peer> FPeers;       // in the order they were found
};
