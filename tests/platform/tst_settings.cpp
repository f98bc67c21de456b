/*
 * Tests a JSON settings store: typed reads with their defaults, change signals, private file
 * permissions, keeping broken and hand-edited files, following symbolic links, and replacing the
 * file through an unfinished file beside it. Each test builds its own folder in a QTemporaryDir,
 * opens a Settings on a path there and checks what is left on disk. Writes that must fail or die
 * part way run in a child copy of this test program. writeInChild starts writeUnderFilter with the
 * path and a set of Filter bits in the environment. That child installs a seccomp filter so chosen
 * system calls fail or kill it, and the parent then inspects the child's merged output and the
 * folder.
 */
#include "platform/Settings.h"

#include "platform/Logging.h"
#include "support/ChildProcess.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include <QProcess>
#include <QRegularExpression>

#include <cstddef>
#include <fcntl.h>
#include <functional>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/syscall.h>

// QTest runs each slot as a test case; a _data slot gives the rows of the slot after it.
// writeUnderFilter is also run on its own in child processes.
class TestSettings : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void valueTypesSurviveARestart();
    void missingKeysGiveDefaults();
    void fileIsPrivate();
    void unreadableFileIsKeptAside();
    void changesAreSignalledOnce();
    void typedReadsCarryTheirDefaults_data();
    void typedReadsCarryTheirDefaults();
    void typedWritesUseTheStoredKeys();
    void mistypedValueIsNamedAndGivesTheDefault_data();
    void mistypedValueIsNamedAndGivesTheDefault();
    void mistypedValueStaysUntilTheSettingChanges();
    void onlyOurOwnUnfinishedWritesAreRemoved();
    void aWriteCutShortLeavesOnlyOurOwnName_data();
    void aWriteCutShortLeavesOnlyOurOwnName();
    void aLinkedFileStaysALink();
    void chainsOfLinksAreFollowedToTheirEnd_data();
    void chainsOfLinksAreFollowedToTheirEnd();
    void aLinkIsReadFromTheFolderItIsReallyIn_data();
    void aLinkIsReadFromTheFolderItIsReallyIn();
    void aWriteLeavesNothingBeside_data();
    void aWriteLeavesNothingBeside();
    void writeUnderFilter();
};

namespace {
using Read = std::function<QVariant(const Settings &)>;
} // namespace
// Registers the reader callback type so a QTest data column can hold it and QFETCH can copy it
// back out.
Q_DECLARE_METATYPE(Read)

