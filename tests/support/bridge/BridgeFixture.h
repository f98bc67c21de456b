#pragma once
// A bridge manager connected to a relay stand-in on loopback, with the companion's replies
// collected per chat message id.

#include "bridge/BridgeManager.h"
#include "core/RelayWebSocket.h"
#include "support/TestTime.h"
#include "support/bridge/BridgeTestEnvironment.h"
#include "support/relay/RelayStandin.h"

#include <QHash>
#include <QJsonObject>
#include <QList>
#include <QObject>
#include <QString>
#include <QtTest>

#include <chrono>
#include <memory>

using Entries = QList<QPair<QString, QString>>;

inline QString text(const QJsonObject &object, const char *key)
{
    return object.value(QLatin1String(key)).toString();
}

struct ChatReplies
{
    QList<QJsonObject> chunks;
    QList<QJsonObject> ends;
    QList<QJsonObject> responses;
    int closing() const { return int(ends.size() + responses.size()); }
};

class BridgeFixture
{
public:
    // Nothing listens on port 1: the gateway counts as absent.
    static inline const QString deadGateway = QStringLiteral("http://127.0.0.1:1");

    BridgeFixture()
    {
        QObject::connect(&relay, &RelayStandin::bridgeMessage, &relay, [this](const QJsonObject &message) {
            const QString type = message.value(QStringLiteral("type")).toString();
            const QString replyTo = message.value(QStringLiteral("reply_to")).toString();
            if (type == QLatin1String("chat_stream_chunk"))
                replies[replyTo].chunks.append(message);
            else if (type == QLatin1String("chat_stream_end"))
                replies[replyTo].ends.append(message);
            else if (type == QLatin1String("chat_response"))
                replies[replyTo].responses.append(message);
            else if (type == QLatin1String("agent_card"))
                agentCards.append(message);
        });
    }

    // Listens, stores the relay host, the gateway endpoint and the token, and starts a manager whose
    // link counts as connected after a few milliseconds. Check with QVERIFY(!QTest::currentTestFailed()).
    void start(const QString &gatewayEndpoint = deadGateway)
    {
        QVERIFY(relay.listen());
        relay.addBridgeToken(QStringLiteral("bridge-token"));
        env.settings().setValue(QStringLiteral("relayHost"), relay.host());
        env.settings().setValue(QStringLiteral("openClawEndpoint"), gatewayEndpoint);
        manager = std::make_unique<BridgeManager>(); // no token yet: nothing opens
        shortenTimings();
        env.setBridgeToken(QStringLiteral("bridge-token"));
        manager->start();
        QVERIFY2(OlvaraTest::waitFor([this] { return manager->connectionState().isConnected(); }),
                 "the bridge never connected to the relay stand-in");
    }

    void shortenTimings()
    {
        manager->relayWebSocket()->connectedCheckDelay = std::chrono::milliseconds(20);
        manager->relayWebSocket()->initialReconnectDelay = std::chrono::milliseconds(20);
    }

    // Sends `message` as the companion and waits for its closing message (a backend on a busy machine
    // may be slow, but every chat closes).
    ChatReplies chat(const QJsonObject &message)
    {
        const QString id = message.value(QStringLiteral("id")).toString();
        relay.sendToBridge(message);
        [&] {
            QVERIFY2(OlvaraTest::waitFor([&] { return replies.value(id).closing() >= 1; }),
                     qPrintable(QStringLiteral("no closing message for %1").arg(id)));
            QCOMPARE(replies.value(id).closing(), 1);
        }();
        return replies.value(id);
    }

    static QJsonObject chatMessage(const QString &id, const QList<QPair<QString, QString>> &messages,
                                   const QJsonObject &extra = {})
    {
        QJsonArray entries;
        for (const auto &[role, content] : messages)
            entries.append(QJsonObject{{QStringLiteral("role"), role}, {QStringLiteral("content"), content}});
        QJsonObject message{{QStringLiteral("type"), QStringLiteral("chat_message")},
                            {QStringLiteral("id"), id},
                            {QStringLiteral("appUserId"), QStringLiteral("user-1")},
                            {QStringLiteral("messages"), entries}};
        for (auto it = extra.begin(); it != extra.end(); ++it)
            message.insert(it.key(), it.value());
        return message;
    }

    BridgeTestEnvironment env;
    RelayStandin relay;
    std::unique_ptr<BridgeManager> manager;
    QHash<QString, ChatReplies> replies;
    QList<QJsonObject> agentCards;
};
