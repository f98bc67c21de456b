/*
 * Decodes and encodes the memory data (a SoulFile with its relationship, episodes and metadata)
 * and the response that wraps it. Every JSON member it does not know is kept, so a round trip
 * preserves it. A Reader per object takes each known key, records only the first error, and leaves
 * the remaining keys to otherMembers; each decoder returns that first error. Encoders start from
 * the kept members and write the known ones over them. Errors name the dotted path of the faulty
 * value, such as "relationship.facts".
 */
#include "openclaw/SoulFile.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QMetaType>
#include <QVariant>

namespace {

// The domain of every error this file builds, so callers can tell these failures from other Error
// sources.
const QString kDomain = QStringLiteral("SoulFileDecodingError");

// Reads one object's members, noting which keys are known so that the rest can be kept.
class Reader
{
public:
    // An empty context means top-level keys; otherwise error paths read "context.key".
    Reader(const QJsonObject &object, const QString &context) : m_object(object), m_context(context) {}

    std::optional<Error> error() const { return m_error; }

    // Starts from the whole object and removes each key that was taken, even a missing one, so a
    // known key never comes back as an unknown member.
    QJsonObject otherMembers() const
    {
        QJsonObject rest = m_object;
        for (const QString &key : m_known)
            rest.remove(key);
        return rest;
    }

    // A missing or null key has already been reported by take(); returning empty lets decoding go
    // on while the error waits in m_error.
    QString requiredString(const QString &key)
    {
        const QJsonValue value = take(key, true);
        if (value.isUndefined())
            return {};
        if (!value.isString()) {
            fail(SoulFileDecodingError::wrongType(path(key)));
            return {};
        }
        return value.toString();
    }

    // Null counts as absent, so {"user_name": null} decodes to nullopt and is left out when
    // written back.
    std::optional<QString> optionalString(const QString &key)
    {
        const QJsonValue value = take(key, false);
        if (value.isUndefined() || value.isNull())
            return std::nullopt;
        if (!value.isString()) {
            fail(SoulFileDecodingError::wrongType(path(key)));
            return std::nullopt;
        }
        return value.toString();
    }

    // Any non-string item fails the whole list: ["a", 1] under facts gives wrongType
    // "relationship.facts" and an empty list.
    QStringList requiredStringList(const QString &key)
    {
        const QJsonValue value = take(key, true);
        if (value.isUndefined())
            return {};
        QStringList list;
        if (!value.isArray()) {
            fail(SoulFileDecodingError::wrongType(path(key)));
            return {};
        }
        const QJsonArray array = value.toArray();
        for (const QJsonValue &item : array) {
            if (!item.isString()) {
                fail(SoulFileDecodingError::wrongType(path(key)));
                return {};
            }
            list.append(item.toString());
        }
        return list;
    }

    // A 64-bit integer, kept exact (the JSON parser holds integers that fit as qint64).
    std::optional<qint64> optionalInt64(const QString &key)
    {
        const QJsonValue value = take(key, false);
        if (value.isUndefined() || value.isNull())
            return std::nullopt;
        // Qt's parser keeps an integer that fits in qint64 as a LongLong, so 42 passes. A value
        // such as 3.5, or a number too large for 64 bits, comes back as a double and is refused.
        if (!value.isDouble() || value.toVariant().metaType().id() != QMetaType::LongLong) {
            fail(SoulFileDecodingError::wrongType(path(key)));
            return std::nullopt;
        }
        return value.toInteger();
    }

    QJsonValue required(const QString &key) { return take(key, true); }

    // Null becomes Undefined so callers test one state; SoulFileResponse::fromJson therefore
    // treats "data": null as no data.
    QJsonValue optional(const QString &key)
    {
        const QJsonValue value = take(key, false);
        return value.isNull() ? QJsonValue(QJsonValue::Undefined) : value;
    }

    // Only the first error is kept; later reads still return values but cannot replace it.
    void fail(const Error &error)
    {
        if (!m_error)
            m_error = error;
    }

    QString path(const QString &key) const
    {
        return m_context.isEmpty() ? key : m_context + QLatin1Char('.') + key;
    }

private:
    // The key is marked known before any check, so even a failing key stays out of otherMembers.
    QJsonValue take(const QString &key, bool required)
    {
        m_known.append(key);
        const QJsonValue value = m_object.value(key);
        // For a required key, null is reported exactly like a missing key.
        if (required && (value.isUndefined() || value.isNull())) {
            fail(SoulFileDecodingError::missingKey(path(key)));
            return QJsonValue(QJsonValue::Undefined);
        }
        return value;
    }

