#pragma once

// Keeps the one inbound API key (a secret store item), makes new keys from the secure random source
// and compares presented keys in constant time. The key is held in memory, so that no request waits
// on the secret store, and kept true to the store: when the store tells of a change (any tool's, a
// person's in a keyring manager) it is read again in the background, and a change not read back
// within rereadInterval counts as no key; where the store cannot tell, and while no key is found, it
// is read again in the background once what is held is older than rereadInterval. Main thread only.

#include "platform/Error.h"
#include "platform/StoredNames.h"

#include "platform/SecretStore.h"

#include <QElapsedTimer>
#include <QString>

#include <chrono>
#include <memory>
#include <optional>

class QObject;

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

    // Replaces any stored key. On a failed write the earlier key is gone.
    Result<void> storeKey(const QString &key);
    // The stored key, or none when there is none or it cannot be read. Only the first call waits on
    // the store.
    std::optional<QString> readKey();
    // Removes the stored key; harmless when there is none.
    void deleteKey();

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
    void readAgain();
    void readBack(quint64 generation, const SecretStore::Lookup &lookup);
    void hold(std::optional<QString> key);

    SecretStore *m_store = nullptr;
    std::unique_ptr<QObject> m_context; // for the store's callbacks: they end with the manager
    bool m_cached = false;              // m_key is what the store held at m_readAt
    std::optional<QString> m_key;
    QElapsedTimer m_readAt;
    bool m_followTried = false;
    bool m_following = false; // the store tells of changes
    bool m_reading = false;
    bool m_readOnceMore = false; // told of a change while reading
    QElapsedTimer m_changedWhileReading;
    QElapsedTimer m_staleSince; // told of a change not read back yet
    quint64 m_generation = 0;   // moved on by our own writes: an older read is not taken
};
