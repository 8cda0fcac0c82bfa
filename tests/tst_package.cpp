// The Debian package: built by CPack from this build into a temporary folder, named as Debian
// names packages, with control fields that a package manager acts on, and unpacked with
// dpkg -x: the program (stripped), the messenger command, the desktop entry, the compressed
// manual page, the changelog and the copyright file. Both programs are built hardened, as
// hardening-check reads them; lintian finds no error in it, nor any of the tags below.

#include "tests/support/runtool.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>

#include <cstring>
#include <elf.h>
#include <memory>
#include <optional>

namespace {

constexpr int Bound = 120000;

ToolRun Run(const QString& program, const QStringList& arguments, const QString& folder = {})
{
    return RunTool(program, arguments, {.bound = Bound, .folder = folder});
}

// The names of the sections of a 64-bit ELF file; empty if it is not one.
QStringList ElfSections(const QString& path)
{
    QFile file(path);
    Elf64_Ehdr header;
    if (!file.open(QIODevice::ReadOnly) || file.read(reinterpret_cast<char*>(&header), sizeof header) != sizeof header
        || memcmp(header.e_ident, ELFMAG, SELFMAG) != 0 || header.e_ident[EI_CLASS] != ELFCLASS64
        || header.e_shentsize != sizeof(Elf64_Shdr))
        return {};
    const auto sectionAt = [&](int index, Elf64_Shdr& section) {
        return file.seek(qint64(header.e_shoff + quint64(index) * sizeof section))
            && file.read(reinterpret_cast<char*>(&section), sizeof section) == sizeof section;
    };
    Elf64_Shdr names;
    if (!sectionAt(header.e_shstrndx, names) || !file.seek(qint64(names.sh_offset)))
        return {};
    const QByteArray table = file.read(qint64(names.sh_size));
    QStringList sections;
    for (int i = 0; i < header.e_shnum; ++i) {
        Elf64_Shdr section;
        if (!sectionAt(i, section) || section.sh_name >= quint64(table.size()))
            return {};
        sections << QString::fromLatin1(table.constData() + section.sh_name);
    }
    return sections;
}

QByteArray Gunzip(const QString& path)
{
    const ToolRun run = Run("gzip", {"-d", "-c", path});
    return run.Finished && run.ExitCode == 0 ? run.Out : QByteArray();
}

} // namespace

class tst_package : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void fileName();
    void controlFields_data();
    void controlFields();
    void contents_data();
    void contents();
    void stripped_data();
    void stripped();
    void hardened_data();
    void hardened();
    void documentation();
    void lintianFindsNoError();
    void lintianTagAbsent_data();
    void lintianTagAbsent();

private:
    QString Unpacked(const QString& relative) const { return FDir->path() + "/root/" + relative; }
    // lintian's report with its informational tags, made once; empty without lintian.
    const QByteArray& LintianReport();

    std::unique_ptr<QTemporaryDir> FDir;
    QString FPackage;
    std::optional<QByteArray> FLintian;
};

void tst_package::initTestCase()
{
    if (QStandardPaths::findExecutable("dpkg-shlibdeps").isEmpty())
        QSKIP("dpkg-shlibdeps is not installed (Debian package dpkg-dev): no package can be built");
    FDir = std::make_unique<QTemporaryDir>();
    QVERIFY(FDir->isValid());
    const QString build = qEnvironmentVariable("DIRLAKO_BUILD_DIR");
    QVERIFY2(!build.isEmpty(), "DIRLAKO_BUILD_DIR is not set");
    // CPack's staging folder and the package go to the temporary folder, not the build's.
    const QString out = FDir->path() + "/out";
    const ToolRun cpack = Run(CPACK_COMMAND, {"-G", "DEB", "--config", build + "/CPackConfig.cmake", "-B", out},
                              FDir->path());
    QVERIFY2(cpack.Finished && cpack.ExitCode == 0, cpack.Out + cpack.Err);
    const QStringList packages = QDir(out).entryList({"*.deb"}, QDir::Files);
    QCOMPARE(packages.size(), 1);
    FPackage = out + u'/' + packages.first();

    const ToolRun unpack = Run("dpkg", {"-x", FPackage, FDir->path() + "/root"});
    QVERIFY2(unpack.Finished && unpack.ExitCode == 0, unpack.Err);
}

