/*
 * Builds the wizard's first page: a drawn logo, the product title, a description and a hint,
 * centred between two equal stretches, with "Get Started" at the foot calling the callback handed
 * in. The callback may be empty, in which case the button does nothing.
 */
#include "wizard/WelcomeStep.h"

#include "widgets/ViewStyle.h"
#include "wizard/WizardUi.h"

#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QPushButton>
#include <QVBoxLayout>

namespace {

// The product logo: an accent-coloured rounded square with the initial.
QPixmap logoPixmap(int size)
{
    // The pixmap starts transparent so that the corners outside the rounded clip stay see-through.
    QPixmap pixmap(size, size);
    pixmap.fill(Qt::transparent);
    QPainter p(&pixmap);
    p.setRenderHint(QPainter::Antialiasing);
    QPainterPath clip;
    clip.addRoundedRect(QRectF(0, 0, size, size), 20, 20);
    // The gradient runs diagonally, from a lighter accent at the top left to a darker one at the
    // bottom right.
    QLinearGradient gradient(0, 0, size, size);
    gradient.setColorAt(0, ViewStyle::accent().lighter(130));
    gradient.setColorAt(1, ViewStyle::accent().darker(130));
    p.fillPath(clip, gradient);
    QFont font = p.font();
    // The letter is half the tile's height: at 96 pixels, a 48-pixel font.
    font.setPixelSize(size / 2);
    font.setBold(true);
    p.setFont(font);
    p.setPen(Qt::white);
    p.drawText(QRectF(0, 0, size, size), Qt::AlignCenter, QStringLiteral("O"));
    return pixmap;
}

} // namespace

WelcomeStep::WelcomeStep(std::function<void()> onNext, QWidget *parent)
    : QWidget(parent), m_onNext(std::move(onNext))
{
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(24);
    // This stretch and the one below the hint are equal, so the block between them sits centred in
    // the height left above the button.
    layout->addStretch(1);

    auto *logo = new QLabel(this);
    logo->setObjectName(QStringLiteral("logo"));
    logo->setPixmap(logoPixmap(96));
    // Fixed at the pixmap's size so the label neither grows nor shrinks in the layout.
    logo->setFixedSize(96, 96);
    layout->addWidget(logo, 0, Qt::AlignHCenter);

    layout->addWidget(
        WizardUi::boldLabel(QStringLiteral("Olvara Bridge"), WizardUi::TextStyle::largeTitle, this), 0,
        Qt::AlignHCenter);

    layout->addWidget(
        WizardUi::paragraph(
            QStringLiteral("Olvara Bridge connects your AI companion apps to your local AI. It runs "
                           "silently in your system tray, forwarding messages between your phone and your "
                           "AI server."),
            380, WizardUi::TextStyle::body, this),
        0, Qt::AlignHCenter);

    auto *hint = WizardUi::label(QStringLiteral("No Terminal required — we'll auto-detect your setup."),
                                 WizardUi::TextStyle::callout, this);
    ViewStyle::setTextColour(hint, ViewStyle::secondary());
    layout->addWidget(hint, 0, Qt::AlignHCenter);

    layout->addStretch(1);

    auto *start = WizardUi::prominentButton(QStringLiteral("Get Started"), this);
    start->setObjectName(QStringLiteral("getStartedButton"));
    // Equal minimum and maximum pin the button at 200 pixels whatever its text.
    start->setMinimumWidth(200);
    start->setMaximumWidth(200);
    // As the default button, it is the one Enter presses.
    start->setDefault(true);
    connect(start, &QPushButton::clicked, this, [this] {
        // The callback may be empty, so it is checked before each call.
        if (m_onNext)
            m_onNext();
    });
    layout->addWidget(start, 0, Qt::AlignHCenter);
}
