// ui_qt.h: the windowed implementation of the UI seam on Qt 6 Widgets. It
// lives in the plugin veldr-ui-qt.so, which the seam loads at run time; its
// tests link it directly.
#pragma once

#include "platform/ui.h"

namespace plt {

// The implementation, or null when this process cannot show widgets (no
// display to connect to, or a toolkit application that has no widgets).
// The first call starts the toolkit's application object when the process
// has none.
const PltUi* PLT_QtUi();

// Pixels of a dialog-unit rectangle in the font dialogs are shown with.
int PLT_QtUnitsToPixelsX(int units);
int PLT_QtUnitsToPixelsY(int units);

}  // namespace plt
