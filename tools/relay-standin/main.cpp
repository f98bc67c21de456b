// relay-standin: the relay service on 127.0.0.1 for one-machine runs. It keeps accounts, pairing
// codes and bridge tokens in memory (accounts and bridge tokens also in --data-file), serves the bridge
// WebSocket and the memory calls, and acts as a companion app: each --chat text or line on standard input
// goes to the connected bridge as a "chat_message", and the streamed reply is printed as it arrives.

#include "RelayStandin.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QFile>
#include <QSocketNotifier>
#include <QTextStream>

#include <cstdio>
#include <unistd.h>

namespace {
// One stream on standard output serves `say`, the "you>" lines and the replies. It is built on
// first use, and each line ends with `Qt::endl`, which flushes it so it lands whole between the
// bridge's log lines.
QTextStream &out()
{
    static QTextStream stream(stdout);
    return stream;
}

void say(const QString &line)
{
    out() << "[relay] " << line << Qt::endl;
}

// Plays the companion app, with one chat turn in flight at a time. Texts wait in `m_queue`.
// `sendNext` sends the first one only when nothing is in flight and a bridge is connected, and it
// keeps the id that `sendChatMessage` returns. A reply ends the turn only when its replyTo equals
// that id, and `finishTurn` then sends the next text.
class Companion : public QObject
{
public:
    Companion(RelayStandin *relay, bool exitWhenDone) : m_relay(relay), m_exitWhenDone(exitWhenDone)
    {
        // Texts enqueued before any bridge connected have been waiting, so the first of them goes
        // out here.
        connect(relay, &RelayStandin::bridgeConnected, this, [this] {
            say(QStringLiteral("Bridge connected"));
            sendNext();
        });
        connect(relay, &RelayStandin::bridgeDisconnected, this, [this] {
            say(QStringLiteral("Bridge disconnected"));
            // The unanswered text goes back to the front of the queue, so it is sent again first
            // once a bridge reconnects. The id is cleared, or `sendNext` would stay blocked on a
            // reply that will never come.
            if (!m_inFlight.isEmpty()) {
                m_queue.prepend(m_inFlightText);
                m_inFlight.clear();
            }
        });
        // A reply is printed whole, as one line, when it ends: the bridge's log shares the terminal
        // and would otherwise run into a reply still streaming.
        connect(relay, &RelayStandin::chatStreamEnd, this,
                [this](const QString &replyTo, const QString &content) {
                    // Replies whose replyTo is another id are ignored, so a late reply to an
                    // earlier turn cannot end the current one.
                    if (replyTo == m_inFlight)
                        finishTurn(QStringLiteral("bridge> ") + content);
                });
        connect(relay, &RelayStandin::chatResponse, this,
                [this](const QString &replyTo, const QString &content) {
                    // A reply that arrives whole ends the turn the same way a stream's end does.
                    if (replyTo == m_inFlight)
                        finishTurn(QStringLiteral("bridge> ") + content);
                });
        connect(relay, &RelayStandin::bridgeMessage, this, [](const QJsonObject &message) {
            const QString type = message.value(QStringLiteral("type")).toString();
            // Pings and the chat_ messages, which the handlers above cover, are not logged; any
            // other type is named once per message.
            if (type != QLatin1String("ping") && !type.startsWith(QLatin1String("chat_")))
                say(QStringLiteral("Bridge sent \"%1\"").arg(type));
        });
    }

    // Called for each --chat text and each standard-input line. With no bridge yet, the text stays
    // queued and a notice is printed for it.
    void enqueue(const QString &text)
    {
        m_queue.append(text);
        if (m_relay->bridgeCount() == 0)
            say(QStringLiteral("No bridge connected yet — the message waits"));
        sendNext();
    }

    void setBackendId(const QString &id) { m_backendId = id; }
    void setKioskSession(const QString &id) { m_kioskSession = id; }

private:
    void sendNext()
    {
        // A second text is held back until the first is answered, which keeps replies in the order
        // the texts were sent.
        if (!m_inFlight.isEmpty() || m_queue.isEmpty() || m_relay->bridgeCount() == 0)
            return;
        const QString text = m_queue.takeFirst();
        m_inFlight = m_relay->sendChatMessage(text, m_backendId, m_kioskSession);
        m_inFlightText = text;
        out() << "you> " << text << Qt::endl;
    }

    // Prints the reply line, clears the in-flight id, and moves on to the next queued text.
    void finishTurn(const QString &line)
    {
        out() << line << Qt::endl;
        m_inFlight.clear();
        // The quit request is checked before `sendNext`, and only when nothing is queued, so every
        // earlier text has been answered. `quit` takes effect once control is back in the event
        // loop.
        if (m_queue.isEmpty() && m_exitWhenDone)
            QCoreApplication::quit();
        sendNext();
    }

