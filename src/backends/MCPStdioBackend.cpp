/*
 * Runs a local executable as a child process and talks JSON-RPC to it, one compact JSON message
 * per line on its standard input and output. connect() starts the child, and the `started` signal
 * hands off to runSetup(). runSetup() sends `initialize`, then the `initialized` notification,
 * then `tools/list` unless a chat tool name is configured. Each request waits in m_pending under
 * its id with its own single-shot timer, and exactly one of resolve() or failAllPending() takes it
 * out. Every process signal handler compares its process with m_process, so signals from a stopped
 * or replaced child are ignored. stopChild() ends the child and reports back asynchronously.
 */
#include "backends/MCPStdioBackend.h"

#include "backends/ConfigJSON.h"
#include "platform/DescriptorLimit.h"
#include "platform/Logging.h"

#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QPointer>
#include <QProcess>
#include <QTimer>

#include <csignal>
#include <memory>

// The two optional fields are written only when set, so fromJson() reads them back as absent
// rather than empty.
QJsonObject MCPStdioBackend::Config::toJson() const
{
    QJsonObject out{{QStringLiteral("command"), command},
                    {QStringLiteral("arguments"), QJsonArray::fromStringList(arguments)},
                    {QStringLiteral("environment"), ConfigJSON::fromMap(environment)},
                    {QStringLiteral("displayName"), displayName}};
    if (workingDirectory)
        out.insert(QStringLiteral("workingDirectory"), *workingDirectory);
    if (chatToolName)
        out.insert(QStringLiteral("chatToolName"), *chatToolName);
    return out;
}

// Every field is read before reader.failure() is checked, so a single check covers all of them and
// any rejected field fails the whole config.
Result<MCPStdioBackend::Config> MCPStdioBackend::Config::fromJson(const QJsonValue &json)
{
    ConfigJSON reader(json, QStringLiteral("mcpStdio"));
    Config config;
    config.command = reader.string(QStringLiteral("command"));
    config.arguments = reader.stringList(QStringLiteral("arguments"));
    config.workingDirectory = reader.optionalString(QStringLiteral("workingDirectory"));
    config.environment = reader.stringMap(QStringLiteral("environment"));
    config.displayName = reader.string(QStringLiteral("displayName"));
    config.chatToolName = reader.optionalString(QStringLiteral("chatToolName"));
    if (const auto failure = reader.failure())
        return Result<Config>::failure(*failure);
    return Result<Config>::ok(config);
}

// The card's id is the backend id; for example, the command "/opt/srv" gives "mcp-stdio:/opt/srv".
// Only "chat" is advertised, because one tool call answers each turn with a single final text.
MCPStdioBackend::MCPStdioBackend(const Config &config, QObject *parent)
    : QObject(parent), m_config(config), m_backendId(makeBackendId(config)),
      m_state(new BackendStatePublisher(this))
{
    m_agentCard.agentId = m_backendId;
    m_agentCard.displayName = config.displayName;
    m_agentCard.version = QStringLiteral("1.0");
    m_agentCard.source = AgentCard::CardSource::Bridge;
    m_agentCard.capabilities = {QStringLiteral("chat")};
}

// m_destroying is set first so the setup callbacks fired by the cancellations below return without
// touching state. The request timers need no deletion here because they are children of this
// object.
MCPStdioBackend::~MCPStdioBackend()
{
    m_destroying = true;
    const auto pending = std::exchange(m_pending, {});
    for (const Pending &entry : pending)
        entry.done(Result<JSONRPCResponse>::failure(BackendError::cancelled()));
    if (m_process) {
        // Signals are cut before the kill, so `finished` or `errorOccurred` cannot reach handlers
        // on an object being destroyed. The wait is bounded at 1000 ms.
        QObject::disconnect(m_process, nullptr, this, nullptr);
        m_process->kill();
        m_process->waitForFinished(1000);
    }
}

qint64 MCPStdioBackend::processId() const
{
    // Returns 0 when no child exists.
    return m_process ? m_process->processId() : 0;
}

