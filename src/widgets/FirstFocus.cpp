/*
 * Picks the control that gets the keyboard focus when a view appears, in three passes: editable
 * text fields in Tab order, then the default button, then any control that takes Tab. Each pass
 * looks only at enabled widgets inside the view that are shown within its window.
 */
#include "widgets/FirstFocus.h"

#include <QLineEdit>
#include <QPushButton>

namespace FirstFocus {

void apply(QWidget *view)
{
    const auto shown = [view](const QWidget *widget) {
        return widget->isVisibleTo(view->window()) && widget->isEnabled();
    };
    // The focus chain runs through the whole window and loops back on itself, so the walk stops on
    // returning to the view, and each pass keeps only the view's own descendants.
    for (QWidget *widget = view->nextInFocusChain(); widget && widget != view;
         widget = widget->nextInFocusChain()) {
        auto *field = qobject_cast<QLineEdit *>(widget);
        if (field && view->isAncestorOf(field) && shown(field) && !field->isReadOnly()) {
            field->setFocus(Qt::OtherFocusReason);
            return;
        }
    }
    // findChildren lists children in tree order, not Tab order, so with several default buttons
    // the first one in the tree wins.
    for (QPushButton *button : view->findChildren<QPushButton *>()) {
        if (button->isDefault() && shown(button)) {
            button->setFocus(Qt::OtherFocusReason);
            return;
        }
    }
    for (QWidget *widget = view->nextInFocusChain(); widget && widget != view;
         widget = widget->nextInFocusChain()) {
        if (view->isAncestorOf(widget) && shown(widget) && (widget->focusPolicy() & Qt::TabFocus)) {
            widget->setFocus(Qt::OtherFocusReason);
            return;
        }
    }
}

} // namespace FirstFocus
