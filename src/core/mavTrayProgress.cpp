#include "mavTrayProgress.h"

#include <algorithm>
#include <cmath>

TTrayProgressView TrayProgressView(const std::string& kind, double percent) {
    std::string k = kind;
    for (char& c : k)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    // Below nothing and beyond any sense count as the nearest sensible value.
    const double p = std::isfinite(percent) ? std::clamp(percent, 0.0, 1e6) : 0.0;
    TTrayProgressView view;
    double realPercent = 0;
    if (k == "delete") {
        realPercent = p * 0.95;
        int step = static_cast<int>(std::floor(realPercent / 100 * PROGRESS_ICON_COUNT));
        step = std::min(step, TRAY_IMAGE_COUNT - 1);
        view.image = step + 2;
    } else if (k == "deletenimbo") {
        realPercent = 100;
        view.image = PROGRESS_ICON_COUNT + 2;
    }
    const long whole = static_cast<long>(std::floor(realPercent));
    if (whole % 5 == 0)
        view.hint = "Delete " + std::to_string(whole) + "% complete";
    return view;
}
