#pragma once

// The records read from and written to the relay link: `RelayMessage` (every received frame) with
// its `RelayMessageContext`, and `RelayResponse`, the fixed four-key reply.

#include "platform/Error.h"

#include <QByteArray>
#include <QJsonObject>
#include <QList>
#include <QMap>
#include <QMetaType>
#include <QString>

#include <optional>

struct RelayMessageContext
{
    std::optional<QString> kioskSessionId; // "kiosk_session_id"

    static Result<RelayMessageContext> fromJson(const QJsonObject &json);
    QJsonObject toJson() const;
    bool operator==(const RelayMessageContext &other) const = default;
};

struct RelayMessage
{
    QString type;
    std::optional<QString> id;
    std::optional<QString> content;
    std::optional<QList<QMap<QString, QString>>> messages; // entries with "role" and "content"
    std::optional<QString> appUserId;
    std::optional<RelayMessageContext> context;
    std::optional<QString> backendId;   // "backend_id"
    std::optional<QString> targetAgent; // "target_agent"

    // Strict: "type" must be a string, every other known key absent, null or of its declared type;
    // a failure names the offending key. Unknown keys are ignored.
    static Result<RelayMessage> decode(const QByteArray &utf8Json);
    static Result<RelayMessage> fromJson(const QJsonObject &json);
    // Absent fields are left out.
    QJsonObject toJson() const;
    bool operator==(const RelayMessage &other) const = default;
};
Q_DECLARE_METATYPE(RelayMessage)

struct RelayResponse
{
    QString type;
    QString reply_to;
    QString content;
    QString appUserId;

    // Always all four keys, empty strings included.
    QJsonObject toJson() const;
    QByteArray encode() const;
    static Result<RelayResponse> fromJson(const QJsonObject &json);
    bool operator==(const RelayResponse &other) const = default;
};
