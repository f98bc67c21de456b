/*
 * Checks the static helpers that draw the tray icon and build its tooltip, and the manager that
 * applies them to a tray. Images are rendered at 180 pixels and probed at fixed points: the centre
 * column for the state colour, and the upper right for the attention mark. fittedPath is checked
 * by the bounding boxes it gives simple rectangles. A manager with no tray must accept updates.
 */
#include "menubar/StatusIconManager.h"

#include <QSystemTrayIcon>
#include <QTest>

class TestStatusIcon : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void colourAndTooltip_data();
    void colourAndTooltip();
    void outlinesAreFittedAndCentred_data();
    void outlinesAreFittedAndCentred();
    void withoutTrayNothingHappens();
    void updateSetsTooltipAndIcon();
    void waitingAgentsMarkTheIcon();
};

void TestStatusIcon::colourAndTooltip_data()
{
    // hue is in degrees. -1 marks a state that must be grey rather than a hue.
    QTest::addColumn<StatusIconState>("state");
    QTest::addColumn<QString>("tooltip");
    QTest::addColumn<int>("hue");
    QTest::newRow("connected") << StatusIconState::Connected << "Olvara Bridge: Connected" << 135;
    QTest::newRow("partial") << StatusIconState::PartiallyConnected << "Olvara Bridge: Partially Connected"
                             << 48;
    QTest::newRow("disconnected") << StatusIconState::Disconnected << "Olvara Bridge: Disconnected" << 3;
    QTest::newRow("disabled") << StatusIconState::Disabled << "Olvara Bridge: Disabled" << -1;
}

void TestStatusIcon::colourAndTooltip()
{
    QFETCH(StatusIconState, state);
    QFETCH(QString, tooltip);
    QFETCH(int, hue);
    QCOMPARE(StatusIconManager::tooltip(state), tooltip);
    // The glyph's centre pixel carries the state's colour.
    const QImage img = StatusIconManager::image(state, 180);
    QColor seen;
    for (int y = 0; y < img.height() && !seen.isValid(); ++y) {
        const QColor c = img.pixelColor(90, y);
        if (c.alpha() == 255)
            seen = c;
    }
    QVERIFY(seen.isValid());
    // Grey is judged by saturation below 30. Coloured states must land within 10 degrees of the
    // expected hue.
    if (hue < 0)
        QCOMPARE(seen.hsvSaturation() < 30, true);
    else
        QVERIFY(qAbs(seen.hsvHue() - hue) < 10);
}

void TestStatusIcon::outlinesAreFittedAndCentred_data()
{
    QTest::addColumn<QRectF>("outline");
    QTest::addColumn<QRectF>("fitted");
    // Outlines are scaled to fit a 14-unit box from 2 to 16 and centred. Wide 400x200 scales by
    // 14/400 to 14x7, and y is 2 + (14 - 7) / 2 = 5.5. Tall 10x40 scales by 14/40 to 3.5x14, and x
    // is 2 + (14 - 3.5) / 2 = 7.25.
    QTest::newRow("wide") << QRectF(100, 50, 400, 200) << QRectF(2, 5.5, 14, 7);
    QTest::newRow("tall") << QRectF(-20, -20, 10, 40) << QRectF(7.25, 2, 3.5, 14);
    QTest::newRow("square") << QRectF(0, 0, 1, 1) << QRectF(2, 2, 14, 14);
}

void TestStatusIcon::outlinesAreFittedAndCentred()
{
    QFETCH(QRectF, outline);
    QFETCH(QRectF, fitted);
    QPainterPath p;
    p.addRect(outline);
    const QRectF got = StatusIconManager::fittedPath(p).boundingRect();
    QCOMPARE(got.x(), fitted.x());
    QCOMPARE(got.y(), fitted.y());
    QCOMPARE(got.width(), fitted.width());
    QCOMPARE(got.height(), fitted.height());
    // The mark itself fills the box along its longer side.
    const QRectF mark = StatusIconManager::fittedPath(StatusIconManager::glyphOutline()).boundingRect();
    QVERIFY(qFuzzyCompare(std::max(mark.width(), mark.height()), 14.0));
}

void TestStatusIcon::withoutTrayNothingHappens()
{
    // A null tray is allowed; update then has nothing to set.
    StatusIconManager manager(nullptr);
    manager.update(StatusIconState::Connected); // must not crash
}

void TestStatusIcon::updateSetsTooltipAndIcon()
{
    QSystemTrayIcon tray;
    StatusIconManager manager(&tray);
    // Each update replaces the tooltip, and the icon must be non-empty.
    manager.update(StatusIconState::Disabled);
    QCOMPARE(tray.toolTip(), QStringLiteral("Olvara Bridge: Disabled"));
    QVERIFY(!tray.icon().isNull());
    manager.update(StatusIconState::PartiallyConnected);
    QCOMPARE(tray.toolTip(), QStringLiteral("Olvara Bridge: Partially Connected"));
}

// The attention mark stands in the top right corner, where the glyph leaves room, on every state.
void TestStatusIcon::waitingAgentsMarkTheIcon()
{
    for (StatusIconState state :
         {StatusIconState::Connected, StatusIconState::Disconnected, StatusIconState::Disabled}) {
        const QImage plain = StatusIconManager::image(state, 180);
        const QImage marked = StatusIconManager::image(state, 180, true);
        // (135, 45) is three quarters across and a quarter down in the 180-pixel image. It is
        // transparent without the mark and fully opaque, with a hue near 35, with it.
        QCOMPARE(plain.pixelColor(135, 45).alpha(), 0);
        const QColor mark = marked.pixelColor(135, 45);
        QVERIFY(mark.alpha() == 255 && qAbs(mark.hsvHue() - 35) < 10);
        // The glyph itself is drawn as before.
        QCOMPARE(marked.pixelColor(90, 150), plain.pixelColor(90, 150));
    }
    // A waiting count adds a second tooltip line naming it.
    QCOMPARE(StatusIconManager::tooltip(StatusIconState::Connected, 3),
             QStringLiteral("Olvara Bridge: Connected\n3 agents wait for permission"));
}

QTEST_MAIN(TestStatusIcon)
#include "tst_statusicon.moc"
