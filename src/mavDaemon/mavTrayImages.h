// The tray icon's pictures, drawn by code for each pixel size so that edges stay on whole
// pixels at 16, 22, 32 and 48 pixels and on high-density screens alike.
#pragma once

#include <QIcon>
#include <QImage>
#include <vector>

// Delete progress is shown in this many steps.
inline constexpr int PROGRESS_ICON_COUNT = 10;
// 0: available, 1: busy, 2 .. 11: delete progress, one step each.
inline constexpr int TRAY_IMAGE_COUNT = PROGRESS_ICON_COUNT + 2;

// The square pixel sizes each icon carries: the panel sizes of common desktops and their
// double-density versions.
const std::vector<int>& TrayImageSizes();

// Image `index` of the set at px × px pixels. An index outside the set gives the icon's
// standard picture, the product's own: a chat bubble with a magnifying glass.
QImage DrawTrayImage(int index, int px);

// The icon for `index`, with one picture drawn for each of TrayImageSizes().
QIcon TrayImage(int index);
