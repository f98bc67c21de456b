#pragma once

// Readers for the stored forms of the backend configurations: required members fail the read when
// missing or of the wrong JSON type, optional ones may be missing or null, unknown ones are ignored.

#include "platform/Error.h"

#include <QJsonObject>
#include <QMap>
#include <QStringList>
#include <QUrl>

#include <optional>

class ConfigJSON
{
public:
    explicit ConfigJSON(const QJsonValue &json, const QString &what);

    // The first failure met, if any; readers after it answer neutral values.
    std::optional<Error> failure() const { return m_failure; }

    QString string(const QString &key);
    std::optional<QString> optionalString(const QString &key);
    QStringList stringList(const QString &key);
    QMap<QString, QString> stringMap(const QString &key);
    QUrl url(const QString &key); // a valid URL string

    static QJsonObject fromMap(const QMap<QString, QString> &map);

private:
    bool has(const QString &key) const;
    void fail(const QString &text);

    QJsonObject m_object;
    QString m_what;
    std::optional<Error> m_failure;
};
