// A Secret Service provider that answers every call correctly, each after a set delay: items held in
// memory, given on the command line, one unlocked collection, plain sessions. Writes are refused.
//
//   slow-secret-provider DELAY_MS SERVICE:ACCOUNT=VALUE...
//
// Built by bench/keyring-late with the system's Qt (no moc needed).
#include <QCoreApplication>
#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusMetaType>
#include <QDBusObjectPath>
#include <QDBusVariant>
#include <QDBusVirtualObject>
#include <QMap>
#include <QTimer>

#include <cstdio>

namespace {

// This is also the subtree registered for calls, so every path beneath it, including the session
// and item paths, reaches the provider.
const QString kRoot = QStringLiteral("/org/freedesktop/secrets");
// Item paths are this path plus "/N", where N is the one-based place of the item in the
// command-line list.
const QString kLogin = QStringLiteral("/org/freedesktop/secrets/collection/login");

struct Item
{
    QString service;
    QString account;
    QByteArray value;
};

class Provider : public QDBusVirtualObject
{
public:
    Provider(int delay, QList<Item> items) : m_delay(delay), m_items(std::move(items)) {}

    QString introspect(const QString &) const override { return {}; }

    // The answer is built at once; only sending it waits m_delay milliseconds on the event loop.
    // Returning true claims the message, so the bus library sends no reply of its own.
    bool handleMessage(const QDBusMessage &message, const QDBusConnection &connection) override
    {
        const QDBusMessage reply = answer(message);
        QTimer::singleShot(m_delay, [connection, reply] { QDBusConnection(connection).send(reply); });
        return true;
    }

private:
    QDBusMessage answer(const QDBusMessage &message)
    {
        const QString member = message.member();
        const QList<QVariant> args = message.arguments();
        // Plain sessions take no key: the output is an empty string and the session path is fixed,
        // so every caller shares s1.
        if (member == QLatin1String("OpenSession"))
            return message.createReply(
                {QVariant::fromValue(QDBusVariant(QString())),
                 QVariant::fromValue(QDBusObjectPath(kRoot + QStringLiteral("/session/s1")))});
        if (member == QLatin1String("SearchItems")) {
            QMap<QString, QString> wanted;
            // The a{ss} attribute map can be read here only because main registers QMap<QString,
            // QString> with the meta-type system.
            args.value(0).value<QDBusArgument>() >> wanted;
            QList<QDBusObjectPath> found;
            for (int i = 0; i < m_items.size(); ++i) {
                // The service must match exactly, and a missing service reads as an empty string.
                // A missing account defaults to the item's own, so it matches any account.
                // Example: for items "mail:a=1" and "mail:b=2", the search {service: mail} finds
                // .../login/1 and .../login/2.
                if (wanted.value(QStringLiteral("service")) == m_items[i].service &&
                    wanted.value(QStringLiteral("account"), m_items[i].account) == m_items[i].account)
                    found << QDBusObjectPath(kLogin + QStringLiteral("/%1").arg(i + 1));
            }
            // Found items go in the unlocked list; the locked list is always empty.
            return message.createReply(
                {QVariant::fromValue(found), QVariant::fromValue(QList<QDBusObjectPath>())});
        }
        if (member == QLatin1String("GetSecret")) {
            // The item number is the last path segment: ".../login/2" gives index 1. A segment
            // that is not a number, such as "login", reads as 0 and gives -1, which fails the
            // range check.
            const int index = message.path().section(QLatin1Char('/'), -1).toInt() - 1;
            if (index < 0 || index >= m_items.size())
                return message.createErrorReply(QStringLiteral("org.freedesktop.Secret.Error.NoSuchObject"),
                                                QStringLiteral("no such item"));
            // The Secret struct holds the session path, empty parameters (plain session), the
            // value bytes and the content type, in that order.
            QDBusArgument secret;
            secret.beginStructure();
            secret << args.value(0).value<QDBusObjectPath>() << QByteArray() << m_items[index].value
                   << QStringLiteral("text/plain");
            secret.endStructure();
            return message.createReply(QVariant::fromValue(secret));
        }
        // Only the Collections property is answered, whatever interface the first argument names;
        // it lists the single login collection.
        if (member == QLatin1String("Get") && args.value(1).toString() == QLatin1String("Collections"))
            return message.createReply(QVariant::fromValue(
                QDBusVariant(QVariant::fromValue(QList<QDBusObjectPath>{QDBusObjectPath(kLogin)}))));
        // Everything else, writes included, is refused with NotSupported.
        return message.createErrorReply(QStringLiteral("org.freedesktop.DBus.Error.NotSupported"),
                                        QStringLiteral("not in this provider"));
    }

    int m_delay;
    QList<Item> m_items;
};

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments();
    if (args.size() < 2) {
        std::fprintf(stderr, "usage: slow-secret-provider DELAY_MS SERVICE:ACCOUNT=VALUE...\n");
        return 2;
    }
    // Must happen before any SearchItems arrives, for the map read in answer().
    qDBusRegisterMetaType<QMap<QString, QString>>();
    QList<Item> items;
    // Example: "web:me=a=b" gives service "web", account "me" and value "a=b". The key ends at the
    // first '=', the account runs from the first ':' to the key's end, and the value keeps any
    // further '='.
    for (const QString &arg : args.mid(2)) {
        const QString key = arg.section(QLatin1Char('='), 0, 0);
        items.append({key.section(QLatin1Char(':'), 0, 0), key.section(QLatin1Char(':'), 1),
                      arg.section(QLatin1Char('='), 1).toUtf8()});
    }
    // A delay that is not a number reads as 0, so replies go out on the next pass of the event
    // loop.
    Provider provider(args.at(1).toInt(), items);
    QDBusConnection bus = QDBusConnection::sessionBus();
    // SubPath lets one virtual object answer for every path below the root. The object is
    // registered before the name is taken, so a call that arrives for the name always finds it.
    bus.registerVirtualObject(kRoot, &provider, QDBusConnection::SubPath);
    // Exits with 1 when another provider already owns the name.
    if (!bus.registerService(QStringLiteral("org.freedesktop.secrets"))) {
        std::fprintf(stderr, "slow-secret-provider: the name is taken\n");
        return 1;
    }
    return app.exec();
}
