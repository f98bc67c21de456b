/*
 * Finds which model sources are available. It probes Ollama servers over HTTP for their model
 * lists, and reads the cloud providers and the current mobile model from the OpenClaw config. Each
 * result is published through a setter that emits its change signal. detectAll runs all three jobs
 * and calls its callback once, after the asynchronous probe and both file reads have finished.
 * applyMobileModel writes a new choice through MobileModelWriter with the current Ollama host,
 * which starts at the default and follows the fallback host until a probe succeeds.
 */
#include "detection/ProviderDetectionService.h"

#include "detection/MobileModelWriter.h"
#include "detection/OpenClawConfig.h"
#include "platform/Logging.h"

#include <QFile>
#include <QJsonDocument>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QTimer>
#include <QUrl>

const QString ProviderDetectionService::defaultOllamaHost = QStringLiteral("http://127.0.0.1:11434");

ProviderDetectionService::ProviderDetectionService(QObject *parent)
    : QObject(parent), m_ollamaHost(defaultOllamaHost), m_fallbackOllamaHost(defaultOllamaHost),
      m_network(new QNetworkAccessManager(this))
{
}

ProviderDetectionService::~ProviderDetectionService() = default;

void ProviderDetectionService::setFallbackOllamaHost(const QString &baseURL)
{
    m_fallbackOllamaHost = baseURL;
    // Once a probe has succeeded, the probed host is kept, and a new fallback only changes the
    // candidates of later probes.
    if (!m_ollamaHostProbed)
        setOllamaHost(baseURL);
}

std::optional<QJsonObject> ProviderDetectionService::readOpenClawConfig() const
{
    const QString path = openClawConfigPath();
    const Result<QJsonObject> config = readOpenClawConfigFile(path);
    if (config.isOk())
        return config.value();
    // Only a malformed file logs a warning. A missing or unreadable one logs the same "not found"
    // text at debug level, and none of the three yields an object.
    if (config.error().code == int(OpenClawConfigFailure::malformed))
        qCWarning(lcProviderDetection, "Failed to parse OpenClaw config as JSON");
    else
        qCDebug(lcProviderDetection, "OpenClaw config not found at %s", qUtf8Printable(path));
    return std::nullopt;
}

void ProviderDetectionService::detectAll(std::function<void()> done)
{
    setIsDetecting(true);
    qCInfo(lcProviderDetection, "Starting provider detection");

    // The file jobs finish at once; the Ollama probe is always answered later from the event loop.
    auto pending = std::make_shared<int>(3);
    // The shared_ptr keeps the count alive into the probe's callback. The two direct calls bring 3
    // down to 1, so the probe's answer reaches 0 and runs done exactly once.
    auto jobDone = [this, pending, done = std::move(done)]() {
        if (--*pending > 0)
            return;
        qCInfo(lcProviderDetection,
               "Provider detection complete — ollama: %s, cloud providers: %ld, mobile model: %s",
               m_ollamaReachable ? "true" : "false", long(m_cloudProviders.size()),
               qUtf8Printable(m_currentMobileModel ? loggablePeerText(*m_currentMobileModel)
                                                   : QStringLiteral("none")));
        setIsDetecting(false);
        if (done)
            done();
    };
    probeOllama(jobDone);
    detectCloudProviders();
    jobDone();
    loadCurrentMobileModel();
    jobDone();
}

bool ProviderDetectionService::applyMobileModel(const QString &model, qint64 contextWindow, qint64 maxTokens)
{
    // On a failed write nothing changes. On success the published model and context window are set
    // from the arguments without rereading the file; maxTokens is not kept.
    if (!MobileModelWriter::write(openClawConfigPath(), model, contextWindow, maxTokens, m_ollamaHost))
        return false;
    setCurrentMobileModel(model);
    setCurrentMobileContextWindow(contextWindow);
    return true;
}

void ProviderDetectionService::probeOllama(std::function<void()> done)
{
    QStringList candidates;
    QString configured;
    if (const auto config = readOpenClawConfig()) {
        const QJsonValue models = config->value(QStringLiteral("models"));
        const QJsonValue providers = models.toObject().value(QStringLiteral("providers"));
        const QJsonValue ollama = providers.toObject().value(QStringLiteral("ollama"));
        const QJsonValue baseUrl = ollama.toObject().value(QStringLiteral("baseUrl"));
        // toObject on a wrong kind gives an empty object, so the chain can be walked first; this
        // check then requires every level to have the right kind.
        if (models.isObject() && providers.isObject() && ollama.isObject() && baseUrl.isString())
            configured = baseUrl.toString();
    }
    if (!configured.isEmpty()) {
        if (configured.endsWith(QLatin1Char('/')))
            configured.chop(1);
        if (configured.endsWith(QLatin1String("/v1")))
            configured.chop(3);
        candidates.append(configured);
        // A loopback address is taken as the one server; a remote one falls back to the local default.
        const bool isLocal = configured.contains(QLatin1String("127.0.0.1")) ||
                             configured.contains(QLatin1String("localhost"));
        if (!isLocal)
            candidates.append(m_fallbackOllamaHost);
    } else {
        candidates.append(m_fallbackOllamaHost);
    }
    probeCandidates(candidates, std::move(done));
}

