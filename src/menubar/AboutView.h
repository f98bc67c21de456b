#pragma once

// The "About Olvara Bridge" window's content: symbol, name, version and build, one line of description.

#include <QWidget>

class AboutView : public QWidget
{
    Q_OBJECT
public:
    explicit AboutView(QWidget *parent = nullptr);

    // The application's version ("1.0.0" when none is set) and build number ("1" when none is set).
    static QString shortVersion();
    static QString buildNumber();
    // "Version <short> (<build>)".
    static QString versionLine();
};
