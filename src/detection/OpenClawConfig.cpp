/*
 * Reads the OpenClaw configuration file and pulls typed values out of its object, treating a
 * member of the wrong JSON kind as missing rather than as an error. readOpenClawConfigFile yields
 * the object or a coded error, and the lookups then walk that object. They rely on
 * splitOnceSkippingEmpty for "provider/model" references and on jsonInteger and jsonObjectList to
 * check numbers and arrays.
 */
#include "detection/OpenClawConfig.h"

#include "openclaw/OpenClawGateway.h"
#include "platform/SystemInfo.h"

#include <QDir>
#include <QFile>
#include <QJsonDocument>

#include <cmath>

QString openClawConfigPath()
{
    return QDir::homePath() + QStringLiteral("/.openclaw/openclaw.json");
}

Result<QJsonObject> readOpenClawConfigFile(const QString &path)
{
    auto failure = [](OpenClawConfigFailure why, const QString &message) {
        return Result<QJsonObject>::failure(Error{QStringLiteral("OpenClawConfig"), int(why), message});
    };
    QFile file(path);
    // Existence is checked before opening, so a missing file is reported apart from one that
    // exists but cannot be opened.
    if (!file.exists())
        return failure(OpenClawConfigFailure::missing, QStringLiteral("no such file"));
    if (!file.open(QIODevice::ReadOnly))
        return failure(OpenClawConfigFailure::unreadable, file.errorString());
    QJsonParseError parseError;
    const QJsonDocument document = QJsonDocument::fromJson(file.readAll(), &parseError);
    // Valid JSON that is an array or a scalar parses without error but is still rejected, with its
    // own message.
    if (!document.isObject())
        return failure(OpenClawConfigFailure::malformed, parseError.error != QJsonParseError::NoError
                                                             ? parseError.errorString()
                                                             : QStringLiteral("not a JSON object"));
    return Result<QJsonObject>::ok(document.object());
}

std::optional<OpenClawGatewayConfig> openClawGatewayConfig(const QJsonObject &config)
{
    const QJsonValue gatewayValue = config.value(QStringLiteral("gateway"));
    if (!gatewayValue.isObject())
        return std::nullopt;
    const QJsonObject gateway = gatewayValue.toObject();

    OpenClawGatewayConfig found;
    const QJsonValue auth = gateway.value(QStringLiteral("auth"));
    if (auth.isObject()) {
        const QJsonValue token = auth.toObject().value(QStringLiteral("token"));
        if (token.isString() && !token.toString().isEmpty())
            found.token = token.toString();
    }

    int port = OpenClawGateway::defaultPort;
    const QJsonValue portValue = gateway.value(QStringLiteral("port"));
    if (portValue.isDouble()) {
        const double number = portValue.toDouble();
        // A fractional port such as 9000.5, or a port given as a string, is ignored and the
        // default is kept. An integral port outside 0–65535, such as 70000, returns the token
        // alone with no endpoint.
        if (number == std::floor(number) && number >= 0 && number <= 65535)
            port = int(number);
        else if (number == std::floor(number))
            return found; // out of range: no valid endpoint can be formed
    }
    QString host = QStringLiteral("127.0.0.1");
    if (gateway.value(QStringLiteral("bind")).toString() == QLatin1String("lan"))
        host = localIPv4Address().value_or(host);
    found.endpoint = QStringLiteral("http://%1:%2").arg(host).arg(port);
    return found;
}

QStringList splitOnceSkippingEmpty(const QString &text, QChar separator)
{
    QStringList parts;
    qsizetype start = 0;
    // Leading separators only move the start forward. The first separator after a non-empty part
    // splits and stops, and the rest is kept whole: "/a/b" gives [a, b], "a//b" gives [a, /b],
    // "a/" gives [a] and "" gives [].
    for (qsizetype i = 0; i < text.size(); ++i) {
        if (text.at(i) != separator)
            continue;
        if (i > start) {
            parts.append(text.mid(start, i - start));
            start = i + 1;
            break;
        }
        start = i + 1;
    }
    if (start < text.size())
        parts.append(text.mid(start));
    return parts;
}

std::optional<ModelReference> splitModelReference(const QString &reference)
{
    const QStringList parts = splitOnceSkippingEmpty(reference, QLatin1Char('/'));
    // Since only the first split happens, the model part may contain '/': "p/m/x" gives provider
    // "p" and model "m/x".
    if (parts.size() != 2)
        return std::nullopt;
    return ModelReference{parts.at(0), parts.at(1)};
}

std::optional<qint64> jsonInteger(const QJsonValue &value)
{
    if (!value.isDouble())
        return std::nullopt;
    // toInteger() falls back to its default for fractions and out-of-range values.
    const qint64 a = value.toInteger(0);
    // Reading twice with different defaults exposes the fallback. 42 gives 42 both times, while
    // 3.5 gives 0 and 1 and is rejected.
    const qint64 b = value.toInteger(1);
    if (a != b)
        return std::nullopt;
    return a;
}

std::optional<QJsonArray> jsonObjectList(const QJsonValue &value)
{
    if (!value.isArray())
        return std::nullopt;
    const QJsonArray array = value.toArray();
    // All or nothing: one non-object element rejects the whole array, while an empty array comes
    // back as an empty list.
    for (const QJsonValue &element : array) {
        if (!element.isObject())
            return std::nullopt;
    }
    return array;
}

std::optional<qint64> longestModelTimeoutSeconds(const QJsonObject &config)
{
    const QJsonObject providers =
        config.value(QStringLiteral("models")).toObject().value(QStringLiteral("providers")).toObject();
    std::optional<qint64> longest;
    // Missing or wrongly typed sections become empty objects, so the loop just runs zero times.
    // Timeouts of 30, 120 and -5 give 120.
    for (const QJsonValue &provider : providers) {
        const auto seconds = jsonInteger(provider.toObject().value(QStringLiteral("timeoutSeconds")));
        if (seconds && *seconds > 0 && (!longest || *seconds > *longest))
            longest = seconds;
    }
    return longest;
}

std::optional<qint64> contextWindow(const QString &forModel, const QJsonObject &config)
{
    const auto reference = splitModelReference(forModel);
    if (!reference)
        return std::nullopt;
    const QJsonValue models = config.value(QStringLiteral("models"));
    if (!models.isObject())
        return std::nullopt;
    const QJsonValue providers = models.toObject().value(QStringLiteral("providers"));
    if (!providers.isObject())
        return std::nullopt;
    const QJsonValue provider = providers.toObject().value(reference->provider);
    if (!provider.isObject())
        return std::nullopt;
    const auto entries = jsonObjectList(provider.toObject().value(QStringLiteral("models")));
    if (!entries)
        return std::nullopt;
    // The first entry with the matching id decides. If its contextWindow is missing or not an
    // integer the result is absent, and later entries with that id are not consulted.
    for (const QJsonValue &entry : *entries) {
        const QJsonObject object = entry.toObject();
        const QJsonValue id = object.value(QStringLiteral("id"));
        if (id.isString() && id.toString() == reference->model)
            return jsonInteger(object.value(QStringLiteral("contextWindow")));
    }
    return std::nullopt;
}
