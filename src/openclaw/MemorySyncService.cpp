/*
 * Keeps the memory about the user that is held on the relay up to date. A sync comes from a
 * one-shot delay after start, from the periodic timer, or after enough exchanges. triggerSync
 * drops a request while a run is active, and drops timer requests while nothing new has happened.
 * Otherwise it creates a MemorySyncRun, which checks the agent's health, reads the memory file,
 * asks the agent for new facts, reads the file again, merges and writes it, and calls finishRun at
 * its end. Empty results double the timer interval up to maxInterval; new facts or new bridge
 * activity bring it back to the base interval.
 */
#include "openclaw/MemorySyncService.h"

#include "core/KeychainManager.h"
#include "core/RelayHost.h"
#include "openclaw/MemorySyncError.h"
#include "openclaw/OpenClawClient.h"
#include "platform/Logging.h"
#include "platform/StoredNames.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QThread>
#include <QTimer>

namespace {

// The head ends with "- ", which bullets the first known fact, and extractionPrompt joins the
// others with "\n- ": facts {"A", "B"} become "- A\n- B", and no facts become "- (none yet)".
const QString kPromptHead = QStringLiteral(
    "This is a system memory sync request, not a user message. Do not treat this as conversation.\n"
    "\n"
    "Return a JSON object summarizing what you know about the user from your conversations.\n"
    "\n"
    "EXISTING KNOWN FACTS (do NOT repeat these):\n"
    "- ");

const QString kPromptTail = QStringLiteral(
    "\n\n"
    "Return ONLY valid JSON in this exact format, with no other text before or after:\n"
    "{\n"
    "  \"new_facts\": [\"fact 1\", \"fact 2\"],\n"
    "  \"new_preferences\": [\"preference 1\"],\n"
    "  \"recent_activity\": \"One sentence about what the user has been working on recently, or null\"\n"
    "}\n"
    "\n"
    "Rules:\n"
    "- new_facts: Short statements (under 15 words each) about the user \u2014 name, location, job, hobbies, "
    "family, projects, etc.\n"
    "- new_preferences: Communication style, interests, likes/dislikes.\n"
    "- ONLY include facts NOT already in the existing list. If nothing is new, return empty arrays.\n"
    "- recent_activity: A single sentence about what they've been doing lately, or null.\n"
    "- If you don't know anything about the user, return empty arrays and null.");

// Truncates toward zero, so 90 seconds logs as 1.
long minutes(std::chrono::milliseconds interval)
{
    return long(std::chrono::duration_cast<std::chrono::minutes>(interval).count());
}

// All or nothing: a value that is not an array, or an array that holds any element that is not a
// string, gives an empty list, so ["a", 1] gives {}.
QStringList stringList(const QJsonValue &value)
{
    if (!value.isArray())
        return {};
    QStringList list;
    const QJsonArray array = value.toArray();
    for (const QJsonValue &item : array) {
        if (!item.isString())
            return {};
        list.append(item.toString());
    }
    return list;
}

// The first spelling of a text wins, duplicates within the additions are dropped as well, and the
// order of both lists is kept; duplicates already in the list stay.
void appendUnique(QStringList &list, const QStringList &additions)
{
    // Equal under canonical equivalence: compare decomposed forms.
    QStringList normalized;
    for (const QString &item : std::as_const(list))
        normalized.append(item.normalized(QString::NormalizationForm_D));
    for (const QString &item : additions) {
        const QString key = item.normalized(QString::NormalizationForm_D);
        if (normalized.contains(key))
            continue;
        normalized.append(key);
        list.append(item);
    }
}

// Where and how the relay memory calls go. Each run has its own network access, so that a run
// outlives a service that is dropped meanwhile.
struct RelayMemoryTarget
{
    // In a run, this is the run's own manager; for the service's direct fetch and push calls, it
    // is the service's manager.
    QNetworkAccessManager *network;
    const KeychainManager *keychain;
    QString memoryId;
    std::chrono::milliseconds timeout;

