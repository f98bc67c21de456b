/*
 * Builds a static column of symbol, name, version line, wrapped description and notice, kept
 * vertically centred by two equal stretches. The version line reads the application's version and
 * a "buildNumber" property once, at construction, with fallbacks, so later changes show only in a
 * new view.
 */
#include "menubar/AboutView.h"

#include "widgets/SymbolIcon.h"
#include "widgets/ViewStyle.h"

#include <QCoreApplication>
#include <QDate>
#include <QLabel>
#include <QVBoxLayout>
#include <QVariant>

QString AboutView::shortVersion()
{
    const QString version = QCoreApplication::applicationVersion();
    // An empty version gives "1.0.0"; with no build number set either, versionLine() is "Version
    // 1.0.0 (1)".
    return version.isEmpty() ? QStringLiteral("1.0.0") : version;
}

QString AboutView::buildNumber()
{
    // The application sets "buildNumber" as a text; anything else counts as missing.
    const QVariant value =
        QCoreApplication::instance() ? QCoreApplication::instance()->property("buildNumber") : QVariant();
    // Checks the exact stored type, so a build number stored as an int, such as 42, also gives
    // "1". With no application object, the invalid variant lands here too.
    if (value.metaType().id() != QMetaType::QString)
        return QStringLiteral("1");
    return value.toString();
}

QString AboutView::versionLine()
{
    return QStringLiteral("Version %1 (%2)").arg(shortVersion(), buildNumber());
}

AboutView::AboutView(QWidget *parent) : QWidget(parent)
{
    setObjectName(QStringLiteral("aboutView"));
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(20, 20, 20, 20);
    // The 16-point gaps stand between the texts only: around the flexible space they would push the
    // description out of the 240-point window.
    layout->setSpacing(0);
    // The stretches above and below keep the block centred, while the fixed spacings go only
    // between widgets.
    layout->addStretch(1);

    auto *symbol = new QLabel(this);
    symbol->setObjectName(QStringLiteral("symbol"));
    symbol->setPixmap(
        SymbolIcon::pixmap(QStringLiteral("antenna.radiowaves.left.and.right"), 40, ViewStyle::accent()));
    layout->addWidget(symbol, 0, Qt::AlignHCenter);

    auto *name =
        ViewStyle::label(QStringLiteral("Olvara Bridge"), ViewStyle::TextStyle::Title2, {}, true, this);
    name->setObjectName(QStringLiteral("nameLabel"));
    layout->addSpacing(16);
    layout->addWidget(name, 0, Qt::AlignHCenter);

    auto *version =
        ViewStyle::label(versionLine(), ViewStyle::TextStyle::Body, ViewStyle::secondary(), false, this);
    version->setObjectName(QStringLiteral("versionLabel"));
    layout->addSpacing(16);
    layout->addWidget(version, 0, Qt::AlignHCenter);

    auto *description =
        ViewStyle::label(QStringLiteral("Connects your AI companion apps to your local AI server."),
                         ViewStyle::TextStyle::Body, ViewStyle::secondary(), false, this);
    description->setObjectName(QStringLiteral("descriptionLabel"));
    description->setWordWrap(true);
    description->setAlignment(Qt::AlignHCenter);
    // The fixed width makes the description wrap at 280 whatever size the window has.
    description->setFixedWidth(280);
    layout->addSpacing(16);
    layout->addWidget(description, 0, Qt::AlignHCenter);

    // The year comes from the local date when the view is built.
    auto *notice = ViewStyle::label(QStringLiteral("© %1 Olvara").arg(QDate::currentDate().year()),
                                    ViewStyle::TextStyle::Caption, ViewStyle::secondary(), false, this);
    notice->setObjectName(QStringLiteral("noticeLabel"));
    layout->addSpacing(16);
    layout->addWidget(notice, 0, Qt::AlignHCenter);
    layout->addStretch(1);
}
