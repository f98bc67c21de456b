#include "menubar/StatusIconManager.h"

#include <QCoreApplication>
#include <QDBusAbstractAdaptor>
#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusMetaType>
#include <QDBusObjectPath>
#include <QMetaMethod>
#include <QPainter>
#include <QPointer>
#include <QSystemTrayIcon>
#include <QTransform>
#include <QtEndian>

namespace {
// The item's pictures and tooltip in the D-Bus shapes a host reads them in: a(iiay) and (sa(iiay)ss).
struct ItemPixmap
{
    int width = 0;
    int height = 0;
    QByteArray argb; // 32-bit ARGB, big-endian
};
using ItemPixmaps = QList<ItemPixmap>;
struct ItemToolTip
{
    QString iconName;
    ItemPixmaps pixmaps;
    QString title;
    QString text;
};

QDBusArgument &operator<<(QDBusArgument &arg, const ItemPixmap &pixmap)
{
    arg.beginStructure();
    arg << pixmap.width << pixmap.height << pixmap.argb;
    arg.endStructure();
    return arg;
}
const QDBusArgument &operator>>(const QDBusArgument &arg, ItemPixmap &pixmap)
{
    arg.beginStructure();
    arg >> pixmap.width >> pixmap.height >> pixmap.argb;
    arg.endStructure();
    return arg;
}
QDBusArgument &operator<<(QDBusArgument &arg, const ItemToolTip &tip)
{
    arg.beginStructure();
    arg << tip.iconName << tip.pixmaps << tip.title << tip.text;
    arg.endStructure();
    return arg;
}
const QDBusArgument &operator>>(const QDBusArgument &arg, ItemToolTip &tip)
{
    arg.beginStructure();
    arg >> tip.iconName >> tip.pixmaps >> tip.title >> tip.text;
    arg.endStructure();
    return arg;
}
} // namespace

Q_DECLARE_METATYPE(ItemPixmap)
Q_DECLARE_METATYPE(ItemToolTip)

namespace {
constexpr qreal kBox = 14;
constexpr qreal kMargin = 2;
constexpr qreal kImage = 18;

const QString kItemPath = QStringLiteral("/StatusNotifierItem");
const QString kItemInterface = QStringLiteral("org.kde.StatusNotifierItem");
} // namespace

