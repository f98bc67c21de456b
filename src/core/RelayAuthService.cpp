/*
 * Talks to the relay's account and pairing endpoints. Each public call builds a string-to-string
 * body and hands it to post<T>(), which relies on postRaw() for the transport and status mapping
 * and then decodes the JSON object with T::fromJson(). postRaw() always works on the service's own
 * thread and delivers its result from the event loop, so completions never run inside the call
 * that started them. Each response struct's toJson() writes the same keys its fromJson() reads and
 * leaves out absent optional fields.
 */
#include "core/RelayAuthService.h"

#include "core/BridgeError.h"
#include "core/RelayHost.h"
#include "core/RelayJson.h"

#include <QJsonDocument>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QThread>
#include <QTimer>

namespace {
template <class T> Result<T> failed(const Error &error)
{
    return Result<T>::failure(error);
}

// Absent optionals are left out rather than written as null; fromJson treats a missing key and a
// null alike as absent, so either form round-trips.
void putOptional(QJsonObject &json, const QString &key, const std::optional<QString> &value)
{
    if (value)
        json.insert(key, *value);
}
} // namespace

Result<RelayAuthService::AuthResponse> RelayAuthService::AuthResponse::fromJson(const QJsonObject &json)
{
    AuthResponse r;
    // Fields are checked in order and the first bad one ends decoding, e.g. {"token": 5} fails
    // with a type mismatch on "token" before userId is looked at.
    if (auto e = RelayJson::requiredString(json, QStringLiteral("token"), r.token))
        return failed<AuthResponse>(*e);
    if (auto e = RelayJson::optionalString(json, QStringLiteral("userId"), r.userId))
        return failed<AuthResponse>(*e);
    return Result<AuthResponse>::ok(r);
}

QJsonObject RelayAuthService::AuthResponse::toJson() const
{
    QJsonObject json{{QStringLiteral("token"), token}};
    putOptional(json, QStringLiteral("userId"), userId);
    return json;
}

Result<RelayAuthService::MessageResponse> RelayAuthService::MessageResponse::fromJson(const QJsonObject &json)
{
    MessageResponse r;
    if (auto e = RelayJson::requiredString(json, QStringLiteral("message"), r.message))
        return failed<MessageResponse>(*e);
    return Result<MessageResponse>::ok(r);
}

QJsonObject RelayAuthService::MessageResponse::toJson() const
{
    return QJsonObject{{QStringLiteral("message"), message}};
}

Result<RelayAuthService::PairResponse> RelayAuthService::PairResponse::fromJson(const QJsonObject &json)
{
    PairResponse r;
    if (auto e = RelayJson::requiredString(json, QStringLiteral("code"), r.code))
        return failed<PairResponse>(*e);
    if (auto e = RelayJson::optionalString(json, QStringLiteral("expiresAt"), r.expiresAt))
        return failed<PairResponse>(*e);
    return Result<PairResponse>::ok(r);
}

QJsonObject RelayAuthService::PairResponse::toJson() const
{
    QJsonObject json{{QStringLiteral("code"), code}};
    putOptional(json, QStringLiteral("expiresAt"), expiresAt);
    return json;
}

Result<RelayAuthService::PairVerifyResponse>
RelayAuthService::PairVerifyResponse::fromJson(const QJsonObject &json)
{
    PairVerifyResponse r;
    // Both fields are required: a reply with a bridgeToken but no bridgeId fails with keyNotFound
    // for "bridgeId".
    if (auto e = RelayJson::requiredString(json, QStringLiteral("bridgeToken"), r.bridgeToken))
        return failed<PairVerifyResponse>(*e);
    if (auto e = RelayJson::requiredString(json, QStringLiteral("bridgeId"), r.bridgeId))
        return failed<PairVerifyResponse>(*e);
    return Result<PairVerifyResponse>::ok(r);
}

QJsonObject RelayAuthService::PairVerifyResponse::toJson() const
{
    return QJsonObject{{QStringLiteral("bridgeToken"), bridgeToken}, {QStringLiteral("bridgeId"), bridgeId}};
}

Result<RelayAuthService::APIError> RelayAuthService::APIError::fromJson(const QJsonObject &json)
{
    APIError r;
    // Used on non-200 replies; a body without a string "error" fails here, and postRaw() then
    // falls back to "HTTP <status>".
    if (auto e = RelayJson::requiredString(json, QStringLiteral("error"), r.error))
        return failed<APIError>(*e);
    return Result<APIError>::ok(r);
}

QJsonObject RelayAuthService::APIError::toJson() const
{
    return QJsonObject{{QStringLiteral("error"), error}};
}

RelayAuthService &RelayAuthService::shared()
{
    // Created on first use and never deleted; as a QObject it belongs to the thread that first
    // calls shared(), and postRaw() moves all work onto that thread.
    static RelayAuthService *instance = new RelayAuthService;
    return *instance;
}

RelayAuthService::RelayAuthService(QObject *parent)
    : QObject(parent), m_network(new QNetworkAccessManager(this))
{
}

RelayAuthService::~RelayAuthService() = default;

void RelayAuthService::registerAccount(const QString &email, const QString &password,
                                       Completion<AuthResponse> done)
{
    post<AuthResponse>(QStringLiteral("/api/register"),
                       {{QStringLiteral("email"), email}, {QStringLiteral("password"), password}},
                       std::nullopt, std::move(done));
}

