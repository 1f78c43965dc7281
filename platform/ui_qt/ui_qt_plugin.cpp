// ui_qt_plugin.cpp: the entry of the plugin veldr-ui-qt.so that the UI seam
// looks up after loading it.
#include "ui_qt/ui_qt.h"

extern "C" __attribute__((visibility("default"))) const plt::PltUi* veldr_ui_open() {
  return plt::PLT_QtUi();
}
