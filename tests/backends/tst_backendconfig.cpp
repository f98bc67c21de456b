#include "backends/BackendConfig.h"

#include <QJsonDocument>
#include <QTest>

#include <utility>
#include <variant>

namespace {

// One entry of each kind with every field set. There is deliberately no general definition: a kind
// added to BackendConfig::Fields does not build here until it has its own.
template <typename Fields> Fields filled();

template <> OpenClawBackendConfig filled()
{
    return {QUrl(QStringLiteral("http://127.0.0.1:19000/a%20b")), QStringLiteral("gateway-secret"),
            QStringLiteral("Claw")};
}

template <> OpenAICompatibleBackend::Config filled()
{
    return {QUrl(QStringLiteral("http://localhost:11434/v1")), QStringLiteral("openai-secret"),
            QStringLiteral("llama3"), QStringLiteral("Ollama")};
}

template <> MCPStdioBackend::Config filled()
{
    return {QStringLiteral("/usr/bin/agent"), {QStringLiteral("--serve"), QStringLiteral("a b")},
            QStringLiteral("/tmp/work"),      {{QStringLiteral("MODE"), QStringLiteral("x")}},
            QStringLiteral("Local agent"),    QStringLiteral("chat")};
}

template <> MCPHTTPBackend::Config filled()
{
    return {QUrl(QStringLiteral("https://mcp.example.test/mcp")),
            QStringLiteral("http-secret"),
            {{QStringLiteral("X-Team"), QStringLiteral("a")}},
            QStringLiteral("Remote"),
            QStringLiteral("ask")};
}

template <std::size_t... Index> QList<BackendConfig> oneOfEachKind(std::index_sequence<Index...>)
{
    return {BackendConfig{BackendConfig::Fields(
        std::in_place_index<Index>, filled<std::variant_alternative_t<Index, BackendConfig::Fields>>())}...};
}

QList<BackendConfig> oneOfEachKind()
{
    return oneOfEachKind(std::make_index_sequence<std::variant_size_v<BackendConfig::Fields>>());
}

const QStringList secrets{QStringLiteral("gateway-secret"), QStringLiteral("openai-secret"),
                          QStringLiteral("http-secret")};

} // namespace

// Every kind of the variant survives its stored form under its own name: a kind missing from the
// names or from the JSON reader fails here, not when a person's list is read back.
class TestBackendConfig : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void everyKindRoundTrips()
    {
        QStringList names;
        for (const BackendConfig &config : oneOfEachKind()) {
            const QJsonObject stored = config.toJson(true);
            QCOMPARE(stored.size(), 1);
            names.append(stored.keys().first());

            // The gateway token lives in the secret store only; every other field comes back.
            BackendConfig expected = config;
            if (auto *claw = std::get_if<OpenClawBackendConfig>(&expected.fields))
                claw->token.reset();
            const Result<BackendConfig> read = BackendConfig::fromJson(stored);
            QVERIFY2(read.isOk(),
                     qPrintable(names.last() + QStringLiteral(": ") + read.error().description()));
            QCOMPARE(read.value().kind(), config.kind());
            QVERIFY2(read.value() == expected, qPrintable(names.last()));
            QCOMPARE(read.value().backendId(), config.backendId());

            // Without keys: nothing secret in the stored text, and the key is all that is lost.
            const QByteArray keyless = QJsonDocument(config.toJson(false)).toJson();
            for (const QString &secret : secrets)
                QVERIFY2(!keyless.contains(secret.toUtf8()), qPrintable(names.last()));
            const Result<BackendConfig> readKeyless =
                BackendConfig::fromJson(QJsonDocument::fromJson(keyless).object());
            QVERIFY(readKeyless.isOk());
            if (expected.carriesAPIKey())
                expected.setAPIKey(std::nullopt);
            QVERIFY2(readKeyless.value() == expected, qPrintable(names.last()));
        }
        // The stored case names, one per kind in the variant's order: lists already saved by people
        // are read by them.
        QCOMPARE(names, (QStringList{"openclaw", "openAICompatible", "mcpStdio", "mcpHTTP"}));
    }
};

QTEST_GUILESS_MAIN(TestBackendConfig)
#include "tst_backendconfig.moc"
