#pragma once

// The memory file about the person kept at the relay service, and the relay's reply to a read.
// Members this code does not know are kept and written back unchanged; counters stay exact 64-bit.

#include "platform/Error.h"

#include <QJsonObject>
#include <QList>
#include <QString>
#include <QStringList>

#include <optional>

// One dated note about what the person was doing.
struct Episode
{
    QString date;    // calendar date in UTC, YYYY-MM-DD
    QString summary; // one sentence
    QJsonObject otherMembers;

    static Result<Episode> fromJson(const QJsonValue &value);
    QJsonObject toJson() const;
    bool operator==(const Episode &) const = default;
};

struct SoulFile
{
    struct Relationship
    {
        std::optional<QString> userName;
        QStringList facts;
        QStringList preferences;
        std::optional<QString> lastUpdated; // ISO 8601, UTC, whole seconds
        QJsonObject otherMembers;

        bool operator==(const Relationship &) const = default;
    };

    struct SoulFileMetadata
    {
        std::optional<qint64> totalSessions;
        std::optional<qint64> totalMessages;
        QJsonObject otherMembers;

        bool operator==(const SoulFileMetadata &) const = default;
    };

    QString version;
    QString avatarId;
    Relationship relationship;
    QList<Episode> episodes;
    SoulFileMetadata metadata;
    QJsonObject otherMembers;

    // A file this system creates: version "1.0", nothing known yet.
    static SoulFile makeNew(const QString &avatarId);

    static Result<SoulFile> fromJson(const QJsonValue &value);
    QJsonObject toJson() const;
    bool operator==(const SoulFile &) const = default;
};

// The relay's reply to a read of the memory file.
struct SoulFileResponse
{
    bool found = false;
    std::optional<SoulFile> data;
    std::optional<QString> updatedAt;

    static Result<SoulFileResponse> fromJson(const QByteArray &body);
    QJsonObject toJson() const;
    bool operator==(const SoulFileResponse &) const = default;
};

// Failures of decoding the memory file or the relay's reply.
class SoulFileDecodingError
{
public:
    enum Kind { Malformed = 1, MissingKey, WrongType };
    static Error malformed(const QString &detail);
    static Error missingKey(const QString &key);
    static Error wrongType(const QString &key);
};
