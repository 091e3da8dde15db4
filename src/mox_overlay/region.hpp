#pragma once

namespace merrowtalk::mox {

// A rectangle of the overlay page that takes mouse input, in the page's CSS pixels.
struct Region {
    double x = 0.0;
    double y = 0.0;
    double width = 0.0;
    double height = 0.0;

    bool operator==(const Region&) const = default;
};

} // namespace merrowtalk::mox
