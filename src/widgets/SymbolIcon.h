#pragma once

// Named symbols of the views ("arrow.clockwise", "checkmark.circle.fill", ...) as icons: the desktop
// theme's icon when it has one, else a glyph drawn here, so a bare system still shows every symbol.

#include "detection/ModelRecommendation.h"

#include <QColor>
#include <QIcon>
#include <QPixmap>
#include <QString>

class SymbolIcon
{
public:
    // The theme icon name that stands for a symbol ("" when there is none).
    static QString themeName(const QString &symbol);
    // The theme's icon when `colour` is invalid and the theme has one; else the drawn glyph in
    // `colour` (the palette's text colour when invalid).
    static QIcon icon(const QString &symbol, const QColor &colour = {});
    static QPixmap pixmap(const QString &symbol, int size, const QColor &colour = {});
    // Always the drawn glyph (also used when the theme lacks the icon).
    static QPixmap drawn(const QString &symbol, int size, const QColor &colour);

    // The symbols of a model's speed and cost tiers, as the model lists show them.
    static QString forSpeedTier(ModelRecommendation::SpeedTier tier);
    static QString forCostTier(ModelRecommendation::CostTier tier);
};
