#pragma once

// Where the keyboard focus lands when a view comes on screen: its first text field, or its default
// button where it has no field.

class QWidget;

namespace FirstFocus {

// Focuses the first enabled text field shown in `view` (Tab order), else its enabled default button,
// else its first control that takes Tab.
void apply(QWidget *view);

} // namespace FirstFocus