void MCPStdioBackend::connect(std::function<void(Result<void>)> done)
{
    if (m_process) {
        // One child at a time: a second connect replaces the running child instead of leaking it.
        disconnect([this, done] { connect(done); });
        return;
    }
    // A write to a child that has gone must fail as an error, not end the bridge.
    std::signal(SIGPIPE, SIG_IGN);

    m_state->setState(BackendConnectionState::connecting());
    // The process is parented to this object, so it is deleted with the backend. Each handler
    // below captures `process` and compares it with m_process, which ignores signals from a child
    // that has since been replaced.
    auto *process = new QProcess(this);
    m_process = process;
    // The reset keeps leftover bytes or a pending skip from an earlier child from corrupting the
    // new child's first line.
    m_readBuffer.clear();
    m_skippingLine = false;
    // Taken as a file path: never looked up in PATH, relative to our own working directory.
    process->setProgram(QFileInfo(m_config.command).absoluteFilePath());
    process->setArguments(m_config.arguments);
    if (m_config.workingDirectory)
        process->setWorkingDirectory(*m_config.workingDirectory);
    // Configured variables replace inherited variables of the same name; all other variables are
    // passed through unchanged.
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    for (auto it = m_config.environment.begin(); it != m_config.environment.end(); ++it)
        environment.insert(it.key(), it.value());
    process->setProcessEnvironment(environment);
    // The server's standard error is not used; it must never fill up and stall the child.
    process->setStandardErrorFile(QProcess::nullDevice());
    process->setReadChannel(QProcess::StandardOutput);
    DescriptorLimit::keepOriginalInChild(*process);

    QObject::connect(
        process, &QProcess::errorOccurred, this, [this, process, done](QProcess::ProcessError error) {
            if (process != m_process)
                return;
            // FailedToStart is the only outcome in which `started` never fires. Clearing
            // m_launching keeps stopChild() from reporting this same connect() a second time.
            if (error == QProcess::FailedToStart) {
                m_launching = nullptr;
                const QString description = process->errorString();
                qCWarning(lcMCPStdio, "MCP server %s failed to start: %s", qUtf8Printable(m_config.command),
                          qUtf8Printable(loggablePeerText(description, failureLogLength)));
                m_state->setState(BackendConnectionState::error(
                    QStringLiteral("Failed to launch %1: %2").arg(m_config.command, description)));
                m_process = nullptr;
                process->deleteLater();
                // Qt may report this from inside start(): the caller still hears back later.
                const Error failure = BackendError::endpointUnreachable(description);
                QMetaObject::invokeMethod(
                    this, [done, failure] { done(Result<void>::failure(failure)); }, Qt::QueuedConnection);
            } else if (error == QProcess::WriteError) {
                // A failed write fails every waiting request but leaves the child and the
                // connection state as they are.
                failAllPending(Error{QStringLiteral("QProcess"), int(error), process->errorString()});
            }
        });
    QObject::connect(process, &QProcess::started, this, [this, process, done] {
        if (process != m_process)
            return;
        // From here on, runSetup() answers `done`, so stopChild() must no longer treat this
        // connect() as still launching.
        m_launching = nullptr;
        qCInfo(lcMCPStdio, "Launched %s (pid %lld)", qUtf8Printable(m_config.command),
               static_cast<long long>(process->processId()));
        runSetup(done);
    });
    QObject::connect(process, &QProcess::readyReadStandardOutput, this,
                     [this, process] { readOutput(process); });
    QObject::connect(process, &QProcess::readChannelFinished, this,
                     [this, process] { childOutputEnded(process); });
    // Both this handler and readChannelFinished call childOutputEnded(). A second call finds no
    // waiting requests left and an already changed state.
    QObject::connect(process, &QProcess::finished, this, [this, process](int exitCode) {
        if (process == m_process)
            qCInfo(lcMCPStdio, "MCP server %s exited (code %d)", qUtf8Printable(m_config.command), exitCode);
        childOutputEnded(process);
    });
    // m_launching is stored before start(), because the FailedToStart handler may already run
    // inside start().
    m_launching = done;
    process->start(QIODevice::ReadWrite);
}

