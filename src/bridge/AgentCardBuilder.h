#pragma once
// Builds the "agent_card" relay message that tells the relay (and the companion apps) what this
// bridge offers: name and version, the machine with its local models, capabilities, backends.

#include <QJsonObject>
#include <QList>
#include <QString>

struct AgentCardBuilder
{
    QString bridgeName;                     // "bridgeName", or "My Computer"
    QString version;                        // the application's version, or "1.0.0"
    QList<QJsonObject> localModels;         // {"name","size_gb","params"}
    QList<QJsonObject> backendDescriptions; // {"id","display_name"}
    bool openClawReachable = false;

    // Machine description; filled from the running system by fromSystem().
    QString deviceType; // "laptop" or "desktop"
    QString osVersion;
    QString hardwareModel;
    QString hostName;

    // Takes the name from the settings, the version from the application and the device fields
    // from the machine; caches and reachability are left for the caller.
    static AgentCardBuilder fromSystem();

    QJsonObject message() const; // {"type":"agent_card","card":{...}}
};
