#pragma once

// Keeps the person's memory file at the relay up to date with what the local OpenClaw agent has
// learnt: syncs 30 s after start, then on a timer that backs off from 15 min to 4 h while runs find
// nothing new, and after every tenth answered chat message.

#include "openclaw/SoulFile.h"
#include "platform/Error.h"

#include <QDateTime>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringList>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

class KeychainManager;
class OpenClawClient;
class QNetworkAccessManager;
class QTimer;

class MemorySyncService : public QObject
{
    Q_OBJECT

public:
    // What the agent reported beyond the known facts.
    struct ExtractedFacts
    {
        QStringList newFacts;
        QStringList newPreferences;
        std::optional<QString> recentActivity;
        bool operator==(const ExtractedFacts &) const = default;
    };

    // Schedules nothing.
    MemorySyncService(std::shared_ptr<OpenClawClient> openClawClient, KeychainManager &keychainManager,
                      QObject *parent = nullptr);
    ~MemorySyncService() override;

    // Main thread only. A second start while running changes nothing.
    void startPeriodicSync();
    // Stops the timer; a pending first sync or a run in progress goes on.
    void stopPeriodicSync();
    // One answered chat message; may be called from any thread.
    void recordExchange();

    void recordEmptySync();
    void resetBackoff();
    void rescheduleTimer();
    // The gate of a sync run; `reason` is "initial", "timer" or "exchange_threshold".
    void triggerSync(const QString &reason);
    // One sync run. It goes on to its end when the service is destroyed meanwhile (it then
    // only skips the service's own bookkeeping).
    void performSync();

    // Relay memory calls: GET/PUT "<relayBaseURL>/api/memory/<memoryAvatarId>".
    void fetchSoulFile(std::function<void(Result<std::optional<SoulFile>>)> done);
    void pushSoulFile(const SoulFile &file, std::function<void(Result<void>)> done);

    static SoulFile mergeSoulFile(const std::optional<SoulFile> &existing, const QStringList &newFacts,
                                  const QStringList &newPreferences,
                                  const std::optional<QString> &recentActivity,
                                  const QString &memoryAvatarId = QStringLiteral("global"));
    static QString extractionPrompt(const QStringList &existingFacts);
    static ExtractedFacts parseExtractionAnswer(const QString &answer);

    // Observed state.
    bool isRunning() const { return m_syncTimer != nullptr; }
    bool isExtracting() const { return m_isExtracting; }
    std::chrono::milliseconds currentInterval() const { return m_currentInterval; }
    int consecutiveEmptySyncs() const { return m_consecutiveEmptySyncs; }
    int exchangeCount() const { return m_exchangeCount; }
    std::optional<QDateTime> lastSyncTime() const { return m_lastSyncTime; }
    QString memoryAvatarId() const { return m_memoryAvatarId; }

    // The relay's base URL from the "relayHost" setting, read at every call (empty when unset).
    static QString relayBaseURL();

    // Durations and the threshold, with the real values as defaults; tests shorten them.
    // Set them before startPeriodicSync().
    std::chrono::milliseconds initialSyncDelay{30000};
    std::chrono::milliseconds baseInterval() const { return m_baseInterval; }
    void setBaseInterval(std::chrono::milliseconds interval);
    std::chrono::milliseconds maxInterval{14400000};
    std::chrono::milliseconds relayTimeout{60000};
    int exchangeThreshold() const { return m_exchangeThreshold; }

Q_SIGNALS:
    // A sync run passed the gate, and one ended (on every path).
    void syncRunStarted(const QString &reason);
    void syncRunFinished();

private:
    friend class MemorySyncRun;

    void scheduleTimer();
    void dropTimer();
    void finishRun();

    std::shared_ptr<OpenClawClient> m_openClawClient;
    KeychainManager &m_keychainManager;
    QNetworkAccessManager *m_network = nullptr;
    QTimer *m_syncTimer = nullptr;
    int m_exchangeCount = 0;
    std::optional<QDateTime> m_lastSyncTime;
    bool m_isExtracting = false;
    std::chrono::milliseconds m_baseInterval{900000};
    std::chrono::milliseconds m_currentInterval{900000};
    int m_consecutiveEmptySyncs = 0;
    // Only compared with each other: a monotonic clock keeps their order exact.
    std::optional<std::chrono::steady_clock::time_point> m_lastActivityTime;
    std::optional<std::chrono::steady_clock::time_point> m_lastSyncCheckTime;
    int m_exchangeThreshold = 10;
    QString m_memoryAvatarId = QStringLiteral("global");
};