namespace {
// An empty optional becomes an invalid QVariant, so a row can expect QVariant() for "nothing
// stored" and a string otherwise.
QVariant optional(const std::optional<QString> &value)
{
    return value ? QVariant(*value) : QVariant();
}

// A file beside the settings, `ageSeconds` old.
void makeFile(const QString &path, int ageSeconds, const QByteArray &content = "{\"half\":")
{
    QFile file(path);
    // QVERIFY returns from this helper when it fails, which is why the helper returns void; the
    // failure is recorded, but the calling test goes on.
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write(content);
    // Flushed before the time is set: bytes still buffered would be written when the file closes,
    // moving the modification time back to now and losing the age.
    QVERIFY(file.flush());
    QVERIFY(file.setFileTime(QDateTime::currentDateTime().addSecs(-ageSeconds),
                             QFileDevice::FileModificationTime));
}

QStringList filesIn(const QString &folder)
{
    // Hidden is needed for the dot-prefixed unfinished files, and System for broken links
    // (dangling or looping), which QDir otherwise leaves out. The list is sorted so it compares
    // with sorted expectations.
    QStringList names = QDir(folder).entryList(QDir::Files | QDir::Hidden | QDir::System);
    names.sort();
    return names;
}

QByteArray contentOf(const QString &path)
{
    QFile file(path);
    // A file that cannot be opened (missing, or a link loop) reads as empty bytes.
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// The name a write of ours gives its file beside "settings.json".
const QRegularExpression ourName(QStringLiteral("^\\.settings\\.json\\.olvara-unfinished-[a-z0-9]{12}$"));

// A person's copies beside the settings: never touched, whatever their age.
const QStringList personsCopies{
    QStringLiteral("settings.json.backup"), QStringLiteral("settings.json.before"),
    QStringLiteral("settings.json.old123"), QStringLiteral("settings.json.aZ09xQ")};

// What the child's kernel does to its settings write (see writeUnderFilter()).
enum Filter { dieAtRename = 1, noUnnamedFiles = 2, failDataSync = 4, failRename = 8, failFolderSync = 16 };

// Filters the system calls of this process for good: rename ends it (as a crash at the worst
// moment would), and/or an unnamed file (O_TMPFILE) is refused as file systems without them do.
bool installFilter(int filter)
{
#if defined(__x86_64__)
    constexpr quint32 arch = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
    constexpr quint32 arch = AUDIT_ARCH_AARCH64;
#else
    // On other architectures no filter is built; writeUnderFilter then prints NO-FILTER and the
    // parent tests skip.
    return false;
#endif
    // statement builds a BPF instruction with no jumps. jumpIfEqual compares the accumulator with
    // k and skips `ifEqual` instructions when they match, `otherwise` instructions when they
    // don't.
    const auto statement = [](quint16 code, quint32 k) { return sock_filter{code, 0, 0, k}; };
    const auto jumpIfEqual = [](quint32 k, quint8 ifEqual, quint8 otherwise) {
        return sock_filter{BPF_JMP | BPF_JEQ | BPF_K, ifEqual, otherwise, k};
    };
    const sock_filter allow = statement(BPF_RET | BPF_K, SECCOMP_RET_ALLOW);
    const sock_filter kill = statement(BPF_RET | BPF_K, SECCOMP_RET_KILL_PROCESS);
    // The program first loads the call's architecture. On a match the jump skips the allow and
    // goes on to the checks; any other architecture hits the allow, since its call numbers would
    // not mean the same.
    QList<sock_filter> program{statement(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
                               jumpIfEqual(arch, 1, 0), allow};
    // Each check loads the call number. On a match it falls into `then`; otherwise it jumps over
    // then.size() instructions to the next check, so `then` must be counted exactly.
    const auto onCall = [&](quint32 number, const QList<sock_filter> &then) {
        program.append(statement(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)));
        program.append(jumpIfEqual(number, 0, quint8(then.size())));
        program.append(then);
    };
    // With dieAtRename every rename variant kills the whole process, as a crash at the rename
    // would. __NR_rename does not exist on every architecture (aarch64 lacks it), hence the guard.
    if (filter & dieAtRename) {
#ifdef __NR_rename
        onCall(__NR_rename, {kill});
#endif
        onCall(__NR_renameat, {kill});
        onCall(__NR_renameat2, {kill});
    }
    // A disk that reports an error where it matters.
    const QList<sock_filter> ioError{statement(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EIO)};
    // An fdatasync or fsync that is checked returns EIO without running, as if the file's data or
    // its folder had not reached the disk.
    if (filter & failDataSync)
        onCall(__NR_fdatasync, ioError);
    if (filter & failFolderSync)
        onCall(__NR_fsync, ioError);
    // Each rename returns EXDEV and renames nothing. If dieAtRename were set too, its kill check
    // comes first in the program and wins.
    if (filter & failRename) {
        const QList<sock_filter> crossDevice{statement(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EXDEV)};
#ifdef __NR_rename
        onCall(__NR_rename, crossDevice);
#endif
        onCall(__NR_renameat, crossDevice);
        onCall(__NR_renameat2, crossDevice);
    }
    // O_TMPFILE includes the O_DIRECTORY bit, so that bit is masked out; otherwise opening a plain
    // directory would be refused too. A zero result jumps over the return to the next check, so
    // ordinary opens go on. Any other result fails the open with EOPNOTSUPP, and the code under
    // test has to use a named file.
    if (filter & noUnnamedFiles) {
        // openat's flags: the low half of its third argument (little-endian).
        onCall(__NR_openat,
               {statement(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, args) + 2 * sizeof(quint64)),
                statement(BPF_ALU | BPF_AND | BPF_K, O_TMPFILE & ~O_DIRECTORY), jumpIfEqual(0, 1, 0),
                statement(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EOPNOTSUPP)});
    }
    // Any call that no check matched is allowed.
    program.append(allow);
    sock_fprog fprog{quint16(program.size()), program.data()};
    // An unprivileged process may install a seccomp filter only after setting no_new_privs. The
    // filter then holds for the rest of the process and any children.
    return prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
           prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &fprog) == 0;
}

// What the parent learns from one child: whether it died by a signal (as the kill filter makes it
// die), and everything it printed.
struct ChildRun
{
    bool crashed = false;
    QString output;
};

// Runs writeUnderFilter() in a child: it stores "k" = 2 in the settings at `path` under `filter`;
// its output and log.
ChildRun writeInChild(const QString &path, int filter)
{
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    // writeUnderFilter reads these two variables. A non-empty filter value is what makes it run
    // instead of skipping.
    env.insert(QStringLiteral("OLVARA_SETTINGS_CHILD"), QString::number(filter));
    env.insert(QStringLiteral("OLVARA_SETTINGS_PATH"), path);
    QProcess child;
    child.setProcessChannelMode(QProcess::MergedChannels); // its log lines too
    child.setProcessEnvironment(env);
    child.start(QCoreApplication::applicationFilePath(), {QStringLiteral("writeUnderFilter")});
    // A child that hangs gives crashed = false and this text, so the caller's checks fail and show
    // it.
    if (!OlvaraTest::hasEnded(child, 30000))
        return {false, QStringLiteral("the child did not end")};
    // CrashExit covers death by signal, which is how SECCOMP_RET_KILL_PROCESS ends the child. The
    // output holds both channels because of the merged mode.
    return {child.exitStatus() == QProcess::CrashExit, QString::fromUtf8(child.readAllStandardOutput())};
}
} // namespace

