/*
 * Reads typed members out of one JSON object and records only the first failure, so a caller can
 * read every field in turn and check failure() once at the end. Each failure names the object by
 * the what given to the constructor. Later reads still run but cannot replace the recorded error.
 */
#include "backends/ConfigJSON.h"

#include "net/JSONValue.h"

#include <QJsonArray>

ConfigJSON::ConfigJSON(const QJsonValue &json, const QString &what) : m_object(json.toObject()), m_what(what)
{
    // The non-object becomes an empty object, so later required reads also fail, but this first
    // error is the one kept.
    if (!json.isObject())
        fail(QStringLiteral("Expected an object"));
}

bool ConfigJSON::has(const QString &key) const
{
    // A null member counts as missing, both for required reads and for optional ones.
    return m_object.contains(key) && !m_object.value(key).isNull();
}

void ConfigJSON::fail(const QString &text)
{
    if (!m_failure)
        m_failure = JSONDecodingError::typeMismatch({m_what}, text);
}

QString ConfigJSON::string(const QString &key)
{
    if (!has(key)) {
        // A missing key is recorded only when nothing failed before, keeping the same
        // first-failure rule as fail().
        if (!m_failure)
            m_failure = JSONDecodingError::keyNotFound({m_what}, key);
        return {};
    }
    if (!m_object.value(key).isString()) {
        fail(QStringLiteral("Expected a string for \"%1\"").arg(key));
        return {};
    }
    return m_object.value(key).toString();
}

std::optional<QString> ConfigJSON::optionalString(const QString &key)
{
    // Missing or null is not an error here; only a present non-string fails.
    if (!has(key))
        return std::nullopt;
    if (!m_object.value(key).isString()) {
        fail(QStringLiteral("Expected a string for \"%1\"").arg(key));
        return std::nullopt;
    }
    return m_object.value(key).toString();
}

QStringList ConfigJSON::stringList(const QString &key)
{
    if (!has(key)) {
        if (!m_failure)
            m_failure = JSONDecodingError::keyNotFound({m_what}, key);
        return {};
    }
    QStringList out;
    const QJsonValue value = m_object.value(key);
    if (!value.isArray()) {
        fail(QStringLiteral("Expected a list of strings for \"%1\"").arg(key));
        return {};
    }
    const QJsonArray list = value.toArray();
    for (const QJsonValue &item : list) {
        // One non-string item fails the whole list and answers an empty list, not the strings read
        // so far.
        if (!item.isString()) {
            fail(QStringLiteral("Expected a list of strings for \"%1\"").arg(key));
            return {};
        }
        out.append(item.toString());
    }
    return out;
}

QMap<QString, QString> ConfigJSON::stringMap(const QString &key)
{
    if (!has(key)) {
        if (!m_failure)
            m_failure = JSONDecodingError::keyNotFound({m_what}, key);
        return {};
    }
    QMap<QString, QString> out;
    const QJsonValue value = m_object.value(key);
    if (!value.isObject()) {
        fail(QStringLiteral("Expected an object of strings for \"%1\"").arg(key));
        return {};
    }
    const QJsonObject members = value.toObject();
    for (auto it = members.begin(); it != members.end(); ++it) {
        if (!it.value().isString()) {
            fail(QStringLiteral("Expected an object of strings for \"%1\"").arg(key));
            return {};
        }
        out.insert(it.key(), it.value().toString());
    }
    return out;
}

QUrl ConfigJSON::url(const QString &key)
{
    const QString text = string(key);
    // The failure tested may come from an earlier key, in which case no URL is parsed at all.
    if (m_failure)
        return {};
    const QUrl url(text, QUrl::StrictMode);
    // An empty string parses as a valid empty QUrl, so it is refused separately.
    if (text.isEmpty() || !url.isValid()) {
        fail(QStringLiteral("Invalid URL string for \"%1\"").arg(key));
        return {};
    }
    return url;
}

QJsonObject ConfigJSON::fromMap(const QMap<QString, QString> &map)
{
    QJsonObject out;
    // QMap iterates in key order, so the members come out sorted; this is the reverse of
    // stringMap.
    for (auto it = map.begin(); it != map.end(); ++it)
        out.insert(it.key(), it.value());
    return out;
}
