#pragma once

// Finds the models the mobile agent can use: a local Ollama server's models, the cloud providers of
// the OpenClaw configuration and the "mobile" agent's current model. Each owner keeps its own
// instance; detection never fails, problems are logged and give empty results.

#include "detection/DetectedCloudProvider.h"
#include "detection/DetectedOllamaModel.h"

#include <QJsonObject>
#include <QList>
#include <QObject>
#include <QString>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

class QNetworkAccessManager;

class ProviderDetectionService : public QObject
{
    Q_OBJECT
    Q_PROPERTY(bool isDetecting READ isDetecting NOTIFY isDetectingChanged)
    Q_PROPERTY(QList<DetectedOllamaModel> ollamaModels READ ollamaModels NOTIFY ollamaModelsChanged)
    Q_PROPERTY(bool ollamaReachable READ ollamaReachable NOTIFY ollamaReachableChanged)
    Q_PROPERTY(QString ollamaHost READ ollamaHost NOTIFY ollamaHostChanged)
    Q_PROPERTY(QList<DetectedCloudProvider> cloudProviders READ cloudProviders NOTIFY cloudProvidersChanged)
    Q_PROPERTY(
        std::optional<QString> currentMobileModel READ currentMobileModel NOTIFY currentMobileModelChanged)
    Q_PROPERTY(std::optional<qint64> currentMobileContextWindow READ currentMobileContextWindow NOTIFY
                   currentMobileContextWindowChanged)

public:
    // http://127.0.0.1:11434, no trailing "/".
    static const QString defaultOllamaHost;

    explicit ProviderDetectionService(QObject *parent = nullptr);
    ~ProviderDetectionService() override;

    bool isDetecting() const { return m_isDetecting; }
    QList<DetectedOllamaModel> ollamaModels() const { return m_ollamaModels; }
    bool ollamaReachable() const { return m_ollamaReachable; }
    QString ollamaHost() const { return m_ollamaHost; }
    QList<DetectedCloudProvider> cloudProviders() const { return m_cloudProviders; }
    std::optional<QString> currentMobileModel() const { return m_currentMobileModel; }
    std::optional<qint64> currentMobileContextWindow() const { return m_currentMobileContextWindow; }

    // Probes Ollama, reads the cloud providers and the current mobile model as three concurrent
    // jobs; `done` runs once on the main thread after all three (not if the service is destroyed).
    void detectAll(std::function<void()> done = {});

    // Writes `model` as the "mobile" agent's primary model into ~/.openclaw/openclaw.json, with its
    // provider entry; true exactly when the file was replaced.
    bool applyMobileModel(const QString &model, qint64 contextWindow, qint64 maxTokens);

    // The last probe candidate (and initial ollamaHost until a probe succeeds); tests point it at
    // a loopback stand-in.
    void setFallbackOllamaHost(const QString &baseURL);

    // Per-request timeout of the Ollama probe.
    std::chrono::milliseconds ollamaProbeTimeout{3000};

Q_SIGNALS:
    void isDetectingChanged();
    void ollamaModelsChanged();
    void ollamaReachableChanged();
    void ollamaHostChanged();
    void cloudProvidersChanged();
    void currentMobileModelChanged();
    void currentMobileContextWindowChanged();

private:
    std::optional<QJsonObject> readOpenClawConfig() const;
    void probeOllama(std::function<void()> done);
    void probeCandidates(QStringList candidates, std::function<void()> done);
    void fetchOllamaModels(const QString &host,
                           std::function<void(std::optional<QList<DetectedOllamaModel>>)> done);
    void detectCloudProviders();
    void loadCurrentMobileModel();

    void setIsDetecting(bool value);
    void setOllamaModels(const QList<DetectedOllamaModel> &value);
    void setOllamaReachable(bool value);
    void setOllamaHost(const QString &value);
    void setCloudProviders(const QList<DetectedCloudProvider> &value);
    void setCurrentMobileModel(const std::optional<QString> &value);
    void setCurrentMobileContextWindow(const std::optional<qint64> &value);

    bool m_isDetecting = false;
    QList<DetectedOllamaModel> m_ollamaModels;
    bool m_ollamaReachable = false;
    QString m_ollamaHost;
    QList<DetectedCloudProvider> m_cloudProviders;
    std::optional<QString> m_currentMobileModel;
    std::optional<qint64> m_currentMobileContextWindow;

    QString m_fallbackOllamaHost;
    bool m_ollamaHostProbed = false;
    QNetworkAccessManager *m_network = nullptr;
};