void TestSettings::valueTypesSurviveARestart()
{
    QTemporaryDir dir;
    // The "sub" folder does not exist yet, so the first write has to create it.
    const QString path = dir.filePath(QStringLiteral("sub/settings.json"));
    {
        // This instance is destroyed at the end of the block, so the second one reads the values
        // back from disk, not from memory.
        Settings s(path);
        QVERIFY(s.setValue(QStringLiteral("bridgeEnabled"), false));
        QVERIFY(s.setValue(QStringLiteral("bridgeName"), QStringLiteral("Desk")));
        QVERIFY(s.setValue(QStringLiteral("count"), 42));
        QVERIFY(s.setValue(QStringLiteral("record.v1"), QJsonArray{QJsonObject{{QStringLiteral("a"), 1}}}));
    }
    Settings s(path);
    QVERIFY(s.value(QStringLiteral("bridgeEnabled")).isBool());
    QCOMPARE(s.boolValue(QStringLiteral("bridgeEnabled"), true), false);
    QCOMPARE(s.stringValue(QStringLiteral("bridgeName")), QStringLiteral("Desk"));
    // JSON keeps numbers as doubles, so the stored 42 reads back as 42.0.
    QCOMPARE(s.doubleValue(QStringLiteral("count")), 42.0);
    QCOMPARE(
        s.value(QStringLiteral("record.v1")).toArray().first().toObject().value(QStringLiteral("a")).toInt(),
        1);
}

void TestSettings::missingKeysGiveDefaults()
{
    QTemporaryDir dir;
    Settings s(dir.filePath(QStringLiteral("settings.json")));
    QCOMPARE(s.boolValue(QStringLiteral("bridgeEnabled"), true), true);
    QVERIFY(!s.contains(QStringLiteral("bridgeEnabled")));
    // A value of another type reads as absent, as a stored string "false" must not read as true.
    s.setValue(QStringLiteral("flag"), QStringLiteral("false"));
    QCOMPARE(s.boolValue(QStringLiteral("flag"), true), true);
    QVERIFY(s.remove(QStringLiteral("flag")));
    QVERIFY(!s.contains(QStringLiteral("flag")));
}

void TestSettings::fileIsPrivate()
{
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("settings.json"));
    Settings s(path);
    s.setValue(QStringLiteral("k"), 1);
    // Only the group and other read bits are checked; both must be clear.
    QCOMPARE(QFile(path).permissions() & (QFileDevice::ReadOther | QFileDevice::ReadGroup),
             QFileDevice::Permissions());
}

void TestSettings::unreadableFileIsKeptAside()
{
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("settings.json"));
    QFile f(path);
    QVERIFY(f.open(QIODevice::WriteOnly));
    f.write("{ not json");
    f.close();
    Settings s(path);
    QVERIFY(!s.contains(QStringLiteral("k")));
    // After the first write, the unreadable text must sit in exactly one settings.json.broken-*
    // file, byte for byte.
    s.setValue(QStringLiteral("k"), 1);
    const auto aside = QDir(dir.path()).entryList({QStringLiteral("settings.json.broken-*")});
    QCOMPARE(aside.size(), 1);
    QFile kept(dir.filePath(aside.first()));
    QVERIFY(kept.open(QIODevice::ReadOnly));
    QCOMPARE(kept.readAll(), QByteArray("{ not json"));
}

void TestSettings::changesAreSignalledOnce()
{
    QTemporaryDir dir;
    Settings s(dir.filePath(QStringLiteral("settings.json")));
    QSignalSpy spy(&s, &Settings::valueChanged);
    s.setValue(QStringLiteral("k"), true);
    // Setting the same value again emits nothing: true, true, false gives two signals, one for the
    // first true and one for the false.
    s.setValue(QStringLiteral("k"), true);
    s.setValue(QStringLiteral("k"), false);
    QCOMPARE(spy.count(), 2);
}

