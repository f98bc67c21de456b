#include "menubar/StatusIconManager.h"

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusVariant>
#include <QDBusVirtualObject>
#include <QMetaMethod>
#include <QMetaProperty>
#include <QPainter>
#include <QPointer>
#include <QSystemTrayIcon>
#include <QTransform>

namespace {
constexpr qreal kBox = 14;
constexpr qreal kMargin = 2;
constexpr qreal kImage = 18;

const QString kItemPath = QStringLiteral("/StatusNotifierItem");
const QString kItemInterface = QStringLiteral("org.kde.StatusNotifierItem");
const QString kPropertiesInterface = QStringLiteral("org.freedesktop.DBus.Properties");
} // namespace

// Qt's StatusNotifier item always says "Active" and has no way to say more. This object takes its
// place on the item's bus connection, under the same path (hosts know the item by its connection):
// every property, method and change signal is Qt's, read from and passed to Qt's item as it is;
// only "Status" (with NewStatus) and, while attention is asked for, the attention icon are its own.
class ItemStatus : public QDBusVirtualObject
{
    Q_OBJECT
public:
    // Null when the tray icon has no StatusNotifier item (an XEmbed tray, no tray).
    static ItemStatus *of(QSystemTrayIcon *icon)
    {
        if (!icon)
            return nullptr;
        if (auto *existing = icon->findChild<ItemStatus *>(QString(), Qt::FindDirectChildrenOnly))
            return existing;
        // Qt names the item's connection after the process and the icon's number (one icon here).
        QDBusConnection bus(
            QStringLiteral("org.kde.StatusNotifierItem-%1-1").arg(QCoreApplication::applicationPid()));
        if (!bus.isConnected())
            return nullptr;
        QObject *item = bus.objectRegisteredAt(kItemPath);
        QObject *adaptor = nullptr;
        for (QObject *child : item ? item->children() : QObjectList()) {
            const QMetaObject *meta = child->metaObject();
            const int info = meta->indexOfClassInfo("D-Bus Interface");
            if (info >= 0 && QLatin1String(meta->classInfo(info).value()) == kItemInterface)
                adaptor = child;
        }
        if (!adaptor)
            return nullptr;
        auto *status = new ItemStatus(bus, adaptor, icon);
        bus.unregisterObject(kItemPath);
        if (!bus.registerVirtualObject(kItemPath, status)) {
            bus.registerObject(kItemPath, item, QDBusConnection::ExportAdaptors);
            delete status;
            return nullptr;
        }
        return status;
    }

    QString status() const { return m_status; }
    void setNeedsAttention(bool needs)
    {
        const QString status = needs ? QStringLiteral("NeedsAttention") : QStringLiteral("Active");
        if (status == m_status)
            return;
        m_status = status;
        send(QStringLiteral("NewAttentionIcon"));
        send(QStringLiteral("NewStatus"), {m_status});
    }

    QString introspect(const QString &) const override
    {
        if (!m_adaptor)
            return {};
        const QMetaObject *meta = m_adaptor->metaObject();
        return QString::fromUtf8(meta->classInfo(meta->indexOfClassInfo("D-Bus Introspection")).value());
    }

