#pragma once

// One choice of model for voice conversations, and the rules that turn detected Ollama models and
// cloud providers into the ordered list of choices (pure functions, no I/O).

#include "detection/DetectedCloudProvider.h"
#include "detection/DetectedOllamaModel.h"

#include <QList>
#include <QString>

#include <optional>
#include <utility>

struct ModelRecommendation
{
    enum class Category { local, cloud, managed };
    enum class CostTier { free, paid, byok };
    enum class SpeedTier { fast, balanced, deepThinking };

    QString id; // "provider/model"
    QString displayName;
    QString description;
    SpeedTier speedTier = SpeedTier::balanced;
    CostTier costTier = CostTier::free;
    int contextWindow = 0;
    int maxTokens = 0;
    bool isRecommended = false;
    Category category = Category::local;

    // Texts shown by the views ("Local Models", "Bring Your Own Key", "Deep Thinking", ...).
    static QString rawValue(Category category);
    static QString rawValue(CostTier tier);
    static QString rawValue(SpeedTier tier);
    // Exact match of the shown text, else absent.
    static std::optional<Category> categoryFromRawValue(const QString &text);
    static std::optional<CostTier> costTierFromRawValue(const QString &text);
    static std::optional<SpeedTier> speedTierFromRawValue(const QString &text);
    // Every case in declaration order.
    static QList<Category> allCategories();
    static QList<CostTier> allCostTiers();
    static QList<SpeedTier> allSpeedTiers();

    bool operator==(const ModelRecommendation &) const = default;
};

// Local models (small, then large), non-reasoning cloud models, reasoning cloud models, then the
// managed free tier; the first entry is the recommended one. Never empty.
QList<ModelRecommendation> buildModelRecommendations(const QList<DetectedOllamaModel> &ollamaModels,
                                                     const QString &ollamaHost,
                                                     const QList<DetectedCloudProvider> &cloudProviders);

// The place named in local descriptions: the URL's host, or "your computer" for loopback or no host.
QString ollamaHostLabel(const QString &baseURL);

// (models of at most 8B parameters, the rest), each in input order.
std::pair<QList<DetectedOllamaModel>, QList<DetectedOllamaModel>>
splitOllamaModelsBySize(const QList<DetectedOllamaModel> &models);

// "llama3.2:3b-instruct-q4_K_M" → "Llama3.2 3b Instruct".
QString ollamaDisplayName(const QString &name);

// xAI first, OpenAI second, the rest in the order given.
QList<DetectedCloudProvider> sortCloudProvidersByPriority(const QList<DetectedCloudProvider> &providers);

// The entry of `recommendations` whose id is `id`, if any.
std::optional<ModelRecommendation> findRecommendation(const QList<ModelRecommendation> &recommendations,
                                                      const QString &id);
