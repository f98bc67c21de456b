/*
 * Turns detected Ollama models and cloud providers into the ordered list of model choices, and
 * maps the category and tier enums to and from their shown texts. buildModelRecommendations is the
 * entry point. It labels the Ollama host, splits local models at 8B parameters and orders cloud
 * providers by priority. It then appends local, fast cloud, reasoning cloud and managed entries
 * and marks the first one recommended. The helpers that group or sort keep input order within each
 * group.
 */
#include "detection/ModelRecommendation.h"

#include "detection/OpenClawConfig.h"

#include <QRegularExpression>
#include <QUrl>

#include <algorithm>

// A value outside the three enumerators falls through the switch and yields an empty string, as in
// the other two overloads.
QString ModelRecommendation::rawValue(Category category)
{
    switch (category) {
    case Category::local:
        return QStringLiteral("Local Models");
    case Category::cloud:
        return QStringLiteral("Cloud Models");
    case Category::managed:
        return QStringLiteral("Managed");
    }
    return {};
}

QString ModelRecommendation::rawValue(CostTier tier)
{
    switch (tier) {
    case CostTier::free:
        return QStringLiteral("Free");
    case CostTier::paid:
        return QStringLiteral("Paid");
    case CostTier::byok:
        return QStringLiteral("Bring Your Own Key");
    }
    return {};
}

QString ModelRecommendation::rawValue(SpeedTier tier)
{
    switch (tier) {
    case SpeedTier::fast:
        return QStringLiteral("Fast");
    case SpeedTier::balanced:
        return QStringLiteral("Balanced");
    case SpeedTier::deepThinking:
        return QStringLiteral("Deep Thinking");
    }
    return {};
}

QList<ModelRecommendation::Category> ModelRecommendation::allCategories()
{
    return {Category::local, Category::cloud, Category::managed};
}

QList<ModelRecommendation::CostTier> ModelRecommendation::allCostTiers()
{
    return {CostTier::free, CostTier::paid, CostTier::byok};
}

QList<ModelRecommendation::SpeedTier> ModelRecommendation::allSpeedTiers()
{
    return {SpeedTier::fast, SpeedTier::balanced, SpeedTier::deepThinking};
}

// A linear search comparing the shown text exactly and case-sensitively, so "Free" gives
// CostTier::free while "free" or "Free " gives nothing.
template <class Enum> static std::optional<Enum> fromRawValue(const QList<Enum> &cases, const QString &text)
{
    for (Enum value : cases) {
        if (ModelRecommendation::rawValue(value) == text)
            return value;
    }
    return std::nullopt;
}

std::optional<ModelRecommendation::Category> ModelRecommendation::categoryFromRawValue(const QString &text)
{
    return fromRawValue(allCategories(), text);
}

std::optional<ModelRecommendation::CostTier> ModelRecommendation::costTierFromRawValue(const QString &text)
{
    return fromRawValue(allCostTiers(), text);
}

std::optional<ModelRecommendation::SpeedTier> ModelRecommendation::speedTierFromRawValue(const QString &text)
{
    return fromRawValue(allSpeedTiers(), text);
}

QString ollamaHostLabel(const QString &baseURL)
{
    const QString yourComputer = QStringLiteral("your computer");
    const QUrl url(baseURL, QUrl::StrictMode);
    if (!url.isValid() || url.host().isEmpty())
        return yourComputer;
    const QString host = url.host();
    if (host == QLatin1String("127.0.0.1") || host == QLatin1String("localhost") ||
        host == QLatin1String("::1"))
        return yourComputer;
    return host;
}

static bool isSmallModel(const DetectedOllamaModel &model)
{
    // The first number followed, spaces allowed, by B or b is read as billions of parameters.
    // "3.2B" gives 3.2 and counts as small, while "70B" does not. A size text with no such number,
    // empty included, counts as large.
    static const QRegularExpression parameterCount(QStringLiteral("(\\d+(?:\\.\\d+)?)\\s*[Bb]"),
                                                   QRegularExpression::UseUnicodePropertiesOption);
    if (!parameterCount.isValid())
        return false;
    const QRegularExpressionMatch match = parameterCount.match(model.parameterSize);
    if (!match.hasMatch())
        return false;
    bool ok = false;
    const double billions = match.captured(1).toDouble(&ok);
    return ok && billions <= 8.0;
}

std::pair<QList<DetectedOllamaModel>, QList<DetectedOllamaModel>>
splitOllamaModelsBySize(const QList<DetectedOllamaModel> &models)
{
    std::pair<QList<DetectedOllamaModel>, QList<DetectedOllamaModel>> split;
    for (const DetectedOllamaModel &model : models)
        (isSmallModel(model) ? split.first : split.second).append(model);
    return split;
}

static QString withUpperFirst(const QString &word)
{
    if (word.isEmpty())
        return word;
    // A character outside the Basic Multilingual Plane is a surrogate pair, so both code units are
    // uppercased together rather than splitting the pair.
    const qsizetype firstLength = (word.size() > 1 && word.at(0).isHighSurrogate()) ? 2 : 1;
    return word.left(firstLength).toUpper() + word.mid(firstLength);
}

