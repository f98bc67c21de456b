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

MCPAPIKeyManager::MCPAPIKeyManager(SecretStore *store)
    : m_store(store), m_context(std::make_unique<QObject>()), m_settle(new QTimer(m_context.get())),
      m_poll(new QTimer(m_context.get()))
{
    m_settle->setSingleShot(true);
    QObject::connect(m_settle, &QTimer::timeout, m_context.get(), [this] {
        if (m_reading)
            changedElsewhere();
        else
            readAgain();
    });
    QObject::connect(m_poll, &QTimer::timeout, m_context.get(), [this] { poll(); });
}

MCPAPIKeyManager::~MCPAPIKeyManager() = default;

SecretStore &MCPAPIKeyManager::store() const
{
    return m_store ? *m_store : SecretStore::shared();
}

Result<void> MCPAPIKeyManager::storeKey(const QString &key)
{
    // A QString always has a UTF-8 form, but lone surrogates would not survive the round trip.
    const QByteArray utf8 = key.toUtf8();
    if (QString::fromUtf8(utf8) != key)
        return Result<void>::failure(KeychainError::encoding());

    follow();
    ++m_generation;
    const QString service = QString::fromLatin1(MCPAPIKeyManager::service);
    const QString account = QString::fromLatin1(MCPAPIKeyManager::account);
    store().remove(service, account);
    if (!store().store(service, account, kLabel, key)) {
        hold(std::nullopt); // the earlier key is gone
        return Result<void>::failure(KeychainError::status(-1));
    }
    hold(key);
    return Result<void>::ok();
}

void MCPAPIKeyManager::deleteKey()
{
    follow();
    ++m_generation;
    store().remove(QString::fromLatin1(service), QString::fromLatin1(account));
    hold(std::nullopt);
}

void MCPAPIKeyManager::hold(std::optional<QString> key, bool unreadable)
{
    m_key = std::move(key);
    m_unreadable = unreadable;
    m_cached = true;
    m_staleSince.invalidate();
    keepPolling();
}

void MCPAPIKeyManager::holdRead(const SecretStore::Lookup &lookup)
{
    hold(lookup.found() ? std::optional<QString>(lookup.value) : std::nullopt,
         lookup.status == SecretStore::Status::Unavailable);
}

std::optional<QString> MCPAPIKeyManager::readKey()
{
    follow();
    if (!m_cached) {
        const SecretStore::Lookup lookup =
            store().lookup(QString::fromLatin1(service), QString::fromLatin1(account));
        holdRead(lookup);
        return m_key;
    }
    // A change that could not be read back in time: the key may have been taken away.
    if (m_staleSince.isValid() && m_staleSince.hasExpired(rereadInterval.count()))
        return std::nullopt;
    return m_key;
}

void MCPAPIKeyManager::follow()
{
    if (std::exchange(m_followTried, true))
        return;
    m_following = store().watchItem(QString::fromLatin1(service), QString::fromLatin1(account),
                                    m_context.get(), [this] { changedElsewhere(); });
    keepPolling();
}

void MCPAPIKeyManager::keepPolling()
{
    // Without word of changes nothing else keeps what is held fresh; without a key, a keyring
    // unlocked later or an item the store does not tell of must still be found.
    if (!m_followTried)
        return;
    if (!m_following || !m_key) {
        if (!m_poll->isActive())
            m_poll->start(rereadInterval);
    } else {
        m_poll->stop();
    }
}

void MCPAPIKeyManager::poll()
{
    if (m_reading || m_settle->isActive())
        return;
    // Where the store cannot tell of changes, what is held counts only while this read is under
    // way for less than the interval.
    if (!m_following && !m_staleSince.isValid())
        m_staleSince.start();
    readAgain();
}

void MCPAPIKeyManager::changedElsewhere()
{
    if (m_reading) {
        // What is being read may be older than this change: read once more after it.
        if (!std::exchange(m_readOnceMore, true))
            m_changedWhileReading.start();
        return;
    }
    if (!m_staleSince.isValid())
        m_staleSince.start();
    if (!m_settle->isActive())
        m_settle->start(settleTime);
}

void MCPAPIKeyManager::readAgain()
{
    m_reading = true;
    const quint64 generation = m_generation;
    store().lookupLater(
        QString::fromLatin1(service), QString::fromLatin1(account), m_context.get(),
        [this, generation](const SecretStore::Lookup &lookup) { readBack(generation, lookup); });
}

void MCPAPIKeyManager::readBack(quint64 generation, const SecretStore::Lookup &lookup)
{
    m_reading = false;
    // Our own write since the read began knows better.
    if (generation == m_generation)
        holdRead(lookup);
    else
        m_staleSince.invalidate();
    if (std::exchange(m_readOnceMore, false)) {
        m_staleSince = m_changedWhileReading;
        m_settle->start(settleTime);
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
