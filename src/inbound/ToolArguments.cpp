/*
 * Keeps a copy of the members when the arguments are a JSON object, and an empty map otherwise, so
 * every lookup on non-object arguments is absent. Each typed getter goes through member, which
 * needs an exact kind match: a number sent as a string is absent, not converted.
 */
#include "inbound/ToolArguments.h"

#include <cmath>

ToolArguments::ToolArguments(const JSONValue &arguments)
{
    if (arguments.kind() == JSONValue::Object)
        m_members = arguments.objectValue();
}

std::optional<JSONValue> ToolArguments::member(const QString &key, JSONValue::Kind kind) const
{
    const auto it = m_members.constFind(key);
    if (it == m_members.constEnd() || it->kind() != kind)
        return std::nullopt;
    return *it;
}

std::optional<QString> ToolArguments::string(const QString &key) const
{
    if (const auto value = member(key, JSONValue::String))
        return value->stringValue();
    return std::nullopt;
}

std::optional<bool> ToolArguments::boolean(const QString &key) const
{
    if (const auto value = member(key, JSONValue::Bool))
        return value->boolValue();
    return std::nullopt;
}

std::optional<double> ToolArguments::number(const QString &key) const
{
    if (const auto value = member(key, JSONValue::Number))
        return value->numberValue();
    return std::nullopt;
}

std::optional<qint64> ToolArguments::wholeNumber(const QString &key, qint64 minimum, qint64 maximum) const
{
    const auto value = number(key);
    // Rejects any fraction before truncatedNumber runs. For example, 3.0 passes as 3, while 3.5 is
    // absent rather than cut to 3.
    if (!value || !std::isfinite(*value) || std::trunc(*value) != *value)
        return std::nullopt;
    return truncatedNumber(key, minimum, maximum);
}

std::optional<qint64> ToolArguments::truncatedNumber(const QString &key, qint64 minimum, qint64 maximum) const
{
    const auto value = number(key);
    if (!value || !std::isfinite(*value))
        return std::nullopt;
    const double cut = std::trunc(*value);
    // double(maximum) may round up past maximum (2^63 for INT64_MAX), so compare with < on a bound that
    // is exact as a double, then clamp.
    if (cut < double(minimum) || cut >= std::ldexp(1.0, 63) || cut > double(maximum))
        return std::nullopt;
    const qint64 result = qint64(cut);
    // Rechecked after the cast because the double bounds can round. For example, a minimum of
    // 2^53+1 becomes 2^53 as a double, so a cut of 2^53 passes the first test and is caught here.
    if (result < minimum || result > maximum)
        return std::nullopt;
    return result;
}
