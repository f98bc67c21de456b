#pragma once

// Reading helpers for ~/.openclaw/openclaw.json: its path, the "provider/model" reference rule and
// lookups that treat a member of the wrong kind as missing.

#include <QJsonArray>
#include <QJsonObject>
#include <QJsonValue>
#include <QString>
#include <QStringList>

#include <optional>

QString openClawConfigPath();

struct ModelReference
{
    QString provider;
    QString model;
};

// Splits at the first "/" that ends a non-empty part; a reference without two non-empty parts
// ("llama3", "ollama/", "") has no provider.
std::optional<ModelReference> splitModelReference(const QString &reference);

// Splits `text` at `separator` at most once, dropping empty parts; empty parts do not count as a split.
QStringList splitOnceSkippingEmpty(const QString &text, QChar separator);

// A JSON number with an integral value (booleans and fractions are not integers).
std::optional<qint64> jsonInteger(const QJsonValue &value);

// A JSON array whose every element is an object; anything else counts as missing.
std::optional<QJsonArray> jsonObjectList(const QJsonValue &value);

// The "contextWindow" of the model entry named by `forModel` under models.providers.
std::optional<qint64> contextWindow(const QString &forModel, const QJsonObject &config);
