/*
 * Turns one JSON element of an Ollama model listing into a DetectedOllamaModel and derives its
 * size in gigabytes, rounded to one decimal.
 */
#include "detection/DetectedOllamaModel.h"

#include "detection/OpenClawConfig.h"

#include <cmath>

// Scales to tenths before rounding: 1,550,000,000 bytes gives 1.55, then 15.5, which rounds to 16,
// then 1.6.
double roundedSizeGB(qint64 sizeBytes)
{
    // std::round rounds halves away from zero.
    return std::round(double(sizeBytes) / 1'000'000'000.0 * 10.0) / 10.0;
}

std::optional<DetectedOllamaModel> parseOllamaModel(const QJsonObject &element)
{
    const QJsonValue name = element.value(QStringLiteral("name"));
    if (!name.isString())
        return std::nullopt;
    DetectedOllamaModel model;
    model.name = name.toString();
    // When jsonInteger yields nothing for "size", the model is still kept with 0 bytes.
    model.sizeBytes = jsonInteger(element.value(QStringLiteral("size"))).value_or(0);
    const QJsonValue details = element.value(QStringLiteral("details"));
    if (details.isObject()) {
        const QJsonValue parameterSize = details.toObject().value(QStringLiteral("parameter_size"));
        if (parameterSize.isString())
            model.parameterSize = parameterSize.toString();
    }
    // Derived last, from the size already stored, so a missing size gives 0.0.
    model.sizeGB = roundedSizeGB(model.sizeBytes);
    return model;
}
