#pragma once

// One model listed by an Ollama server's "/api/tags".

#include <QJsonObject>
#include <QString>

#include <optional>

struct DetectedOllamaModel
{
    QString name;
    qint64 sizeBytes = 0;
    double sizeGB = 0.0; // sizeBytes in units of 10^9 bytes, one decimal
    QString parameterSize;
};

// One element of the server's "models" list; absent when it has no string "name".
std::optional<DetectedOllamaModel> parseOllamaModel(const QJsonObject &element);

// Bytes to gigabytes (10^9) rounded to one decimal, halves away from zero.
double roundedSizeGB(qint64 sizeBytes);