// Each row: the key as it stands in the file, what is stored there (undefined: nothing), and what
// the typed read gives.
void TestSettings::typedReadsCarryTheirDefaults_data()
{
    QTest::addColumn<QString>("key");
    QTest::addColumn<QJsonValue>("stored");
    QTest::addColumn<Read>("read");
    QTest::addColumn<QVariant>("expected");

    const Read bridgeName = [](const Settings &s) { return QVariant(s.bridgeName()); };
    const Read bridgeEnabled = [](const Settings &s) { return QVariant(s.bridgeEnabled()); };
    const Read memorySync = [](const Settings &s) { return QVariant(s.memorySyncEnabled()); };
    const Read maxConnections = [](const Settings &s) { return QVariant(s.inboundMCPMaxConnections()); };
    // An undefined value means the row stores nothing, so the read sees the key as absent.
    const QJsonValue absent(QJsonValue::Undefined);
    const QString maxKey = QStringLiteral("chat.olvara.bridge.inbound-mcp.max-connections");

    QTest::newRow("name absent") << "bridgeName" << absent << bridgeName << QVariant("My Computer");
    QTest::newRow("name not text") << "bridgeName" << QJsonValue(5) << bridgeName << QVariant("My Computer");
    QTest::newRow("name empty") << "bridgeName" << QJsonValue("") << bridgeName << QVariant("");
    QTest::newRow("name stored") << "bridgeName" << QJsonValue("Desk") << bridgeName << QVariant("Desk");
    QTest::newRow("stored name absent")
        << "bridgeName" << absent << Read([](const Settings &s) { return optional(s.storedBridgeName()); })
        << QVariant();
    QTest::newRow("enabled absent") << "bridgeEnabled" << absent << bridgeEnabled << QVariant(true);
    QTest::newRow("enabled as text") << "bridgeEnabled" << QJsonValue("false") << bridgeEnabled
                                     << QVariant(true);
    QTest::newRow("enabled off") << "bridgeEnabled" << QJsonValue(false) << bridgeEnabled << QVariant(false);
    QTest::newRow("memory sync absent") << "memorySyncEnabled" << absent << memorySync << QVariant(false);
    QTest::newRow("memory sync as text")
        << "memorySyncEnabled" << QJsonValue("true") << memorySync << QVariant(false);
    QTest::newRow("memory sync on") << "memorySyncEnabled" << QJsonValue(true) << memorySync
                                    << QVariant(true);
    QTest::newRow("bridge id absent")
        << "bridgeId" << absent << Read([](const Settings &s) { return optional(s.bridgeId()); })
        << QVariant();
    QTest::newRow("account e-mail absent")
        << "accountEmail" << absent << Read([](const Settings &s) { return QVariant(s.accountEmail()); })
        << QVariant("");
    QTest::newRow("relay host stored")
        << "relayHost" << QJsonValue("127.0.0.1:8787")
        << Read([](const Settings &s) { return optional(s.relayHost()); }) << QVariant("127.0.0.1:8787");
    QTest::newRow("personality absent")
        << "activePersonalityId" << absent
        << Read([](const Settings &s) { return QVariant(s.activePersonalityId()); }) << QVariant("default");
    QTest::newRow("web origin absent")
        << "chat.olvara.bridge.inbound-mcp.allowed-web-origin" << absent
        << Read([](const Settings &s) { return QVariant(s.inboundMCPAllowedWebOrigin()); })
        << QVariant("https://claude.ai");
    QTest::newRow("silence stored") << "chat.olvara.bridge.inbound-mcp.silence-all" << QJsonValue(true)
                                    << Read([](const Settings &s) {
                                           return QVariant(s.inboundMCPSilenceAll());
                                       })
                                    << QVariant(true);
    QTest::newRow("connections absent") << maxKey << absent << maxConnections << QVariant(256);
    QTest::newRow("connections stored") << maxKey << QJsonValue(3) << maxConnections << QVariant(3);
    // Zero and 2e6 are numbers yet both read as 256, so the typed read accepts only a range that
    // lies between them; the text "5" also gives 256.
    QTest::newRow("connections zero") << maxKey << QJsonValue(0) << maxConnections << QVariant(256);
    QTest::newRow("connections too many") << maxKey << QJsonValue(2e6) << maxConnections << QVariant(256);
    QTest::newRow("connections as text") << maxKey << QJsonValue("5") << maxConnections << QVariant(256);
}

void TestSettings::typedReadsCarryTheirDefaults()
{
    QFETCH(QString, key);
    QFETCH(QJsonValue, stored);
    QFETCH(Read, read);
    QFETCH(QVariant, expected);
    QTemporaryDir dir;
    Settings s(dir.filePath(QStringLiteral("settings.json")));
    if (!stored.isUndefined())
        s.setValue(key, stored);
    QCOMPARE(read(s), expected);
}

void TestSettings::typedWritesUseTheStoredKeys()
{
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("settings.json"));
    {
        Settings s(path);
        QSignalSpy changed(&s, &Settings::valueChanged);
        QVERIFY(s.setBridgeName(QStringLiteral("Desk")));
        QVERIFY(s.setInboundMCPEnabled(true));
        QVERIFY(s.setAllowPersonalityHints(true));
        QVERIFY(s.setStartAtLogin(false));
        // One signal per typed setter, each carrying the stored key name. The file must then hold
        // exactly these four keys under their stored names (dotted names for the inbound-MCP and
        // personality switches) and nothing else.
        QCOMPARE(changed.count(), 4);
        QCOMPARE(changed.first().first().toString(), QStringLiteral("bridgeName"));
    }
    QFile file(path);
    QVERIFY(file.open(QIODevice::ReadOnly));
    const QJsonObject written = QJsonDocument::fromJson(file.readAll()).object();
    QCOMPARE(written, (QJsonObject{{QStringLiteral("bridgeName"), QStringLiteral("Desk")},
                                   {QStringLiteral("chat.olvara.bridge.inbound-mcp.enabled"), true},
                                   {QStringLiteral("chat.olvara.bridge.allow-personality-hints"), true},
                                   {QStringLiteral("startAtLogin"), false}}));
}