void ProviderDetectionService::probeCandidates(QStringList candidates, std::function<void()> done)
{
    // Reached once every candidate has failed: models are cleared and Ollama is marked
    // unreachable, while the current host stays as it was.
    if (candidates.isEmpty()) {
        setOllamaModels({});
        setOllamaReachable(false);
        qCInfo(lcProviderDetection, "Ollama not reachable");
        done();
        return;
    }
    const QString host = candidates.takeFirst();
    // Candidates are tried one at a time and in order. A failure recurses with the remaining list,
    // so the first server that answers wins and later ones are never contacted.
    fetchOllamaModels(host, [this, host, candidates, done = std::move(done)](
                                std::optional<QList<DetectedOllamaModel>> models) mutable {
        if (!models) {
            probeCandidates(candidates, std::move(done));
            return;
        }
        setOllamaModels(*models);
        setOllamaReachable(true);
        // Marking the host as probed stops setFallbackOllamaHost from moving the host away from
        // this working server.
        m_ollamaHostProbed = true;
        setOllamaHost(host);
        qCInfo(lcProviderDetection, "Ollama reachable at %s with %ld model(s)",
               qUtf8Printable(loggablePeerText(withoutURLCredentials(host))), long(models->size()));
        done();
    });
}

void ProviderDetectionService::fetchOllamaModels(
    const QString &host, std::function<void(std::optional<QList<DetectedOllamaModel>>)> done)
{
    const QUrl url(host + QStringLiteral("/api/tags"), QUrl::StrictMode);
    if (!url.isValid()) {
        // Even an invalid URL answers through the event loop, so the caller's callback never runs
        // inside this call.
        QTimer::singleShot(0, this, [done = std::move(done)]() { done(std::nullopt); });
        return;
    }
    QNetworkRequest request(url);
    // A stalled probe ends with a connection-level error when the transfer timeout expires, so it
    // moves on to the next candidate.
    request.setTransferTimeout(int(ollamaProbeTimeout.count()));
    QNetworkReply *reply = m_network->get(request);
    connect(reply, &QNetworkReply::finished, this, [reply, host, done = std::move(done)]() {
        // deleteLater keeps the reply valid for the rest of this handler.
        reply->deleteLater();
        const QVariant status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
        const QNetworkReply::NetworkError error = reply->error();
        // Errors below 200 are connection-level (refused, timed out, TLS); HTTP statuses are judged below.
        const bool transportFailed = !status.isValid() || (error != QNetworkReply::NoError && error < 200) ||
                                     (error >= 300 && error < 400);
        if (transportFailed) {
            qCDebug(lcProviderDetection, "Ollama probe failed for %s: %s",
                    qUtf8Printable(loggablePeerText(withoutURLCredentials(host))),
                    qUtf8Printable(loggablePeerText(withoutURLCredentials(reply->errorString()))));
            done(std::nullopt);
            return;
        }
        // Any HTTP status other than 200 counts as unreachable, and no log line is written for it.
        if (status.toInt() != 200) {
            done(std::nullopt);
            return;
        }
        const QJsonDocument document = QJsonDocument::fromJson(reply->readAll());
        const auto elements = jsonObjectList(document.object().value(QStringLiteral("models")));
        // The body must be an object whose "models" is an array of objects, and one non-object
        // element rejects the reply. An entry that parseOllamaModel refuses is only skipped, and
        // an empty array still counts as reachable with no models.
        if (!document.isObject() || !elements) {
            done(std::nullopt);
            return;
        }
        QList<DetectedOllamaModel> models;
        for (const QJsonValue &element : *elements) {
            if (const auto model = parseOllamaModel(element.toObject()))
                models.append(*model);
        }
        done(models);
    });
}

