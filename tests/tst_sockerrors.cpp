// The socket layer's texts: the numbers that POSIX errors are reported under, the text of every
// number, and which errors of a connection attempt mean that the peer could not be reached; the
// failures without a number; the status texts with their levels.

#include "sockerrors.h"
#include "status.h"

#include <QTest>
#include <cerrno>

// Checks fixed tables against the socket error and status functions. Qt Test calls a slot ending
// in _data first to fill a table, then the slot of the same name once per row, which fetches the
// columns by name. The literal wording of numbered errors is settled by texts(); fromErrno()
// builds on that and compares against sockerrors::Text instead of repeating the strings. The
// metatype declaration lets a Status travel through a table column. No state passes between the
// slots, so each can be run alone.
Q_DECLARE_METATYPE(Status)

class tst_sockerrors : public QObject {
    Q_OBJECT
private slots:
    // Qt Test pairs the slots by name: renaming one of a pair without the other leaves the test
    // without its rows.
    void texts_data();
    void texts();
    void fromErrno_data();
    void fromErrno();
    void failures_data();
    void failures();
    void statuses_data();
    void statuses();
};

// The expected strings are written out in full, not built from the number, so that a change to the
// separator or the wording shows. The comparison is byte for byte: capitals count, as in "No route
// to Host".
void tst_sockerrors::texts_data()
{
    // Values must be streamed in the order and with the exact types of the columns. The texts are
    // wrapped in QByteArray because Qt Test stores a bare string literal as a QString, which would
    // not match the column.
    QTest::addColumn<int>("number");
    QTest::addColumn<QByteArray>("text");
    QTest::newRow("10004") << 10004 << QByteArray("10004:Interrupted system call");
    QTest::newRow("10009") << 10009 << QByteArray("10009:Bad file number");
    QTest::newRow("10013") << 10013 << QByteArray("10013:Permission denied");
    QTest::newRow("10014") << 10014 << QByteArray("10014:Bad address");
    QTest::newRow("10022") << 10022 << QByteArray("10022:Invalid argument");
    QTest::newRow("10024") << 10024 << QByteArray("10024:Too many open files");
    QTest::newRow("10035") << 10035 << QByteArray("10035:Operation would block");
    QTest::newRow("10036") << 10036 << QByteArray("10036:Operation now in progress");
    QTest::newRow("10037") << 10037 << QByteArray("10037:Operation already in progress");
    QTest::newRow("10038") << 10038 << QByteArray("10038:Socket operation on non-socket");
    QTest::newRow("10039") << 10039 << QByteArray("10039:Destination address required");
    QTest::newRow("10040") << 10040 << QByteArray("10040:Message too long");
    QTest::newRow("10041") << 10041 << QByteArray("10041:Wrong protocol type for socket");
    QTest::newRow("10042") << 10042 << QByteArray("10042:Bad protocol option");
    QTest::newRow("10043") << 10043 << QByteArray("10043:Protocol not supported");
    QTest::newRow("10044") << 10044 << QByteArray("10044:Socket type not supported");
    QTest::newRow("10045") << 10045 << QByteArray("10045:Operation not supported on socket");
    QTest::newRow("10046") << 10046 << QByteArray("10046:Protocol family not supported");
    QTest::newRow("10047") << 10047 << QByteArray("10047:Address family not supported by protocol family");
    QTest::newRow("10048") << 10048 << QByteArray("10048:Address already in use");
    QTest::newRow("10049") << 10049 << QByteArray("10049:Can't assign requested address");
    QTest::newRow("10050") << 10050 << QByteArray("10050:Network is down");
    QTest::newRow("10051") << 10051 << QByteArray("10051:Network is unreachable");
    QTest::newRow("10052") << 10052 << QByteArray("10052:Network dropped connection or reset");
    QTest::newRow("10053") << 10053 << QByteArray("10053:Software caused connection abort");
    QTest::newRow("10054") << 10054 << QByteArray("10054:Connection reset by peer");
    QTest::newRow("10055") << 10055 << QByteArray("10055:No buffer space available");
    QTest::newRow("10056") << 10056 << QByteArray("10056:Socket is already connected");
    QTest::newRow("10057") << 10057 << QByteArray("10057:Socket is not connected");
    QTest::newRow("10058") << 10058 << QByteArray("10058:Can't send after socket shutdown");
    QTest::newRow("10059") << 10059 << QByteArray("10059:Too many references, can't splice");
    QTest::newRow("10060") << 10060 << QByteArray("10060:Connection timed out");
    QTest::newRow("10061") << 10061 << QByteArray("10061:Connection refused");
    QTest::newRow("10062") << 10062 << QByteArray("10062:Too many levels of symbolic links");
    QTest::newRow("10063") << 10063 << QByteArray("10063:File name too long");
    QTest::newRow("10064") << 10064 << QByteArray("10064:Host is down");
    QTest::newRow("10065") << 10065 << QByteArray("10065:No route to Host");
    QTest::newRow("10066") << 10066 << QByteArray("10066:Directory not empty");
    QTest::newRow("10067") << 10067 << QByteArray("10067:Too many processes");
    QTest::newRow("10068") << 10068 << QByteArray("10068:Too many users");
    QTest::newRow("10069") << 10069 << QByteArray("10069:Disc quota exceeded");
    QTest::newRow("10070") << 10070 << QByteArray("10070:Stale NFS file handle");
    QTest::newRow("10071") << 10071 << QByteArray("10071:Too many levels of remote in path");
    QTest::newRow("10091") << 10091 << QByteArray("10091:Network subsystem is unavailable");
    QTest::newRow("10092") << 10092 << QByteArray("10092:Incompatible version of WINSOCK.DLL");
    QTest::newRow("10093") << 10093 << QByteArray("10093:Successful WSAStartup not yet performed");
    QTest::newRow("11001") << 11001 << QByteArray("11001:Host not found");
    QTest::newRow("11002") << 11002 << QByteArray("11002:Non-Authoritative Host not found");
    QTest::newRow("11003") << 11003 << QByteArray("11003:Non-Recoverable error: FORMERR, REFUSED, NOTIMP");
    QTest::newRow("11004") << 11004 << QByteArray("11004:Valid name, no data record of requested type");
    // A number without a row gets a fallback text that has no "number:" prefix and ends in the
    // number instead. The rows probe each side of the table and a gap: 10000 lies below 10004,
    // 10072 between 10071 and 10091, and 11005 just past 11004.
    QTest::newRow("below the table") << 10000 << QByteArray("Unknown Error No. 10000");
    QTest::newRow("between rows") << 10072 << QByteArray("Unknown Error No. 10072");
    QTest::newRow("above the table") << 11005 << QByteArray("Unknown Error No. 11005");
    // An errno that is not translated ends up in the same fallback. The expected text has the 2
    // written out, so this row relies on ENOENT being 2, as it is on Linux.
    QTest::newRow("an errno without a counterpart") << ENOENT << QByteArray("Unknown Error No. 2");
}