// A file the person edited by hand: each row's key holds `stored` as written in the file.
void TestSettings::mistypedValueIsNamedAndGivesTheDefault_data()
{
    QTest::addColumn<QByteArray>("file");
    QTest::addColumn<QString>("warning"); // empty: none
    QTest::addColumn<Read>("read");
    QTest::addColumn<QVariant>("expected");

    const Read bridgeEnabled = [](const Settings &s) { return QVariant(s.bridgeEnabled()); };
    // The row's warning is a template: %1 becomes the settings path before the comparison.
    QTest::newRow("switch as text")
        << QByteArray(R"({"bridgeEnabled": "false"})")
        << R"(Setting "bridgeEnabled" in %1 should be a boolean (true or false), not a string)"
        << bridgeEnabled << QVariant(true);
    QTest::newRow("switch as a bool")
        << QByteArray(R"({"bridgeEnabled": false})") << QString() << bridgeEnabled << QVariant(false);
    QTest::newRow("host as a number")
        << QByteArray(R"({"relayHost": 8787})")
        << R"(Setting "relayHost" in %1 should be a string, not a number)"
        << Read([](const Settings &s) { return optional(s.relayHost()); }) << QVariant();
    QTest::newRow("sync as null")
        << QByteArray(R"({"memorySyncEnabled": null})")
        << R"(Setting "memorySyncEnabled" in %1 should be a boolean (true or false), not null)"
        << Read([](const Settings &s) { return QVariant(s.memorySyncEnabled()); }) << QVariant(false);
    QTest::newRow("connections as text")
        << QByteArray(R"({"chat.olvara.bridge.inbound-mcp.max-connections": "5"})")
        << R"(Setting "chat.olvara.bridge.inbound-mcp.max-connections" in %1 should be a number, not a string)"
        << Read([](const Settings &s) { return QVariant(s.inboundMCPMaxConnections()); }) << QVariant(256);
    QTest::newRow("name as a list") << QByteArray(R"({"bridgeName": ["Desk"]})")
                                    << R"(Setting "bridgeName" in %1 should be a string, not an array)"
                                    << Read([](const Settings &s) { return QVariant(s.bridgeName()); })
                                    << QVariant("My Computer");
    // A ".v1" key holding text and an unknown key "mine" are both in the file, and the row expects
    // no warning for either.
    QTest::newRow("records are not scalar settings")
        << QByteArray(R"({"chat.olvara.bridge.agent-permissions.v1": "x", "mine": 1})") << QString()
        << bridgeEnabled << QVariant(true);
}

// Named once with the type it should have, read as its default, and the file kept as it is.
void TestSettings::mistypedValueIsNamedAndGivesTheDefault()
{
    QFETCH(QByteArray, file);
    QFETCH(QString, warning);
    QFETCH(Read, read);
    QFETCH(QVariant, expected);
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("settings.json"));
    makeFile(path, 0, file);
    // Made before the Settings so that warnings logged during the first read can be among its
    // entries.
    LogCapture log;
    Settings s(path);
    QCOMPARE(read(s), expected);
    QStringList warnings;
    for (const LogCapture::Entry &entry : log.entries()) {
        if (entry.type == QtWarningMsg)
            warnings << entry.message;
    }
    if (warning.isEmpty()) {
        QCOMPARE(warnings, QStringList());
    } else {
        QCOMPARE(warnings.size(), 1);
        // startsWith allows the message to carry more text after the named types.
        QVERIFY2(warnings.first().startsWith(warning.arg(path)), qPrintable(warnings.first()));
    }
    // Reading never rewrites the file: the person's bytes stay exactly as they were written.
    QCOMPARE(contentOf(path), file);
}

// Storing what is in effect anyway (the default, as the enable switch does at every start) keeps the
// person's text; a write of another key keeps it too; only a real change of the setting replaces it.
void TestSettings::mistypedValueStaysUntilTheSettingChanges()
{
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("settings.json"));
    const QByteArray file = R"({"bridgeEnabled": "false", "relayHost": 8787})";
    makeFile(path, 0, file);
    Settings s(path);
    QSignalSpy changed(&s, &Settings::valueChanged);
    // true is already in effect, because the text "false" reads as the default true. So nothing is
    // written and no signal goes out.
    QVERIFY(s.setBridgeEnabled(true));
    QCOMPARE(contentOf(path), file);
    QCOMPARE(changed.count(), 0);

    // Writing another key rewrites the file but keeps the mistyped values as they stand.
    QVERIFY(s.setBridgeName(QStringLiteral("Desk")));
    const auto stored = [&path] { return QJsonDocument::fromJson(contentOf(path)).object(); };
    QCOMPARE(stored(), (QJsonObject{{QStringLiteral("bridgeEnabled"), QStringLiteral("false")},
                                    {QStringLiteral("relayHost"), 8787},
                                    {QStringLiteral("bridgeName"), QStringLiteral("Desk")}}));

    // A real change replaces the text with a boolean. That makes two signals in all, for
    // bridgeName and bridgeEnabled.
    QVERIFY(s.setBridgeEnabled(false));
    QCOMPARE(stored().value(QStringLiteral("bridgeEnabled")), QJsonValue(false));
    QVERIFY(!s.bridgeEnabled());
    QCOMPARE(changed.count(), 2);
}