void ProviderDetectionService::detectCloudProviders()
{
    const auto config = readOpenClawConfig();
    const QJsonValue models = config ? config->value(QStringLiteral("models")) : QJsonValue();
    const QJsonValue providers = models.toObject().value(QStringLiteral("providers"));
    if (!models.isObject() || !providers.isObject()) {
        setCloudProviders({});
        qCInfo(lcProviderDetection, "No cloud providers found (config missing or malformed)");
        return;
    }

    QList<DetectedCloudProvider> found;
    const QJsonObject providerObjects = providers.toObject();
    for (auto it = providerObjects.begin(); it != providerObjects.end(); ++it) {
        // Excluded ids and non-object values are skipped. A provider whose "models" is missing or
        // holds a non-object is still listed, with no models.
        if (isExcludedCloudProviderId(it.key()) || !it.value().isObject())
            continue;
        const QJsonObject value = it.value().toObject();
        DetectedCloudProvider provider;
        provider.id = it.key();
        const QJsonValue apiKey = value.value(QStringLiteral("apiKey"));
        // A non-string apiKey is checked as an empty string.
        provider.hasAPIKey = !isPlaceholderAPIKey(apiKey.isString() ? apiKey.toString() : QString());
        const auto entries = jsonObjectList(value.value(QStringLiteral("models")));
        for (const QJsonValue &entryValue : entries.value_or(QJsonArray())) {
            const QJsonObject entry = entryValue.toObject();
            const QJsonValue id = entry.value(QStringLiteral("id"));
            if (!id.isString())
                continue;
            DetectedCloudModel model;
            model.id = id.toString();
            const QJsonValue name = entry.value(QStringLiteral("name"));
            model.name = name.isString() ? name.toString() : model.id;
            model.providerId = provider.id;
            // A missing or non-integral contextWindow becomes 0. Only a JSON true marks a model as
            // reasoning, so the string "true" does not.
            model.contextWindow = jsonInteger(entry.value(QStringLiteral("contextWindow"))).value_or(0);
            const QJsonValue reasoning = entry.value(QStringLiteral("reasoning"));
            model.reasoning = reasoning.isBool() && reasoning.toBool();
            provider.models.append(model);
        }
        provider.displayName = cloudProviderDisplayName(provider.id);
        found.append(provider);
    }
    sortCloudProvidersByDisplayName(found);
    setCloudProviders(found);
    qCInfo(lcProviderDetection, "Detected %ld cloud provider(s)", long(found.size()));
}

void ProviderDetectionService::loadCurrentMobileModel()
{
    std::optional<QString> primary;
    const auto config = readOpenClawConfig();
    const QJsonValue agents = config ? config->value(QStringLiteral("agents")) : QJsonValue();
    const auto list = jsonObjectList(agents.toObject().value(QStringLiteral("list")));
    // With no config the value is null and toObject gives an empty object, so the list lookup can
    // run before these kind checks.
    if (agents.isObject() && list) {
        for (const QJsonValue &entryValue : *list) {
            const QJsonObject entry = entryValue.toObject();
            const QJsonValue id = entry.value(QStringLiteral("id"));
            if (!id.isString() || id.toString() != QLatin1String("mobile"))
                continue;
            // Only the first "mobile" entry counts, usable or not.
            const QJsonValue model = entry.value(QStringLiteral("model"));
            const QJsonValue primaryValue = model.toObject().value(QStringLiteral("primary"));
            if (model.isObject() && primaryValue.isString())
                primary = primaryValue.toString();
            break;
        }
    }
    // Without a usable primary, both the model and its context window are cleared, so no value
    // from an earlier pass remains.
    if (!primary) {
        setCurrentMobileModel(std::nullopt);
        setCurrentMobileContextWindow(std::nullopt);
        return;
    }
    // config is present here, because primary is only set from it. The window is absent when the
    // model's entry has no integer contextWindow.
    const std::optional<qint64> window = contextWindow(*primary, *config);
    setCurrentMobileModel(primary);
    setCurrentMobileContextWindow(window);
    qCInfo(lcProviderDetection, "Current mobile model: %s, context: %ld",
           qUtf8Printable(loggablePeerText(*primary)), long(window.value_or(0)));
}

void ProviderDetectionService::setIsDetecting(bool value)
{
    // Each setter stores its value and emits even when it is unchanged, so listeners hear from
    // every detection pass.
    m_isDetecting = value;
    Q_EMIT isDetectingChanged();
}

void ProviderDetectionService::setOllamaModels(const QList<DetectedOllamaModel> &value)
{
    m_ollamaModels = value;
    Q_EMIT ollamaModelsChanged();
}

void ProviderDetectionService::setOllamaReachable(bool value)
{
    m_ollamaReachable = value;
    Q_EMIT ollamaReachableChanged();
}

void ProviderDetectionService::setOllamaHost(const QString &value)
{
    m_ollamaHost = value;
    Q_EMIT ollamaHostChanged();
}

void ProviderDetectionService::setCloudProviders(const QList<DetectedCloudProvider> &value)
{
    m_cloudProviders = value;
    Q_EMIT cloudProvidersChanged();
}

void ProviderDetectionService::setCurrentMobileModel(const std::optional<QString> &value)
{
    m_currentMobileModel = value;
    Q_EMIT currentMobileModelChanged();
}

void ProviderDetectionService::setCurrentMobileContextWindow(const std::optional<qint64> &value)
{
    m_currentMobileContextWindow = value;
    Q_EMIT currentMobileContextWindowChanged();
}