void tst_sockerrors::texts()
{
    QFETCH(int, number);
    QFETCH(QByteArray, text);
    QCOMPARE(sockerrors::Text(number), text);
}

// The left column uses the errno names because their values differ between systems, while the
// reported numbers are fixed. The last column is the answer when no address family is given;
// fromErrno() derives the IPv6 answer from it.
void tst_sockerrors::fromErrno_data()
{
    QTest::addColumn<int>("posixErrno");
    QTest::addColumn<int>("number");
    QTest::addColumn<bool>("unreachable");
    // The peer cannot be reached: the attempt simply failed.
    QTest::newRow("ECONNREFUSED") << ECONNREFUSED << 10061 << true;
    QTest::newRow("ENETUNREACH") << ENETUNREACH << 10051 << true;
    QTest::newRow("EHOSTUNREACH") << EHOSTUNREACH << 10065 << true;
    QTest::newRow("ETIMEDOUT") << ETIMEDOUT << 10060 << true;
    QTest::newRow("ENETDOWN") << ENETDOWN << 10050 << true;
    QTest::newRow("EHOSTDOWN") << EHOSTDOWN << 10064 << true;
    // The peer has gone: no socket component shuts its own side down, so EPIPE is its reset.
    QTest::newRow("ECONNRESET") << ECONNRESET << 10054 << false;
    // Two errnos share 10054, so the translation cannot be reversed: from the number alone a
    // caller cannot tell EPIPE from ECONNRESET.
    QTest::newRow("EPIPE") << EPIPE << 10054 << false;
    QTest::newRow("ESHUTDOWN") << ESHUTDOWN << 10058 << false;
    QTest::newRow("EAGAIN") << EAGAIN << 10035 << false;
    // A non-blocking connect reports EINPROGRESS while the attempt is still under way. Counting it
    // as unreachable would give up on a peer that may yet answer.
    QTest::newRow("EINPROGRESS") << EINPROGRESS << 10036 << false;
    QTest::newRow("EINTR") << EINTR << 10004 << false;
    QTest::newRow("EACCES") << EACCES << 10013 << false;
    QTest::newRow("EMFILE") << EMFILE << 10024 << false;
    QTest::newRow("EADDRINUSE") << EADDRINUSE << 10048 << false;
    // The one row whose answer depends on the family: false here, but true once fromErrno() asks
    // again with AF_INET6.
    QTest::newRow("EADDRNOTAVAIL") << EADDRNOTAVAIL << 10049 << false;
    QTest::newRow("ECONNABORTED") << ECONNABORTED << 10053 << false;
    QTest::newRow("ENOBUFS") << ENOBUFS << 10055 << false;
    QTest::newRow("ENOTCONN") << ENOTCONN << 10057 << false;
    // No counterpart: reported under its own number.
    QTest::newRow("ENOENT") << ENOENT << ENOENT << false;
    // ENOMEM passes through unchanged like ENOENT, which shows that the pass-through is not
    // special to one errno.
    QTest::newRow("ENOMEM") << ENOMEM << ENOMEM << false;
    // Zero stays zero and is not a failure to reach the peer. For its text the test asks just that
    // TextOfErrno(0) and Text(0) agree, without fixing the wording.
    QTest::newRow("no error") << 0 << 0 << false;
}