void TestSettings::onlyOurOwnUnfinishedWritesAreRemoved()
{
    // A person's copies beside the file stay, however old (Qt's own temporary names are among what a
    // person may choose). What a write of ours left under its own name goes at the next start once
    // a minute old: a fresh one may be another copy's write in progress.
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("settings.json"));
    for (const QString &name : personsCopies)
        makeFile(dir.filePath(name), 7200);
    // Checked against ourName (a dot, "settings.json.olvara-unfinished-", then twelve lowercase
    // letters or digits): the "fresh" name matches but is 0 s old. The 11-character name, the
    // upper-case name, the other file's name and the broken copy do not match, so all of them
    // stay.
    const QStringList kept{QStringLiteral(".settings.json.olvara-unfinished-fresh0000000"),
                           QStringLiteral(".settings.json.olvara-unfinished-0a1b2c3d4e5"),
                           QStringLiteral(".settings.json.olvara-unfinished-0A1B2C3D4E5F"),
                           QStringLiteral(".other.json.olvara-unfinished-0a1b2c3d4e5f"),
                           QStringLiteral("settings.json.broken-20260101000000")};
    for (const QString &name : kept)
        makeFile(dir.filePath(name), name.contains(QLatin1String("fresh")) ? 0 : 120);
    // This name matches and is 120 s old, past the minute, so it alone must be gone once Settings
    // opens the folder.
    makeFile(dir.filePath(QStringLiteral(".settings.json.olvara-unfinished-0a1b2c3d4e5f")), 120);
    Settings settings(path);
    QStringList expected = personsCopies + kept;
    expected.sort();
    QCOMPARE(filesIn(dir.path()), expected);
}

void TestSettings::aWriteCutShortLeavesOnlyOurOwnName_data()
{
    QTest::addColumn<int>("filter");
    // The first row lets the writer use an unnamed O_TMPFILE; the second refuses it. Both expect
    // one named leftover after the kill.
    QTest::newRow("unnamed file, named for the rename") << int(dieAtRename);
    QTest::newRow("named file: no unnamed files here") << int(dieAtRename | noUnnamedFiles);
}

void TestSettings::aWriteCutShortLeavesOnlyOurOwnName()
{
    // The process ends at the rename: the settings are the old ones, whole, and the one file left
    // beside them has our own name; the next start removes it and nothing of the person's.
    QFETCH(int, filter);
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("settings.json"));
    makeFile(path, 7200, "{\"k\": 1}");
    for (const QString &name : personsCopies)
        makeFile(dir.filePath(name), 7200);
    const ChildRun run = writeInChild(path, filter);
    if (run.output.contains(QLatin1String("NO-FILTER")))
        QSKIP("system calls cannot be filtered here");
    // The kill filter fires at the rename, so the child must have died and not ended normally.
    QVERIFY2(run.crashed, qPrintable(run.output));
    QCOMPARE(contentOf(path), QByteArray("{\"k\": 1}"));
    const QStringList left = filesIn(dir.path()).filter(ourName);
    QCOMPARE(left.size(), 1);
    QCOMPARE(QFile(dir.filePath(left.first())).permissions() &
                 (QFileDevice::ReadGroup | QFileDevice::ReadOther | QFileDevice::WriteGroup |
                  QFileDevice::WriteOther),
             QFileDevice::Permissions());
    // Besides the person's copies, only the old settings.json and the one unfinished file are
    // present.
    QCOMPARE(filesIn(dir.path()).size(), personsCopies.size() + 2);

    // Ages the leftover past a minute while keeping its content. contentOf runs before makeFile
    // truncates the file, because arguments are evaluated before the call.
    makeFile(dir.filePath(left.first()), 120, contentOf(dir.filePath(left.first())));
    Settings settings(path);
    QCOMPARE(settings.value(QStringLiteral("k")).toInt(), 1);
    QStringList expected = personsCopies + QStringList{QStringLiteral("settings.json")};
    expected.sort();
    QCOMPARE(filesIn(dir.path()), expected);
}