    // The token is read afresh for every call: signing in or out takes effect at the next sync.
    Result<QNetworkRequest> request() const
    {
        const std::optional<QString> token = keychain->load(SecretName::relayToken);
        if (!token || token->isEmpty())
            return Result<QNetworkRequest>::failure(MemorySyncError::noRelayAuth());
        const Result<RelayHost::BaseUrls> base = RelayHost::current();
        if (!base.isOk())
            return Result<QNetworkRequest>::failure(base.error());
        QUrl url = base.value().http;
        // setPath replaces any path of the base URL, so a memory id "x" always gives
        // "/api/memory/x" on the relay's host.
        url.setPath(QStringLiteral("/api/memory/") + memoryId);
        QNetworkRequest request(url);
        // Qt aborts the transfer when no data has moved for this many milliseconds.
        request.setTransferTimeout(int(timeout.count()));
        // The account token must never follow a redirect to another origin.
        request.setAttribute(QNetworkRequest::RedirectPolicyAttribute,
                             QNetworkRequest::SameOriginRedirectPolicy);
        request.setRawHeader("Authorization", "Bearer " + token->toUtf8());
        return Result<QNetworkRequest>::ok(request);
    }
};

// No value when the reply carries no HTTP status, as when the connection failed before any
// response came.
std::optional<int> replyStatus(QNetworkReply *reply)
{
    const QVariant status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
    return status.isValid() ? std::optional<int>(status.toInt()) : std::nullopt;
}

// A transport failure as it came, or the relay's status when it is not 200.
std::optional<Error> replyFailure(QNetworkReply *reply)
{
    const std::optional<int> status = replyStatus(reply);
    if (!status) {
        if (reply->error() != QNetworkReply::NoError)
            return Error{QStringLiteral("QNetworkReply"), int(reply->error()), reply->errorString()};
        return MemorySyncError::relayError(-1);
    }
    if (*status != 200)
        return MemorySyncError::relayError(*status);
    if (reply->error() != QNetworkReply::NoError)
        return Error{QStringLiteral("QNetworkReply"), int(reply->error()), reply->errorString()};
    return std::nullopt;
}

// done is called once: at once when no request can be built, or else when the reply finishes. A
// relay answer without data counts as success with no file.
void fetchSoulFileFrom(const RelayMemoryTarget &target,
                       std::function<void(Result<std::optional<SoulFile>>)> done)
{
    using FetchResult = Result<std::optional<SoulFile>>;
    const Result<QNetworkRequest> request = target.request();
    if (!request.isOk()) {
        done(FetchResult::failure(request.error()));
        return;
    }
    QNetworkReply *reply = target.network->get(request.value());
    QObject::connect(reply, &QNetworkReply::finished, reply, [reply, done = std::move(done)] {
        // deleteLater waits for control to return to the event loop, so the reply can still be
        // read within this handler.
        reply->deleteLater();
        if (const std::optional<Error> failure = replyFailure(reply)) {
            done(FetchResult::failure(*failure));
            return;
        }
        const Result<SoulFileResponse> response = SoulFileResponse::fromJson(reply->readAll());
        if (!response.isOk()) {
            done(FetchResult::failure(response.error()));
            return;
        }
        done(FetchResult::ok(response.value().data));
    });
}

// Sends PUT {"data": file} as compact JSON; only a 200 answer counts as success.
void pushSoulFileTo(const RelayMemoryTarget &target, const SoulFile &file,
                    std::function<void(Result<void>)> done)
{
    // This result is not const because the content type header is set on the request it holds.
    Result<QNetworkRequest> request = target.request();
    if (!request.isOk()) {
        done(Result<void>::failure(request.error()));
        return;
    }
    request.value().setHeader(QNetworkRequest::ContentTypeHeader, QStringLiteral("application/json"));
    const QByteArray body =
        QJsonDocument(QJsonObject{{QStringLiteral("data"), file.toJson()}}).toJson(QJsonDocument::Compact);
    QNetworkReply *reply = target.network->put(request.value(), body);
    QObject::connect(reply, &QNetworkReply::finished, reply, [reply, done = std::move(done)] {
        reply->deleteLater();
        if (const std::optional<Error> failure = replyFailure(reply)) {
            done(Result<void>::failure(*failure));
            return;
        }
        done(Result<void>::ok());
    });
}

// Asks with a single user message. A failed chat passes its error through, but the answer is
// always parsed into facts: an answer that cannot be parsed gives empty facts, which the run
// treats as a sync with nothing new.
void extractFactsWith(OpenClawClient &client, const QStringList &existingFacts,
                      std::function<void(Result<MemorySyncService::ExtractedFacts>)> done)
{
    const OpenClawClient::Message message{
        {QStringLiteral("role"), QStringLiteral("user")},
        {QStringLiteral("content"), MemorySyncService::extractionPrompt(existingFacts)}};
    client.sendChat({message}, [done = std::move(done)](Result<QString> answer) {
        if (!answer.isOk()) {
            done(Result<MemorySyncService::ExtractedFacts>::failure(answer.error()));
            return;
        }
        done(Result<MemorySyncService::ExtractedFacts>::ok(
            MemorySyncService::parseExtractionAnswer(answer.value())));
    });
}

} // namespace

