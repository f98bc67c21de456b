/*
 * Locates the Node executable and the MCP server scripts that the backend tests run, tells a test
 * why it must skip when they are not installed, and runs the chat server over HTTP as a child
 * process. The paths come from build-time macros, and missing() checks both the executable and the
 * installed packages. MCPHTTPServerProcess starts node on port 0 and gathers everything it prints
 * into one buffer. It learns the chosen port from a "LISTENING " line, so waitUntilListening must
 * succeed before endpoint() gives a usable URL.
 */
#pragma once

// Where the tests find node and the MCP servers of tests/support/mcp, and the HTTP one started as a
// child process of the test.

#include "support/ChildProcess.h"
#include "support/TestTime.h"

#include <QDir>
#include <QFileInfo>
#include <QProcess>
#include <QTest>

struct MCPPeers
{
    static QString node() { return QStringLiteral(OLVARA_NODE_EXECUTABLE); }
    static QString supportDir() { return QStringLiteral(OLVARA_MCP_SUPPORT_DIR); }
    static QString chatServer() { return supportDir() + QStringLiteral("/chat-server.mjs"); }
    static QString scriptedServer() { return supportDir() + QStringLiteral("/scripted-stdio.mjs"); }
    static QString everythingServer()
    {
        return supportDir() +
               QStringLiteral("/node_modules/@modelcontextprotocol/server-everything/dist/index.js");
    }
    // Empty when the peers can run; else why not (for QSKIP).
    static QString missing()
    {
        // Both conditions must hold: node must be executable and the package folder must exist.
        // Either failure gives the same reason text, which QSKIP shows.
        if (!QFileInfo(node()).isExecutable() ||
            !QFileInfo::exists(supportDir() + QStringLiteral("/node_modules/@modelcontextprotocol")))
            return QStringLiteral("the MCP peers or their Node are not installed in tests/support/mcp: run "
                                  "scripts/setup --tests");
        return {};
    }
};

// The do/while(false) wrapper makes the macro one statement, so it is safe after an unbraced if.
// QSKIP returns from the calling test function.
#define SKIP_WITHOUT_MCP_PEERS()                                                                             \
    do {                                                                                                     \
        const QString why = MCPPeers::missing();                                                             \
        if (!why.isEmpty())                                                                                  \
            QSKIP(qPrintable(why));                                                                          \
    } while (false)

// Our chat server over Streamable HTTP on 127.0.0.1, with what it prints about each request.
class MCPHTTPServerProcess
{
public:
    explicit MCPHTTPServerProcess(const QStringList &extraArguments = {})
    {
        m_process.setProgram(MCPPeers::node());
        // Port 0 lets the server pick a free port, which it reports later on standard output.
        // Extra arguments follow the fixed three.
        m_process.setArguments(
            QStringList{MCPPeers::chatServer(), QStringLiteral("http"), QStringLiteral("0")} +
            extraArguments);
        // Standard error goes straight to the test's output, while standard output stays readable
        // for lines().
        m_process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        OlvaraTest::endWithTest(m_process);
        m_process.start();
    }
    ~MCPHTTPServerProcess()
    {
        // The process is killed and then awaited for up to five seconds, so the node child does
        // not outlive the object that started it.
        m_process.kill();
        m_process.waitForFinished(5000);
    }

    // Node's start takes many seconds on a busy machine: its line, or its end, is awaited.
    bool waitUntilListening()
    {
        // The wait also ends when the process has exited. port() is then checked once more, so a
        // server that died before listening yields false rather than a hang.
        return OlvaraTest::waitFor(
                   [this] { return port() != 0 || m_process.state() == QProcess::NotRunning; }) &&
               port() != 0;
    }
    quint16 port()
    {
        for (const QString &line : lines()) {
            if (line.startsWith(QLatin1String("LISTENING ")))
                return line.mid(10).toUShort();
        }
        return 0;
    }
    // Before the port is known this yields a URL with port 0, so it is only meaningful after
    // waitUntilListening returned true.
    QUrl endpoint() { return QUrl(QStringLiteral("http://127.0.0.1:%1/mcp").arg(port())); }

    QStringList lines()
    {
        // readAllStandardOutput returns only bytes not read before, so they are appended to
        // m_output and the whole buffer is split each time. Earlier lines therefore stay visible,
        // and a line whose end has not arrived yet can appear cut short.
        m_output += QString::fromUtf8(m_process.readAllStandardOutput());
        return m_output.split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    }
    bool waitForLine(const QString &prefix)
    {
        const auto said = [this, prefix] {
            const QStringList all = lines();
            return std::any_of(all.begin(), all.end(),
                               [&](const QString &l) { return l.startsWith(prefix); });
        };
        // The same pattern as waitUntilListening: stop waiting on the line or on the process's
        // exit, then ask again so an exited server counts as false.
        return OlvaraTest::waitFor([&] { return said() || m_process.state() == QProcess::NotRunning; }) &&
               said();
    }

private:
    QProcess m_process;
    QString m_output;
};
