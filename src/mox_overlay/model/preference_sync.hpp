#pragma once

#include "mox_overlay/model/overlay_model.hpp"

#include <string_view>

namespace merrowtalk::mox {

// Keeps only the mascot kinds the program knows ("mox", "business-mox"); without one, or with
// announce off, every announcing flag goes off. Activity and testing mode stay as sent.
[[nodiscard]] Preferences normalize_preferences(Preferences preferences);

struct PreferenceSyncOutcome {
    bool accepted = false; // the epoch matched; the caller requests a sync
    bool hide = false;     // full text went from on to off: the overlay window hides at once
};

// Stores the chat page's preferences. The epoch is compared as given, so the empty text passes
// while no session exists (and then nothing is stored). Turning announcing off empties the queue
// and what hangs on it; turning full text off drops every body.
PreferenceSyncOutcome sync_preferences(OverlayModel& model, std::string_view epoch,
                                       Preferences preferences);

} // namespace merrowtalk::mox
