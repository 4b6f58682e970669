// The tray icon's pictures, drawn by code for each pixel size so that edges stay on whole
// pixels at 16, 22, 32 and 48 pixels and on high-density screens alike.
#pragma once

#include <QIcon>
#include <QImage>
#include <vector>

#include "mavTrayProgress.h"

// The square pixel sizes each icon carries: the panel sizes of common desktops and their
// double-density versions.
const std::vector<int>& TrayImageSizes();

// Image `index` of the set at px × px pixels. An index outside the set gives the icon's
// standard picture, the product's own: a chat bubble with a magnifying glass.
QImage DrawTrayImage(int index, int px);

// The icon for `index`, with one picture drawn for each of TrayImageSizes().
QIcon TrayImage(int index);
