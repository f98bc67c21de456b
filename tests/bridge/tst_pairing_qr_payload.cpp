/*
 * Checks the unified pairing QR text that buildUnifiedQRPayload produces for a name, a gateway
 * link, a token, a pairing code and a bridge id. init fixes the relay host and the LAN address so
 * every expected string is known in advance. The table cases compare whole compact JSON strings,
 * with keys in alphabetical order. The relay cases parse the result and look only at the relay
 * URL. A last case checks what is logged while the payload is built.
 */
#include "bridge/PairingQRPayload.h"

#include "platform/Logging.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QTest>

class TestPairingQRPayload : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void init();
    void payload_data();
    void payload();
    void relayURLFollowsTheLink_data();
    void relayURLFollowsTheLink();
    void tokenIsNeverLogged();
};

// Runs before every case, so a case that swaps the address provider or the relay host does not
// carry the change into the next one.
void TestPairingQRPayload::init()
{
    setQRRelayHostForTesting(QStringLiteral("relay.example"));
    setQRLocalAddressProviderForTesting(
        [] { return std::optional<QString>(QStringLiteral("192.168.1.20")); });
}

void TestPairingQRPayload::payload_data()
{
    using OptUrl = std::optional<QUrl>;
    using OptStr = std::optional<QString>;
    QTest::addColumn<OptUrl>("url");
    QTest::addColumn<OptStr>("token");
    QTest::addColumn<OptStr>("code");
    QTest::addColumn<OptStr>("bridgeId");
    QTest::addColumn<bool>("hasLan");
    QTest::addColumn<QString>("expected");

    const OptUrl loop = QUrl(QStringLiteral("http://127.0.0.1:18789"));
    const OptStr tok = QStringLiteral("tok");
    QTest::newRow("loopback with LAN")
        << loop << tok << OptStr() << OptStr() << true
        << R"({"gateway":{"token":"tok","url":"ws://192.168.1.20:18789"},"name":"Desk","type":"olvara","version":1})";
    QTest::newRow("loopback without LAN")
        << loop << tok << OptStr() << OptStr() << false
        << R"({"gateway":{"token":"tok","url":"ws://127.0.0.1:18789"},"name":"Desk","type":"olvara","version":1})";
    // A loopback link with no port still yields 18789 in the phone's URL.
    QTest::newRow("localhost default port")
        << OptUrl(QUrl(QStringLiteral("http://localhost"))) << tok << OptStr() << OptStr() << true
        << R"({"gateway":{"token":"tok","url":"ws://192.168.1.20:18789"},"name":"Desk","type":"olvara","version":1})";
    // A non-loopback host is kept as is, but the scheme becomes ws even for https, and the path
    // and query are dropped.
    QTest::newRow("other host, secure scheme")
        << OptUrl(QUrl(QStringLiteral("https://10.0.0.5:9000/x?y"))) << tok << OptStr() << OptStr() << true
        << R"({"gateway":{"token":"tok","url":"ws://10.0.0.5:9000"},"name":"Desk","type":"olvara","version":1})";
    // Both an empty token and the redacted placeholder leave out the whole gateway object,
    // although a URL is given.
    QTest::newRow("empty token") << loop << OptStr(QString()) << OptStr() << OptStr() << true
                                 << R"({"name":"Desk","type":"olvara","version":1})";
    QTest::newRow("redacted token") << loop << OptStr(QStringLiteral("__OPENCLAW_REDACTED__")) << OptStr()
                                    << OptStr() << true << R"({"name":"Desk","type":"olvara","version":1})";
    // A relay object needs a bridge id: a code alone adds nothing, while a bridge id alone gives a
    // relay without a code.
    QTest::newRow("code without bridge id")
        << OptUrl() << OptStr() << OptStr(QStringLiteral("123")) << OptStr() << true
        << R"({"name":"Desk","type":"olvara","version":1})";
    QTest::newRow("bridge id, no code")
        << OptUrl() << OptStr() << OptStr() << OptStr(QStringLiteral("b1")) << true
        << R"({"name":"Desk","relay":{"bridgeId":"b1","url":"wss://relay.example"},"type":"olvara","version":1})";
    QTest::newRow("everything")
        << loop << tok << OptStr(QStringLiteral("123")) << OptStr(QStringLiteral("b1")) << true
        << R"({"gateway":{"token":"tok","url":"ws://192.168.1.20:18789"},"name":"Desk","relay":{"bridgeId":"b1","code":"123","url":"wss://relay.example"},"type":"olvara","version":1})";
}

void TestPairingQRPayload::payload()
{
    QFETCH(std::optional<QUrl>, url);
    QFETCH(std::optional<QString>, token);
    QFETCH(std::optional<QString>, code);
    QFETCH(std::optional<QString>, bridgeId);
    QFETCH(bool, hasLan);
    QFETCH(QString, expected);
    // With no LAN address the loopback host stays in the gateway URL.
    if (!hasLan)
        setQRLocalAddressProviderForTesting([] { return std::optional<QString>(); });
    QCOMPARE(buildUnifiedQRPayload(QStringLiteral("Desk"), url, token, code, bridgeId), expected);
}

// A phone must reach the relay the way the bridge's own link does: a loopback relay (the local
// stand-in) over plain ws with its port, any other over wss at its default port.
void TestPairingQRPayload::relayURLFollowsTheLink_data()
{
    QTest::addColumn<QString>("relayHost");
    QTest::addColumn<QString>("url");
    QTest::newRow("host") << "relay.example"
                          << "wss://relay.example";
    QTest::newRow("host with port") << "relay.example:8443"
                                    << "wss://relay.example";
    QTest::newRow("loopback with port") << "127.0.0.1:8787"
                                        << "ws://127.0.0.1:8787";
    QTest::newRow("loopback") << "127.0.0.1"
                              << "ws://127.0.0.1";
    QTest::newRow("localhost") << "localhost:9000"
                               << "ws://localhost:9000";
    QTest::newRow("IPv6 loopback") << "[::1]:8787"
                                   << "ws://[::1]:8787";
}

void TestPairingQRPayload::relayURLFollowsTheLink()
{
    QFETCH(QString, relayHost);
    QFETCH(QString, url);
    setQRRelayHostForTesting(relayHost);
    const QJsonObject payload =
        QJsonDocument::fromJson(buildUnifiedQRPayload(QStringLiteral("Desk"), std::nullopt, std::nullopt,
                                                      std::nullopt, QStringLiteral("b1"))
                                    .toUtf8())
            .object();
    QCOMPARE(payload.value("relay").toObject().value("url").toString(), url);
}

void TestPairingQRPayload::tokenIsNeverLogged()
{
    // Collects log output only while it is in scope, so only this build's lines are checked.
    LogCapture log;
    buildUnifiedQRPayload(QStringLiteral("Desk"), QUrl(QStringLiteral("http://127.0.0.1:18789")),
                          QStringLiteral("secret-token"), std::nullopt, std::nullopt);
    QVERIFY(log.contains(QStringLiteral("Built unified QR payload (")));
    // The summary line is logged, but the token passed in never appears in it.
    QVERIFY(!log.contains(QStringLiteral("secret-token")));
}

QTEST_GUILESS_MAIN(TestPairingQRPayload)
#include "tst_pairing_qr_payload.moc"
