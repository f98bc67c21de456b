#include "inbound/MCPAPIKeyManager.h"

#include "platform/SecureRandom.h"

#include <QObject>
#include <QTimer>

namespace {
const QString kLabel = QStringLiteral("Olvara Bridge inbound MCP API key");
}

Error MCPAPIKeyManager::KeychainError::status(int code)
{
    return Error{QStringLiteral("MCPAPIKeyManager.KeychainError"), Status,
                 QStringLiteral("The API key could not be stored (status %1)").arg(code)};
}

Error MCPAPIKeyManager::KeychainError::encoding()
{
    return Error{QStringLiteral("MCPAPIKeyManager.KeychainError"), Encoding,
                 QStringLiteral("The API key could not be encoded")};
}

MCPAPIKeyManager &MCPAPIKeyManager::shared()
{
    static MCPAPIKeyManager manager;
    return manager;
}

MCPAPIKeyManager::MCPAPIKeyManager(SecretStore *store) : m_store(store) {}

MCPAPIKeyManager::~MCPAPIKeyManager() = default;

SecretStore &MCPAPIKeyManager::store()
{
    SecretStore &now = m_store ? *m_store : SecretStore::shared();
    if (m_followed == &now && m_context)
        return now;
    // A store of its own (a test's swapped one): what the earlier one answered or was asked goes.
    m_followed = &now;
    m_context = std::make_unique<QObject>();
    m_settle = new QTimer(m_context.get());
    m_settle->setSingleShot(true);
    QObject::connect(m_settle, &QTimer::timeout, m_context.get(), [this] { read(); });
    m_state = State::Unread;
    m_held = m_lastAnswer = {SecretStore::Status::Unavailable, {}};
    ++m_generation;
    m_following = now.watchItem(QString::fromLatin1(service), QString::fromLatin1(account), m_context.get(),
                                [this] { changedElsewhere(); });
    return now;
}

Result<void> MCPAPIKeyManager::storeKey(const QString &key)
{
    // A QString always has a UTF-8 form, but lone surrogates would not survive the round trip.
    if (QString::fromUtf8(key.toUtf8()) != key)
        return Result<void>::failure(KeychainError::encoding());
    SecretStore &secrets = store();
    ++m_generation;
    // The store replaces the item in one step: a failed write leaves the earlier key in place.
    const bool stored =
        secrets.store(QString::fromLatin1(service), QString::fromLatin1(account), kLabel, key);
    ++m_generation;
    if (!stored) {
        readAgain();
        return Result<void>::failure(KeychainError::status(-1));
    }
    hold({SecretStore::Status::Found, key});
    return Result<void>::ok();
}

void MCPAPIKeyManager::storeKeyLater(const QString &key, QObject *context,
                                     std::function<void(Result<void>)> done)
{
    if (QString::fromUtf8(key.toUtf8()) != key) {
        QTimer::singleShot(0, context, [done] { done(Result<void>::failure(KeychainError::encoding())); });
        return;
    }
    SecretStore &secrets = store();
    ++m_generation;
    secrets.storeLater(
        QString::fromLatin1(service), QString::fromLatin1(account), kLabel, key, m_context.get(),
        [this, key, context = QPointer<QObject>(context), done = std::move(done)](bool stored) {
            ++m_generation;
            if (stored)
                hold({SecretStore::Status::Found, key});
            else
                readAgain(); // a failure, never "no key"
            if (context)
                done(stored ? Result<void>::ok() : Result<void>::failure(KeychainError::status(-1)));
        });
}

void MCPAPIKeyManager::deleteKey(std::function<void(bool)> done)
{
    SecretStore &secrets = store();
    ++m_generation;
    hold({SecretStore::Status::NotFound, {}});
    secrets.removeLater(QString::fromLatin1(service), QString::fromLatin1(account), m_context.get(),
                        [this, done = std::move(done)](bool removed) {
                            ++m_generation;
                            if (done)
                                done(removed);
                        });
}

