/*
 * Brings the chat page's preferences into a consistent form and applies them to the model.
 * Normalizing comes before the comparison with the stored preferences, so the check, the clearing
 * and the storing all work on the same form. A change raises the revision once, however much it
 * clears.
 */
#include "mox_overlay/model/preference_sync.hpp"

namespace merrowtalk::mox {

Preferences normalize_preferences(Preferences preferences) {
    if (preferences.kind && *preferences.kind != "mox" && *preferences.kind != "business-mox") {
        preferences.kind.reset();
    }
    // An unknown kind was reset above, so kind "cat" with announce on counts as not announcing and
    // loses all four flags.
    const bool announcing = preferences.kind.has_value() && preferences.announce;
    if (!announcing) {
        preferences.announce = false;
        preferences.always_visible = false;
        preferences.full_text = false;
        preferences.restore_on_click = false;
    }
    return preferences;
}

PreferenceSyncOutcome sync_preferences(OverlayModel& model, std::string_view epoch,
                                       Preferences preferences) {
    PreferenceSyncOutcome outcome;
    if (epoch != model.epoch) {
        return outcome;
    }
    outcome.accepted = true;
    // Both flags are read before the move and the store below overwrite their sources.
    const bool old_full_text = model.preferences.full_text;
    const bool sent_full_text = preferences.full_text;
    if (!epoch.empty()) {
        Preferences normalized = normalize_preferences(std::move(preferences));
        // Equal preferences clear nothing and leave the revision as it is.
        if (normalized != model.preferences) {
            if (!normalized.announce) {
                // The seen pairs stay: messages already announced are not announced again.
                model.room_queue.clear();
                model.pinned.reset();
                model.pending_navigation.reset();
                model.overflowed = false;
                model.test_notification = false;
                model.hidden_by_user = false;
                model.shown_by_user = false;
                model.navigation_failed = false;
            }
            if (!normalized.full_text) {
                model.remove_all_bodies();
            }
            model.preferences = std::move(normalized);
            ++model.revision;
        }
    }
    outcome.hide = old_full_text && !sent_full_text;
    return outcome;
}

} // namespace merrowtalk::mox
