/*
 * Draws bytes from OpenSSL's RAND_bytes; a negative count or a failed draw gives no value.
 */
#include "platform/SecureRandom.h"

#include <QString>

#include <openssl/rand.h>

std::optional<QByteArray> SecureRandom::bytes(int count)
{
    if (count < 0)
        return std::nullopt;
    QByteArray out(count, Qt::Uninitialized);
    // A count of zero gives an empty array without asking OpenSSL.
    if (count > 0 && RAND_bytes(reinterpret_cast<unsigned char *>(out.data()), count) != 1)
        return std::nullopt;
    return out;
}

std::optional<QString> SecureRandom::hex(int count)
{
    const auto b = bytes(count);
    if (!b)
        return std::nullopt;
    return QString::fromLatin1(b->toHex());
}
