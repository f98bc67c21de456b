// Naming, ordering and recommendation rules for the mobile model choices.

#include "detection/DetectedCloudProvider.h"
#include "detection/ModelRecommendation.h"
#include "detection/OpenClawConfig.h"

#include <QtTest>

using Category = ModelRecommendation::Category;
using CostTier = ModelRecommendation::CostTier;
using SpeedTier = ModelRecommendation::SpeedTier;

// Tests the free functions that turn detected local models and cloud providers into the mobile
// model choices: local display names, the split by size, host labels, splitting of model
// references, provider names and both provider sorts, the assembled recommendation list with its
// single recommended entry, and the raw enum texts. The helpers build only the fields these tests
// read. ollama sets a name and a parameter size. provider takes its display name from
// cloudProviderDisplayName and gives each model its upper-cased id as its name, plus a 200000
// context window. ids reads out entry ids in list order.
static DetectedOllamaModel ollama(const QString &name, const QString &parameterSize)
{
    DetectedOllamaModel model;
    model.name = name;
    model.parameterSize = parameterSize;
    return model;
}

static DetectedCloudProvider provider(const QString &id, QList<std::pair<QString, bool>> models = {})
{
    DetectedCloudProvider p;
    p.id = id;
    p.displayName = cloudProviderDisplayName(id);
    for (const auto &[modelId, reasoning] : models)
        p.models.append(DetectedCloudModel{modelId, modelId.toUpper(), id, 200000, reasoning});
    return p;
}

static QStringList ids(const QList<ModelRecommendation> &list)
{
    QStringList out;
    for (const auto &entry : list)
        out.append(entry.id);
    return out;
}

