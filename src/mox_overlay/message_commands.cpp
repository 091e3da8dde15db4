/*
 * Carries the chat page's message commands into the model. Each one edits the model under the
 * Engine's lock and asks for a sync afterwards, whether or not anything changed.
 */
#include "mox_overlay/message_commands.hpp"

#include "mox_overlay/engine.hpp"
#include "mox_overlay/model/message_intake.hpp"
#include "shell/app.hpp"
#include "support/clock.hpp"

namespace merrowtalk::mox {

Status mox_publish_message(const shell::Window&, const shell::AppHandle& app,
                           std::string_view epoch, Message message) {
    {
        const auto engine = engine_of(app);
        auto state = engine->lock();
        publish_message(state->model, epoch, std::move(message), support::now_millis());
    }
    // The block above has ended, so the Engine is unlocked before the sync is requested.
    request_sync(app);
    return {};
}

Status mox_reconcile(const shell::Window&, const shell::AppHandle& app, std::string_view epoch,
                     const std::vector<Target>& remove_targets, std::vector<Message> updates) {
    {
        const auto engine = engine_of(app);
        auto state = engine->lock();
        (void)reconcile_messages(state->model, epoch, remove_targets, std::move(updates));
    }
    request_sync(app);
    return {};
}

} // namespace merrowtalk::mox