    bool handleMessage(const QDBusMessage &message, const QDBusConnection &connection) override
    {
        if (!m_adaptor)
            return false;
        const QVariantList args = message.arguments();
        if (message.interface() == kPropertiesInterface) {
            if (args.value(0).toString() != kItemInterface)
                return false;
            if (message.member() == QLatin1String("Get") && args.size() == 2) {
                const QVariant value = property(args.at(1).toString());
                if (!value.isValid())
                    return false;
                connection.send(message.createReply(QVariant::fromValue(QDBusVariant(value))));
                return true;
            }
            if (message.member() == QLatin1String("GetAll")) {
                QVariantMap all;
                const QMetaObject *meta = m_adaptor->metaObject();
                for (int i = meta->propertyOffset(); i < meta->propertyCount(); ++i) {
                    const QString name = QString::fromLatin1(meta->property(i).name());
                    all.insert(name, property(name));
                }
                connection.send(message.createReply(all));
                return true;
            }
            return false;
        }
        if (message.interface() != kItemInterface && !message.interface().isEmpty())
            return false;
        return call(message, connection);
    }

private Q_SLOTS:
    // One of Qt's change signals: passed on to the bus, as Qt would have sent it.
    void relay()
    {
        const QMetaMethod signal = sender()->metaObject()->method(senderSignalIndex());
        send(QString::fromLatin1(signal.name()));
    }

private:
    ItemStatus(const QDBusConnection &bus, QObject *adaptor, QObject *parent)
        : QDBusVirtualObject(parent), m_bus(bus), m_adaptor(adaptor)
    {
        const QMetaObject *meta = adaptor->metaObject();
        const QMetaMethod relaySlot = metaObject()->method(metaObject()->indexOfSlot("relay()"));
        for (int i = meta->methodOffset(); i < meta->methodCount(); ++i) {
            const QMetaMethod method = meta->method(i);
            if (method.methodType() == QMetaMethod::Signal && method.name() != "NewStatus")
                QObject::connect(adaptor, method, this, relaySlot);
        }
    }

    QVariant property(const QString &name) const
    {
        if (name == QLatin1String("Status"))
            return m_status;
        // Asking for attention, the icon itself shows the mark: it is the attention icon too.
        if (name == QLatin1String("AttentionIconPixmap") && m_status != QLatin1String("Active"))
            return property(QStringLiteral("IconPixmap"));
        const QMetaObject *meta = m_adaptor->metaObject();
        const int index = meta->indexOfProperty(name.toLatin1().constData());
        return index < 0 ? QVariant() : meta->property(index).read(m_adaptor);
    }

    // A method of the item (Activate, ContextMenu, Scroll, …), its arguments ints and texts.
    bool call(const QDBusMessage &message, const QDBusConnection &connection)
    {
        const QMetaObject *meta = m_adaptor->metaObject();
        const QVariantList args = message.arguments();
        for (int i = meta->methodOffset(); i < meta->methodCount(); ++i) {
            const QMetaMethod method = meta->method(i);
            if (method.methodType() != QMetaMethod::Slot || method.name() != message.member().toLatin1() ||
                method.parameterCount() != args.size() || args.size() > 2)
                continue;
            QVariantList converted;
            for (int p = 0; p < args.size(); ++p) {
                QVariant value = args.at(p);
                if (!value.convert(method.parameterMetaType(p)))
                    return false;
                converted << value;
            }
            QGenericArgument a0, a1;
            if (converted.size() > 0)
                a0 = QGenericArgument(method.parameterTypeName(0).constData(), converted[0].constData());
            if (converted.size() > 1)
                a1 = QGenericArgument(method.parameterTypeName(1).constData(), converted[1].constData());
            method.invoke(m_adaptor, Qt::DirectConnection, a0, a1);
            connection.send(message.createReply());
            return true;
        }
        return false;
    }

    void send(const QString &signal, const QVariantList &args = {})
    {
        QDBusMessage message = QDBusMessage::createSignal(kItemPath, kItemInterface, signal);
        message.setArguments(args);
        m_bus.send(message);
    }

    QDBusConnection m_bus;
    QPointer<QObject> m_adaptor;
    QString m_status = QStringLiteral("Active");
};

QColor StatusIconManager::colour(StatusIconState state)
{
    // Fixed colours of the same hue as the desktop's green, yellow, red and grey.
    switch (state) {
    case StatusIconState::Connected:
        return QColor(0x34, 0xC7, 0x59);
    case StatusIconState::PartiallyConnected:
        return QColor(0xFF, 0xCC, 0x00);
    case StatusIconState::Disconnected:
        return QColor(0xFF, 0x3B, 0x30);
    case StatusIconState::Disabled:
        break;
    }
    return QColor(0x8E, 0x8E, 0x93);
}

QString StatusIconManager::waitingText(int waiting)
{
    return waiting == 1 ? QStringLiteral("1 agent waits for permission")
                        : QStringLiteral("%1 agents wait for permission").arg(waiting);
}