void RelayAuthService::login(const QString &email, const QString &password, Completion<AuthResponse> done)
{
    post<AuthResponse>(QStringLiteral("/api/login"),
                       {{QStringLiteral("email"), email}, {QStringLiteral("password"), password}},
                       std::nullopt, std::move(done));
}

void RelayAuthService::forgotPassword(const QString &email, Completion<MessageResponse> done)
{
    post<MessageResponse>(QStringLiteral("/api/forgot-password"), {{QStringLiteral("email"), email}},
                          std::nullopt, std::move(done));
}

void RelayAuthService::resetPassword(const QString &email, const QString &code, const QString &newPassword,
                                     Completion<MessageResponse> done)
{
    post<MessageResponse>(QStringLiteral("/api/reset-password"),
                          {{QStringLiteral("email"), email},
                           {QStringLiteral("code"), code},
                           {QStringLiteral("newPassword"), newPassword}},
                          std::nullopt, std::move(done));
}

void RelayAuthService::requestPairingCode(const QString &relayToken, Completion<PairResponse> done)
{
    // The only call here sent with a bearer token, and its body is empty, sent as "{}".
    post<PairResponse>(QStringLiteral("/api/pair"), {}, relayToken, std::move(done));
}

void RelayAuthService::verifyPairing(const QString &code, const QString &bridgeName,
                                     Completion<PairVerifyResponse> done)
{
    post<PairVerifyResponse>(QStringLiteral("/api/pair/verify"),
                             {{QStringLiteral("code"), code}, {QStringLiteral("bridgeName"), bridgeName}},
                             std::nullopt, std::move(done));
}

void RelayAuthService::postRaw(const QString &path, const QMap<QString, QString> &body,
                               const std::optional<QString> &bearerToken,
                               std::function<void(Result<QJsonObject>)> done)
{
    using R = Result<QJsonObject>;
    // The network manager is a child of this object and is used on its thread, so a call from any
    // other thread is queued to this object's thread with copies of its arguments.
    if (QThread::currentThread() != thread()) {
        QMetaObject::invokeMethod(
            this, [=, this] { postRaw(path, body, bearerToken, done); }, Qt::QueuedConnection);
        return;
    }
    // Early failures go through a zero-delay timer so that, like network replies, their completion
    // runs only after post() has returned.
    const auto finish = [this, done](R result) {
        QTimer::singleShot(0, this, [done, result] { done(result); });
    };

    const auto base = RelayHost::current();
    // A bad or unset relay host fails before any request is made, with the invalidRelayHost error
    // passed on unchanged.
    if (!base.isOk()) {
        finish(R::failure(base.error()));
        return;
    }
    QUrl url = base.value().http;
    url.setPath(path);

    QJsonObject json;
    for (auto it = body.begin(); it != body.end(); ++it)
        json.insert(it.key(), it.value());

    QNetworkRequest request(url);
    request.setHeader(QNetworkRequest::ContentTypeHeader, QStringLiteral("application/json"));
    if (bearerToken)
        request.setRawHeader("Authorization", "Bearer " + bearerToken->toUtf8());
    // The milliseconds are narrowed to int for Qt; with the default 15000, a transfer that moves
    // no data for 15 s is aborted.
    request.setTransferTimeout(int(timeout.count()));
    // A redirect may only stay on the relay's own origin, so the bearer never reaches another host.
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::SameOriginRedirectPolicy);

    QNetworkReply *reply = m_network->post(request, QJsonDocument(json).toJson(QJsonDocument::Compact));
    QObject::connect(reply, &QNetworkReply::finished, this, [reply, done] {
        // Scheduled first so the reply is freed on every return path below; it stays usable until
        // control is back in the event loop.
        reply->deleteLater();
        const QVariant status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
        const QByteArray data = reply->isOpen() ? reply->readAll() : QByteArray();
        // No HTTP status means no response arrived, so the transport error decides the failure.
        if (!status.isValid()) {
            // The transfer timeout set above aborts the reply, which Qt reports as a cancelled
            // operation; that case is given the timed-out text.
            if (reply->error() == QNetworkReply::OperationCanceledError) {
                done(R::failure(Error{QStringLiteral("QNetworkReply"), int(reply->error()),
                                      QStringLiteral("The request timed out.")}));
            } else if (reply->error() != QNetworkReply::NoError) {
                done(R::failure(
                    Error{QStringLiteral("QNetworkReply"), int(reply->error()), reply->errorString()}));
            } else {
                // Neither an error nor a status: reported as a network error with the detail
                // "Invalid response".
                done(R::failure(BridgeError::networkError(QStringLiteral("Invalid response"))));
            }
            return;
        }
        const int code = status.toInt();
        // Only exactly 200 counts as success; even then a malformed or non-object body fails with
        // the JSON decoding error.
        if (code == 200) {
            done(RelayJson::parseObject(data));
            return;
        }
        // Any other status, including other 2xx codes, takes the relay's own "error" text when the
        // body carries one, e.g. {"error":"Invalid code"} gives apiError("Invalid code").
        const auto parsed = RelayJson::parseObject(data);
        if (parsed.isOk()) {
            const auto apiError = APIError::fromJson(parsed.value());
            if (apiError.isOk()) {
                done(R::failure(BridgeError::apiError(apiError.value().error)));
                return;
            }
        }
        // Otherwise only the status is left, e.g. a 502 with an HTML body gives "HTTP 502".
        done(R::failure(BridgeError::apiError(QStringLiteral("HTTP %1").arg(code))));
    });
}