// A failed QCOMPARE returns from the slot, so a wrong number hides the later checks of that row,
// while the other rows still run.
void tst_sockerrors::fromErrno()
{
    QFETCH(int, posixErrno);
    QFETCH(int, number);
    QFETCH(bool, unreachable);
    QCOMPARE(sockerrors::FromErrno(posixErrno), number);
    // The text must be that of the translated number, not of the raw errno: ECONNREFUSED becomes
    // 10061 and so reads "10061:Connection refused". For ENOENT both are the same, giving "Unknown
    // Error No. 2".
    QCOMPARE(sockerrors::TextOfErrno(posixErrno), sockerrors::Text(number));
    // Without a family the answer has to be the IPv4 one, so EADDRNOTAVAIL must give false here.
    QCOMPARE(sockerrors::MeansUnreachable(posixErrno), unreachable);
    // The same over IPv6, where no address to connect from (IPv6 switched off) is one more way
    // of not reaching the peer; over IPv4 it means the local ports are used up.
    QCOMPARE(sockerrors::MeansUnreachable(posixErrno, AF_INET6), unreachable || posixErrno == EADDRNOTAVAIL);
}

// These failures have no number to look them up by, so the named constants themselves are compared
// with their literal wording. Each row carries its constant's name, which is what a failure report
// shows.
void tst_sockerrors::failures_data()
{
    QTest::addColumn<QByteArray>("entry");
    QTest::addColumn<QByteArray>("text");
    using namespace sockerrors;
    QTest::newRow("SetupFailed") << QByteArray(SetupFailed) << QByteArray("Initializaton of windows sockets failed");
    QTest::newRow("HostLookupTimedOut") << QByteArray(HostLookupTimedOut) << QByteArray("Host Lookup Timed Out");
    QTest::newRow("HostLookupCanceled") << QByteArray(HostLookupCanceled) << QByteArray("Host Lookup Canceled");
    QTest::newRow("AlreadyConnected") << QByteArray(AlreadyConnected) << QByteArray("Already connected");
    // Capitals differ between similar entries: "Timed out" here, but "Timed Out" for the host
    // lookup. Making them uniform in the constants would fail this table.
    QTest::newRow("ConnectionTimedOut") << QByteArray(ConnectionTimedOut) << QByteArray("Connection Timed out");
    QTest::newRow("ConnectionCanceled") << QByteArray(ConnectionCanceled) << QByteArray("Connection Canceled");
    QTest::newRow("ConnectionFailed") << QByteArray(ConnectionFailed) << QByteArray("Connection Failed");
    QTest::newRow("NullRemoteAddress") << QByteArray(NullRemoteAddress) << QByteArray("Null Remote Address");
    QTest::newRow("SendAborted") << QByteArray(SendAborted) << QByteArray("Socket send aborted");
    QTest::newRow("RangeCheckError") << QByteArray(RangeCheckError) << QByteArray("Range check error");
    QTest::newRow("AcceptingCanceled") << QByteArray(AcceptingCanceled) << QByteArray("Accepting Canceled");
    QTest::newRow("DataConnectionFailed") << QByteArray(DataConnectionFailed)
                                          << QByteArray("Error creating Data Connection");
}

