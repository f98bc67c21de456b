#pragma once

// How plainly a control shows that it has the keyboard focus: the pixels of the window where the
// control stands, with the focus on it and with the focus elsewhere, compared one by one at the
// contrast ratio a person's eye needs (3:1).

#include <QApplication>
#include <QImage>
#include <QWidget>

#include <algorithm>
#include <cmath>

namespace FocusRing {

inline double luminance(QRgb rgb)
{
    const auto channel = [](int c) {
        const double v = c / 255.0;
        return v <= 0.03928 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4);
    };
    return 0.2126 * channel(qRed(rgb)) + 0.7152 * channel(qGreen(rgb)) + 0.0722 * channel(qBlue(rgb));
}

inline double contrast(QRgb a, QRgb b)
{
    const double la = luminance(a), lb = luminance(b);
    return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

// The pixels where `stop` stands that differ at 3:1 or more between `stop` having the focus and
// `other` having it (none: no control), as the window shows them (over what lies beneath the control).
inline int strongPixels(QWidget *stop, QWidget *other, bool *changed = nullptr)
{
    QWidget *window = stop->window();
    const auto shown = [window, stop] {
        return window->grab(QRect(stop->mapTo(window, QPoint(0, 0)), stop->size())).toImage();
    };
    stop->setFocus(Qt::TabFocusReason);
    QCoreApplication::processEvents();
    const QImage focused = shown();
    if (other)
        other->setFocus(Qt::TabFocusReason);
    else
        stop->clearFocus();
    QCoreApplication::processEvents();
    const QImage unfocused = shown();
    if (changed)
        *changed = focused != unfocused;
    int strong = 0;
    for (int y = 0; y < focused.height(); ++y) {
        for (int x = 0; x < focused.width(); ++x)
            strong += contrast(focused.pixel(x, y), unfocused.pixel(x, y)) >= 3.0;
    }
    return strong;
}

// Whether the focus shows plainly: at least a line's worth of such pixels round the control.
inline bool plain(QWidget *stop, QWidget *other)
{
    return strongPixels(stop, other) >= stop->width() + stop->height();
}

} // namespace FocusRing