void TestSettings::aLinkedFileStaysALink()
{
    // A person who keeps the file elsewhere and links it here keeps the link.
    QTemporaryDir dir;
    QVERIFY(QDir(dir.path()).mkpath(QStringLiteral("kept")));
    const QString real = dir.filePath(QStringLiteral("kept/mine.json"));
    makeFile(real, 0, "{}");
    const QString path = dir.filePath(QStringLiteral("settings.json"));
    // QFile::link makes path a symbolic link to real.
    QVERIFY(QFile::link(real, path));
    QVERIFY(Settings(path).setValue(QStringLiteral("k"), 3));
    QVERIFY(QFileInfo(path).isSymLink());
    QCOMPARE(Settings(real).value(QStringLiteral("k")).toInt(), 3);
    // Nothing from the write is left in the real file's folder either.
    QCOMPARE(filesIn(dir.filePath(QStringLiteral("kept"))), QStringList{QStringLiteral("mine.json")});
}

void TestSettings::chainsOfLinksAreFollowedToTheirEnd_data()
{
    // Links made in order, "name -> target"; the file that must hold the value (empty: none).
    QTest::addColumn<QStringList>("links");
    QTest::addColumn<QString>("written");
    QTest::newRow("two links") << QStringList{QStringLiteral("mid.json -> kept/mine.json"),
                                              QStringLiteral("settings.json -> mid.json")}
                               << QStringLiteral("kept/mine.json");
    QTest::newRow("absolute, then relative") << QStringList{QStringLiteral("kept/mid.json -> mine.json"),
                                                            QStringLiteral("settings.json -> /kept/mid.json")}
                                             << QStringLiteral("kept/mine.json");
    QTest::newRow("dangling: its end is made") << QStringList{QStringLiteral("mid.json -> kept/new.json"),
                                                              QStringLiteral("settings.json -> mid.json")}
                                               << QStringLiteral("kept/new.json");
    QTest::newRow("a loop") << QStringList{QStringLiteral("a.json -> settings.json"),
                                           QStringLiteral("settings.json -> a.json")}
                            << QString();
}

void TestSettings::chainsOfLinksAreFollowedToTheirEnd()
{
    // Every link stays a link; the file at the end of the chain gets the value, and nothing else is
    // made or replaced.
    QFETCH(QStringList, links);
    QFETCH(QString, written);
    QTemporaryDir dir;
    QVERIFY(QDir(dir.path()).mkpath(QStringLiteral("kept")));
    // The end file is created beforehand unless the write itself must create it (the "new" row) or
    // there is no end (the loop).
    if (!written.isEmpty() && !written.contains(QLatin1String("new")))
        makeFile(dir.filePath(written), 0, "{}");
    for (const QString &link : links) {
        const QStringList parts = link.split(QStringLiteral(" -> "));
        // A target starting with '/' names a path inside the temporary folder and is made absolute
        // by prefixing that folder. Other targets stay relative to the link's own folder, so
        // "kept/mid.json -> mine.json" resolves to kept/mine.json.
        const QString target = parts[1].startsWith(QLatin1Char('/')) ? dir.path() + parts[1] : parts[1];
        QVERIFY(QFile::link(target, dir.filePath(parts[0])));
    }
    const QString path = dir.filePath(QStringLiteral("settings.json"));
    // A loop has no end, so the write must report failure; every other row must succeed.
    QCOMPARE(Settings(path).setValue(QStringLiteral("k"), 3), !written.isEmpty());
    for (const QString &link : links)
        QVERIFY2(QFileInfo(dir.filePath(link.section(QStringLiteral(" -> "), 0, 0))).isSymLink(),
                 qPrintable(link));
    QStringList made = filesIn(dir.path()) + filesIn(dir.filePath(QStringLiteral("kept")));
    made.sort();
    QStringList expected;
    for (const QString &link : links)
        expected << link.section(QStringLiteral(" -> "), 0, 0).section(QLatin1Char('/'), -1);
    if (!written.isEmpty()) {
        expected << written.section(QLatin1Char('/'), -1);
        QCOMPARE(Settings(dir.filePath(written)).value(QStringLiteral("k")).toInt(), 3);
    }
    expected.removeDuplicates();
    expected.sort();
    QCOMPARE(made, expected);
}

void TestSettings::aLinkIsReadFromTheFolderItIsReallyIn_data()
{
    QTest::addColumn<bool>("lexicalFolder"); // whether the folder a lexical reading gives is there
    QTest::newRow("no folder where the link's name points") << false;
    QTest::newRow("another file where the link's name points") << true;
}