void MCPStdioBackend::runSetup(std::function<void(Result<void>)> done)
{
    const JSONValue params = MCPClientMessages::toJSONValue(MCPClientMessages::initializeParams().toJson());
    sendRequest(QStringLiteral("initialize"), params, setupRequestTimeout,
                [this, done](const Result<JSONRPCResponse> &initialized) {
                    // During destruction the callback returns without publishing state or calling
                    // `done`.
                    if (m_destroying)
                        return;
                    if (!initialized.isOk()) {
                        setupFailed(initialized.error(), done);
                        return;
                    }
                    // The notification goes out only after `initialize` succeeds. A failed write
                    // ends setup like a failed request does.
                    if (const auto failure =
                            writeLine(MCPClientMessages::initializedNotification().encode())) {
                        setupFailed(*failure, done);
                        return;
                    }
                    // Both paths, the configured tool name and the discovered one, share this
                    // completion.
                    auto established = [this, done] {
                        m_state->setState(BackendConnectionState::connected());
                        qCInfo(lcMCPStdio, "MCP session established, chat tool: %s",
                               qUtf8Printable(MCPClientMessages::loggableChatTool(m_discoveredChatTool)));
                        done(Result<void>::ok());
                    };
                    // A configured name skips `tools/list` and is not checked against the server's
                    // tools.
                    if (m_config.chatToolName) {
                        m_discoveredChatTool = m_config.chatToolName;
                        established();
                        return;
                    }
                    sendRequest(QStringLiteral("tools/list"), std::nullopt, setupRequestTimeout,
                                [this, done, established](const Result<JSONRPCResponse> &listed) {
                                    if (m_destroying)
                                        return;
                                    if (!listed.isOk()) {
                                        setupFailed(listed.error(), done);
                                        return;
                                    }
                                    // The chat tool is chosen from the listed tools. A result that
                                    // cannot be decoded fails setup with the given text.
                                    const auto chosen = MCPClientMessages::chatToolFromToolsList(
                                        listed.value(), QStringLiteral("tools/list result not decodable"));
                                    if (!chosen.isOk()) {
                                        setupFailed(chosen.error(), done);
                                        return;
                                    }
                                    m_discoveredChatTool = chosen.value();
                                    established();
                                });
                });
}

void MCPStdioBackend::setupFailed(const Error &error, std::function<void(Result<void>)> done)
{
    // Whoever started the backend may drop the outcome: the log and the published state say why.
    const QString reason = error.description().left(failureLogLength);
    qCWarning(lcMCPStdio, "MCP server %s failed to start: %s", qUtf8Printable(m_config.command),
              qUtf8Printable(loggablePeerText(reason)));
    const BackendConnectionState failed = BackendConnectionState::error(reason);
    m_state->setState(failed);
    // Stopping the child publishes "disconnected"; the failure stays what is shown.
    disconnect([this, done, error, failed] {
        // disconnect() has just published "disconnected", so the error is published again to be
        // the final state before `done` hears the failure.
        m_state->setState(failed);
        done(Result<void>::failure(error));
    });
}

void MCPStdioBackend::disconnect(std::function<void()> done)
{
    // The child is stopped first, then the waiting requests are cancelled, then "disconnected" is
    // published. stopChild() always reports later, never inside this call.
    stopChild([this, done] {
        failAllPending(BackendError::cancelled());
        m_state->setState(BackendConnectionState::disconnected());
        done();
    });
}

void MCPStdioBackend::stopChild(std::function<void()> stopped)
{
    // m_process is cleared first, so any signal from this process that is still queued fails the
    // `process != m_process` checks.
    QProcess *process = std::exchange(m_process, nullptr);
    m_readBuffer.clear();
    m_skippingLine = false;
    if (!process) {
        QMetaObject::invokeMethod(this, stopped, Qt::QueuedConnection);
        return;
    }
    // This removes every earlier connection from this process; only the end-watchers added below
    // will call back.
    QObject::disconnect(process, nullptr, this, nullptr);
    if (auto launching = std::exchange(m_launching, nullptr)) {
        // Stopped before the child was known to run: that connect() still hears back.
        QMetaObject::invokeMethod(
            this, [launching] { launching(Result<void>::failure(BackendError::cancelled())); },
            Qt::QueuedConnection);
    }
    // A child that is already gone needs no signals. Its completion is still queued so that
    // callers see one uniform asynchronous path.
    if (process->state() == QProcess::NotRunning) {
        process->deleteLater();
        QMetaObject::invokeMethod(this, stopped, Qt::QueuedConnection);
        return;
    }
    // Closing the child's input gives it end-of-file on stdin before the termination request
    // arrives.
    process->closeWriteChannel();
    process->terminate();
    // A child that ignores the request to end is killed after the grace period.
    auto *grace = new QTimer(process);
    grace->setSingleShot(true);
    QObject::connect(grace, &QTimer::timeout, process, [process] { process->kill(); });
    grace->start(terminateGrace);
    // A child still starting may fail to start, which Qt reports without `finished`.
    auto ended = std::make_shared<bool>(false);
    auto whenEnded = [process, stopped, ended] {
        if (std::exchange(*ended, true))
            return;
        process->deleteLater();
        stopped();
    };
    QObject::connect(process, &QProcess::finished, this, whenEnded);
    QObject::connect(process, &QProcess::errorOccurred, this, [whenEnded](QProcess::ProcessError error) {
        if (error == QProcess::FailedToStart)
            whenEnded();
    });
}

