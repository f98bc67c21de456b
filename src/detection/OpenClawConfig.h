#pragma once

// The one reader of ~/.openclaw/openclaw.json: its path, the file's object, the gateway section the
// bridge connects by, the "provider/model" reference rule and lookups that treat a member of the
// wrong kind as missing.

#include "platform/Error.h"

#include <QJsonArray>
#include <QJsonObject>
#include <QJsonValue>
#include <QString>
#include <QStringList>

#include <optional>

QString openClawConfigPath();

// Why the config file gave no object (Error domain "OpenClawConfig"; the message is for the log).
enum class OpenClawConfigFailure { missing = 1, unreadable, malformed };

// The file's top-level object.
Result<QJsonObject> readOpenClawConfigFile(const QString &path = openClawConfigPath());

// What the "gateway" object tells the bridge: its token, when one is set, and the endpoint it
// listens on ("http://host:port": the loopback address, or this machine's LAN address for
// "bind": "lan"; the default port unless "port" says otherwise). No endpoint when "port" is an integer
// out of range.
struct OpenClawGatewayConfig
{
    std::optional<QString> token;
    std::optional<QString> endpoint;
};
// None when the config has no "gateway" object.
std::optional<OpenClawGatewayConfig> openClawGatewayConfig(const QJsonObject &config);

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

// The longest "timeoutSeconds" a provider under models.providers sets: how long the gateway waits on
// a model that sends nothing. None when no provider sets a positive one.
std::optional<qint64> longestModelTimeoutSeconds(const QJsonObject &config);

// The "contextWindow" of the model entry named by `forModel` under models.providers.
std::optional<qint64> contextWindow(const QString &forModel, const QJsonObject &config);