void TestSettings::aLinkIsReadFromTheFolderItIsReallyIn()
{
    // Kept as stow keeps it: the configuration folder a link into another tree, the settings a
    // link beside it, relative to where it really is.
    QFETCH(bool, lexicalFolder);
    QTemporaryDir home;
    QVERIFY(QDir(home.path()).mkpath(QStringLiteral("real/cfg/olvara-bridge")));
    QVERIFY(QDir(home.path()).mkpath(QStringLiteral("real/dotfiles")));
    const QString real = home.filePath(QStringLiteral("real/dotfiles/settings.json"));
    makeFile(real, 0, R"({"k": 1})");
    // .config is a relative link to real/cfg, so the settings path passes through it.
    QVERIFY(QFile::link(QStringLiteral("real/cfg"), home.filePath(QStringLiteral(".config"))));
    const QString path = home.filePath(QStringLiteral(".config/olvara-bridge/settings.json"));
    // Resolved from where the link really lies (real/cfg/olvara-bridge), ../../dotfiles gives
    // real/dotfiles/settings.json with k = 1. Read from the lexical path .config/olvara-bridge, it
    // would give home/dotfiles/settings.json instead.
    QVERIFY(QFile::link(QStringLiteral("../../dotfiles/settings.json"), path));
    if (lexicalFolder) {
        // The decoy at the lexical target holds k = 2 and must be left unchanged by the write.
        QVERIFY(QDir(home.path()).mkpath(QStringLiteral("dotfiles")));
        makeFile(home.filePath(QStringLiteral("dotfiles/settings.json")), 0, R"({"k": 2})");
    }

    Settings settings(path);
    QCOMPARE(settings.value(QStringLiteral("k")).toInt(), 1);
    QVERIFY(settings.setValue(QStringLiteral("k"), 3));
    QVERIFY(QFileInfo(path).isSymLink());
    QCOMPARE(Settings(real).value(QStringLiteral("k")).toInt(), 3);
    QCOMPARE(filesIn(home.filePath(QStringLiteral("real/dotfiles"))),
             QStringList{QStringLiteral("settings.json")});
    if (lexicalFolder)
        QCOMPARE(Settings(home.filePath(QStringLiteral("dotfiles/settings.json")))
                     .value(QStringLiteral("k"))
                     .toInt(),
                 2);
}

void TestSettings::aWriteLeavesNothingBeside_data()
{
    QTest::addColumn<int>("filter");
    QTest::addColumn<QByteArray>("content"); // of the file after the write (empty: not looked at)
    QTest::addColumn<bool>("written");
    const QByteArray old("{\"k\": 1}");
    // Without O_TMPFILE the write still succeeds. The bytes are not compared, but the value is
    // read back afterwards.
    QTest::newRow("no unnamed files here") << int(noUnnamedFiles) << QByteArray() << true;
    QTest::newRow("the data's sync fails") << int(failDataSync) << old << false;
    QTest::newRow("the data's sync fails, named file") << int(failDataSync | noUnnamedFiles) << old << false;
    QTest::newRow("the rename fails") << int(failRename) << old << false;
    QTest::newRow("the rename fails, named file") << int(failRename | noUnnamedFiles) << old << false;
    // Renamed, but the rename may not survive a power cut: not reported as written.
    QTest::newRow("the folder's sync fails") << int(failFolderSync) << QByteArray() << false;
}

void TestSettings::aWriteLeavesNothingBeside()
{
    // A write the disk did not take whole is a failure: the old file stays as it was (unless the
    // rename itself went through). Whether it succeeds or fails, no file of ours is left beside.
    QFETCH(int, filter);
    QFETCH(QByteArray, content);
    QFETCH(bool, written);
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("settings.json"));
    makeFile(path, 7200, "{\"k\": 1}");
    const ChildRun run = writeInChild(path, filter);
    if (run.output.contains(QLatin1String("NO-FILTER")))
        QSKIP("system calls cannot be filtered here");
    // The child must end normally and print WROTE 1 or WROTE 0, matching the row, from setValue's
    // result.
    QVERIFY2(!run.crashed && run.output.contains(QStringLiteral("WROTE %1").arg(int(written))),
             qPrintable(run.output));
    // A failed write must log this message, seen through the merged output, and a successful write
    // must not.
    QCOMPARE(run.output.contains(QLatin1String("Cannot write settings file")), !written);
    if (!content.isEmpty())
        QCOMPARE(contentOf(path), content);
    // A fresh Settings reads the file the child wrote from disk.
    if (written)
        QCOMPARE(Settings(path).value(QStringLiteral("k")).toInt(), 2);
    // Only settings.json remains: the unfinished file is gone whether the write succeeded or
    // failed.
    QCOMPARE(filesIn(dir.path()), QStringList{QStringLiteral("settings.json")});
}

void TestSettings::writeUnderFilter()
{
    const QByteArray filter = qgetenv("OLVARA_SETTINGS_CHILD");
    if (filter.isEmpty())
        QSKIP("run by the tests of cut-short writes in a process of their own");
    // Opened before the filter is installed, so its first read and its removal of old leftovers
    // run unfiltered; only the write below is filtered.
    Settings settings(qEnvironmentVariable("OLVARA_SETTINGS_PATH"));
    if (!installFilter(filter.toInt())) {
        // Printed with stdio and flushed at once, so the line is already in the pipe the parent
        // reads, whatever happens to the process afterwards.
        std::printf("NO-FILTER\n");
        std::fflush(stdout);
        return;
    }
    // With dieAtRename the process is killed inside this call, so WROTE never appears.
    const bool written = settings.setValue(QStringLiteral("k"), 2);
    std::printf("WROTE %d\n", int(written));
    std::fflush(stdout);
}

QTEST_GUILESS_MAIN(TestSettings)
#include "tst_settings.moc"
