#pragma once

// Keeps the one inbound API key (a secret store item), makes new keys from the secure random source
// and compares presented keys in constant time. Requests are answered from memory: none makes the
// store be read (a caller guessing keys costs the keyring nothing) and none waits on it, after the
// first. The key is kept true to the store in the background: read again when the store tells of a
// change to the item (a burst read once), and a change not read back within rereadInterval counts
// as no key; read every rereadInterval while no key is held (a keyring unlocked later) and where the
// store cannot tell of changes, so that what is held is never older than that. Reads never unlock:
// a locked keyring is no key until the person unlocks it. Main thread only.

#include "platform/Error.h"
#include "platform/StoredNames.h"

#include "platform/SecretStore.h"

#include <QElapsedTimer>
#include <QString>

#include <chrono>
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

    static MCPAPIKeyManager &shared();
    // `store` nullptr: SecretStore::shared() at each access.
    explicit MCPAPIKeyManager(SecretStore *store = nullptr);
    ~MCPAPIKeyManager();

    // How long a change made elsewhere may go unseen.
    std::chrono::milliseconds rereadInterval{1000};
    // Change signals this close together are read once.
    std::chrono::milliseconds settleTime{20};

    // Replaces any stored key. On a failed write the earlier key is gone.
    Result<void> storeKey(const QString &key);
    // The stored key, or none when there is none or it cannot be read (a locked keyring). Only the
    // first call waits on the store; later ones answer from memory.
    std::optional<QString> readKey();
    // Removes the stored key; harmless when there is none.
    void deleteKey();
    // Whether the last read found the store unreadable (a locked keyring): no key held then does not
    // mean that none is stored.
    bool keyUnreadable() const { return m_unreadable; }

    // Two lower-case hex digits per random byte; none when the random source fails.
    static std::optional<QString> randomHex(int byteCount);
    // keyPrefix followed by 32 random bytes in hex (72 characters); none when the random source fails.
    static std::optional<QString> makeKey();
    // Byte-wise comparison of the UTF-8 forms that does not stop at the first difference.
    static bool keysMatch(QStringView a, QStringView b);

private:
    SecretStore &store() const;
    void follow();
    void changedElsewhere();
    void poll();
    void readAgain();
    void readBack(quint64 generation, const SecretStore::Lookup &lookup);
    void hold(std::optional<QString> key, bool unreadable = false);
    void holdRead(const SecretStore::Lookup &lookup);
    void keepPolling();

    SecretStore *m_store = nullptr;
    std::unique_ptr<QObject> m_context; // for the store's callbacks and the timers: they end with the manager
    QTimer *m_settle = nullptr;         // a burst of change signals gathers here before one read
    QTimer *m_poll = nullptr;
    bool m_cached = false; // m_key is what the store held when last read or written
    std::optional<QString> m_key;
    bool m_unreadable = false;
    bool m_followTried = false;
    bool m_following = false; // the store tells of changes
    bool m_reading = false;
    bool m_readOnceMore = false; // told of a change while reading
    QElapsedTimer m_changedWhileReading;
    QElapsedTimer m_staleSince; // since when what is held may be out of date, not read back yet
    quint64 m_generation = 0;   // moved on by our own writes: an older read is not taken
};