// One sync run: health probe, relay read, agent chat, relay read again and write. It keeps what it
// needs itself, so it runs to its end when the service is destroyed meanwhile.
class MemorySyncRun : public QObject
{
public:
    // The network manager is a child of the run, so it is deleted with the run; the client
    // pointer, keychain, memory id and timeout are taken when the run is created, so later changes
    // to the service do not reach a run that is already going.
    MemorySyncRun(MemorySyncService *service)
        : m_service(service),
          m_client(service->m_openClawClient), m_target{new QNetworkAccessManager(this),
                                                        &service->m_keychainManager,
                                                        service->m_memoryAvatarId, service->relayTimeout}
    {
    }

    void start()
    {
        // Each step starts the next from its own callback; every branch of the chain reaches end
        // once, through fail or directly.
        m_client->checkHealth([this](bool healthy) {
            if (!healthy) {
                qCInfo(lcMemorySync, "Sync skipped (OpenClaw unreachable)");
                end();
                return;
            }
            fetchSoulFileFrom(m_target, [this](Result<std::optional<SoulFile>> fetched) {
                if (!fetched.isOk())
                    return fail(fetched.error());
                // With no memory file on the relay yet there are no known facts, and the prompt
                // says "(none yet)".
                const QStringList known =
                    fetched.value() ? fetched.value()->relationship.facts : QStringList();
                extractFactsWith(*m_client, known, [this](Result<MemorySyncService::ExtractedFacts> facts) {
                    if (!facts.isOk())
                        return fail(facts.error());
                    m_facts = facts.value();
                    // Only when all three are empty does the sync count as empty, which backs off
                    // the timer; an activity line alone still gets written.
                    if (m_facts.newFacts.isEmpty() && m_facts.newPreferences.isEmpty() &&
                        !m_facts.recentActivity) {
                        qCInfo(lcMemorySync, "No new facts, skipping relay push");
                        if (m_service)
                            m_service->recordEmptySync();
                        end();
                        return;
                    }
                    writeMerged();
                });
            });
        });
    }

private:
    // The file may have changed while the agent answered: merge into a fresh copy.
    void writeMerged()
    {
        fetchSoulFileFrom(m_target, [this](Result<std::optional<SoulFile>> fresh) {
            if (!fresh.isOk())
                return fail(fresh.error());
            const SoulFile merged =
                MemorySyncService::mergeSoulFile(fresh.value(), m_facts.newFacts, m_facts.newPreferences,
                                                 m_facts.recentActivity, m_target.memoryId);
            pushSoulFileTo(m_target, merged, [this](Result<void> pushed) {
                if (!pushed.isOk())
                    return fail(pushed.error());
                // The service may be gone by now; the write has already happened, and only the
                // bookkeeping is skipped.
                if (m_service) {
                    m_service->m_lastSyncTime = QDateTime::currentDateTimeUtc();
                    m_service->resetBackoff();
                }
                qCInfo(lcMemorySync, "Sync complete \u2014 %ld facts, %ld preferences",
                       long(m_facts.newFacts.size()), long(m_facts.newPreferences.size()));
                end();
            });
        });
    }

    void fail(const Error &error)
    {
        // The description may carry the gateway's or the relay's words.
        qCWarning(lcMemorySync, "Sync failed: %s", qUtf8Printable(loggablePeerText(error.description())));
        end();
    }

    void end()
    {
        // finishRun clears the service's in-progress flag, so the next trigger can start a new
        // run.
        if (m_service)
            m_service->finishRun();
        // Not within the signal of a reply this run owns.
        deleteLater();
    }

    // A QPointer, which turns null when the service is destroyed; each use is checked.
    QPointer<MemorySyncService> m_service;
    std::shared_ptr<OpenClawClient> m_client;
    RelayMemoryTarget m_target;
    MemorySyncService::ExtractedFacts m_facts;
};

// m_network serves only the direct fetchSoulFile and pushSoulFile calls; each run brings its own.
MemorySyncService::MemorySyncService(std::shared_ptr<OpenClawClient> openClawClient,
                                     KeychainManager &keychainManager, QObject *parent)
    : QObject(parent), m_openClawClient(std::move(openClawClient)), m_keychainManager(keychainManager),
      m_network(new QNetworkAccessManager(this))
{
}

MemorySyncService::~MemorySyncService() = default;

QString MemorySyncService::relayBaseURL()
{
    const Result<RelayHost::BaseUrls> base = RelayHost::current();
    return base.isOk() ? base.value().http.toString() : QString();
}

