#include "net/BackendHTTP.h"

#include <QNetworkReply>
#include <QTimer>

static const char *const timedOutProperty = "olvaraTimedOut";

QNetworkRequest BackendHTTP::makeRequest(const QUrl &url, std::chrono::milliseconds transferTimeout)
{
    QNetworkRequest request(url);
    request.setTransferTimeout(int(transferTimeout.count()));
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::SameOriginRedirectPolicy);
    return request;
}

void BackendHTTP::startDeadline(QNetworkReply *reply, std::chrono::milliseconds limit)
{
    auto *timer = new QTimer(reply);
    timer->setSingleShot(true);
    QObject::connect(timer, &QTimer::timeout, reply, [reply] {
        if (reply->isFinished())
            return;
        reply->setProperty(timedOutProperty, true);
        reply->abort();
    });
    timer->start(limit);
}

Error BackendHTTP::networkError(QNetworkReply *reply)
{
    // Qt reports its own time-outs (and ours) as a cancelled operation; say what happened.
    if (reply->property(timedOutProperty).toBool() || reply->error() == QNetworkReply::OperationCanceledError)
        return Error{QStringLiteral("QNetworkReply"), int(QNetworkReply::TimeoutError),
                     QStringLiteral("The request timed out.")};
    return Error{QStringLiteral("QNetworkReply"), int(reply->error()), reply->errorString()};
}

std::optional<int> BackendHTTP::httpStatus(QNetworkReply *reply)
{
    const QVariant status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
    if (!status.isValid())
        return std::nullopt;
    return status.toInt();
}

bool BackendHTTP::isHttpURL(const QUrl &url)
{
    const QString scheme = url.scheme().toLower();
    return scheme == QLatin1String("http") || scheme == QLatin1String("https");
}

void BackendHTTP::discard(QNetworkReply *reply)
{
    QObject::disconnect(reply, nullptr, nullptr, nullptr);
    if (reply->isFinished()) {
        reply->deleteLater();
        return;
    }
    // Qt raises its own error for an error status at the end of the body; aborting such a reply
    // would raise a second one. Its body is small: let it run out.
    const auto status = httpStatus(reply);
    if (reply->error() == QNetworkReply::NoError && !(status && *status >= 400))
        reply->abort();
    QObject::connect(reply, &QNetworkReply::finished, reply, &QObject::deleteLater);
    if (reply->isFinished())
        reply->deleteLater();
}

QByteArray BackendHTTP::readAvailable(QNetworkReply *reply)
{
    return reply->isOpen() ? reply->readAll() : QByteArray();
}
