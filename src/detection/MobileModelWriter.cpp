/*
 * Updates the OpenClaw configuration file for the chosen mobile model. write reads and parses the
 * whole file and sets the primary model of the agent whose id is "mobile". For a model reference
 * that splits into provider and model, it also adds or updates the provider's model entry and
 * registers the model under agents.defaults.models. Nested JSON members are edited as copies and
 * inserted back level by level. Any refusal returns false before the file is touched; otherwise
 * the text is written through QSaveFile.
 */
#include "detection/MobileModelWriter.h"

#include "detection/OpenClawConfig.h"
#include "platform/Logging.h"

#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSaveFile>

#include <cerrno>

// Written as a provider's apiKey only when its section had neither a baseUrl nor an apiKey of its
// own.
const QString MobileModelWriter::localProviderPlaceholderAPIKey = QStringLiteral("ollama-local");

// A member that is absent may be created; one of another kind holds something the person wrote,
// so the writer refuses rather than replace it.
static bool objectOrAbsent(const QJsonObject &parent, const QString &key, QJsonObject &out, const char *where)
{
    const QJsonValue value = parent.value(key);
    // An absent member yields an empty object, which the caller fills and inserts back, so the
    // member gets created.
    if (value.isUndefined()) {
        out = QJsonObject();
        return true;
    }
    if (!value.isObject()) {
        qCWarning(lcProviderDetection, "Not writing config: %s is not an object", where);
        return false;
    }
    out = value.toObject();
    return true;
}

// Entry for a model the provider did not list yet: text input only, no reasoning, every cost zero,
// and the given context and output limits.
static QJsonObject newModelEntry(const QString &model, qint64 contextWindow, qint64 maxTokens)
{
    return QJsonObject{
        {QStringLiteral("id"), model},
        {QStringLiteral("name"), model},
        {QStringLiteral("reasoning"), false},
        {QStringLiteral("input"), QJsonArray{QStringLiteral("text")}},
        {QStringLiteral("cost"), QJsonObject{{QStringLiteral("input"), 0},
                                             {QStringLiteral("output"), 0},
                                             {QStringLiteral("cacheRead"), 0},
                                             {QStringLiteral("cacheWrite"), 0}}},
        {QStringLiteral("contextWindow"), contextWindow},
        {QStringLiteral("maxTokens"), maxTokens},
    };
}

// Puts the model into its provider's section; false (nothing changed) when a member on the way has
// an unexpected kind.
static bool updateProviderSection(QJsonObject &document, const ModelReference &reference,
                                  qint64 contextWindow, qint64 maxTokens, const QString &ollamaHost)
{
    // Each level is checked in turn; a non-object at any level returns before document is changed.
    QJsonObject models, providers, provider;
    if (!objectOrAbsent(document, QStringLiteral("models"), models, "models") ||
        !objectOrAbsent(models, QStringLiteral("providers"), providers, "models.providers") ||
        !objectOrAbsent(providers, reference.provider, provider, "the provider entry"))
        return false;

    QJsonArray entries;
    const QJsonValue entriesValue = provider.value(QStringLiteral("models"));
    // An absent list starts empty; a present one must be a list of objects, or the whole write is
    // refused.
    if (!entriesValue.isUndefined()) {
        const auto objects = jsonObjectList(entriesValue);
        if (!objects) {
            qCWarning(lcProviderDetection,
                      "Not writing config: the provider's models is not a list of objects");
            return false;
        }
        entries = *objects;
    }

    bool found = false;
    // The first entry whose string id equals the model gets both limits replaced. Its other
    // members, and any later entry with the same id, stay as they are.
    for (qsizetype i = 0; i < entries.size(); ++i) {
        QJsonObject entry = entries.at(i).toObject();
        const QJsonValue id = entry.value(QStringLiteral("id"));
        if (!id.isString() || id.toString() != reference.model)
            continue;
        entry.insert(QStringLiteral("contextWindow"), contextWindow);
        entry.insert(QStringLiteral("maxTokens"), maxTokens);
        entries.replace(i, entry);
        found = true;
        break;
    }
    // Appended at the end, so existing entries keep their positions.
    if (!found) {
        entries.append(newModelEntry(reference.model, contextWindow, maxTokens));
        qCInfo(lcProviderDetection, "Added %s to %s provider config",
               qUtf8Printable(loggablePeerText(reference.model)),
               qUtf8Printable(loggablePeerText(reference.provider)));
    }
    provider.insert(QStringLiteral("models"), entries);

    // The defaults apply only when baseUrl is missing; a provider with its own baseUrl gets no
    // api, authHeader or apiKey added, even where those are missing.
    if (!provider.contains(QStringLiteral("baseUrl"))) {
        // Only missing members are added: a key or setting the person gave stays.
        const QJsonObject defaults{
            {QStringLiteral("baseUrl"), ollamaHost},
            {QStringLiteral("api"), QStringLiteral("openai-completions")},
            {QStringLiteral("authHeader"), false},
            {QStringLiteral("apiKey"), MobileModelWriter::localProviderPlaceholderAPIKey},
        };
        for (auto it = defaults.begin(); it != defaults.end(); ++it) {
            if (!provider.contains(it.key()))
                provider.insert(it.key(), it.value());
        }
    }

    // QJsonObject members are copies, so each edited level must be inserted back into its parent,
    // innermost first, or the change never reaches document.
    providers.insert(reference.provider, provider);
    models.insert(QStringLiteral("providers"), providers);
    document.insert(QStringLiteral("models"), models);
    return true;
}

