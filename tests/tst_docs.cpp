// What the README and the manual page say of the program, held against the code and against
// each other wherever a fact can be checked: the logging categories (each one the program's
// sources define is named in both, and they name no other), that the rule each gives switches
// on a level the category leaves off, the ports they name, the version, and the manual page's
// environment variables in the README.
//
// A document names a logging category in the form of a rule that switches it on,
// "<category>.<level>=true", as QT_LOGGING_RULES takes it.

#include "protocol/frame.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QMap>
#include <QRegularExpression>
#include <QSet>
#include <QTest>

namespace {

const QString Source = QStringLiteral(DIRLAKO_SOURCE_DIR);

QByteArray Read(const QString& path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    return file.readAll();
}

QByteArray Readme() { return Read(Source + "/README.md"); }
QByteArray ManualPage() { return Read(Source + "/data/dirlako.1"); }

// Levels by rank, as a rule names them; a category's threshold is the lowest rank it has on.
const QStringList Levels = {"debug", "info", "warning", "critical"};

int RankOfMsgType(const QString& type)
{
    static const QMap<QString, int> ranks = {
        {"QtDebugMsg", 0}, {"QtInfoMsg", 1}, {"QtWarningMsg", 2}, {"QtCriticalMsg", 3}, {"QtFatalMsg", 4}};
    return ranks.value(type, -1);
}

// The C++ files the program is built from: every folder at the top of the tree that the build
// takes in (it has a CMakeLists.txt) but the tests, benchmarks and fuzz targets, with all below
// it but a build tree (a folder with a CMakeCache.txt). Build folders and copies of the tree
// beside the sources are not taken.
void CollectSources(const QString& folder, QStringList* files)
{
    const QDir dir(folder);
    if (dir.exists("CMakeCache.txt"))
        return;
    for (const QFileInfo& entry : dir.entryInfoList(QDir::Dirs | QDir::Files | QDir::NoDotAndDotDot)) {
        if (entry.isDir()) {
            if (!entry.fileName().startsWith('.'))
                CollectSources(entry.filePath(), files);
        } else if (entry.suffix() == "cpp" || entry.suffix() == "h") {
            files->append(entry.filePath());
        }
    }
}

QStringList ProgramSources()
{
    QStringList files;
    for (const QFileInfo& entry : QDir(Source).entryInfoList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        static const QSet<QString> notTheProgram = {"tests", "bench", "fuzz"};
        if (!notTheProgram.contains(entry.fileName()) && QFileInfo::exists(entry.filePath() + "/CMakeLists.txt"))
            CollectSources(entry.filePath(), &files);
    }
    return files;
}

// The logging categories that the program's sources define, each with its threshold: the
// rank of the lowest level on by default (the toolkit's default, debug, when none is given).
// An empty name when one is defined twice.
QMap<QString, int> DefinedCategories(QStringList* twice)
{
    static const QRegularExpression definition(
        "Q_LOGGING_CATEGORY\\s*\\(\\s*\\w+\\s*,\\s*\"([^\"]+)\"\\s*(?:,\\s*(\\w+)\\s*)?\\)");
    QMap<QString, int> categories;
    for (const QString& file : ProgramSources()) {
        auto match = definition.globalMatch(QString::fromUtf8(Read(file)));
        while (match.hasNext()) {
            const auto found = match.next();
            const QString name = found.captured(1);
            if (categories.contains(name))
                twice->append(name);
            categories.insert(name, found.captured(2).isEmpty() ? 0 : RankOfMsgType(found.captured(2)));
        }
    }
    return categories;
}

// The rules that switch a category on, "<category>.<level>=true", in a text: each category
// with the ranks of the levels it is switched on at.
QMultiMap<QString, int> RulesIn(const QByteArray& text)
{
    static const QRegularExpression rule("(?<![\\w.-])([A-Za-z][\\w.-]*?)\\.(debug|info|warning|critical)=true");
    QMultiMap<QString, int> rules;
    auto match = rule.globalMatch(QString::fromUtf8(text));
    while (match.hasNext()) {
        const auto found = match.next();
        rules.insert(found.captured(1), int(Levels.indexOf(found.captured(2))));
    }
    return rules;
}

// The TCP port numbers a text names: "port N" (across a line break too) and "N/tcp".
QSet<int> PortsIn(const QByteArray& text)
{
    static const QRegularExpression port("\\bport\\s+(\\d+)\\b|\\b(\\d+)/tcp\\b");
    QSet<int> ports;
    auto match = port.globalMatch(QString::fromUtf8(text));
    while (match.hasNext()) {
        const auto found = match.next();
        ports.insert((found.captured(1).isEmpty() ? found.captured(2) : found.captured(1)).toInt());
    }
    return ports;
}

QString Listed(QStringList names)
{
    names.sort();
    return names.isEmpty() ? QStringLiteral("none") : names.join(", ");
}

QString Listed(const QSet<int>& numbers)
{
    QList<int> sorted(numbers.begin(), numbers.end());
    std::sort(sorted.begin(), sorted.end());
    QStringList names;
    for (const int n : sorted)
        names.append(QString::number(n));
    return Listed(names);
}

} // namespace

