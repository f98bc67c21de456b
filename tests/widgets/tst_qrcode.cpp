/*
 * Checks that generateQRCode returns an image of exactly the requested 200 by 200 pixels, for both
 * a two-character text and a 600-character one, and that diagonal samples every seventh pixel are
 * pure black or white.
 */
#include "widgets/QRCode.h"

#include <QTest>

class TestQRCode : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void imageHasTheAskedSize();
};

void TestQRCode::imageHasTheAskedSize()
{
    for (const QString &text : {QStringLiteral("{}"), QString(600, QLatin1Char('x'))}) {
        const auto image = generateQRCode(text, 200);
        QVERIFY(image);
        QCOMPARE(image->size(), QSize(200, 200));
        // Only black and white: modules are drawn without smoothing.
        for (int i = 0; i < 200; i += 7)
            QVERIFY(image->pixelColor(i, i) == Qt::black || image->pixelColor(i, i) == Qt::white);
    }
}

QTEST_MAIN(TestQRCode)
#include "tst_qrcode.moc"