// While the timer runs only the base changes; the running interval takes it at the next reset of
// the backoff.
void MemorySyncService::setBaseInterval(std::chrono::milliseconds interval)
{
    m_baseInterval = interval;
    if (!m_syncTimer)
        m_currentInterval = interval;
}

// Does nothing while a timer exists. Otherwise it clears the backoff and the activity times, so
// the first timer tick is not skipped for lack of activity.
void MemorySyncService::startPeriodicSync()
{
    if (m_syncTimer)
        return;
    m_currentInterval = m_baseInterval;
    m_consecutiveEmptySyncs = 0;
    m_lastActivityTime.reset();
    m_lastSyncCheckTime.reset();

    QTimer::singleShot(initialSyncDelay, this, [this] { triggerSync(QStringLiteral("initial")); });
    scheduleTimer();
    qCInfo(lcMemorySync, "Sync started (base: %ldmin, max backoff: %ldmin)", minutes(m_baseInterval),
           minutes(maxInterval));
}

void MemorySyncService::stopPeriodicSync()
{
    dropTimer();
    qCInfo(lcMemorySync, "Periodic sync stopped");
}

// May be called from any thread: the call is posted to the service's thread, so all state is
// touched there only. The exchange count is reset even when triggerSync drops the request because
// a run is already going.
void MemorySyncService::recordExchange()
{
    if (QThread::currentThread() != thread()) {
        QMetaObject::invokeMethod(
            this, [this] { recordExchange(); }, Qt::QueuedConnection);
        return;
    }
    m_lastActivityTime = std::chrono::steady_clock::now();
    ++m_exchangeCount;
    if (m_consecutiveEmptySyncs >= 1) {
        m_consecutiveEmptySyncs = 0;
        m_currentInterval = m_baseInterval;
        rescheduleTimer();
        qCInfo(lcMemorySync, "Reset to %ldmin interval (bridge activity)", minutes(m_baseInterval));
    }
    if (m_exchangeCount >= m_exchangeThreshold) {
        m_exchangeCount = 0;
        triggerSync(QStringLiteral("exchange_threshold"));
    }
}

// Example with a base of 10 min and a maximum of 60: the first empty sync gives 20, the second 40,
// the third 80 capped to 60; from the fourth on the loop stops at 80, the cap gives 60 again, and
// the timer is left running.
void MemorySyncService::recordEmptySync()
{
    const int n = ++m_consecutiveEmptySyncs;
    std::chrono::milliseconds interval = m_baseInterval;
    for (int i = 0; i < n && interval < maxInterval; ++i)
        interval *= 2;
    interval = std::min(interval, maxInterval);
    if (interval == m_currentInterval)
        return;
    m_currentInterval = interval;
    rescheduleTimer();
    qCInfo(lcMemorySync, "Backed off to %ldmin interval (%ld empty syncs)", minutes(interval), long(n));
}

// Returns early when not backed off, because rescheduling would restart the countdown and put off
// the next tick.
void MemorySyncService::resetBackoff()
{
    if (m_consecutiveEmptySyncs == 0)
        return;
    m_consecutiveEmptySyncs = 0;
    m_currentInterval = m_baseInterval;
    rescheduleTimer();
    qCInfo(lcMemorySync, "Reset to %ldmin interval (new facts found)", minutes(m_baseInterval));
}

// Replaces the timer with a fresh one at m_currentInterval, so the countdown starts again from
// now; does nothing when periodic sync is stopped.
void MemorySyncService::rescheduleTimer()
{
    if (QThread::currentThread() != thread()) {
        QMetaObject::invokeMethod(
            this, [this] { rescheduleTimer(); }, Qt::QueuedConnection);
        return;
    }
    if (!m_syncTimer)
        return;
    dropTimer();
    scheduleTimer();
}

// deleteLater puts off the deletion until control returns to the event loop; setting the member to
// null marks periodic sync as stopped for the other methods.
void MemorySyncService::dropTimer()
{
    if (!m_syncTimer)
        return;
    // Possibly called from within the timer's own tick.
    m_syncTimer->stop();
    m_syncTimer->deleteLater();
    m_syncTimer = nullptr;
}

// Assigns m_syncTimer without dropping an old one: callers first drop it or check that none
// exists.
void MemorySyncService::scheduleTimer()
{
    m_syncTimer = new QTimer(this);
    m_syncTimer->setInterval(m_currentInterval);
    QObject::connect(m_syncTimer, &QTimer::timeout, this, [this] { triggerSync(QStringLiteral("timer")); });
    m_syncTimer->start();
}

