// What a progress report shows on the tray icon. A delete reports its progress once per message,
// hundreds of thousands of times, while the icon has ten progress pictures and a hint in steps
// of five per cent: only a report that changes one of them needs to reach the main thread.
#pragma once

#include <optional>
#include <string>

// Delete progress is shown in this many steps.
inline constexpr int PROGRESS_ICON_COUNT = 10;
// 0: available, 1: busy, 2 .. 11: delete progress, one step each.
inline constexpr int TRAY_IMAGE_COUNT = PROGRESS_ICON_COUNT + 2;

struct TTrayProgressView {
    std::optional<int> image;         // the image to select; none: the image stays
    std::optional<std::string> hint;  // the hint to set; none: the hint stays
};

// "delete" (any letter case) selects one of the progress images for percent × 0.95 and
// "deletenimbo" the icon's standard image, at 100 per cent; other kinds select nothing and
// count as 0 per cent. The hint "Delete <n>% complete" is set when the whole per cent n is a
// multiple of five.
TTrayProgressView TrayProgressView(const std::string& kind, double percent);