class tst_docs : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void loggingCategories_data();
    void loggingCategories();
    void ports();
    void version_data();
    void version();
    void environmentInReadme();
};

void tst_docs::initTestCase()
{
    QVERIFY2(!Readme().isEmpty(), qPrintable(Source + "/README.md"));
    QVERIFY2(!ManualPage().isEmpty(), qPrintable(Source + "/data/dirlako.1"));
}

void tst_docs::loggingCategories_data()
{
    QTest::addColumn<QByteArray>("text");
    QTest::newRow("README") << Readme();
    QTest::newRow("manual page") << ManualPage();
}

void tst_docs::loggingCategories()
{
    QFETCH(QByteArray, text);
    QStringList twice;
    const QMap<QString, int> defined = DefinedCategories(&twice);
    QVERIFY2(!defined.isEmpty(), "no Q_LOGGING_CATEGORY found in the sources");
    QVERIFY2(twice.isEmpty(), qPrintable("defined more than once: " + Listed(twice)));

    const QMultiMap<QString, int> rules = RulesIn(text);
    QStringList unnamed, unknown, alreadyOn;
    for (const QString& name : defined.keys())
        if (!rules.contains(name))
            unnamed.append(name);
    for (auto rule = rules.cbegin(); rule != rules.cend(); ++rule) {
        if (!defined.contains(rule.key()))
            unknown.append(rule.key());
        else if (rule.value() >= defined.value(rule.key()))
            alreadyOn.append(rule.key() + "." + Levels[rule.value()]);
    }
    unknown.removeDuplicates();
    QVERIFY2(unnamed.isEmpty(), qPrintable("defined in the code, not named: " + Listed(unnamed)));
    QVERIFY2(unknown.isEmpty(), qPrintable("named, not defined in the code: " + Listed(unknown)));
    // A rule that switches on what is on already tells the reader nothing.
    QVERIFY2(alreadyOn.isEmpty(), qPrintable("rules for levels the category has on by default: " + Listed(alreadyOn)));
}

void tst_docs::ports()
{
    const QSet<int> readme = PortsIn(Readme());
    const QSet<int> manual = PortsIn(ManualPage());
    QVERIFY2(readme.contains(frame::MessagePort), qPrintable("README: " + Listed(readme)));
    QVERIFY2(readme == manual, qPrintable("README: " + Listed(readme) + "; manual page: " + Listed(manual)));
}

void tst_docs::version_data()
{
    QTest::addColumn<QByteArray>("text");
    QTest::addColumn<QString>("pattern");
    // The manual page's title line: .TH DIRLAKO 1 <date> "Dirlako <version>" ...
    QTest::newRow("manual page") << ManualPage() << QString("^\\.TH\\s+DIRLAKO\\s+1\\s+\\S+\\s+\"Dirlako ([^\"]+)\"");
    // The package the README installs.
    QTest::newRow("README") << Readme() << QString("\\bdirlako_([^_\\s]+)_amd64\\.deb\\b");
}

void tst_docs::version()
{
    QFETCH(QByteArray, text);
    QFETCH(QString, pattern);
    const QRegularExpression expression(pattern, QRegularExpression::MultilineOption);
    auto match = expression.globalMatch(QString::fromUtf8(text));
    QVERIFY2(match.hasNext(), qPrintable(pattern));
    while (match.hasNext())
        QCOMPARE(match.next().captured(1), QStringLiteral(DIRLAKO_VERSION));
}

void tst_docs::environmentInReadme()
{
    const QString manual = QString::fromUtf8(ManualPage());
    const qsizetype start = manual.indexOf("\n.SH ENVIRONMENT\n");
    QVERIFY2(start >= 0, "the manual page has no ENVIRONMENT section");
    const qsizetype end = manual.indexOf("\n.SH ", start + 1);
    const QString section = manual.mid(start, end < 0 ? -1 : end - start);

    // Each variable is the tag of a paragraph: .TP, then .B NAME.
    static const QRegularExpression variable("^\\.TP\\n\\.B\\s+([A-Z][A-Z0-9_]*)\\s*$", QRegularExpression::MultilineOption);
    QStringList variables, missing;
    auto match = variable.globalMatch(section);
    while (match.hasNext())
        variables.append(match.next().captured(1));
    QVERIFY2(variables.contains("QT_LOGGING_RULES"), qPrintable(Listed(variables)));
    const QByteArray readme = Readme();
    for (const QString& name : variables)
        if (!QRegularExpression("\\b" + name + "\\b").match(QString::fromUtf8(readme)).hasMatch())
            missing.append(name);
    QVERIFY2(missing.isEmpty(), qPrintable("in the manual page's ENVIRONMENT, not in the README: " + Listed(missing)));
}

QTEST_GUILESS_MAIN(tst_docs)
#include "tst_docs.moc"
