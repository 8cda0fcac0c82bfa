// The installed tree: `cmake --install` of this build into a temporary prefix puts each file
// where a desktop looks for it; the desktop entry and the metainfo pass their validators; and
// the installed program starts from there, with the system root beside it (not the build
// tree's), and takes messages on port 6711.

#include "protocol/frame.h"
#include "tests/support/ownnamespaces.h"
#include "tests/support/postonce.h"
#include "tests/support/runtool.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QImageReader>
#include <QProcess>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>
#include <QXmlStreamReader>

#include <memory>

namespace {

constexpr int Bound = 60000;

const QString MetainfoId = QStringLiteral("invalid.dirlako.Dirlako");

ToolRun Run(const QString& program, const QStringList& arguments)
{
    return RunTool(program, arguments, {.bound = Bound});
}

// The keys of the [Desktop Entry] group, as the desktop entry format lays them out.
QMap<QString, QString> DesktopEntryKeys(const QString& path)
{
    QMap<QString, QString> keys;
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly | QIODevice::Text))
        return keys;
    bool inGroup = false;
    while (!file.atEnd()) {
        const QString line = QString::fromUtf8(file.readLine()).trimmed();
        if (line.isEmpty() || line.startsWith(u'#'))
            continue;
        if (line.startsWith(u'[')) {
            inGroup = line == QLatin1String("[Desktop Entry]");
            continue;
        }
        const qsizetype equals = line.indexOf(u'=');
        if (inGroup && equals > 0)
            keys.insert(line.left(equals).trimmed(), line.mid(equals + 1).trimmed());
    }
    return keys;
}

} // namespace

class tst_install : public QObject {
    Q_OBJECT
public:
    // Before the application: the installed program's port 6711 in a network of the test's own.
    static void initMain() { TestInOwnNetwork(); }

private slots:
    void initTestCase();
    void installedFiles_data();
    void installedFiles();
    void icons_data();
    void icons();
    void desktopEntry_data();
    void desktopEntry();
    void desktopEntryValidates();
    void metainfo_data();
    void metainfo();
    void metainfoSummary_data();
    void metainfoSummary();
    void metainfoValidates();
    void manualPage();
    void installedProgramStarts();

private:
    QString Installed(const QString& relative) const { return FPrefix->path() + u'/' + relative; }
    QString MetainfoPath() const { return Installed("share/metainfo/" + MetainfoId + ".metainfo.xml"); }

    std::unique_ptr<QTemporaryDir> FPrefix;
};

void tst_install::initTestCase()
{
    FPrefix = std::make_unique<QTemporaryDir>();
    QVERIFY(FPrefix->isValid());
    const QString build = qEnvironmentVariable("DIRLAKO_BUILD_DIR");
    QVERIFY2(!build.isEmpty(), "DIRLAKO_BUILD_DIR is not set");
    const ToolRun install = Run(CMAKE_COMMAND, {"--install", build, "--prefix", FPrefix->path()});
    QVERIFY2(install.Finished && install.ExitCode == 0, install.Out + install.Err);
}

void tst_install::installedFiles_data()
{
    QTest::addColumn<QString>("path");
    QTest::addColumn<bool>("executable");
    QTest::newRow("program") << "bin/dirlako" << true;
    QTest::newRow("messenger command") << "lib/dirlako/root/WINNT/SYSTEM32/NET.EXE" << true;
    QTest::newRow("desktop entry") << "share/applications/dirlako.desktop" << false;
    QTest::newRow("metainfo") << "share/metainfo/" + MetainfoId + ".metainfo.xml" << false;
    QTest::newRow("manual page") << "share/man/man1/dirlako.1" << false;
    QTest::newRow("icon 32") << "share/icons/hicolor/32x32/apps/dirlako.png" << false;
    QTest::newRow("icon 48") << "share/icons/hicolor/48x48/apps/dirlako.png" << false;
    QTest::newRow("icon scalable") << "share/icons/hicolor/scalable/apps/dirlako.svg" << false;
}

void tst_install::installedFiles()
{
    QFETCH(QString, path);
    QFETCH(bool, executable);
    const QFileInfo file(Installed(path));
    QVERIFY2(file.isFile(), qPrintable(file.filePath()));
    QCOMPARE(file.isExecutable(), executable);
    QVERIFY(file.size() > 0);
}

void tst_install::icons_data()
{
    QTest::addColumn<QString>("path");
    QTest::addColumn<QSize>("size");
    QTest::newRow("32") << "share/icons/hicolor/32x32/apps/dirlako.png" << QSize(32, 32);
    QTest::newRow("48") << "share/icons/hicolor/48x48/apps/dirlako.png" << QSize(48, 48);
}

