#pragma once

// The pairing QR code's image (its text is built by bridge/PairingQRPayload).

#include <QImage>
#include <QString>

#include <optional>

// A square image of `size`×`size` pixels of the QR symbol (level M), drawn module by module without
// smoothing; none when the text cannot be encoded.
std::optional<QImage> generateQRCode(const QString &text, int size);
