// The window's texts, byte for byte: each entry of the table against the text as it is shown.
// Letters beyond ASCII are spelled out as their UTF-8 bytes, so that the table's texts are
// checked to be UTF-8 whatever character set the compiler takes the sources in.

#include "windowtexts.h"

#include <QTest>

class tst_windowtexts : public QObject {
    Q_OBJECT
private slots:
    void texts_data();
    void texts();
};

void tst_windowtexts::texts_data()
{
    QTest::addColumn<QByteArray>("entry");
    QTest::addColumn<QByteArray>("text");
    using namespace windowtexts;
    // The error box and the start-up report.
    QTest::newRow("UnknownError") << QByteArray(UnknownError) << QByteArray("Unknown error");
    QTest::newRow("ApplicationError") << QByteArray(ApplicationError) << QByteArray("Application Error");
    QTest::newRow("StartupError") << QByteArray(StartupError) << QByteArray("Exception %1 in module %2.\n%3");
    QTest::newRow("OtherErrorClass") << QByteArray(OtherErrorClass) << QByteArray("Exception");
    // The transcript pane.
    QTest::newRow("InsertionError") << QByteArray(InsertionError) << QByteArray("RichEdit line insertion error");
    QTest::newRow("FromSeparator") << QByteArray(FromSeparator) << QByteArray(" > ");
    QTest::newRow("UndeliveredLines")
        << QByteArray(UndeliveredLines)
        << QByteArray("L\xC3\xADneas sin entregar: %1. La \xC3\xBAltima: \xC2\xAB%2\xC2\xBB, %3");
    QTest::newRow("UndeliveredNoReply") << QByteArray(UndeliveredNoReply) << QByteArray("sin respuesta");
    QTest::newRow("UndeliveredFailed") << QByteArray(UndeliveredFailed) << QByteArray("no entregada");
    // A line's tool tip.
    QTest::newRow("ReceivedAt") << QByteArray(ReceivedAt) << QByteArray("Recibida: ");
    QTest::newRow("ReceivedFrom") << QByteArray(ReceivedFrom) << QByteArray("\nDesde: ");
    QTest::newRow("SentAt") << QByteArray(SentAt) << QByteArray("Enviada: ");
    QTest::newRow("SentTo") << QByteArray(SentTo) << QByteArray("\nA: ");
    QTest::newRow("UnderWay") << QByteArray(UnderWay) << QByteArray("Envi\xC3\xA1ndose");
    QTest::newRow("Delivered") << QByteArray(Delivered) << QByteArray("Entregada");
    QTest::newRow("NoReply") << QByteArray(NoReply)
                             << QByteArray("Sin respuesta: la otra m\xC3\xA1quina cerr\xC3\xB3 sin contestar");
    QTest::newRow("NotDelivered") << QByteArray(NotDelivered) << QByteArray("No entregada: ");
    // The notification.
    QTest::newRow("NotificationApplication") << QByteArray(NotificationApplication) << QByteArray("Dirlako");
    QTest::newRow("LinesLastFrom") << QByteArray(LinesLastFrom) << QByteArray(" l\xC3\xADneas, la \xC3\xBAltima de ");
    QTest::newRow("OpenCaption") << QByteArray(OpenCaption) << QByteArray("Abrir");
    QTest::newRow("ReplyCaption") << QByteArray(ReplyCaption) << QByteArray("Responder");
    // The host box's offers and the window.
    QTest::newRow("OffersName") << QByteArray(OffersName) << QByteArray("M\xC3\xA1quinas");
    QTest::newRow("OnMachine") << QByteArray(OnMachine) << QByteArray(" en ");
    QTest::newRow("TitleUserBefore") << QByteArray(TitleUserBefore) << QByteArray("  <<");
    QTest::newRow("TitleUserAfter") << QByteArray(TitleUserAfter) << QByteArray(">>");
}

void tst_windowtexts::texts()
{
    QFETCH(QByteArray, entry);
    QFETCH(QByteArray, text);
    QCOMPARE(entry, text);
}

QTEST_APPLESS_MAIN(tst_windowtexts)
#include "tst_windowtexts.moc"