    QJsonObject m_object;
    QString m_context;
    QStringList m_known;
    std::optional<Error> m_error;
};

// Known members are written over the kept ones; absent optionals are left out.
void putOptional(QJsonObject &object, const QString &key, const std::optional<QString> &value)
{
    // Any kept member of the same name is removed first, so an absent optional also clears a stale
    // value that came through otherMembers.
    object.remove(key);
    if (value)
        object.insert(key, *value);
}

void putOptional(QJsonObject &object, const QString &key, const std::optional<qint64> &value)
{
    object.remove(key);
    if (value)
        object.insert(key, QJsonValue(*value));
}

// Returns only the error; each caller wraps it in its own Result type.
std::optional<Error> objectCheck(const QJsonValue &value, const QString &what)
{
    if (!value.isObject())
        return SoulFileDecodingError::wrongType(what);
    return std::nullopt;
}

// user_name and last_updated may be absent or null. facts and preferences must be arrays of
// strings, and an empty array is accepted.
Result<SoulFile::Relationship> decodeRelationship(const QJsonValue &value)
{
    if (auto error = objectCheck(value, QStringLiteral("relationship")))
        return Result<SoulFile::Relationship>::failure(*error);
    Reader reader(value.toObject(), QStringLiteral("relationship"));
    SoulFile::Relationship relationship;
    relationship.userName = reader.optionalString(QStringLiteral("user_name"));
    relationship.facts = reader.requiredStringList(QStringLiteral("facts"));
    relationship.preferences = reader.requiredStringList(QStringLiteral("preferences"));
    relationship.lastUpdated = reader.optionalString(QStringLiteral("last_updated"));
    if (auto error = reader.error())
        return Result<SoulFile::Relationship>::failure(*error);
    // Unknown members are collected only after every known key has decoded without error.
    relationship.otherMembers = reader.otherMembers();
    return Result<SoulFile::Relationship>::ok(relationship);
}

Result<SoulFile::SoulFileMetadata> decodeMetadata(const QJsonValue &value)
{
    if (auto error = objectCheck(value, QStringLiteral("metadata")))
        return Result<SoulFile::SoulFileMetadata>::failure(*error);
    Reader reader(value.toObject(), QStringLiteral("metadata"));
    SoulFile::SoulFileMetadata metadata;
    // Both totals are optional; when present, each must be an exact integer (see optionalInt64).
    metadata.totalSessions = reader.optionalInt64(QStringLiteral("total_sessions"));
    metadata.totalMessages = reader.optionalInt64(QStringLiteral("total_messages"));
    if (auto error = reader.error())
        return Result<SoulFile::SoulFileMetadata>::failure(*error);
    metadata.otherMembers = reader.otherMembers();
    return Result<SoulFile::SoulFileMetadata>::ok(metadata);
}

} // namespace

Error SoulFileDecodingError::malformed(const QString &detail)
{
    return Error{kDomain, Malformed, QStringLiteral("The memory data is not valid JSON: %1").arg(detail)};
}

Error SoulFileDecodingError::missingKey(const QString &key)
{
    return Error{kDomain, MissingKey,
                 QStringLiteral("The memory data lacks the required value \"%1\"").arg(key)};
}

Error SoulFileDecodingError::wrongType(const QString &key)
{
    return Error{kDomain, WrongType,
                 QStringLiteral("The memory data's value \"%1\" has the wrong type").arg(key)};
}

// Errors from an episode read "episodes[].date" or "episodes[].summary", without the episode's
// index.
Result<Episode> Episode::fromJson(const QJsonValue &value)
{
    if (auto error = objectCheck(value, QStringLiteral("episodes[]")))
        return Result<Episode>::failure(*error);
    Reader reader(value.toObject(), QStringLiteral("episodes[]"));
    Episode episode;
    episode.date = reader.requiredString(QStringLiteral("date"));
    episode.summary = reader.requiredString(QStringLiteral("summary"));
    if (auto error = reader.error())
        return Result<Episode>::failure(*error);
    episode.otherMembers = reader.otherMembers();
    return Result<Episode>::ok(episode);
}

// Known keys are inserted after the kept members, so they win over any kept copy of the same name.
QJsonObject Episode::toJson() const
{
    QJsonObject object = otherMembers;
    object.insert(QStringLiteral("date"), date);
    object.insert(QStringLiteral("summary"), summary);
    return object;
}

// A fresh file with version "1.0" and the given avatar id; everything else is left at its default.
SoulFile SoulFile::makeNew(const QString &avatarId)
{
    SoulFile file;
    file.version = QStringLiteral("1.0");
    file.avatarId = avatarId;
    return file;
}

