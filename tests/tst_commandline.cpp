// Splitting a command line into a started program's words, by the C run-time's rules.

#include "system/commandline.h"

#include <QTest>

// Feeds raw command lines to SplitCommandLine and compares the returned words as one whole list,
// so a missing, extra or merged word fails as surely as a wrong one. Each row of the data function
// becomes one run of the test function, which fetches the row's columns by name. The metatype
// declaration lets a list of byte arrays be such a column.
Q_DECLARE_METATYPE(QByteArrayList)

class tst_commandline : public QObject {
    Q_OBJECT
private slots:
    void splitCommandLine_data();
    void splitCommandLine();
};

void tst_commandline::splitCommandLine_data()
{
    QTest::addColumn<QByteArray>("line");
    QTest::addColumn<QByteArrayList>("words");

    using L = QByteArrayList;
    // The run-time's own examples, behind a program name.
    QTest::newRow("quoted word") << QByteArray(R"(p "a b c" d e)") << L{"p", "a b c", "d", "e"};
    QTest::newRow("escaped quote, quoted backslash") << QByteArray(R"(p "ab\"c" "\\" d)") << L{"p", "ab\"c", "\\", "d"};
    // The three backslashes stay three because b follows them, not a quote. Quotes in mid-word
    // only switch grouping on and off, so d"e f"g is one word.
    QTest::newRow("backslashes not before a quote") << QByteArray(R"(p a\\\b d"e f"g h)") << L{"p", "a\\\\\\b", "de fg", "h"};
    QTest::newRow("2n+1 backslashes and a quote") << QByteArray(R"(p a\\\"b c d)") << L{"p", "a\\\"b", "c", "d"};
    // Four backslashes give two, and the quote then opens a group that keeps the blank. With
    // three, as in the row above, one stays and the quote is literal.
    QTest::newRow("2n backslashes and a quote") << QByteArray(R"(p a\\\\"b c" d e)") << L{"p", "a\\\\b c", "d", "e"};
    QTest::newRow("double quote inside quotes stays quoted") << QByteArray(R"(p a"b"" c d)") << L{"p", "ab\" c d"};
    // The first quote opens, the next two give one literal quote, the last closes.
    QTest::newRow("four quotes") << QByteArray(R"(p """")") << L{"p", "\""};
    QTest::newRow("empty quoted word") << QByteArray(R"(p "" x)") << L{"p", "", "x"};
    QTest::newRow("unclosed quote") << QByteArray(R"(p "a  b)") << L{"p", "a  b"};
    QTest::newRow("trailing backslashes") << QByteArray(R"(p a\\ b\)") << L{"p", "a\\\\", "b\\"};
    QTest::newRow("tabs and runs of blanks") << QByteArray("p\ta \t  b  ") << L{"p", "a", "b"};
    // The program name: quotes group, backslashes are plain.
    QTest::newRow("quoted program name") << QByteArray(R"("C:\Program Files\x.exe" a)") << L{"C:\\Program Files\\x.exe", "a"};
    QTest::newRow("program name ignores escapes") << QByteArray(R"(C:\a\"b c" d)") << L{"C:\\a\\b c", "d"};
    // The program name is always a word, so an empty line gives one empty word, not an empty list.
    QTest::newRow("empty line") << QByteArray() << L{""};
    // The nudge with an empty host box and with shell characters.
    QTest::newRow("nudge, empty host") << QByteArray(R"(C:\WINNT\SYSTEM32\NET.EXE SEND  EP  CONECTATE A DIRLAKO!)")
                                       << L{"C:\\WINNT\\SYSTEM32\\NET.EXE", "SEND", "EP", "CONECTATE", "A", "DIRLAKO!"};
    QTest::newRow("shell characters are plain") << QByteArray("p $(reboot) `id` 'a b' ; | > ~")
                                                << L{"p", "$(reboot)", "`id`", "'a", "b'", ";", "|", ">", "~"};
}

void tst_commandline::splitCommandLine()
{
    QFETCH(QByteArray, line);
    QFETCH(QByteArrayList, words);
    const std::vector<QByteArray> got = SplitCommandLine(line);
    QCOMPARE(QByteArrayList(got.begin(), got.end()), words);
}

QTEST_APPLESS_MAIN(tst_commandline)
#include "tst_commandline.moc"