void tst_install::icons()
{
    QFETCH(QString, path);
    QFETCH(QSize, size);
    QImageReader reader(Installed(path));
    QCOMPARE(reader.format(), QByteArray("png"));
    const QImage image = reader.read();
    QVERIFY2(!image.isNull(), qPrintable(reader.errorString()));
    QCOMPARE(image.size(), size);
    // Drawn from the picture, not an empty canvas: opaque in the middle, transparent in the
    // corner that the rounded square leaves out.
    QCOMPARE(image.pixelColor(size.width() / 2, size.height() / 2).alpha(), 255);
    QCOMPARE(image.pixelColor(0, 0).alpha(), 0);
}

void tst_install::desktopEntry_data()
{
    QTest::addColumn<QString>("key");
    QTest::addColumn<QString>("value");
    QTest::newRow("Type") << "Type" << "Application";
    QTest::newRow("Name") << "Name" << "Dirlako";
    QTest::newRow("Exec") << "Exec" << "dirlako";
    QTest::newRow("Icon") << "Icon" << "dirlako";
    QTest::newRow("Terminal") << "Terminal" << "false";
    // The program completes the start-up notification (tst_startup), so launchers may wait for it.
    QTest::newRow("StartupNotify") << "StartupNotify" << "true";
    QTest::newRow("Categories") << "Categories" << "Network;InstantMessaging;";
}

void tst_install::desktopEntry()
{
    QFETCH(QString, key);
    QFETCH(QString, value);
    const QMap<QString, QString> keys = DesktopEntryKeys(Installed("share/applications/dirlako.desktop"));
    QCOMPARE(keys.value(key), value);
    // One line that says what the program is for.
    const QString comment = keys.value("Comment");
    QVERIFY(!comment.isEmpty() && !comment.contains(u'\n'));
}

void tst_install::desktopEntryValidates()
{
    const QString validator = QStandardPaths::findExecutable("desktop-file-validate");
    if (validator.isEmpty())
        QSKIP("desktop-file-validate is not installed (Debian package desktop-file-utils)");
    const ToolRun run = Run(validator, {Installed("share/applications/dirlako.desktop")});
    QVERIFY(run.Finished);
    // It reports errors and hints alike on standard output; a clean entry gets no line at all.
    QVERIFY2(run.ExitCode == 0 && run.Out.isEmpty(), run.Out + run.Err);
}

void tst_install::metainfo_data()
{
    QTest::addColumn<QString>("element");
    QTest::addColumn<QString>("attribute");
    QTest::addColumn<QString>("value");
    // The id is the file's name; the launchable names the installed desktop entry.
    QTest::newRow("id") << "id" << "" << MetainfoId;
    QTest::newRow("launchable") << "launchable" << "" << "dirlako.desktop";
    QTest::newRow("launchable type") << "launchable" << "type" << "desktop-id";
    QTest::newRow("name") << "name" << "" << "Dirlako";
    QTest::newRow("metadata licence") << "metadata_license" << "" << "CC0-1.0";
    QTest::newRow("project licence") << "project_license" << "" << "LicenseRef-proprietary";
    QTest::newRow("content rating") << "content_rating" << "type" << "oars-1.1";
    QTest::newRow("release is the project's version") << "release" << "version" << DIRLAKO_VERSION;
}

void tst_install::metainfo()
{
    QFETCH(QString, element);
    QFETCH(QString, attribute);
    QFETCH(QString, value);
    QFile file(MetainfoPath());
    QVERIFY(file.open(QIODevice::ReadOnly));
    QXmlStreamReader xml(&file);
    QStringList found;
    QString description;
    bool screenshots = false;
    while (!xml.atEnd()) {
        if (!xml.readNext() || !xml.isStartElement())
            continue;
        const QString name = xml.name().toString();
        screenshots = screenshots || name == QLatin1String("screenshots");
        if (name == QLatin1String("description")) {
            description = xml.readElementText(QXmlStreamReader::IncludeChildElements).simplified();
        } else if (name == element) {
            found << (attribute.isEmpty() ? xml.readElementText().trimmed()
                                          : xml.attributes().value(attribute).toString());
        }
    }
    QVERIFY2(!xml.hasError(), qPrintable(xml.errorString()));
    QCOMPARE(found, QStringList{value});
    // Nothing is hosted: no screenshot address. The description says which port to open.
    QVERIFY(!screenshots);
    QVERIFY2(description.contains("TCP") && description.contains("6711"), qPrintable(description));
    const QString launched = Installed("share/applications/dirlako.desktop");
    QVERIFY(QFileInfo::exists(launched));
}

void tst_install::metainfoSummary_data()
{
    QTest::addColumn<QString>("language");
    QTest::newRow("untranslated") << QString();
    QTest::newRow("Spanish") << "es";
}