void tst_package::fileName()
{
    const ToolRun arch = Run("dpkg", {"--print-architecture"});
    QVERIFY(arch.Finished && arch.ExitCode == 0);
    QCOMPARE(QFileInfo(FPackage).fileName(),
             QStringLiteral("dirlako_%1_%2.deb").arg(DIRLAKO_VERSION, QString::fromLatin1(arch.Out.trimmed())));
}

void tst_package::controlFields_data()
{
    QTest::addColumn<QString>("field");
    QTest::addColumn<QString>("expected");
    QTest::addColumn<bool>("exact");
    QTest::newRow("Package") << "Package" << "dirlako" << true;
    QTest::newRow("Version") << "Version" << DIRLAKO_VERSION << true;
    QTest::newRow("Section") << "Section" << "net" << true;
    QTest::newRow("Maintainer") << "Maintainer" << "Dirlako developers <maintainers@dirlako.invalid>" << true;
    // smbclient for "Ep"; the Avahi daemon and its name service module for the presence.
    QTest::newRow("Recommends") << "Recommends" << "smbclient, avahi-daemon, libnss-mdns" << true;
    // A Wayland session runs the program natively with the toolkit's Wayland plugin.
    QTest::newRow("Suggests") << "Suggests" << "qt6-wayland" << true;
    // Computed from the libraries the program links: Qt's widgets and the C library at least.
    QTest::newRow("Depends Qt") << "Depends" << "libqt6widgets6" << false;
    QTest::newRow("Depends libc") << "Depends" << "libc6" << false;
    QTest::newRow("Depends Qt D-Bus") << "Depends" << "libqt6dbus6" << false;
    QTest::newRow("Description") << "Description" << "port 6711" << false;
}

void tst_package::controlFields()
{
    QFETCH(QString, field);
    QFETCH(QString, expected);
    QFETCH(bool, exact);
    const ToolRun run = Run("dpkg-deb", {"--field", FPackage, field});
    QVERIFY(run.Finished && run.ExitCode == 0);
    const QString value = QString::fromUtf8(run.Out).trimmed();
    if (exact)
        QCOMPARE(value, expected);
    else
        QVERIFY2(value.simplified().contains(expected), qPrintable(value));
}

void tst_package::contents_data()
{
    QTest::addColumn<QString>("path");
    QTest::addColumn<bool>("executable");
    QTest::newRow("program") << "usr/bin/dirlako" << true;
    QTest::newRow("messenger command") << "usr/lib/dirlako/root/WINNT/SYSTEM32/NET.EXE" << true;
    QTest::newRow("desktop entry") << "usr/share/applications/dirlako.desktop" << false;
    QTest::newRow("metainfo") << "usr/share/metainfo/invalid.dirlako.Dirlako.metainfo.xml" << false;
    QTest::newRow("icon") << "usr/share/icons/hicolor/48x48/apps/dirlako.png" << false;
    QTest::newRow("manual page") << "usr/share/man/man1/dirlako.1.gz" << false;
    QTest::newRow("copyright") << "usr/share/doc/dirlako/copyright" << false;
    QTest::newRow("changelog") << "usr/share/doc/dirlako/changelog.gz" << false;
}

void tst_package::contents()
{
    QFETCH(QString, path);
    QFETCH(bool, executable);
    const QFileInfo file(Unpacked(path));
    QVERIFY2(file.isFile(), qPrintable(path));
    QCOMPARE(file.isExecutable(), executable);
    QVERIFY(file.size() > 0);
}

void tst_package::stripped_data()
{
    QTest::addColumn<QString>("path");
    QTest::newRow("program") << "usr/bin/dirlako";
    QTest::newRow("messenger command") << "usr/lib/dirlako/root/WINNT/SYSTEM32/NET.EXE";
}

void tst_package::stripped()
{
    QFETCH(QString, path);
    const QStringList sections = ElfSections(Unpacked(path));
    QVERIFY2(sections.contains(".text"), qPrintable(sections.join(u' ')));
    QVERIFY2(!sections.contains(".symtab"), "symbol table left in");
    QVERIFY2(!sections.contains(".debug_info"), "debugging information left in");
}

void tst_package::hardened_data()
{
    stripped_data();
}

