#pragma once

// Keeps the one inbound API key (a secret store item), makes new keys from the secure random source
// and compares presented keys in constant time. A found key is kept in memory between requests and
// read again after storeKey() or deleteKey(), so no request waits on the secret store; its absence is
// not kept, so a key stored later by another tool is seen at the next request. Main thread only.

#include "platform/Error.h"
#include "platform/StoredNames.h"

#include <QString>

#include <optional>

class SecretStore;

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

    // Replaces any stored key. On a failed write the earlier key is gone.
    Result<void> storeKey(const QString &key);
    // The stored key, or none when there is none or it cannot be read.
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

    SecretStore *m_store = nullptr;
    bool m_cached = false;
    std::optional<QString> m_key;
};