// A software centre shows the summary in the user's language, a menu the desktop entry's
// comment: the two say the same, in each language the entry has.
void tst_install::metainfoSummary()
{
    QFETCH(QString, language);
    QFile file(MetainfoPath());
    QVERIFY(file.open(QIODevice::ReadOnly));
    QXmlStreamReader xml(&file);
    QStringList summaries;
    while (!xml.atEnd()) {
        if (xml.readNext() && xml.isStartElement() && xml.name() == QLatin1String("summary")
            && xml.attributes().value("xml:lang") == language)
            summaries << xml.readElementText().trimmed();
    }
    QVERIFY2(!xml.hasError(), qPrintable(xml.errorString()));
    const QMap<QString, QString> keys = DesktopEntryKeys(Installed("share/applications/dirlako.desktop"));
    const QString comment = keys.value(language.isEmpty() ? QStringLiteral("Comment") : "Comment[" + language + "]");
    QVERIFY(!comment.isEmpty());
    QCOMPARE(summaries, QStringList{comment});
}

void tst_install::metainfoValidates()
{
    const QString validator = QStandardPaths::findExecutable("appstream-util");
    if (validator.isEmpty())
        QSKIP("appstream-util is not installed (Debian package appstream-util)");
    // The relaxed validator: the strict one asks for a home page and screenshots, which wait
    // for a public address (see the comment in the metainfo).
    const ToolRun run = Run(validator, {"validate-relax", "--nonet", MetainfoPath()});
    QVERIFY(run.Finished);
    QVERIFY2(run.ExitCode == 0, run.Out + run.Err);
}

void tst_install::manualPage()
{
    const QString page = Installed("share/man/man1/dirlako.1");
    QFile file(page);
    QVERIFY(file.open(QIODevice::ReadOnly));
    const QByteArray source = file.readAll();
    // What a reader looks for: what it does, that it takes no options, the port, what "Ep"
    // needs, what the environment switches, and the exit codes.
    for (const char* section : {".SH NAME", ".SH SYNOPSIS", ".SH DESCRIPTION", ".SH OPTIONS",
                                ".SH NETWORK", ".SH ENVIRONMENT", ".SH EXIT STATUS"})
        QVERIFY2(source.contains(section), section);
    QVERIFY(source.contains("6711"));
    QVERIFY(source.contains("smbclient"));

    const QString man = QStandardPaths::findExecutable("man");
    if (man.isEmpty())
        QSKIP("man is not installed: the page was not rendered");
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert("MANWIDTH", "80");
    const ToolRun render =
        RunTool(man, {"--warnings", "-E", "UTF-8", "-l", page}, {.bound = Bound, .environment = environment});
    QVERIFY(render.Finished);
    const QByteArray text = render.Out;
    const QByteArray warnings = render.Err;
    QCOMPARE(render.ExitCode, 0);
    QVERIFY2(warnings.isEmpty(), warnings.constData());
    QVERIFY(text.contains("DIRLAKO(1)"));
}

void tst_install::installedProgramStarts()
{
    QProcess program;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert("QT_QPA_PLATFORM", "offscreen");
    environment.insert("QT_LOGGING_RULES", "dirlako.start.debug=true");
    program.setProcessEnvironment(environment);
    // Started from somewhere else than the build tree, so that nothing is found by accident.
    program.setWorkingDirectory(FPrefix->path());
    program.start(Installed("bin/dirlako"), {});
    QVERIFY(program.waitForStarted(Bound));
    auto stop = qScopeGuard([&] {
        program.terminate();
        if (!program.waitForFinished(Bound)) {
            program.kill();
            program.waitForFinished(Bound);
        }
    });

    QByteArray log;
    const QRegularExpression rootLine(QStringLiteral("^dirlako\\.start: system root (.*)$"),
                                      QRegularExpression::MultilineOption);
    QRegularExpressionMatch match;
    QTRY_VERIFY_WITH_TIMEOUT((log += program.readAllStandardError(),
                              match = rootLine.match(QString::fromLocal8Bit(log)), match.hasMatch())
                                 || program.state() == QProcess::NotRunning,
                             Bound);
    QVERIFY2(match.hasMatch(), log.constData());
    const QString root = match.captured(1).trimmed();
    QCOMPARE(QFileInfo(root).canonicalFilePath(), QFileInfo(Installed("lib/dirlako/root")).canonicalFilePath());
    QVERIFY(QFileInfo(root + "/WINNT/SYSTEM32/NET.EXE").isExecutable());

    // It listens: a line posted to 6711 is answered.
    PostOutcome posted;
    auto post = [&] {
        posted = PostOnce("127.0.0.1", "instalado", "hola");
        return posted.Delivered;
    };
    QTRY_VERIFY2_WITH_TIMEOUT(post() || program.state() == QProcess::NotRunning, posted.Error.constData(), Bound);
    QCOMPARE(posted.Reply, frame::Reply());
    QCOMPARE(program.state(), QProcess::Running);
}

QTEST_GUILESS_MAIN(tst_install)
#include "tst_install.moc"
