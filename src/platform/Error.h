#pragma once

// A failure with its readable description, and the result of a one-shot asynchronous call.
// Each error enumeration of the system is a small class of factories returning `Error`
// (domain = the enumeration's name, code = its case).

#include <QString>

#include <optional>
#include <utility>

struct Error
{
    QString domain;
    int code = 0;
    QString message;

    QString description() const { return message; }
    bool is(const QString &d, int c) const { return domain == d && code == c; }
    bool operator==(const Error &other) const = default;
};

template <class T> class Result
{
public:
    static Result ok(T value) { return Result(std::move(value), std::nullopt); }
    static Result failure(Error error) { return Result(std::nullopt, std::move(error)); }

    bool isOk() const { return m_value.has_value(); }
    const T &value() const { return *m_value; }
    T &value() { return *m_value; }
    // An empty error for a result that succeeded, so that a check's message never reads garbage.
    const Error &error() const { return m_error ? *m_error : noError(); }

private:
    static const Error &noError()
    {
        static const Error none;
        return none;
    }
    Result(std::optional<T> v, std::optional<Error> e) : m_value(std::move(v)), m_error(std::move(e)) {}
    std::optional<T> m_value;
    std::optional<Error> m_error;
};

template <> class Result<void>
{
public:
    static Result ok() { return Result(std::nullopt); }
    static Result failure(Error error) { return Result(std::move(error)); }

    bool isOk() const { return !m_error.has_value(); }
    const Error &error() const
    {
        static const Error none;
        return m_error ? *m_error : none;
    }

private:
    explicit Result(std::optional<Error> e) : m_error(std::move(e)) {}
    std::optional<Error> m_error;
};