QString StatusIconManager::tooltip(StatusIconState state, int waiting)
{
    if (waiting > 0)
        return tooltip(state) + QLatin1Char('\n') + waitingText(waiting);
    switch (state) {
    case StatusIconState::Connected:
        return QStringLiteral("Olvara Bridge: Connected");
    case StatusIconState::PartiallyConnected:
        return QStringLiteral("Olvara Bridge: Partially Connected");
    case StatusIconState::Disconnected:
        return QStringLiteral("Olvara Bridge: Disconnected");
    case StatusIconState::Disabled:
        break;
    }
    return QStringLiteral("Olvara Bridge: Disabled");
}

QPainterPath StatusIconManager::glyphOutline()
{
    // The mark: a rounded bridge arch over a base, one closed outline of cubic curves.
    QPainterPath p;
    p.moveTo(10, 90);
    p.cubicTo(10, 40, 40, 10, 60, 10);
    p.cubicTo(80, 10, 110, 40, 110, 90);
    p.cubicTo(110, 96, 104, 100, 98, 100);
    p.cubicTo(92, 100, 88, 96, 88, 90);
    p.cubicTo(88, 56, 74, 36, 60, 36);
    p.cubicTo(46, 36, 32, 56, 32, 90);
    p.cubicTo(32, 96, 28, 100, 22, 100);
    p.cubicTo(16, 100, 10, 96, 10, 90);
    p.closeSubpath();
    return p;
}

QPainterPath StatusIconManager::fittedPath(const QPainterPath &outline)
{
    QPainterPath path = outline;
    const QRectF b = path.boundingRect();
    if (b.width() <= 0 || b.height() <= 0)
        return path;
    const qreal s = std::min(kBox / b.width(), kBox / b.height());
    path = QTransform::fromTranslate(-b.x(), -b.y()).map(path);
    path = QTransform::fromScale(s, s).map(path);
    // The outline's y grows downwards like the painter's: the vertical flip that a y-up canvas
    // needs is already in the coordinates.
    const QRectF f = path.boundingRect();
    path = QTransform::fromTranslate((kBox - f.width()) / 2 + kMargin - f.x(),
                                     (kBox - f.height()) / 2 + kMargin - f.y())
               .map(path);
    return path;
}

bool StatusIconManager::drawIcon(QPainter &painter, StatusIconState state, bool marked)
{
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    painter.setBrush(colour(state));
    painter.drawPath(fittedPath(glyphOutline()));
    if (marked) {
        // A white-ringed orange dot in the top right corner, seen on every state's colour.
        painter.setBrush(Qt::white);
        painter.drawEllipse(QPointF(kImage - 4.5, 4.5), 4.5, 4.5);
        painter.setBrush(QColor(0xFF, 0x95, 0x00));
        painter.drawEllipse(QPointF(kImage - 4.5, 4.5), 3.25, 3.25);
    }
    painter.restore();
    return true;
}

QImage StatusIconManager::image(StatusIconState state, int pixelSize, bool marked)
{
    QImage img(pixelSize, pixelSize, QImage::Format_ARGB32_Premultiplied);
    img.fill(Qt::transparent);
    QPainter painter(&img);
    painter.scale(pixelSize / kImage, pixelSize / kImage);
    drawIcon(painter, state, marked);
    return img;
}

void StatusIconManager::update(StatusIconState state, int waiting)
{
    if (!m_statusItem)
        return;
    // Drawn at several sizes so the tray can pick a sharp one; a new icon every time.
    QIcon icon;
    for (int size : {18, 36, 54, 72})
        icon.addPixmap(QPixmap::fromImage(image(state, size, waiting > 0)));
    m_statusItem->setIcon(icon);
    m_statusItem->setToolTip(tooltip(state, waiting));
    if (ItemStatus *status = ItemStatus::of(m_statusItem))
        status->setNeedsAttention(waiting > 0);
}

QString StatusIconManager::itemStatus(QSystemTrayIcon *statusItem)
{
    ItemStatus *status = ItemStatus::of(statusItem);
    return status ? status->status() : QString();
}

#include "StatusIconManager.moc"