ChatStream *MCPStdioBackend::streamChat(const ChatRequest &request)
{
    auto *stream = new ChatStream;
    // Without a chat tool, which is set only by a completed setup, the stream fails immediately
    // and no request is sent.
    if (!m_discoveredChatTool) {
        stream->fail(BackendError::notStarted());
        return stream;
    }
    const MCPToolCallParams params = MCPClientMessages::chatCallParams(*m_discoveredChatTool, request);
    // The consumer may delete the stream before the reply arrives. The QPointer then reads null
    // and the reply is dropped.
    QPointer<ChatStream> target(stream);
    sendRequest(QStringLiteral("tools/call"), MCPClientMessages::toJSONValue(params.toJson()),
                chatRequestTimeout, [target](const Result<JSONRPCResponse> &reply) {
                    if (!target)
                        return;
                    if (!reply.isOk()) {
                        target->fail(reply.error());
                        return;
                    }
                    // A response without a `result` is treated the same as an undecodable one. On
                    // success the tool's text parts become the single final chunk.
                    const auto result = reply.value().result
                                            ? MCPToolCallResult::fromJson(reply.value().result->toJson())
                                            : Result<MCPToolCallResult>::failure({});
                    if (!result.isOk()) {
                        target->fail(
                            BackendError::invalidResponse(QStringLiteral("Tool result not decodable")));
                        return;
                    }
                    target->yieldFinal(result.value().joinedText());
                });
    return stream;
}

void MCPStdioBackend::sendRequest(const QString &method, const std::optional<JSONValue> &params,
                                  std::chrono::milliseconds timeout, ResponseHandler done)
{
    // Ids start at 1 and only increase, so an id is never reused within one backend's lifetime.
    const qint64 id = m_nextRequestId++;
    const JSONRPCId key(id);
    auto *timer = new QTimer(this);
    timer->setSingleShot(true);
    // The message shows seconds; for example, a timeout of 30000 ms reads "within 30 s".
    QObject::connect(timer, &QTimer::timeout, this, [this, key, timeout] {
        resolve(
            key,
            Result<JSONRPCResponse>::failure(BackendError::transportError(
                QStringLiteral("The MCP server did not answer within %1 s").arg(timeout.count() / 1000.0))));
    });
    // Stored before the line goes out, so that an answer that comes back at once finds it.
    m_pending.insert(key, Pending{std::move(done), timer});
    // On a failed write the timer is never started, and the queued resolve() removes the entry and
    // deletes the timer.
    if (const auto failure = writeLine(MCPClientMessages::request(id, method, params).encode())) {
        // Reported after this call returns, like every other answer.
        const Error error = *failure;
        QMetaObject::invokeMethod(
            this, [this, key, error] { resolve(key, Result<JSONRPCResponse>::failure(error)); },
            Qt::QueuedConnection);
        return;
    }
    timer->start(timeout);
}

std::optional<Error> MCPStdioBackend::writeLine(const QByteArray &compactJson)
{
    // A child that is still starting counts as not started, so only a Running child accepts
    // writes.
    if (!m_process || m_process->state() != QProcess::Running)
        return BackendError::notStarted();
    // Compact JSON never holds a raw line feed, so one line is one message.
    if (m_process->write(compactJson + '\n') < 0)
        return Error{QStringLiteral("QProcess"), int(QProcess::WriteError), m_process->errorString()};
    return std::nullopt;
}