class TestModelRecommendation : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void displayName_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("expected");
        // Base and tag are joined by a space, and hyphens in the tag become spaces, while a hyphen
        // in the base survives, as deepseek-r1 shows. Each word has only its first letter
        // upper-cased.
        QTest::newRow("quantisation dropped") << "llama3.2:3b-instruct-q4_K_M"
                                              << "Llama3.2 3b Instruct";
        QTest::newRow("latest tag") << "qwen2.5:latest"
                                    << "Qwen2.5 Latest";
        QTest::newRow("no tag") << "mistral"
                                << "Mistral";
        QTest::newRow("dash in base kept") << "deepseek-r1:70b"
                                           << "Deepseek-r1 70b";
        // A segment counts as quantisation only when a q of either case is followed by a digit.
        // qat, QAT and a lone q stay, while q4 and Q5 end the name.
        QTest::newRow("qat is no quantisation") << "gemma3:27b-it-qat"
                                                << "Gemma3 27b It Qat";
        // Every segment from the first quantisation onwards is dropped. fp16 is not treated as
        // quantisation.
        QTest::newRow("everything after q8 dropped") << "phi3:mini-4k-instruct-q8_0-extra"
                                                     << "Phi3 Mini 4k Instruct";
        QTest::newRow("fp16 kept") << "llama3.1:8b-instruct-fp16"
                                   << "Llama3.1 8b Instruct Fp16";
        QTest::newRow("upper-case quantisation") << "model:Q5_K_M"
                                                 << "Model";
        QTest::newRow("upper-case segment unchanged") << "model:QAT"
                                                      << "Model QAT";
        QTest::newRow("lone q") << "model:q"
                                << "Model Q";
        // Only the first colon separates base from tag. Any later colon stays in the tag as text.
        QTest::newRow("second colon stays in tag") << "a:b:c"
                                                   << "A B:c";
        // Empty pieces left by repeated colons or hyphens vanish. When nothing remains, as with
        // ":::", the input comes back unchanged, and an empty input stays empty.
        QTest::newRow("empty segments skipped") << "::x:--y--"
                                                << "X Y";
        QTest::newRow("only colons") << ":::"
                                     << ":::";
        QTest::newRow("empty") << ""
                               << "";
    }
    void displayName()
    {
        QFETCH(QString, name);
        QFETCH(QString, expected);
        QCOMPARE(ollamaDisplayName(name), expected);
    }

    void splitBySize_data()
    {
        QTest::addColumn<QString>("parameterSize");
        QTest::addColumn<bool>("small");
        // The first number before a B decides, in either case and with an optional space before
        // the B. Up to 8 counts as small, so 8x7B is small because of its 8, while 8.1B is not.
        // Sizes in millions and an empty size both go to the larger group.
        QTest::newRow("8B") << "8B" << true;
        QTest::newRow("8.0B") << "8.0B" << true;
        QTest::newRow("7b") << "7b" << true;
        QTest::newRow("space before B") << "3 B" << true;
        QTest::newRow("first number before B") << "8x7B" << true;
        QTest::newRow("8.1B") << "8.1B" << false;
        QTest::newRow("70.6B") << "70.6B" << false;
        QTest::newRow("millions") << "137M" << false;
        QTest::newRow("empty") << "" << false;
    }
    void splitBySize()
    {
        QFETCH(QString, parameterSize);
        QFETCH(bool, small);
        // A single model must land in exactly one of the two groups.
        const auto [smaller, larger] = splitOllamaModelsBySize({ollama("m", parameterSize)});
        QCOMPARE(smaller.size(), small ? 1 : 0);
        QCOMPARE(larger.size(), small ? 0 : 1);
    }

    void hostLabel_data()
    {
        QTest::addColumn<QString>("baseURL");
        QTest::addColumn<QString>("expected");
        // Loopback hosts, URLs without a host, unparsable text and an empty string all read as the
        // user's computer. Any other host is shown bare, without its scheme or port.
        QTest::newRow("ipv4 loopback") << "http://127.0.0.1:11434"
                                       << "your computer";
        QTest::newRow("localhost") << "http://localhost:8080"
                                   << "your computer";
        QTest::newRow("ipv6 loopback") << "http://[::1]:11434"
                                       << "your computer";
        QTest::newRow("no host") << "file:///tmp/x"
                                 << "your computer";
        QTest::newRow("not a URL") << "not a url at all"
                                   << "your computer";
        QTest::newRow("empty") << ""
                               << "your computer";
        QTest::newRow("LAN host") << "http://192.168.1.20:11434"
                                  << "192.168.1.20";
        QTest::newRow("named host") << "https://gpu-box.lan"
                                    << "gpu-box.lan";
    }
    void hostLabel()
    {
        QFETCH(QString, baseURL);
        QFETCH(QString, expected);
        QCOMPARE(ollamaHostLabel(baseURL), expected);
    }

    void modelReference_data()
    {
        QTest::addColumn<QString>("reference");
        QTest::addColumn<QString>("provider"); // empty: no provider part
        QTest::addColumn<QString>("model");
        // The split happens at the first slash after an optional leading slash, and later slashes
        // belong to the model. There is no result when either part would be empty, as with llama3
        // or ollama/.
        QTest::newRow("ollama") << "ollama/llama3.2:3b"
                                << "ollama"
                                << "llama3.2:3b";
        QTest::newRow("model with slash") << "openrouter/meta/llama-3"
                                          << "openrouter"
                                          << "meta/llama-3";
        QTest::newRow("leading slash") << "/a/b"
                                       << "a"
                                       << "b";
        QTest::newRow("double slash stays in model") << "a//b"
                                                     << "a"
                                                     << "/b";
        QTest::newRow("bare name") << "llama3"
                                   << ""
                                   << "";
        QTest::newRow("trailing slash") << "ollama/"
                                        << ""
                                        << "";
        QTest::newRow("empty") << ""
                               << ""
                               << "";
    }
    void modelReference()
    {
        QFETCH(QString, reference);
        QFETCH(QString, provider);
        QFETCH(QString, model);
        const auto split = splitModelReference(reference);
        // The provider column doubles as a flag: an empty provider means splitModelReference must
        // return nothing.
        QCOMPARE(split.has_value(), !provider.isEmpty());
        if (split) {
            QCOMPARE(split->provider, provider);
            QCOMPARE(split->model, model);
        }
    }

    void providerDisplayNames_data()
    {
        QTest::addColumn<QString>("key");
        QTest::addColumn<QString>("expected");
        // Known keys map to fixed names only when lowercase. Any other key gets each
        // hyphen-separated word's first letter upper-cased and the rest lowered, so XAI becomes
        // Xai and my-provider becomes My-Provider.
        QTest::newRow("xai") << "xai"
                             << "xAI (Grok)";
        QTest::newRow("openrouter") << "openrouter"
                                    << "OpenRouter";
        QTest::newRow("openai") << "openai"
                                << "OpenAI";
        QTest::newRow("anthropic") << "anthropic"
                                   << "Anthropic (Claude)";
        QTest::newRow("deepseek") << "deepseek"
                                  << "DeepSeek";
        QTest::newRow("mistral") << "mistral"
                                 << "Mistral";
        QTest::newRow("gemini") << "gemini"
                                << "Google (Gemini)";
        QTest::newRow("unknown") << "together"
                                 << "Together";
        QTest::newRow("table is case-sensitive") << "XAI"
                                                 << "Xai";
        QTest::newRow("upper-case Ollama key") << "Ollama"
                                               << "Ollama";
        QTest::newRow("words after a hyphen") << "my-provider"
                                              << "My-Provider";
    }
    void providerDisplayNames()
    {
        QFETCH(QString, key);
        QFETCH(QString, expected);
        QCOMPARE(cloudProviderDisplayName(key), expected);
    }

    void displayNameSortIsCaseSensitiveAndStable()
    {
        // The display names compared are Anthropic (Claude), B, OpenRouter and the xai entry's
        // name, which starts with a lowercase x. Because the comparison is case-sensitive, that
        // lowercase x sorts after every upper-case letter.
        QList<DetectedCloudProvider> providers{provider("xai"), provider("openrouter"), provider("b"),
                                               provider("anthropic")};
        DetectedCloudProvider twin = provider("b");
        twin.id = QStringLiteral("b-second");
        // The twin shares the display name B and was appended last, so a stable sort must keep it
        // after b.
        providers.append(twin);
        sortCloudProvidersByDisplayName(providers);
        QStringList order;
        for (const auto &p : providers)
            order.append(p.id);
        QCOMPARE(order, (QStringList{"anthropic", "b", "b-second", "openrouter", "xai"}));
    }

    void priorityOrder()
    {
        // Priority follows a fixed key order, matched regardless of case: OpenAI still ranks ahead
        // of anthropic.
        const auto sorted = sortCloudProvidersByPriority(
            {provider("anthropic"), provider("openai"), provider("xai"), provider("deepseek")});
        QStringList order;
        for (const auto &p : sorted)
            order.append(p.id);
        QCOMPARE(order, (QStringList{"xai", "openai", "anthropic", "deepseek"}));

        const auto mixedCase = sortCloudProvidersByPriority({provider("anthropic"), provider("OpenAI")});
        QCOMPARE(mixedCase.first().id, QStringLiteral("OpenAI"));
    }

    void nothingDetectedGivesManagedOnly()
    {
        // With nothing detected, the managed entry is the only one and carries the recommended
        // flag.
        const auto list = buildModelRecommendations({}, QStringLiteral("http://127.0.0.1:11434"), {});
        QCOMPARE(list.size(), 1);
        const ModelRecommendation expected{"managed/free",
                                           "Olvara Free Tier",
                                           "20 messages/day. No setup needed.",
                                           SpeedTier::balanced,
                                           CostTier::free,
                                           32000,
                                           4096,
                                           true,
                                           Category::managed};
        QCOMPARE(list.first(), expected);
    }

    void fullListInGroupOrder()
    {
        // Expected order: local models smaller first, regardless of input order; then cloud
        // providers by priority, each with its models in input order; then the managed entry. The
        // provider with no models adds nothing.
        const QList<DetectedOllamaModel> models{ollama("llama3:70b", "70B"), ollama("llama3.2:3b", "3.2B")};
        const QList<DetectedCloudProvider> providers{
            provider("anthropic", {{"sonnet", false}, {"opus-think", true}}),
            provider("deepseek", {{"r1", true}}),
            provider("empty"),
            provider("xai", {{"grok-fast", false}}),
        };
        const auto list =
            buildModelRecommendations(models, QStringLiteral("http://192.168.1.20:11434"), providers);
        QCOMPARE(ids(list),
                 (QStringList{"ollama/llama3.2:3b", "ollama/llama3:70b", "xai/grok-fast", "anthropic/sonnet",
                              "anthropic/opus-think", "deepseek/r1", "managed/free"}));

        // The smaller local model is fast and is the recommended entry. Its description names the
        // host label, 192.168.1.20.
        QCOMPARE(list.at(0),
                 (ModelRecommendation{"ollama/llama3.2:3b", "Llama3.2 3b",
                                      "Runs locally on 192.168.1.20. Free, fast, private.", SpeedTier::fast,
                                      CostTier::free, 8192, 2048, true, Category::local}));
        // The larger local model is balanced, gets the larger numbers, and is not recommended.
        QCOMPARE(list.at(1), (ModelRecommendation{
                                 "ollama/llama3:70b", "Llama3 70b",
                                 "Runs locally on 192.168.1.20. Free, higher quality, slower.",
                                 SpeedTier::balanced, CostTier::free, 16384, 4096, false, Category::local}));
        // The configured context window of 200000 is not what is offered.
        QCOMPARE(list.at(2), (ModelRecommendation{
                                 "xai/grok-fast", "GROK-FAST", "xAI (Grok) — fast responses, your API key.",
                                 SpeedTier::fast, CostTier::byok, 32000, 4096, false, Category::cloud}));
        // A reasoning model becomes deep thinking and gets 8192 where the others have 4096.
        QCOMPARE(list.at(4),
                 (ModelRecommendation{"anthropic/opus-think", "OPUS-THINK",
                                      "Anthropic (Claude) — deep reasoning, slower.", SpeedTier::deepThinking,
                                      CostTier::byok, 32000, 8192, false, Category::cloud}));
        // Exactly one entry carries the flag, and the comparison at index 0 shows it is the first.
        QCOMPARE(std::count_if(list.begin(), list.end(), [](const auto &e) { return e.isRecommended; }), 1);
    }

    void recommendedFallsThroughGroups_data()
    {
        QTest::addColumn<QList<DetectedOllamaModel>>("models");
        QTest::addColumn<QList<DetectedCloudProvider>>("providers");
        QTest::addColumn<QString>("recommended");
        // The recommended entry comes first and the managed entry last. With only a 70B local
        // model, that large model is recommended.
        QTest::newRow("large local only") << QList<DetectedOllamaModel>{ollama("big", "70B")}
                                          << QList<DetectedCloudProvider>{} << "ollama/big";
        // Priority puts openai before anthropic, and o-think is skipped for being a reasoning
        // model, so o wins.
        QTest::newRow("first non-reasoning of first priority provider")
            << QList<DetectedOllamaModel>{}
            << QList<DetectedCloudProvider>{provider("anthropic", {{"a", false}}),
                                            provider("openai", {{"o-think", true}, {"o", false}})}
            << "openai/o";
        // A provider offering only reasoning models still supplies the recommended entry.
        QTest::newRow("reasoning only")
            << QList<DetectedOllamaModel>{}
            << QList<DetectedCloudProvider>{provider("deepseek", {{"r1", true}})} << "deepseek/r1";
        // With no models at all, the managed entry is both first and recommended.
        QTest::newRow("providers without models")
            << QList<DetectedOllamaModel>{} << QList<DetectedCloudProvider>{provider("openai")}
            << "managed/free";
    }
    void recommendedFallsThroughGroups()
    {
        QFETCH(QList<DetectedOllamaModel>, models);
        QFETCH(QList<DetectedCloudProvider>, providers);
        QFETCH(QString, recommended);
        // An empty base URL is passed, since these rows check only ids and the flag.
        const auto list = buildModelRecommendations(models, QString(), providers);
        QCOMPARE(list.first().id, recommended);
        QVERIFY(list.first().isRecommended);
        QCOMPARE(list.last().id, QStringLiteral("managed/free"));
    }

    void providerIdKeepsItsSpelling()
    {
        // The provider key is used verbatim as the id prefix, so its case reaches the id.
        const auto list = buildModelRecommendations({}, QString(), {provider("OpenAI", {{"gpt", false}})});
        QCOMPARE(list.first().id, QStringLiteral("OpenAI/gpt"));
    }

    void rawValues()
    {
        QStringList texts;
        // Each enum's raw texts are read in the order its all list returns them.
        for (auto c : ModelRecommendation::allCategories())
            texts.append(ModelRecommendation::rawValue(c));
        for (auto t : ModelRecommendation::allCostTiers())
            texts.append(ModelRecommendation::rawValue(t));
        for (auto s : ModelRecommendation::allSpeedTiers())
            texts.append(ModelRecommendation::rawValue(s));
        QCOMPARE(texts, (QStringList{"Local Models", "Cloud Models", "Managed", "Free", "Paid",
                                     "Bring Your Own Key", "Fast", "Balanced", "Deep Thinking"}));
        QCOMPARE(ModelRecommendation::costTierFromRawValue("Bring Your Own Key"), CostTier::byok);
        QCOMPARE(ModelRecommendation::speedTierFromRawValue("Deep Thinking"), SpeedTier::deepThinking);
        // Only the exact raw text is parsed, so the lowercase spelling of Managed is rejected.
        QCOMPARE(ModelRecommendation::categoryFromRawValue("managed"), std::nullopt);
    }
};

// Runs as a console test; nothing here needs a GUI or an event loop.
QTEST_GUILESS_MAIN(TestModelRecommendation)
#include "tst_modelrecommendation.moc"