// All five top-level keys are read before any nested value is looked at, so a missing top-level
// key is reported first. The nested decoders then run in the order relationship, episodes,
// metadata, and the first failure ends decoding.
Result<SoulFile> SoulFile::fromJson(const QJsonValue &value)
{
    if (auto error = objectCheck(value, QStringLiteral("data")))
        return Result<SoulFile>::failure(*error);
    Reader reader(value.toObject(), QString());
    SoulFile file;
    file.version = reader.requiredString(QStringLiteral("version"));
    file.avatarId = reader.requiredString(QStringLiteral("avatar_id"));
    const QJsonValue relationship = reader.required(QStringLiteral("relationship"));
    const QJsonValue episodes = reader.required(QStringLiteral("episodes"));
    const QJsonValue metadata = reader.required(QStringLiteral("metadata"));
    if (auto error = reader.error())
        return Result<SoulFile>::failure(*error);

    const Result<Relationship> decodedRelationship = decodeRelationship(relationship);
    if (!decodedRelationship.isOk())
        return Result<SoulFile>::failure(decodedRelationship.error());
    file.relationship = decodedRelationship.value();

    // An empty episodes array is accepted; any bad element fails the whole file.
    if (!episodes.isArray())
        return Result<SoulFile>::failure(SoulFileDecodingError::wrongType(QStringLiteral("episodes")));
    const QJsonArray episodeList = episodes.toArray();
    for (const QJsonValue &item : episodeList) {
        const Result<Episode> episode = Episode::fromJson(item);
        if (!episode.isOk())
            return Result<SoulFile>::failure(episode.error());
        file.episodes.append(episode.value());
    }

    const Result<SoulFileMetadata> decodedMetadata = decodeMetadata(metadata);
    if (!decodedMetadata.isOk())
        return Result<SoulFile>::failure(decodedMetadata.error());
    file.metadata = decodedMetadata.value();

    file.otherMembers = reader.otherMembers();
    return Result<SoulFile>::ok(file);
}

// Nested objects are also built from their own kept members, so a decode followed by an encode
// keeps unknown keys at every level.
QJsonObject SoulFile::toJson() const
{
    QJsonObject relationshipObject = relationship.otherMembers;
    putOptional(relationshipObject, QStringLiteral("user_name"), relationship.userName);
    relationshipObject.insert(QStringLiteral("facts"), QJsonArray::fromStringList(relationship.facts));
    relationshipObject.insert(QStringLiteral("preferences"),
                              QJsonArray::fromStringList(relationship.preferences));
    putOptional(relationshipObject, QStringLiteral("last_updated"), relationship.lastUpdated);

    QJsonArray episodeList;
    for (const Episode &episode : episodes)
        episodeList.append(episode.toJson());

    QJsonObject metadataObject = metadata.otherMembers;
    putOptional(metadataObject, QStringLiteral("total_sessions"), metadata.totalSessions);
    putOptional(metadataObject, QStringLiteral("total_messages"), metadata.totalMessages);

    QJsonObject object = otherMembers;
    object.insert(QStringLiteral("version"), version);
    object.insert(QStringLiteral("avatar_id"), avatarId);
    object.insert(QStringLiteral("relationship"), relationshipObject);
    object.insert(QStringLiteral("episodes"), episodeList);
    object.insert(QStringLiteral("metadata"), metadataObject);
    return object;
}

// A parse error or a body that is not an object gives malformed. A data value that is present must
// decode fully, or the whole response fails.
Result<SoulFileResponse> SoulFileResponse::fromJson(const QByteArray &body)
{
    QJsonParseError parseError;
    const QJsonDocument doc = QJsonDocument::fromJson(body, &parseError);
    if (parseError.error != QJsonParseError::NoError)
        return Result<SoulFileResponse>::failure(SoulFileDecodingError::malformed(parseError.errorString()));
    if (!doc.isObject())
        return Result<SoulFileResponse>::failure(
            SoulFileDecodingError::malformed(QStringLiteral("not an object")));

    Reader reader(doc.object(), QString());
    SoulFileResponse response;
    // found is read as required before its type is checked, so a missing found gives missingKey
    // and a string found gives wrongType.
    const QJsonValue found = reader.required(QStringLiteral("found"));
    const QJsonValue data = reader.optional(QStringLiteral("data"));
    response.updatedAt = reader.optionalString(QStringLiteral("updated_at"));
    if (auto error = reader.error())
        return Result<SoulFileResponse>::failure(*error);
    if (!found.isBool())
        return Result<SoulFileResponse>::failure(SoulFileDecodingError::wrongType(QStringLiteral("found")));
    response.found = found.toBool();
    // When data is absent or null, response.data stays empty whatever found says; found being true
    // without data is not refused.
    if (!data.isUndefined()) {
        const Result<SoulFile> file = SoulFile::fromJson(data);
        if (!file.isOk())
            return Result<SoulFileResponse>::failure(file.error());
        response.data = file.value();
    }
    return Result<SoulFileResponse>::ok(response);
}

QJsonObject SoulFileResponse::toJson() const
{
    // found is always written; data and updated_at are written only when set.
    QJsonObject object{{QStringLiteral("found"), found}};
    if (data)
        object.insert(QStringLiteral("data"), data->toJson());
    putOptional(object, QStringLiteral("updated_at"), updatedAt);
    return object;
}