    RelayStandin *m_relay;
    bool m_exitWhenDone;
    QStringList m_queue;
    // Id of the message awaiting its reply, or empty when none is in flight.
    QString m_inFlight;
    // Kept so the text can be requeued if the bridge disconnects mid-turn.
    QString m_inFlightText;
    QString m_backendId;
    QString m_kioskSession;
};
} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("relay-standin"));

    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral(
        "A stand-in for the relay service on 127.0.0.1, for running the bridge on one machine.\n"
        "Point the bridge's \"relayHost\" setting at 127.0.0.1:<port>. Accounts, bridge tokens and memory\n"
        "files live in memory, and in --data-file when one is given, so that a later start accepts them;\n"
        "pairing and password-reset codes live in memory only and are printed here.\n"
        "Each --chat text and each line on standard input is sent to the connected bridge as a\n"
        "\"chat_message\"; each reply is printed whole, on a line of its own, once it has ended."));
    parser.addHelpOption();
    const QCommandLineOption portOption(QStringLiteral("port"),
                                        QStringLiteral("Port on 127.0.0.1 (default 8787; 0 picks one)."),
                                        QStringLiteral("port"), QStringLiteral("8787"));
    const QCommandLineOption dataOption(
        QStringLiteral("data-file"),
        QStringLiteral("Keep accounts and bridge tokens in this file (mode 0600), read at start."),
        QStringLiteral("path"));
    const QCommandLineOption seedOption(QStringLiteral("seed-account"),
                                        QStringLiteral("Create an account (repeatable)."),
                                        QStringLiteral("email:password"));
    const QCommandLineOption tokenOption(
        QStringLiteral("bridge-token"),
        QStringLiteral("Accept this bridge token on /ws/bridge (repeatable)."), QStringLiteral("token"));
    const QCommandLineOption tokenFileOption(
        QStringLiteral("bridge-token-file"),
        QStringLiteral("Accept the bridge token stored in this file (keeps it out of the process list)."),
        QStringLiteral("path"));
    const QCommandLineOption pairingOption(
        QStringLiteral("pairing-code"),
        QStringLiteral(
            "A code, as the phone app would show it, accepted once by /api/pair/verify (repeatable)."),
        QStringLiteral("code"));
    const QCommandLineOption chatOption(
        QStringLiteral("chat"),
        QStringLiteral("Send this text once a bridge is connected (repeatable, in order)."),
        QStringLiteral("text"));
    const QCommandLineOption exitOption(QStringLiteral("exit-after-chat"),
                                        QStringLiteral("Quit once every --chat text has been answered."));
    const QCommandLineOption noStdinOption(QStringLiteral("no-stdin"),
                                           QStringLiteral("Do not read chat lines from standard input."));
    const QCommandLineOption backendOption(
        QStringLiteral("backend-id"),
        QStringLiteral("Ask for this backend (\"backend_id\") in chat messages."), QStringLiteral("id"));
    const QCommandLineOption kioskOption(QStringLiteral("kiosk-session"),
                                         QStringLiteral("Send chat messages as this kiosk session."),
                                         QStringLiteral("id"));
    const QCommandLineOption userOption(
        QStringLiteral("app-user-id"),
        QStringLiteral("The companion user (\"appUserId\", default companion-user)."), QStringLiteral("id"));
    const QCommandLineOption notifyOption(
        QStringLiteral("notification-result"),
        QStringLiteral("Answer to \"agent_notification\" (default delivered)."), QStringLiteral("text"));
    const QCommandLineOption memoryReadOption(
        QStringLiteral("memory-read-result"),
        QStringLiteral("Answer to \"agent_memory_read\" (default: the facts written so far)."),
        QStringLiteral("text"));
    const QCommandLineOption noToolOption(QStringLiteral("no-tool-replies"),
                                          QStringLiteral("Leave the tools' requests unanswered."));
    const QCommandLineOption noPongOption(QStringLiteral("no-pong"),
                                          QStringLiteral("Do not answer JSON pings."));
    parser.addOptions({portOption, dataOption, seedOption, tokenOption, tokenFileOption, pairingOption,
                       chatOption, exitOption, noStdinOption, backendOption, kioskOption, userOption,
                       notifyOption, memoryReadOption, noToolOption, noPongOption});
    parser.process(app);

    RelayStandin relay;
    // The data file is set before the seed accounts and tokens below are added.
    if (parser.isSet(dataOption) && !relay.setDataFile(parser.value(dataOption))) {
        std::fprintf(stderr, "%s\n", qUtf8Printable(relay.errorString()));
        return 1;
    }
    for (const QString &seed : parser.values(seedOption)) {
        // The split is at the first colon, so a password may itself hold colons. For example,
        // "a@b:p:w" gives colon 3, the email "a@b" and the password "p:w". A colon at 0 would mean
        // an empty email, and a colon at the end an empty password; both are refused with exit
        // code 2.
        const qsizetype colon = seed.indexOf(QLatin1Char(':'));
        if (colon <= 0 || colon == seed.size() - 1) {
            std::fprintf(stderr, "--seed-account wants email:password\n");
            return 2;
        }
        relay.addAccount(seed.left(colon), seed.mid(colon + 1));
    }
    for (const QString &token : parser.values(tokenOption))
        relay.addBridgeToken(token);
    for (const QString &path : parser.values(tokenFileOption)) {
        QFile file(path);
        if (!file.open(QIODevice::ReadOnly)) {
            std::fprintf(stderr, "Cannot read %s: %s\n", qUtf8Printable(path),
                         qUtf8Printable(file.errorString()));
            return 2;
        }
        // Trimmed so that a trailing newline in the file is not part of the token; a file holding
        // only whitespace is refused.
        const QString token = QString::fromUtf8(file.readAll()).trimmed();
        if (token.isEmpty()) {
            std::fprintf(stderr, "%s holds no token\n", qUtf8Printable(path));
            return 2;
        }
        relay.addBridgeToken(token);
    }
    for (const QString &code : parser.values(pairingOption))
        relay.addPairingCode(code);
    if (parser.isSet(userOption))
        relay.setAppUserId(parser.value(userOption));
    if (parser.isSet(notifyOption))
        relay.setNotificationResult(parser.value(notifyOption));
    if (parser.isSet(memoryReadOption))
        relay.setMemoryReadResult(parser.value(memoryReadOption));
    // Tool requests and JSON pings are answered unless their "no-" flag is given.
    relay.setAnswerToolRequests(!parser.isSet(noToolOption));
    relay.setAnswerPings(!parser.isSet(noPongOption));

    bool portOk = false;
    // `toUInt` fails on negative or non-numeric text, and the range check turns away values too
    // big for a quint16. "0" passes, and `listen` then picks a port.
    const uint port = parser.value(portOption).toUInt(&portOk);
    if (!portOk || port > 65535) {
        std::fprintf(stderr, "--port wants a number from 0 to 65535\n");
        return 2;
    }
    if (!relay.listen(quint16(port))) {
        std::fprintf(stderr, "Cannot listen on 127.0.0.1:%u: %s\n", port,
                     qUtf8Printable(relay.errorString()));
        return 1;
    }

    // Reset and pairing codes live only in memory, so printing them here is the one way to learn
    // them.
    QObject::connect(&relay, &RelayStandin::resetCodeIssued, [](const QString &email, const QString &code) {
        say(QStringLiteral("Reset code for %1: %2").arg(email, code));
    });
    QObject::connect(&relay, &RelayStandin::pairingCodeIssued, [](const QString &email, const QString &code) {
        say(QStringLiteral("Pairing code for %1: %2").arg(email, code));
    });
    QObject::connect(&relay, &RelayStandin::bridgePaired, [](const QString &bridgeId, const QString &name) {
        say(QStringLiteral("Bridge paired: \"%1\" (%2)").arg(name, bridgeId));
    });

    // Quitting after the chat needs both flags. Without any --chat text, the exit option is
    // ignored and the relay keeps serving.
    Companion companion(&relay, parser.isSet(exitOption) && parser.isSet(chatOption));
    companion.setBackendId(parser.value(backendOption));
    companion.setKioskSession(parser.value(kioskOption));
    // Printed after `listen`, so the address shows the port actually in use, even when 0 was asked
    // for.
    say(QStringLiteral("Listening on %1").arg(relay.host()));
    // These are queued before the event loop starts, so none can be sent yet. They go out one by
    // one after a bridge connects.
    for (const QString &text : parser.values(chatOption))
        companion.enqueue(text);

    // The notifier pointer and the byte buffer are captured by reference. This is sound because
    // `app.exec` runs inside this same frame.
    QSocketNotifier *stdinNotifier = nullptr;
    QByteArray stdinBuffer;
    if (!parser.isSet(noStdinOption)) {
        stdinNotifier = new QSocketNotifier(STDIN_FILENO, QSocketNotifier::Read, &app);
        QObject::connect(stdinNotifier, &QSocketNotifier::activated, [&] {
            char chunk[4096];
            // Raw reads of up to 4096 bytes go into a byte buffer. A line, or a multi-byte UTF-8
            // character, split across two reads is rejoined there before it is decoded.
            const ssize_t n = ::read(STDIN_FILENO, chunk, sizeof chunk);
            if (n <= 0) {
                // A read of 0 (end of input) or -1 disables the notifier, so it stops firing on a
                // closed descriptor. For example, `echo hi | relay-standin` sends "hi" and then
                // goes on serving the bridge.
                stdinNotifier->setEnabled(false); // end of input: keep serving
                return;
            }
            stdinBuffer.append(chunk, n);
            qsizetype newline;
            while ((newline = stdinBuffer.indexOf('\n')) >= 0) {
                // Trimming also drops the '\r' of a CRLF line ending. Blank lines are skipped, and
                // bytes after the last '\n' stay buffered for the next read.
                const QString line = QString::fromUtf8(stdinBuffer.left(newline)).trimmed();
                stdinBuffer.remove(0, newline + 1);
                if (!line.isEmpty())
                    companion.enqueue(line);
            }
        });
    }
    return app.exec();
}