// Adds the model as an empty object only when agents.defaults.models already exists as objects all
// the way down; the chain is never created and an existing entry is never replaced.
static void registerDefaultModel(QJsonObject &document, const QString &model)
{
    const QJsonValue agentsValue = document.value(QStringLiteral("agents"));
    const QJsonValue defaultsValue = agentsValue.toObject().value(QStringLiteral("defaults"));
    const QJsonValue modelsValue = defaultsValue.toObject().value(QStringLiteral("models"));
    if (!agentsValue.isObject() || !defaultsValue.isObject() || !modelsValue.isObject())
        return;
    QJsonObject models = modelsValue.toObject();
    if (models.contains(model))
        return;
    models.insert(model, QJsonObject());
    QJsonObject defaults = defaultsValue.toObject();
    defaults.insert(QStringLiteral("models"), models);
    QJsonObject agents = agentsValue.toObject();
    agents.insert(QStringLiteral("defaults"), defaults);
    document.insert(QStringLiteral("agents"), agents);
    qCInfo(lcProviderDetection, "Registered %s in agents.defaults.models",
           qUtf8Printable(loggablePeerText(model)));
}

bool MobileModelWriter::write(const QString &path, const QString &model, qint64 contextWindow,
                              qint64 maxTokens, const QString &ollamaHost)
{
    // Without OpenClaw set up there is nothing to write into: not a fault.
    if (!QFileInfo::exists(path)) {
        qCInfo(lcProviderDetection, "No OpenClaw config at %s: no mobile model written",
               qUtf8Printable(path));
        return false;
    }
    QJsonObject document;
    {
        QFile file(path);
        QJsonParseError error{};
        QJsonDocument parsed;
        // If open fails, error keeps its initial NoError, so the isOpen test is what catches an
        // unreadable file; invalid JSON and a non-object top level are caught by the other two
        // tests.
        if (file.open(QIODevice::ReadOnly))
            parsed = QJsonDocument::fromJson(file.readAll(), &error);
        if (!file.isOpen() || error.error != QJsonParseError::NoError || !parsed.isObject()) {
            qCWarning(lcProviderDetection, "Failed to read config for writing");
            return false;
        }
        document = parsed.object();
    }

    QJsonObject agents = document.value(QStringLiteral("agents")).toObject();
    const auto list = jsonObjectList(agents.value(QStringLiteral("list")));
    // Both agents and agents.list must already exist with the right kinds; the mobile agent is
    // never created here.
    if (!document.value(QStringLiteral("agents")).isObject() || !list) {
        qCWarning(lcProviderDetection, "agents.list not found in config");
        return false;
    }
    QJsonArray agentList = *list;
    qsizetype mobileIndex = -1;
    // The first agent whose id is the string "mobile" is used; later ones with that id stay
    // untouched.
    for (qsizetype i = 0; i < agentList.size(); ++i) {
        const QJsonValue id = agentList.at(i).toObject().value(QStringLiteral("id"));
        if (id.isString() && id.toString() == QLatin1String("mobile")) {
            mobileIndex = i;
            break;
        }
    }
    if (mobileIndex < 0) {
        qCWarning(lcProviderDetection, "Mobile agent not found in agents.list");
        return false;
    }

    QJsonObject mobile = agentList.at(mobileIndex).toObject();
    // A missing or non-object model member becomes an empty object, so only primary is set and any
    // other members of the agent's model keep their values.
    QJsonObject modelObject = mobile.value(QStringLiteral("model")).toObject();
    modelObject.insert(QStringLiteral("primary"), model);
    mobile.insert(QStringLiteral("model"), modelObject);
    agentList.replace(mobileIndex, mobile);
    agents.insert(QStringLiteral("list"), agentList);
    document.insert(QStringLiteral("agents"), agents);

    // When splitModelReference yields nothing, only the agent's primary model changes. A provider
    // section that cannot be updated aborts the whole write, and the agent change made above is
    // never saved.
    if (const auto reference = splitModelReference(model)) {
        if (!updateProviderSection(document, *reference, contextWindow, maxTokens, ollamaHost))
            return false;
        registerDefaultModel(document, model);
    }

    // QJsonObject keeps its keys sorted, so the text comes out pretty printed with sorted keys.
    const QByteArray data = QJsonDocument(document).toJson(QJsonDocument::Indented);

    // QSaveFile replaces the file atomically and keeps the old file's permissions (it holds tokens).
    // Unbuffered, so that a short write (disk full, size limit) is seen here: a buffered flush can
    // let commit() succeed with a truncated file.
    QSaveFile file(path);
    QString failure;
    if (!file.open(QIODevice::WriteOnly | QIODevice::Unbuffered)) {
        failure = file.errorString();
    } else {
        // Cleared so that, if the write comes up short with no Qt error recorded, the system error
        // text describes this write.
        errno = 0;
        if (file.write(data) != data.size())
            failure = file.error() != QFileDevice::NoError ? file.errorString() : qt_error_string(errno);
        else if (!file.commit())
            failure = file.errorString();
    }
    // failure stays null unless a step above failed. In that case cancelWriting drops the
    // temporary file and the original file stays as it was.
    if (!failure.isNull()) {
        file.cancelWriting();
        qCWarning(lcProviderDetection, "Failed to write config: %s", qUtf8Printable(failure));
        return false;
    }
    qCInfo(lcProviderDetection, "Updated mobile model config: %s", qUtf8Printable(loggablePeerText(model)));
    return true;
}