void MCPStdioBackend::readOutput(QProcess *process)
{
    if (process != m_process)
        return;
    m_readBuffer += process->readAllStandardOutput();
    // The remaining part of an over-long line is discarded up to and including its newline. If no
    // newline has arrived yet, everything is discarded and skipping continues. For example,
    // "abc\n{..}\n" drops 4 bytes, and the loop then handles "{..}".
    if (m_skippingLine) {
        const qsizetype end = m_readBuffer.indexOf('\n');
        m_skippingLine = end < 0;
        m_readBuffer.remove(0, end < 0 ? m_readBuffer.size() : end + 1);
    }
    qsizetype newline;
    while ((newline = m_readBuffer.indexOf('\n')) >= 0) {
        const QByteArray line = m_readBuffer.left(newline);
        m_readBuffer.remove(0, newline + 1);
        // Blank lines, such as the empty line between "\n\n", are skipped.
        if (!line.isEmpty())
            handleResponseLine(line);
        if (process != m_process)
            return; // a handler disconnected us
    }
    // This check runs after all complete lines have been consumed, so only an unterminated tail
    // counts. It triggers once that tail exceeds maxLineSize, at 16 MiB plus one byte.
    if (m_readBuffer.size() > maxLineSize) {
        // A server that never ends its line: whatever waits for it fails, the child goes on.
        m_readBuffer.clear();
        m_skippingLine = true;
        failAllPending(
            BackendError::invalidResponse(QStringLiteral("The MCP server sent a line longer than 16 MiB")));
    }
}

void MCPStdioBackend::handleResponseLine(const QByteArray &line)
{
    const auto parsed = JSONValue::parseText(line);
    // Lines that are not a JSON object are dropped. A request waiting on such a line keeps waiting
    // until its timer fires.
    if (!parsed.isOk() || !parsed.value().isObject())
        return;
    const QJsonObject object = parsed.value().toObject();
    if (object.contains(QStringLiteral("method"))) {
        // The server asks or tells us something: we offer no methods, and notifications need no answer.
        const QJsonValue rawId = object.value(QStringLiteral("id"));
        // A message without an id is a notification and gets no reply.
        if (rawId.isUndefined() || rawId.isNull())
            return;
        const auto id = JSONRPCId::fromJson(rawId);
        if (!id.isOk())
            return;
        JSONRPCResponse refusal;
        refusal.id = id.value();
        refusal.error = JSONRPCError{-32601, QStringLiteral("Method not found"), std::nullopt};
        // Any failure to write the refusal is ignored.
        writeLine(refusal.encode());
        return;
    }
    const auto response = JSONRPCResponse::fromJson(object);
    // Responses without an id, or that cannot be decoded, match no request and are dropped.
    if (!response.isOk() || !response.value().id)
        return;
    // A JSON-RPC error object becomes a failed Result, so handlers see both transport failures and
    // server errors through the same path.
    if (response.value().error)
        resolve(*response.value().id, Result<JSONRPCResponse>::failure(response.value().error->toError()));
    else
        resolve(*response.value().id, Result<JSONRPCResponse>::ok(response.value()));
}

void MCPStdioBackend::resolve(const JSONRPCId &id, const Result<JSONRPCResponse> &result)
{
    const auto it = m_pending.find(id);
    // Ids that are unknown, already answered, timed out or duplicated are ignored, so each handler
    // runs at most once.
    if (it == m_pending.end())
        return;
    // The entry is copied and erased before `done` runs, so the handler can send new requests or
    // fail all others without invalidating the iterator.
    const Pending entry = it.value();
    m_pending.erase(it);
    entry.timer->deleteLater();
    entry.done(result);
}

void MCPStdioBackend::failAllPending(const Error &error)
{
    // The map is swapped out first, so requests that a callback sends go into the fresh map and
    // are not failed by this same pass.
    const auto pending = std::exchange(m_pending, {});
    for (const Pending &entry : pending) {
        entry.timer->deleteLater();
        entry.done(Result<JSONRPCResponse>::failure(error));
    }
}

void MCPStdioBackend::childOutputEnded(QProcess *process)
{
    if (process != m_process)
        return;
    // Output still buffered is read first, so replies that arrived just before the close still
    // resolve normally.
    readOutput(process);
    if (process != m_process)
        return;
    // Nothing can answer any more: every waiting request fails now rather than at its time limit.
    if (m_state->state().kind == BackendConnectionState::Connected)
        m_state->setState(BackendConnectionState::error(QStringLiteral("MCP server exited")));
    failAllPending(BackendError::transportError(QStringLiteral("The MCP server closed its output")));
}