std::optional<QString> MCPAPIKeyManager::readKey()
{
    store();
    if (m_state == State::Unread) {
        read();
    } else if (m_state == State::Current && !m_following && m_answeredAt.hasExpired(rereadInterval.count())) {
        // A store that cannot tell of changes is asked again on a request, no more often than that.
        read();
    }
    return m_held.found() ? std::optional<QString>(m_held.value) : std::nullopt;
}

MCPAPIKeyManager::Check MCPAPIKeyManager::check(QStringView presented)
{
    const std::optional<QString> held = readKey();
    if (held)
        return keysMatch(presented, *held) ? Check::accepted : Check::refused;
    return m_held.status == SecretStore::Status::Unavailable ? Check::unknown : Check::refused;
}

void MCPAPIKeyManager::whenAnswered(QObject *context,
                                    std::function<void(const SecretStore::Lookup &)> answered)
{
    store();
    if (m_state == State::Current) {
        answered(m_lastAnswer);
        return;
    }
    m_waiters.append({context, std::move(answered)});
    if (m_state == State::Unread)
        read();
}

void MCPAPIKeyManager::changedElsewhere()
{
    switch (m_state) {
    case State::Unread: // the first read is still to come
    case State::Changed:
    case State::ReadingAgain:
        return;
    case State::Current:
        m_state = State::Changed;
        m_settle->start(settleTime);
        return;
    case State::Reading:
        // What is being read may be older than this change: read once more after it.
        m_state = State::ReadingAgain;
        return;
    }
}

void MCPAPIKeyManager::readAgain()
{
    if (m_state == State::Unread)
        read();
    else
        changedElsewhere();
}

void MCPAPIKeyManager::read()
{
    m_state = State::Reading;
    const quint64 generation = m_generation;
    store().lookupLater(
        QString::fromLatin1(service), QString::fromLatin1(account), m_context.get(),
        [this, generation](const SecretStore::Lookup &lookup) { answered(generation, lookup); });
}

void MCPAPIKeyManager::answered(quint64 generation, const SecretStore::Lookup &lookup)
{
    // Our own write since the read began knows better.
    if (generation == m_generation) {
        m_lastAnswer = lookup;
        // A store that cannot say (locked, stalled, gone) leaves the key it last said in place.
        if (lookup.status != SecretStore::Status::Unavailable) {
            m_held = lookup;
            m_answeredAt.start();
        }
    }
    if (m_state == State::ReadingAgain) {
        m_state = State::Changed;
        m_settle->start(settleTime);
        return;
    }
    becomeCurrent();
}

void MCPAPIKeyManager::hold(const SecretStore::Lookup &lookup)
{
    m_held = m_lastAnswer = lookup;
    m_answeredAt.start();
    // A read still under way began before this write and will not be taken; a change told since
    // is read as it would have been.
    if (m_state == State::Unread || m_state == State::Current)
        becomeCurrent();
}

void MCPAPIKeyManager::becomeCurrent()
{
    m_state = State::Current;
    for (const Waiter &waiter : std::exchange(m_waiters, {})) {
        if (waiter.context)
            waiter.answered(m_lastAnswer);
    }
}

std::optional<QString> MCPAPIKeyManager::randomHex(int byteCount)
{
    if (byteCount < 0)
        return std::nullopt;
    return SecureRandom::hex(byteCount);
}

std::optional<QString> MCPAPIKeyManager::makeKey()
{
    const std::optional<QString> random = randomHex(32);
    if (!random)
        return std::nullopt;
    return QString::fromLatin1(keyPrefix) + *random;
}

bool MCPAPIKeyManager::keysMatch(QStringView a, QStringView b)
{
    // Every character is looked at whatever differs, so that the time taken tells nothing of where.
    if (a.size() != b.size())
        return false;
    const char16_t *x = reinterpret_cast<const char16_t *>(a.utf16());
    const char16_t *y = reinterpret_cast<const char16_t *>(b.utf16());
    char16_t diff = 0;
    for (qsizetype i = 0; i < a.size(); ++i)
        diff |= char16_t(x[i] ^ y[i]);
    return diff == 0;
}
