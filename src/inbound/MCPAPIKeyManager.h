#pragma once

// Keeps the one inbound API key (a secret store item), makes new keys from the secure random source
// and compares presented keys in constant time. Requests are answered from memory and never wait on
// the store: a caller guessing keys costs the keyring nothing. What is held is the store's last
// answer that it could give, read again when the store tells of a change to the item, of a lock or
// unlock, of a new provider, or of one answering again after a stall (a burst read once). A key read
// stays the key until the store answers otherwise: a keyring that restarts, goes, locks or stalls
// does not take it away. Where the store cannot tell of changes, a request reads again in the
// background, no more often than rereadInterval. Reads never unlock and never start a provider.
// Main thread only.
#include "platform/Error.h"
#include "platform/StoredNames.h"

#include "platform/SecretStore.h"

#include <QElapsedTimer>
#include <QList>
#include <QPointer>
#include <QString>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

class QObject;
class QTimer;

class MCPAPIKeyManager
{
public:
    // The failures of storing. No readable text of their own beyond the message below.
    class KeychainError
    {
    public:
        enum Kind { Status, Encoding };
        static Error status(int code);
        static Error encoding();
    };

    static constexpr const char *service = SecretName::mcpAPIKey.latin1();
    static constexpr const char *account = "default";
    // The fixed eight characters in front of every key's random part.
    static constexpr const char *keyPrefix = "olv_mcp_";

    // Where the manager stands with the store.
    enum class State {
        Unread,       // nothing asked yet
        Reading,      // a read is under way (the first, or one after a change)
        Current,      // what is held is the store's latest answer
        Changed,      // told of a change: one read follows once a burst of them has settled
        ReadingAgain, // told of a change while reading: read once more after this answer
    };

    static MCPAPIKeyManager &shared();
    // `store` nullptr: SecretStore::shared() at each access (a store swapped by a test starts afresh).
    explicit MCPAPIKeyManager(SecretStore *store = nullptr);
    ~MCPAPIKeyManager();

    // How long a change made elsewhere may go unseen where the store cannot tell of changes.
    std::chrono::milliseconds rereadInterval{1000};
    // Change signals this close together are read once.
    std::chrono::milliseconds settleTime{20};

    // Replaces any stored key, waiting for the store (as long as it allows). A failed write is a
    // failure: what the store holds then is read again.
    Result<void> storeKey(const QString &key);
    // The same without waiting: `done` runs later unless `context` has gone.
    void storeKeyLater(const QString &key, QObject *context, std::function<void(Result<void>)> done);
    // The key held, or none when there is none or none has been read yet (the first call starts the
    // read).
    std::optional<QString> readKey();
    enum class Check { accepted, refused, unknown };
    // A presented key against the one held; unknown while the store has never said what it holds
    // (not read yet, locked, stopped or gone since the start).
    Check check(QStringView presented);
    // Removes the stored key without waiting; harmless when there is none. No key is held from now.
    void deleteKey(std::function<void(bool)> done = {});
    // Whether the store's last answer was that it cannot be read (a locked keyring, a stall).
    bool keyUnreadable() const { return m_lastAnswer.status == SecretStore::Status::Unavailable; }
    State state() const { return m_state; }
    // Runs `answered` once the store's answer is current (at once when it is): found, none, or
    // unreadable (then with the key held, if any). Starts the first read.
    void whenAnswered(QObject *context, std::function<void(const SecretStore::Lookup &)> answered);

    // Two lower-case hex digits per random byte; none when the random source fails.
    static std::optional<QString> randomHex(int byteCount);
    // keyPrefix followed by 32 random bytes in hex (72 characters); none when the random source fails.
    static std::optional<QString> makeKey();
    // Byte-wise comparison of the UTF-8 forms that does not stop at the first difference.
    static bool keysMatch(QStringView a, QStringView b);

private:
    struct Waiter
    {
        QPointer<QObject> context;
        std::function<void(const SecretStore::Lookup &)> answered;
    };

    SecretStore &store();
    void changedElsewhere();
    void read();
    void answered(quint64 generation, const SecretStore::Lookup &lookup);
    void hold(const SecretStore::Lookup &lookup);
    void readAgain();
    void becomeCurrent();

    SecretStore *m_store = nullptr;
    QPointer<SecretStore> m_followed;   // the store whose changes are followed
    bool m_following = false;           // ... and which tells of them
    std::unique_ptr<QObject> m_context; // for the store's callbacks and the timer: they end with it
    QTimer *m_settle = nullptr;         // a burst of change signals gathers here before one read
    State m_state = State::Unread;
    SecretStore::Lookup m_held{SecretStore::Status::Unavailable, {}};
    SecretStore::Lookup m_lastAnswer{SecretStore::Status::Unavailable, {}};
    QElapsedTimer m_answeredAt;
    quint64 m_generation = 0; // moved on by our own writes: a read begun before one is not taken
    QList<Waiter> m_waiters;
};
