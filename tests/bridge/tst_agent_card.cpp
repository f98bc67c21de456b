// The agent card message and the machine description it carries.

#include "bridge/AgentCardBuilder.h"
#include "platform/SystemInfo.h"
#include "support/bridge/BridgeTestEnvironment.h"

#include <QHostAddress>
#include <QJsonArray>
#include <QNetworkInterface>
#include <QTemporaryDir>
#include <QtTest>

namespace {

// QVERIFY inside this void helper returns only from the helper on failure, so the calling test
// goes on to its own checks. Truncate makes a second write to the same path replace the first,
// which prettyHostNameFromMachineInfo relies on.
void writeFile(const QString &path, const QByteArray &contents)
{
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    file.write(contents);
}

// A message without a "card" key yields an empty object here, so the later checks fail on missing
// values instead of crashing.
QJsonObject card(const QJsonObject &message)
{
    return message.value(QStringLiteral("card")).toObject();
}

} // namespace

// Each slot creates its own BridgeTestEnvironment or QTemporaryDir, so no settings, files or
// keyring contents carry over from one test to the next.
class TestAgentCard : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    // Pins the whole default card: the exact key count of each object, the fixed capability
    // values, and the empty backends, tools and local models that an unconfigured bridge reports.
    void fixedShapeWithDefaults()
    {
        // Created before fromSystem() so the builder reads its settings from the test environment;
        // carriesNameModelsBackendsAndReachability shows a "bridgeName" set there reaching the
        // card.
        BridgeTestEnvironment env;
        AgentCardBuilder builder = AgentCardBuilder::fromSystem();
        QCOMPARE(builder.bridgeName, QStringLiteral("My Computer"));
        QCOMPARE(builder.version, QStringLiteral("1.0.0")); // no application version set in tests

        const QJsonObject message = builder.message();
        QCOMPARE(message.value(QStringLiteral("type")).toString(), QStringLiteral("agent_card"));
        // QJsonObject::keys() returns keys in sorted order, so this checks that the message holds
        // exactly these two keys and nothing more.
        QCOMPARE(message.keys(), (QStringList{QStringLiteral("card"), QStringLiteral("type")}));
        const QJsonObject c = card(message);
        // The five expected keys are olvara_presentation, agent, device, capabilities and auth,
        // each of which is read below; an added field fails here.
        QCOMPARE(c.keys().size(), 5);
        QCOMPARE(c.value(QStringLiteral("olvara_presentation")).toString(), QStringLiteral("0.3"));

        const QJsonObject agent = c.value(QStringLiteral("agent")).toObject();
        QCOMPARE(agent.value(QStringLiteral("name")).toString(), QStringLiteral("My Computer"));
        QCOMPARE(agent.value(QStringLiteral("description")).toString(),
                 QStringLiteral("Olvara Bridge — multi-backend agent relay"));
        // Only name and description are checked by value; the count makes sure no field is added
        // or dropped.
        QCOMPARE(agent.keys().size(), 4);

        const QJsonObject device = c.value(QStringLiteral("device")).toObject();
        QCOMPARE(device.keys().size(), 6); // no local models: no "local_models"
        // The expected value is a fixed string, so this test only holds on a Linux build.
        QCOMPARE(device.value(QStringLiteral("os")).toString(), QStringLiteral("Linux"));
        QCOMPARE(device.value(QStringLiteral("platform")).toString(), QStringLiteral("olvara-bridge"));
        QVERIFY(!device.value(QStringLiteral("hostname")).toString().isEmpty());
        // The form factor depends on the machine running the test, so either value passes; the
        // mapping from chassis type is pinned in formFactorFromChassisType.
        QVERIFY(device.value(QStringLiteral("type")).toString() == QLatin1String("laptop") ||
                device.value(QStringLiteral("type")).toString() == QLatin1String("desktop"));

        const QJsonObject caps = c.value(QStringLiteral("capabilities")).toObject();
        QCOMPARE(caps.value(QStringLiteral("streaming")).toBool(), true);
        // Only the count and the two ends of the emotion list are checked: reordering the middle
        // entries passes, but changing the first or last fails.
        QCOMPARE(caps.value(QStringLiteral("emotions")).toArray().size(), 11);
        QCOMPARE(caps.value(QStringLiteral("emotions")).toArray().first().toString(),
                 QStringLiteral("neutral"));
        QCOMPARE(caps.value(QStringLiteral("emotions")).toArray().last().toString(), QStringLiteral("fear"));
        QCOMPARE(caps.value(QStringLiteral("memory")).toObject(),
                 (QJsonObject{{QStringLiteral("read"), true}, {QStringLiteral("write"), true}}));
        QCOMPARE(
            caps.value(QStringLiteral("voice")).toObject().value(QStringLiteral("tts_provider")).toString(),
            QStringLiteral("client"));
        QCOMPARE(caps.value(QStringLiteral("input_accepts")).toArray(), QJsonArray{QStringLiteral("text")});
        QCOMPARE(caps.value(QStringLiteral("output_modalities")).toArray(),
                 QJsonArray{QStringLiteral("text")});
        // Compared as a QJsonValue rather than through toBool(), because toBool() on a missing key
        // also gives false and would hide a dropped field.
        QCOMPARE(caps.value(QStringLiteral("artifacts")), QJsonValue(false));
        QCOMPARE(caps.value(QStringLiteral("tools")).toArray(), QJsonArray());
        QCOMPARE(caps.value(QStringLiteral("backends")).toArray(), QJsonArray());
        QCOMPARE(caps.value(QStringLiteral("openclaw")).toObject(),
                 (QJsonObject{{QStringLiteral("connected"), false}}));
        QCOMPARE(c.value(QStringLiteral("auth")).toObject().value(QStringLiteral("methods")).toArray(),
                 QJsonArray{QStringLiteral("bridge_token")});
    }

    // localModels, backendDescriptions and openClawReachable are plain members set after
    // fromSystem(); message() reads them when it builds the card.
    void carriesNameModelsBackendsAndReachability()
    {
        BridgeTestEnvironment env;
        // Must be set before fromSystem(), which is where the builder takes its bridge name from.
        env.settings().setValue(QStringLiteral("bridgeName"), QStringLiteral("Studio"));
        AgentCardBuilder builder = AgentCardBuilder::fromSystem();
        // The second model has an empty "params" string; the check further down expects it carried
        // as an empty string, not dropped.
        builder.localModels = {
            QJsonObject{{QStringLiteral("name"), QStringLiteral("llama3.2:3b")},
                        {QStringLiteral("size_gb"), 2.0},
                        {QStringLiteral("params"), QStringLiteral("3.2B")}},
            QJsonObject{{QStringLiteral("name"), QStringLiteral("qwen:7b")},
                        {QStringLiteral("size_gb"), 4.7},
                        {QStringLiteral("params"), QString()}},
        };
        builder.backendDescriptions = {
            QJsonObject{{QStringLiteral("id"), QStringLiteral("openclaw")},
                        {QStringLiteral("display_name"), QStringLiteral("OpenClaw")}}};
        builder.openClawReachable = true;

        const QJsonObject c = card(builder.message());
        QCOMPARE(c.value(QStringLiteral("agent")).toObject().value(QStringLiteral("name")).toString(),
                 QStringLiteral("Studio"));
        const QJsonArray models =
            c.value(QStringLiteral("device")).toObject().value(QStringLiteral("local_models")).toArray();
        QCOMPARE(models.size(), 2);
        QCOMPARE(models.at(0).toObject().value(QStringLiteral("name")).toString(),
                 QStringLiteral("llama3.2:3b"));
        // QCOMPARE on doubles uses a fuzzy comparison, so 4.7 matches even after a round trip
        // through JSON.
        QCOMPARE(models.at(1).toObject().value(QStringLiteral("size_gb")).toDouble(), 4.7);
        QCOMPARE(models.at(1).toObject().value(QStringLiteral("params")).toString(), QString());
        const QJsonObject caps = c.value(QStringLiteral("capabilities")).toObject();
        QCOMPARE(caps.value(QStringLiteral("backends")).toArray().size(), 1);
        QCOMPARE(
            caps.value(QStringLiteral("openclaw")).toObject().value(QStringLiteral("connected")).toBool(),
            true);
    }

    // Each value ends in a newline, like the single-value files the function reads. Row names give
    // the chassis kind behind each number; both non-numeric text and an absent file fall back to
    // "desktop".
    void formFactorFromChassisType_data()
    {
        QTest::addColumn<QByteArray>("chassisType");
        QTest::addColumn<QString>("expected");
        QTest::newRow("desktop") << QByteArray("3\n") << QStringLiteral("desktop");
        QTest::newRow("tower") << QByteArray("7\n") << QStringLiteral("desktop");
        QTest::newRow("portable") << QByteArray("8\n") << QStringLiteral("laptop");
        QTest::newRow("laptop") << QByteArray("9\n") << QStringLiteral("laptop");
        QTest::newRow("notebook") << QByteArray("10\n") << QStringLiteral("laptop");
        QTest::newRow("convertible") << QByteArray("31\n") << QStringLiteral("laptop");
        QTest::newRow("garbage") << QByteArray("x\n") << QStringLiteral("desktop");
        QTest::newRow("missing") << QByteArray() << QStringLiteral("desktop");
    }

    void formFactorFromChassisType()
    {
        QFETCH(QByteArray, chassisType);
        QFETCH(QString, expected);
        QTemporaryDir dmi;
        // For the "missing" row no file is written at all, so that row tests an absent file rather
        // than an empty one.
        if (!chassisType.isEmpty())
            writeFile(dmi.filePath(QStringLiteral("chassis_type")), chassisType);
        // deviceFormFactor() takes the directory that holds "chassis_type", which lets the test
        // point it at a temporary one.
        QCOMPARE(deviceFormFactor(dmi.path()), expected);
    }

    void hardwareModelFromProductName()
    {
        QTemporaryDir dmi;
        // The first call runs before any file exists; the next call shows the trailing newline
        // stripped from the product name.
        QCOMPARE(hardwareModel(dmi.path()), QString()); // unreadable: empty
        writeFile(dmi.filePath(QStringLiteral("product_name")), "ThinkPad X1 Carbon Gen 11\n");
        QCOMPARE(hardwareModel(dmi.path()), QStringLiteral("ThinkPad X1 Carbon Gen 11"));
    }

    void prettyHostNameFromMachineInfo()
    {
        QTemporaryDir dir;
        const QString path = dir.filePath(QStringLiteral("machine-info"));
        // The value is quoted and holds an apostrophe; the expected result has the quotes removed
        // and the apostrophe kept.
        writeFile(path, "CHASSIS=laptop\nPRETTY_HOSTNAME=\"Ada's Laptop\"\n");
        QCOMPARE(prettyHostName(path), QStringLiteral("Ada's Laptop"));
        // Rewrites the file without PRETTY_HOSTNAME. The expected fallback is the machine's host
        // name, or "Unknown" when Qt reports none.
        writeFile(path, "CHASSIS=laptop\n");
        const QString fallback = prettyHostName(path);
        QVERIFY(!fallback.isEmpty());
        QCOMPARE(fallback, QSysInfo::machineHostName().isEmpty() ? QStringLiteral("Unknown")
                                                                 : QSysInfo::machineHostName());
    }

    // Finds an interface of this machine that is up and not loopback and has an IPv4 address, then
    // writes a route table in which that interface carries the default route. localIPv4Address()
    // must return that interface's address.
    void localAddressPrefersDefaultRouteInterface()
    {
        // An interface of this machine that is up and has an IPv4 address stands in as the
        // default-route interface.
        QString name;
        QString address;
        const auto interfaces = QNetworkInterface::allInterfaces();
        for (const QNetworkInterface &iface : interfaces) {
            // Loopback and down interfaces are skipped, because the function under test is
            // expected never to return them.
            if (!iface.flags().testFlag(QNetworkInterface::IsUp) ||
                iface.flags().testFlag(QNetworkInterface::IsLoopBack))
                continue;
            const auto entries = iface.addressEntries();
            for (const QNetworkAddressEntry &entry : entries) {
                if (entry.ip().protocol() == QAbstractSocket::IPv4Protocol) {
                    // The first IPv4 entry is taken, and both loops stop there, so name and
                    // address always come from the same interface.
                    name = iface.name();
                    address = entry.ip().toString();
                    break;
                }
            }
            if (!name.isEmpty())
                break;
        }
        // Machines or containers with only loopback networking cannot run this test, so it is
        // skipped rather than failed.
        if (name.isEmpty())
            QSKIP("no non-loopback IPv4 interface on this machine");

        QTemporaryDir dir;
        const QString routes = dir.filePath(QStringLiteral("route"));
        // Tab-separated route table with a header row. The first data row names an interface that
        // does not exist; the second names the interface found above and, going by the test's
        // name, is the default-route row the function must choose.
        writeFile(routes, "Iface\tDestination\tGateway\tFlags\tRefCnt\tUse\tMetric\tMask\tMTU\tWindow\tIRTT\n"
                          "nosuch0\t000200C0\t00000000\t0001\t0\t0\t0\t00FFFFFF\t0\t0\t0\n" +
                              name.toUtf8() + "\t00000000\t010200C0\t0003\t0\t0\t0\t00000000\t0\t0\t0\n");
        // Comparing std::optional values requires both to hold a value and the two strings to be
        // equal.
        QCOMPARE(localIPv4Address(routes), std::optional<QString>(address));
    }

    // Which address comes back depends on the machine, so only its form is checked: an IPv4
    // address that is not loopback, or no value at all.
    void localAddressFallsBackToAnyPhysicalInterface()
    {
        QTemporaryDir dir;
        const QString routes = dir.filePath(QStringLiteral("route"));
        // Default route through an interface that does not exist (and the loopback one is never taken).
        writeFile(routes, "Iface\tDestination\tGateway\tFlags\tRefCnt\tUse\tMetric\tMask\tMTU\tWindow\tIRTT\n"
                          "nosuch0\t00000000\t010200C0\t0003\t0\t0\t0\t00000000\t0\t0\t0\n");
        const std::optional<QString> result = localIPv4Address(routes);
        if (result) {
            const QHostAddress ip(*result);
            QCOMPARE(ip.protocol(), QAbstractSocket::IPv4Protocol);
            QVERIFY(!ip.isLoopback());
        }
        // A route file that does not exist must give the same result as a route table whose
        // default interface is absent, so the fallback does not depend on the file.
        QVERIFY(localIPv4Address(dir.filePath(QStringLiteral("missing"))) == result);
    }
};

QTEST_GUILESS_MAIN(TestAgentCard)
#include "tst_agent_card.moc"
