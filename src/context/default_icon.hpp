#pragma once

#include "context/app_context.hpp"

#include <optional>

namespace merrowtalk::context {

// The program's own icon, decoded to RGBA; none when it cannot be decoded.
std::optional<RgbaImage> load_default_window_icon();

} // namespace merrowtalk::context