// Qt's StatusNotifier item always says "Active" and has no way to say more. This adaptor takes the
// place of Qt's own on Qt's item object (a D-Bus object keeps one adaptor per interface, and the
// newest wins), so the item is never off the bus: methods and change signals are Qt's, passed on as
// they are, and so are the plain properties. "Status" (with NewStatus), the pictures and the tooltip
// are its own, drawn from the tray icon itself and typed for D-Bus, so that GetAll carries them as Get
// does (a property Qt's bus code cannot name a signature for is left out of GetAll without a word).
// Calls reach it on the main thread, as they reached Qt's.
class ItemStatus : public QDBusAbstractAdaptor
{
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.kde.StatusNotifierItem")
    Q_CLASSINFO("D-Bus Introspection",
                "  <interface name=\"org.kde.StatusNotifierItem\">\n"
                "    <property name=\"Category\" type=\"s\" access=\"read\"/>\n"
                "    <property name=\"Id\" type=\"s\" access=\"read\"/>\n"
                "    <property name=\"Title\" type=\"s\" access=\"read\"/>\n"
                "    <property name=\"Status\" type=\"s\" access=\"read\"/>\n"
                "    <property name=\"WindowId\" type=\"i\" access=\"read\"/>\n"
                "    <property name=\"IconThemePath\" type=\"s\" access=\"read\"/>\n"
                "    <property name=\"Menu\" type=\"o\" access=\"read\"/>\n"
                "    <property name=\"ItemIsMenu\" type=\"b\" access=\"read\"/>\n"
                "    <property name=\"IconName\" type=\"s\" access=\"read\"/>\n"
                "    <property name=\"IconPixmap\" type=\"a(iiay)\" access=\"read\"/>\n"
                "    <property name=\"OverlayIconName\" type=\"s\" access=\"read\"/>\n"
                "    <property name=\"OverlayIconPixmap\" type=\"a(iiay)\" access=\"read\"/>\n"
                "    <property name=\"AttentionIconName\" type=\"s\" access=\"read\"/>\n"
                "    <property name=\"AttentionIconPixmap\" type=\"a(iiay)\" access=\"read\"/>\n"
                "    <property name=\"AttentionMovieName\" type=\"s\" access=\"read\"/>\n"
                "    <property name=\"ToolTip\" type=\"(sa(iiay)ss)\" access=\"read\"/>\n"
                "    <method name=\"ContextMenu\"><arg name=\"x\" type=\"i\" direction=\"in\"/>"
                "<arg name=\"y\" type=\"i\" direction=\"in\"/></method>\n"
                "    <method name=\"Activate\"><arg name=\"x\" type=\"i\" direction=\"in\"/>"
                "<arg name=\"y\" type=\"i\" direction=\"in\"/></method>\n"
                "    <method name=\"SecondaryActivate\"><arg name=\"x\" type=\"i\" direction=\"in\"/>"
                "<arg name=\"y\" type=\"i\" direction=\"in\"/></method>\n"
                "    <method name=\"Scroll\"><arg name=\"delta\" type=\"i\" direction=\"in\"/>"
                "<arg name=\"orientation\" type=\"s\" direction=\"in\"/></method>\n"
                "    <signal name=\"NewTitle\"/>\n"
                "    <signal name=\"NewIcon\"/>\n"
                "    <signal name=\"NewAttentionIcon\"/>\n"
                "    <signal name=\"NewOverlayIcon\"/>\n"
                "    <signal name=\"NewToolTip\"/>\n"
                "    <signal name=\"NewStatus\"><arg name=\"status\" type=\"s\"/></signal>\n"
                "  </interface>\n")
    Q_PROPERTY(QString Category READ category)
    Q_PROPERTY(QString Id READ id)
    Q_PROPERTY(QString Title READ title)
    Q_PROPERTY(QString Status READ status)
    Q_PROPERTY(int WindowId READ windowId)
    Q_PROPERTY(QString IconThemePath READ iconThemePath)
    Q_PROPERTY(QDBusObjectPath Menu READ menu)
    Q_PROPERTY(bool ItemIsMenu READ itemIsMenu)
    Q_PROPERTY(QString IconName READ iconName)
    Q_PROPERTY(ItemPixmaps IconPixmap READ iconPixmap)
    Q_PROPERTY(QString OverlayIconName READ overlayIconName)
    Q_PROPERTY(ItemPixmaps OverlayIconPixmap READ overlayIconPixmap)
    Q_PROPERTY(QString AttentionIconName READ attentionIconName)
    Q_PROPERTY(ItemPixmaps AttentionIconPixmap READ attentionIconPixmap)
    Q_PROPERTY(QString AttentionMovieName READ attentionMovieName)
    Q_PROPERTY(ItemToolTip ToolTip READ toolTip)
public:
    // Null when the tray icon has no StatusNotifier item (an XEmbed tray, no tray).
    static ItemStatus *of(QSystemTrayIcon *icon)
    {
        if (!icon)
            return nullptr;
        // Looked for once the icon is shown (Qt makes its item then, or never: an XEmbed tray), and
        // remembered, found or not, for the icon's life.
        const QString link = QStringLiteral("itemStatus");
        if (auto *known = icon->findChild<QObject *>(link, Qt::FindDirectChildrenOnly))
            return qobject_cast<ItemStatus *>(known->property("item").value<QObject *>());
        if (!icon->isVisible())
            return nullptr;
        auto *known = new QObject(icon);
        known->setObjectName(link);
        QObject *item = nullptr;
        QObject *qtAdaptor = nullptr;
        if (StatusIconManager::itemConnection(icon, &item, &qtAdaptor).isEmpty())
            return nullptr;
        qDBusRegisterMetaType<ItemPixmap>();
        qDBusRegisterMetaType<ItemPixmaps>();
        qDBusRegisterMetaType<ItemToolTip>();
        // It lives with the item it serves.
        auto *status = new ItemStatus(item, qtAdaptor, icon);
        known->setProperty("item", QVariant::fromValue(static_cast<QObject *>(status)));
        QObject::connect(status, &QObject::destroyed, known, [known] { known->setProperty("item", {}); });
        return status;
    }

    QString status() const { return m_status; }
    void setNeedsAttention(bool needs)
    {
        const QString status = needs ? QStringLiteral("NeedsAttention") : QStringLiteral("Active");
        if (status == m_status)
            return;
        m_status = status;
        Q_EMIT NewAttentionIcon();
        Q_EMIT NewStatus(m_status);
    }

