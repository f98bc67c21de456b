#pragma once

// Bytes from the system's cryptographic random source; none when it fails.

#include <QByteArray>

#include <optional>

class SecureRandom
{
public:
    static std::optional<QByteArray> bytes(int count);
    // Lower-case hexadecimal text of `count` random bytes; none when the source fails.
    static std::optional<QString> hex(int count);
};
