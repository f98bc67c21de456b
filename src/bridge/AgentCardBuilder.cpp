/*
 * Fills a builder from the settings, the application and the machine, then assembles the
 * "agent_card" message. The card nests agent, device, capabilities and auth objects. Most values
 * are fixed: the OS name, the platform, the emotion list, text-only input and output, and the
 * client-side voice providers. Only the name, version, device fields, local models, backends and
 * OpenClaw reachability vary.
 */
#include "bridge/AgentCardBuilder.h"

#include "platform/Settings.h"
#include "platform/StoredNames.h"
#include "platform/SystemInfo.h"

#include <QCoreApplication>
#include <QJsonArray>

namespace {

// Keeps the order of the list; an empty list gives an empty array.
QJsonArray toArray(const QList<QJsonObject> &objects)
{
    QJsonArray array;
    for (const QJsonObject &object : objects)
        array.append(object);
    return array;
}

// Each text is read as UTF-8.
QJsonArray strings(std::initializer_list<const char *> texts)
{
    QJsonArray array;
    for (const char *text : texts)
        array.append(QString::fromUtf8(text));
    return array;
}

} // namespace

AgentCardBuilder AgentCardBuilder::fromSystem()
{
    AgentCardBuilder builder;
    builder.bridgeName = Settings::shared().bridgeName();
    const QString version = QCoreApplication::applicationVersion();
    // An application that sets no version reports "1.0.0".
    builder.version = version.isEmpty() ? QStringLiteral("1.0.0") : version;
    builder.deviceType = ::deviceFormFactor();
    builder.osVersion = osVersionText();
    // The :: qualifiers pick the free functions: inside this member function hardwareModel alone
    // would name the data member.
    builder.hardwareModel = ::hardwareModel();
    builder.hostName = prettyHostName();
    return builder;
}

QJsonObject AgentCardBuilder::message() const
{
    QJsonObject device{
        {QStringLiteral("type"), deviceType},
        {QStringLiteral("os"), QStringLiteral("Linux")},
        {QStringLiteral("os_version"), osVersion},
        {QStringLiteral("model"), hardwareModel},
        {QStringLiteral("hostname"), hostName.isEmpty() ? QStringLiteral("Unknown") : hostName},
        {QStringLiteral("platform"), QStringLiteral("olvara-bridge")},
    };
    // With no models the "local_models" key is left out altogether rather than sent as an empty
    // array.
    if (!localModels.isEmpty())
        device.insert(QStringLiteral("local_models"), toArray(localModels));

    const QJsonObject agent{
        {QStringLiteral("name"), bridgeName},
        {QStringLiteral("description"), QStringLiteral("Olvara Bridge — multi-backend agent relay")},
        {QStringLiteral("version"), version},
        {QStringLiteral("author"), QStringLiteral("Olvara")},
    };

    // "backends" and "tools" are always present, empty when there are none; "openclaw.connected"
    // copies openClawReachable as the caller set it.
    const QJsonObject capabilities{
        {QStringLiteral("streaming"), true},
        {QStringLiteral("emotions"), strings({"neutral", "happy", "sad", "angry", "surprised", "relaxed",
                                              "thinking", "excited", "confused", "love", "fear"})},
        {QStringLiteral("memory"),
         QJsonObject{{QStringLiteral("read"), true}, {QStringLiteral("write"), true}}},
        {QStringLiteral("voice"), QJsonObject{{QStringLiteral("tts_provider"), QStringLiteral("client")},
                                              {QStringLiteral("stt_provider"), QStringLiteral("client")}}},
        {QStringLiteral("input_accepts"), strings({"text"})},
        {QStringLiteral("output_modalities"), strings({"text"})},
        {QStringLiteral("artifacts"), false},
        {QStringLiteral("tools"), QJsonArray()},
        {QStringLiteral("backends"), toArray(backendDescriptions)},
        {QStringLiteral("openclaw"), QJsonObject{{QStringLiteral("connected"), openClawReachable}}},
    };

    const QJsonObject card{
        {QStringLiteral("olvara_presentation"), QStringLiteral("0.3")},
        {QStringLiteral("agent"), agent},
        {QStringLiteral("device"), device},
        {QStringLiteral("capabilities"), capabilities},
        {QStringLiteral("auth"), QJsonObject{{QStringLiteral("methods"), strings({"bridge_token"})}}},
    };
    return QJsonObject{{QStringLiteral("type"), QStringLiteral("agent_card")},
                       {QStringLiteral("card"), card}};
}
