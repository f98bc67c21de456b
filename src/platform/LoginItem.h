#pragma once

// Starting at login: the XDG autostart entry `$XDG_CONFIG_HOME/autostart/chat.olvara.bridge.desktop`.

#include <QString>

class LoginItem
{
public:
    static QString entryPath();
    static bool isRegistered();
    // Writes the entry for `executable` (the running program when empty); false when it cannot be written.
    static bool registerItem(const QString &executable = {});
    // True when no entry remains.
    static bool unregisterItem();
};