// Every check says "yes" or, where the binary cannot show it, "unknown": Debian 12's start
// files carry no control-flow note, so that check is left out (it would say "no" whatever the
// build does), and a stack clash check finds no probing instructions in code without large
// stack frames.
void tst_package::hardened()
{
    QFETCH(QString, path);
    const QString check = QStandardPaths::findExecutable("hardening-check");
    if (check.isEmpty())
        QSKIP("hardening-check is not installed (Debian package devscripts)");
    const ToolRun run = Run(check, {"--nocfprotection", Unpacked(path)});
    QVERIFY(run.Finished);
    const QString report = QString::fromUtf8(run.Out + run.Err);
    // One line a check, " <check>: <answer>"; "(ignored)" marks the one left out.
    const QRegularExpression answer(QStringLiteral("^ ([^:]+): (.*)$"), QRegularExpression::MultilineOption);
    int checks = 0;
    for (const QRegularExpressionMatch& line : answer.globalMatch(report)) {
        ++checks;
        const QString value = line.captured(2).trimmed();
        QVERIFY2(value.startsWith(QLatin1String("yes")) || value.startsWith(QLatin1String("unknown"))
                     || value.endsWith(QLatin1String("(ignored)")),
                 qPrintable(report));
    }
    QVERIFY2(checks >= 6, qPrintable(report));
    QVERIFY2(run.ExitCode == 0, qPrintable(report));
}

void tst_package::documentation()
{
    // Compressed as Debian wants them, and still readable.
    const QByteArray page = Gunzip(Unpacked("usr/share/man/man1/dirlako.1.gz"));
    QVERIFY(page.contains(".TH DIRLAKO 1"));
    QVERIFY(!QFileInfo::exists(Unpacked("usr/share/man/man1/dirlako.1")));

    const QByteArray changelog = Gunzip(Unpacked("usr/share/doc/dirlako/changelog.gz"));
    QVERIFY2(changelog.startsWith("dirlako (" DIRLAKO_VERSION ") "), changelog.left(80).constData());

    // The holder and a year, in the machine-readable field and in the notice.
    QFile copyright(Unpacked("usr/share/doc/dirlako/copyright"));
    QVERIFY(copyright.open(QIODevice::ReadOnly));
    const QString text = QString::fromUtf8(copyright.readAll());
    QVERIFY2(text.contains(QRegularExpression(QStringLiteral("^Copyright: \\d{4} the Dirlako developers$"),
                                              QRegularExpression::MultilineOption)),
             qPrintable(text));
    QVERIFY2(text.contains(QRegularExpression(QStringLiteral("^ Copyright \\d{4} the Dirlako developers\\. All rights reserved\\.$"),
                                              QRegularExpression::MultilineOption)),
             qPrintable(text));
}

const QByteArray& tst_package::LintianReport()
{
    if (!FLintian) {
        const QString lintian = QStandardPaths::findExecutable("lintian");
        FLintian.emplace();
        if (!lintian.isEmpty()) {
            const ToolRun run = Run(lintian, {"--display-info", "--fail-on", "error", FPackage});
            FLintian = run.Finished && run.ExitCode == 0 ? run.Out : "lintian failed: " + run.Out + run.Err;
        }
    }
    return *FLintian;
}

void tst_package::lintianFindsNoError()
{
    if (QStandardPaths::findExecutable("lintian").isEmpty())
        QSKIP("lintian is not installed");
    const QByteArray& report = LintianReport();
    QVERIFY2(!report.startsWith("lintian failed") && !report.contains("E: "), report.constData());
}

void tst_package::lintianTagAbsent_data()
{
    QTest::addColumn<QByteArray>("tag");
    QTest::newRow("copyright notice") << QByteArray("copyright-without-copyright-notice");
    QTest::newRow("fortify") << QByteArray("hardening-no-fortify-functions");
    QTest::newRow("bind now") << QByteArray("hardening-no-bindnow");
    QTest::newRow("relro") << QByteArray("hardening-no-relro");
    QTest::newRow("pie") << QByteArray("hardening-no-pie");
}

void tst_package::lintianTagAbsent()
{
    QFETCH(QByteArray, tag);
    if (QStandardPaths::findExecutable("lintian").isEmpty())
        QSKIP("lintian is not installed");
    const QByteArray& report = LintianReport();
    QVERIFY2(!report.startsWith("lintian failed"), report.constData());
    QVERIFY2(!report.contains(": " + tag), report.constData());
}

QTEST_GUILESS_MAIN(tst_package)
#include "tst_package.moc"