// Nothing is called here: the constants were already read when the table was filled. Comparing as
// QByteArray compares contents, not pointers.
void tst_sockerrors::failures()
{
    QFETCH(QByteArray, entry);
    QFETCH(QByteArray, text);
    QCOMPARE(entry, text);
}

// The count column is passed to StatusText along with the status and stays empty for a status that
// shows none. The level is 8 except for SendingBuffer, RequestCloseSocket and Accepting, which
// have 4.
void tst_sockerrors::statuses_data()
{
    QTest::addColumn<Status>("status");
    QTest::addColumn<QByteArray>("count");
    QTest::addColumn<QByteArray>("text");
    QTest::addColumn<int>("level");
    QTest::newRow("Create") << Status::Create << QByteArray() << QByteArray("Create") << 8;
    QTest::newRow("InitializingWinsock") << Status::InitializingWinsock << QByteArray()
                                         << QByteArray("Initializing Winsock") << 8;
    QTest::newRow("Connecting") << Status::Connecting << QByteArray() << QByteArray("Connecting") << 8;
    QTest::newRow("ResolveHost") << Status::ResolveHost << QByteArray() << QByteArray("Resolve Host") << 8;
    QTest::newRow("TimerOn") << Status::TimerOn << QByteArray() << QByteArray("Timer On") << 8;
    QTest::newRow("TimerOff") << Status::TimerOff << QByteArray() << QByteArray("Timer Off") << 8;
    QTest::newRow("TimerTriggered") << Status::TimerTriggered << QByteArray() << QByteArray("Timer Triggered") << 8;
    QTest::newRow("Write") << Status::Write << QByteArray() << QByteArray("Write") << 8;
    QTest::newRow("SendingBuffer") << Status::SendingBuffer << QByteArray() << QByteArray("Sending Buffer") << 4;
    // The one row with a count. It is handed over as text, not as a number, and is placed in
    // parentheses with a space on both sides: "16" gives "Read( 16 )".
    QTest::newRow("Read") << Status::Read << QByteArray("16") << QByteArray("Read( 16 )") << 8;
    QTest::newRow("Disconnecting") << Status::Disconnecting << QByteArray() << QByteArray("Disconnecting") << 8;
    QTest::newRow("RequestCloseSocket") << Status::RequestCloseSocket << QByteArray()
                                        << QByteArray("Request Close Socket") << 4;
    QTest::newRow("Canceling") << Status::Canceling << QByteArray() << QByteArray("Canceling") << 8;
    QTest::newRow("DataAvailable") << Status::DataAvailable << QByteArray() << QByteArray("Data Available") << 8;
    // The row name follows the enumerator while the expected text has spaces between the words, so
    // a text derived from the enumerator's name would not pass.
    QTest::newRow("LookingUpErrorMessage") << Status::LookingUpErrorMessage << QByteArray()
                                           << QByteArray("Looking Up Error Message") << 8;
    QTest::newRow("Destroy") << Status::Destroy << QByteArray() << QByteArray("Destroy") << 8;
    QTest::newRow("Listening") << Status::Listening << QByteArray() << QByteArray("Listening") << 8;
    QTest::newRow("Accepting") << Status::Accepting << QByteArray() << QByteArray("Accepting") << 4;
}

void tst_sockerrors::statuses()
{
    QFETCH(Status, status);
    QFETCH(QByteArray, count);
    QFETCH(QByteArray, text);
    QFETCH(int, level);
    // The count is passed for every row, so this also checks that an empty one leaves no
    // parentheses behind: Write gives just "Write".
    QCOMPARE(StatusText(status, count), text);
    // The level is looked up from the status alone; the count has no influence on it.
    QCOMPARE(StatusInfo(status).level, level);
}

// Runs without an application object, which is enough because the calls under test need no event
// loop. The moc include below it is needed because the Q_OBJECT class is defined in this source
// file.
QTEST_APPLESS_MAIN(tst_sockerrors)
#include "tst_sockerrors.moc"