    QString category() const { return qt("Category").toString(); }
    QString id() const { return qt("Id").toString(); }
    QString title() const { return qt("Title").toString(); }
    int windowId() const { return qt("WindowId").toInt(); }
    QString iconThemePath() const { return qt("IconThemePath").toString(); }
    QDBusObjectPath menu() const { return qt("Menu").value<QDBusObjectPath>(); }
    bool itemIsMenu() const { return qt("ItemIsMenu").toBool(); }
    QString iconName() const { return qt("IconName").toString(); }
    ItemPixmaps iconPixmap() const
    {
        ItemPixmaps pixmaps;
        const QIcon icon = m_icon ? m_icon->icon() : QIcon();
        for (const QSize &size : icon.availableSizes()) {
            const QImage image = icon.pixmap(size).toImage().convertToFormat(QImage::Format_ARGB32);
            ItemPixmap pixmap{image.width(), image.height(), {}};
            pixmap.argb.resize(qsizetype(image.width()) * image.height() * 4);
            auto *out = reinterpret_cast<quint32 *>(pixmap.argb.data());
            for (int y = 0; y < image.height(); ++y) {
                const auto *line = reinterpret_cast<const quint32 *>(image.constScanLine(y));
                for (int x = 0; x < image.width(); ++x)
                    *out++ = qToBigEndian(line[x]);
            }
            pixmaps << pixmap;
        }
        return pixmaps;
    }
    QString overlayIconName() const { return qt("OverlayIconName").toString(); }
    ItemPixmaps overlayIconPixmap() const { return {}; }
    // Asking for attention, the icon itself shows the mark: it is the attention icon too.
    QString attentionIconName() const
    {
        return m_status == QLatin1String("Active") ? qt("AttentionIconName").toString() : iconName();
    }
    ItemPixmaps attentionIconPixmap() const
    {
        return m_status == QLatin1String("Active") ? ItemPixmaps() : iconPixmap();
    }
    QString attentionMovieName() const { return qt("AttentionMovieName").toString(); }
    // The tray icon's tooltip as the title, lines and all.
    ItemToolTip toolTip() const { return {{}, {}, m_icon ? m_icon->toolTip() : QString(), {}}; }

public Q_SLOTS:
    void ContextMenu(int x, int y) { forward("ContextMenu", x, y); }
    void Activate(int x, int y) { forward("Activate", x, y); }
    void SecondaryActivate(int x, int y) { forward("SecondaryActivate", x, y); }
    void Scroll(int delta, const QString &orientation)
    {
        if (m_qt)
            QMetaObject::invokeMethod(m_qt, "Scroll", Q_ARG(int, delta), Q_ARG(QString, orientation));
    }

Q_SIGNALS:
    void NewTitle();
    void NewIcon();
    void NewAttentionIcon();
    void NewOverlayIcon();
    void NewToolTip();
    void NewStatus(const QString &status);

private:
    ItemStatus(QObject *item, QObject *qtAdaptor, QSystemTrayIcon *icon)
        : QDBusAbstractAdaptor(item), m_qt(qtAdaptor), m_icon(icon)
    {
        // Qt's change signals, but its own NewStatus, which would say "Active" again.
        for (const char *signal :
             {"NewTitle", "NewIcon", "NewAttentionIcon", "NewOverlayIcon", "NewToolTip"}) {
            const QMetaObject *meta = qtAdaptor->metaObject();
            const int from = meta->indexOfSignal((QByteArray(signal) + "()").constData());
            const int to = metaObject()->indexOfSignal((QByteArray(signal) + "()").constData());
            if (from >= 0 && to >= 0)
                QObject::connect(qtAdaptor, meta->method(from), this, metaObject()->method(to));
        }
    }

    QVariant qt(const char *name) const { return m_qt ? m_qt->property(name) : QVariant(); }
    void forward(const char *method, int x, int y)
    {
        if (m_qt)
            QMetaObject::invokeMethod(m_qt, method, Q_ARG(int, x), Q_ARG(int, y));
    }

    QPointer<QObject> m_qt;
    QPointer<QSystemTrayIcon> m_icon;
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

QString StatusIconManager::itemConnection(QSystemTrayIcon *statusItem, QObject **item, QObject **adaptor)
{
    if (!statusItem || !statusItem->isVisible())
        return {};
    // Qt gives each tray icon's item a bus connection of its own, named after the process and the
    // icon's number (counted over the process's life): the live ones are looked at, and the icon's
    // own is the one whose item shows its tooltip when there are several.
    const QString prefix =
        QStringLiteral("org.kde.StatusNotifierItem-%1-").arg(QCoreApplication::applicationPid());
    QStringList names;
    for (int n = 1; n <= 64; ++n)
        names << prefix + QString::number(n);
    struct Candidate
    {
        QString name;
        QObject *item;
        QObject *adaptor;
    };
    QList<Candidate> candidates, sameTooltip;
    for (const QString &name : names) {
        QDBusConnection bus(name);
        QObject *object = bus.isConnected() ? bus.objectRegisteredAt(kItemPath) : nullptr;
        QObject *qtAdaptor = nullptr;
        for (QObject *child : object ? object->children() : QObjectList()) {
            const QMetaObject *meta = child->metaObject();
            const int info = meta->indexOfClassInfo("D-Bus Interface");
            if (info >= 0 && QLatin1String(meta->classInfo(info).value()) == kItemInterface &&
                !qobject_cast<ItemStatus *>(child))
                qtAdaptor = child;
        }
        if (!qtAdaptor)
            continue;
        candidates << Candidate{name, object, qtAdaptor};
        if (object->property("tooltip").toString() == statusItem->toolTip())
            sameTooltip << candidates.last();
    }
    const QList<Candidate> &mine = candidates.size() == 1 ? candidates : sameTooltip;
    if (mine.size() != 1)
        return {};
    if (item)
        *item = mine.first().item;
    if (adaptor)
        *adaptor = mine.first().adaptor;
    return mine.first().name;
}

#include "StatusIconManager.moc"