// The activity checks apply only to timer ticks after the first sync check, so initial and
// exchange triggers always run. Example: the last activity at t=5 and the last check at t=10 skip
// the tick. The check time is stamped when a run starts, not when it ends.
void MemorySyncService::triggerSync(const QString &reason)
{
    if (m_isExtracting) {
        qCInfo(lcMemorySync, "Sync skipped (already in progress)");
        return;
    }
    if (reason == QLatin1String("timer") && m_lastSyncCheckTime) {
        if (m_lastActivityTime && *m_lastActivityTime < *m_lastSyncCheckTime) {
            qCInfo(lcMemorySync, "Sync skipped (no activity since last sync)");
            return;
        }
        if (!m_lastActivityTime && m_consecutiveEmptySyncs >= 1) {
            qCInfo(lcMemorySync, "Sync skipped (no bridge activity, in backoff)");
            return;
        }
    }
    m_lastSyncCheckTime = std::chrono::steady_clock::now();
    m_isExtracting = true;
    qCInfo(lcMemorySync, "Starting sync (reason: %s)", qUtf8Printable(reason));
    Q_EMIT syncRunStarted(reason);
    performSync();
}

// Sets the flag as well for callers that reach this method directly; the run deletes itself at its
// end.
void MemorySyncService::performSync()
{
    m_isExtracting = true;
    (new MemorySyncRun(this))->start();
}

void MemorySyncService::finishRun()
{
    m_isExtracting = false;
    Q_EMIT syncRunFinished();
}

// Uses the service's own network manager, unlike a run.
void MemorySyncService::fetchSoulFile(std::function<void(Result<std::optional<SoulFile>>)> done)
{
    fetchSoulFileFrom(RelayMemoryTarget{m_network, &m_keychainManager, m_memoryAvatarId, relayTimeout},
                      std::move(done));
}

void MemorySyncService::pushSoulFile(const SoulFile &file, std::function<void(Result<void>)> done)
{
    pushSoulFileTo(RelayMemoryTarget{m_network, &m_keychainManager, m_memoryAvatarId, relayTimeout}, file,
                   std::move(done));
}

QString MemorySyncService::extractionPrompt(const QStringList &existingFacts)
{
    QString known = existingFacts.join(QStringLiteral("\n- "));
    if (known.isEmpty())
        known = QStringLiteral("(none yet)");
    return kPromptHead + known + kPromptTail;
}

// Strips code fences and trims, then starts at the first "{" or "["; without either, the text
// stays as it is. Text after the JSON, or a top-level array, fails the object check and gives
// empty facts. A recent_activity that is missing, null or not a string gives no activity.
MemorySyncService::ExtractedFacts MemorySyncService::parseExtractionAnswer(const QString &answer)
{
    QString text = answer;
    text.remove(QStringLiteral("```json"));
    text.remove(QStringLiteral("```"));
    text = text.trimmed();
    for (qsizetype i = 0; i < text.size(); ++i) {
        if (text.at(i) == QLatin1Char('{') || text.at(i) == QLatin1Char('[')) {
            text = text.mid(i);
            break;
        }
    }

    const QJsonDocument doc = QJsonDocument::fromJson(text.toUtf8());
    if (!doc.isObject()) {
        qCWarning(lcMemorySync, "Failed to parse response as JSON: %s",
                  qUtf8Printable(loggablePeerText(answer, 200)));
        return {};
    }
    const QJsonObject object = doc.object();
    ExtractedFacts facts;
    facts.newFacts = stringList(object.value(QLatin1String("new_facts")));
    facts.newPreferences = stringList(object.value(QLatin1String("new_preferences")));
    const QJsonValue activity = object.value(QLatin1String("recent_activity"));
    if (activity.isString())
        facts.recentActivity = activity.toString();
    return facts;
}

// Works on a copy of the fresh file, or on a new file for the id when the relay has none. The
// episode's date is the first ten characters of the UTC ISO time, its date part; lastUpdated is
// set even when nothing new was added.
SoulFile MemorySyncService::mergeSoulFile(const std::optional<SoulFile> &existing,
                                          const QStringList &newFacts, const QStringList &newPreferences,
                                          const std::optional<QString> &recentActivity,
                                          const QString &memoryAvatarId)
{
    SoulFile file = existing ? *existing : SoulFile::makeNew(memoryAvatarId);
    appendUnique(file.relationship.facts, newFacts);
    appendUnique(file.relationship.preferences, newPreferences);
    const QString now = QDateTime::currentDateTimeUtc().toString(Qt::ISODate);
    if (recentActivity)
        file.episodes.append(Episode{now.left(10), *recentActivity, {}});
    file.relationship.lastUpdated = now;
    return file;
}