static bool isQuantisationSegment(const QString &segment)
{
    const QString lower = segment.toLower();
    // True for "q4_K_M", a q followed by a digit, but false for "qwen", so a tag segment starting
    // with q is not cut off.
    return lower.size() >= 2 && lower.startsWith(QLatin1Char('q')) && lower.at(1).isNumber();
}

QString ollamaDisplayName(const QString &name)
{
    // Only the first ':' that ends a non-empty part splits the name. So ":tag" gives just "Tag",
    // and an empty name comes back unchanged.
    const QStringList parts = splitOnceSkippingEmpty(name, QLatin1Char(':'));
    if (parts.isEmpty())
        return name;
    QStringList words{withUpperFirst(parts.at(0))};
    if (parts.size() > 1) {
        const QStringList segments = parts.at(1).split(QLatin1Char('-'), Qt::SkipEmptyParts);
        for (const QString &segment : segments) {
            // The quantisation and everything after it says nothing a person chooses by.
            if (isQuantisationSegment(segment))
                break;
            // A segment already all uppercase or without letters, such as "7B" or "70", stays as
            // written; others get an uppercase first character. So "3b-instruct" yields "3b" and
            // "Instruct".
            words.append(segment == segment.toUpper() ? segment : withUpperFirst(segment));
        }
    }
    return words.join(QLatin1Char(' '));
}

QList<DetectedCloudProvider> sortCloudProvidersByPriority(const QList<DetectedCloudProvider> &providers)
{
    // Ids are compared case-insensitively. stable_sort keeps equal-priority providers in the order
    // given, so [anthropic, openai, xai] becomes [xai, openai, anthropic].
    auto priority = [](const DetectedCloudProvider &provider) {
        const QString id = provider.id.toLower();
        if (id == QLatin1String("xai"))
            return 0;
        if (id == QLatin1String("openai"))
            return 1;
        return 2;
    };
    QList<DetectedCloudProvider> sorted = providers;
    std::stable_sort(sorted.begin(), sorted.end(),
                     [&](const DetectedCloudProvider &a, const DetectedCloudProvider &b) {
                         return priority(a) < priority(b);
                     });
    return sorted;
}

QList<ModelRecommendation> buildModelRecommendations(const QList<DetectedOllamaModel> &ollamaModels,
                                                     const QString &ollamaHost,
                                                     const QList<DetectedCloudProvider> &cloudProviders)
{
    using Category = ModelRecommendation::Category;
    using CostTier = ModelRecommendation::CostTier;
    using SpeedTier = ModelRecommendation::SpeedTier;

    const QString hostLabel = ollamaHostLabel(ollamaHost);
    const auto [smaller, larger] = splitOllamaModelsBySize(ollamaModels);
    const QList<DetectedCloudProvider> providers = sortCloudProvidersByPriority(cloudProviders);

    QList<ModelRecommendation> list;
    // A shared builder for local entries, so small and large models differ only in trait text,
    // speed and limits. The id is "ollama/" plus the tag name, e.g. "ollama/llama3.2:3b".
    auto local = [&](const DetectedOllamaModel &model, const QString &trait, SpeedTier speed, int context,
                     int maxTokens) {
        list.append({QStringLiteral("ollama/") + model.name, ollamaDisplayName(model.name),
                     QStringLiteral("Runs locally on ") + hostLabel + QStringLiteral(". Free, ") + trait,
                     speed, CostTier::free, context, maxTokens, false, Category::local});
    };
    for (const DetectedOllamaModel &model : smaller)
        local(model, QStringLiteral("fast, private."), SpeedTier::fast, 8192, 2048);
    for (const DetectedOllamaModel &model : larger)
        local(model, QStringLiteral("higher quality, slower."), SpeedTier::balanced, 16384, 4096);

    // Each call walks all providers in priority order. Because of that, every provider's fast
    // models come before any provider's reasoning model, and one provider's models may end up in
    // both groups.
    auto cloud = [&](bool reasoning) {
        for (const DetectedCloudProvider &provider : providers) {
            for (const DetectedCloudModel &model : provider.models) {
                if (model.reasoning != reasoning)
                    continue;
                list.append(
                    {provider.id + QLatin1Char('/') + model.id, model.name,
                     provider.displayName + (reasoning ? QStringLiteral(" — deep reasoning, slower.")
                                                       : QStringLiteral(" — fast responses, your API key.")),
                     reasoning ? SpeedTier::deepThinking : SpeedTier::fast, CostTier::byok, 32000,
                     reasoning ? 8192 : 4096, false, Category::cloud});
            }
        }
    };
    cloud(false);
    cloud(true);

    // Appended unconditionally, which keeps the list non-empty, so first() below is valid even
    // when nothing was detected.
    list.append({QStringLiteral("managed/free"), QStringLiteral("Olvara Free Tier"),
                 QStringLiteral("20 messages/day. No setup needed."), SpeedTier::balanced, CostTier::free,
                 32000, 4096, false, Category::managed});
    // The entry marked is the first small local model if there is one. Otherwise it is the first
    // large one, then the first fast cloud model, then the first reasoning one, and finally the
    // managed tier.
    list.first().isRecommended = true;
    return list;
}

std::optional<ModelRecommendation> findRecommendation(const QList<ModelRecommendation> &recommendations,
                                                      const QString &id)
{
    for (const ModelRecommendation &recommendation : recommendations) {
        if (recommendation.id == id)
            return recommendation;
    }
    return std::nullopt;
}
