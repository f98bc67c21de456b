/*
 * Helpers for listing detected cloud providers: a display name from a fixed table or from the key
 * itself, tests for placeholder API keys and for excluded provider keys, and an in-place stable
 * sort.
 */
#include "detection/DetectedCloudProvider.h"

#include <QHash>

#include <algorithm>

QString cloudProviderDisplayName(const QString &providerKey)
{
    static const QHash<QString, QString> knownProviderDisplayNames{
        {QStringLiteral("xai"), QStringLiteral("xAI (Grok)")},
        {QStringLiteral("openrouter"), QStringLiteral("OpenRouter")},
        {QStringLiteral("openai"), QStringLiteral("OpenAI")},
        {QStringLiteral("anthropic"), QStringLiteral("Anthropic (Claude)")},
        {QStringLiteral("deepseek"), QStringLiteral("DeepSeek")},
        {QStringLiteral("mistral"), QStringLiteral("Mistral")},
        {QStringLiteral("gemini"), QStringLiteral("Google (Gemini)")},
    };
    // The lookup is case-sensitive, so "OpenAI" misses the table and comes out as "Openai".
    const auto known = knownProviderDisplayNames.constFind(providerKey);
    if (known != knownProviderDisplayNames.constEnd())
        return known.value();

    // Word capitalisation: a letter after anything that is not a letter or digit starts a word.
    QString shown;
    bool atWordStart = true;
    // For example, "my-provider2x" becomes "My-Provider2x": the letter after '-' starts a word,
    // but the letter after the digit does not.
    for (const QChar c : providerKey) {
        shown += atWordStart ? QString(c).toUpper() : QString(c).toLower();
        atWordStart = !c.isLetterOrNumber();
    }
    return shown;
}

bool isPlaceholderAPIKey(const QString &apiKey)
{
    return apiKey.isEmpty() || apiKey == QLatin1String("n/a") ||
           apiKey == QLatin1String("__OPENCLAW_REDACTED__");
}

bool isExcludedCloudProviderId(const QString &providerKey)
{
    // "managed" is the managed free tier, offered on its own; listing it again would duplicate it.
    return providerKey == QLatin1String("ollama") || providerKey == QLatin1String("copilot-proxy") ||
           providerKey == QLatin1String("managed");
}

void sortCloudProvidersByDisplayName(QList<DetectedCloudProvider> &providers)
{
    // After NFC, an accented letter written as one code point or as a base letter plus a combining
    // mark sorts the same way. Uppercase letters have lower code points, so "Zeta" sorts before
    // "alpha".
    auto sortKey = [](const QString &text) { return text.normalized(QString::NormalizationForm_C).toUcs4(); };
    std::stable_sort(providers.begin(), providers.end(),
                     [&](const DetectedCloudProvider &a, const DetectedCloudProvider &b) {
                         return sortKey(a.displayName) < sortKey(b.displayName);
                     });
}
