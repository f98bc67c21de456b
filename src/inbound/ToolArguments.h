#pragma once

// Reads one tool call's arguments the way every tool does: a member counts only when the arguments are
// a JSON object holding it with the expected JSON type; anything else is absent.

#include "net/JSONValue.h"

#include <QString>

#include <optional>

class ToolArguments
{
public:
    explicit ToolArguments(const JSONValue &arguments);

    std::optional<QString> string(const QString &key) const;
    std::optional<bool> boolean(const QString &key) const;
    std::optional<double> number(const QString &key) const;

    // A number with no fraction inside [minimum, maximum]; anything else is absent. Checked before any
    // conversion, so huge or odd values never reach an integer cast.
    std::optional<qint64> wholeNumber(const QString &key, qint64 minimum, qint64 maximum) const;
    // A number cut towards zero when that fits [minimum, maximum]; anything else is absent.
    std::optional<qint64> truncatedNumber(const QString &key, qint64 minimum, qint64 maximum) const;

private:
    std::optional<JSONValue> member(const QString &key, JSONValue::Kind kind) const;

    JSONValue::ObjectType m_members;
};
