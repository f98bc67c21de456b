#pragma once

// The real OpenClaw gateway (the npm package pinned here, on the Node 24 that comes with it) as a
// child process on 127.0.0.1: a configuration written into a throw-away home folder, token auth,
// a free port, no discovery, no channels, no cron, no update check; its output is kept for checks.

#include <QByteArray>
#include <QJsonObject>
#include <QObject>
#include <QProcess>
#include <QString>
#include <QUrl>

class RealOpenClawGateway : public QObject
{
    Q_OBJECT
public:
    explicit RealOpenClawGateway(QObject *parent = nullptr);
    ~RealOpenClawGateway() override;

    // The installed package, or an empty text with what is missing in `why`.
    static bool isInstalled(QString *why = nullptr);
    // The folder of the pinned package, and the Node it runs on.
    static QString packageDir();
    static QString nodeBinary();
    // A free loopback port, never the gateway's or the inbound endpoint's fixed one.
    static quint16 freePort();

    // Writes <home>/.openclaw/openclaw.json: gateway on loopback `port` with `token`, agents "main"
    // and "mobile" on one model served by an OpenAI-style server at `modelBaseUrl`. `extra` is
    // merged into the "gateway" section.
    void configure(const QString &home, quint16 port, const QString &token, const QUrl &modelBaseUrl,
                   const QJsonObject &extraGateway = {});
    // Puts the package's command-line tool at <home>/.local/bin/openclaw, where the bridge looks.
    void installCommandLineTool() const;

    bool start();
    // Until its HTTP server answers /v1/models; false when it ends or `timeoutMs` runs out first.
    bool waitUntilReady(int timeoutMs);
    // The gateway's own in-place restart (SIGUSR1).
    void restart();
    void stop();

    quint16 port() const { return m_port; }
    QUrl endpoint() const;
    QString token() const { return m_token; }
    QByteArray output() const { return m_output; }

private:
    QProcessEnvironment environment() const;

    QProcess m_process;
    QString m_home;
    quint16 m_port = 0;
    QString m_token;
    QByteArray m_output;
};
