#pragma once

#include "app/dispatch.hpp"
#include "app/handlers.hpp"
#include "mox_overlay/engine.hpp"
#include "mox_overlay/labels.hpp"
#include "support/test_app.hpp"

#include <gtest/gtest.h>
#include <string>
#include <utility>
#include <vector>

namespace merrowtalk::mox::fixtures {

// A headless application with the Engine created and the two pages open and listening to
// "mox://state", as after start-up.
class OverlayApp : public ::testing::Test {
protected:
    OverlayApp() { create_engine(handle(), app::chat_window_hooks()); }

    shell::AppHandle handle() const { return app_.handle(); }
    merrowtalk::testing::HeadlessBackend& backend() { return app_.backend(); }
    std::shared_ptr<Engine> engine() const { return engine_of(handle()); }

    // Opens a window with `label` whose page listens to "mox://state" when asked to.
    shell::Window open(const std::string& label, bool listen = true) {
        shell::WindowAttributes attributes;
        attributes.label = label;
        attributes.url = "http://localhost:44548/index.html";
        auto window = handle().create_window(attributes);
        EXPECT_TRUE(window.ok()) << (window.ok() ? "" : window.error());
        if (listen) {
            const auto answer = backend().window(label)->call(
                "plugin:event|listen", R"({"event":"mox://state","handler":1})");
            EXPECT_TRUE(answer.first) << answer.second;
        }
        return window.value();
    }

    // The "mox://state" payloads that the page in `label` has received so far.
    std::vector<std::string> states(const std::string& label) {
        std::vector<std::string> out;
        if (auto window = backend().window(label)) {
            for (const auto& [event, payload] : window->delivered) {
                if (event == state_event) {
                    out.push_back(payload);
                }
            }
        }
        return out;
    }

    // Calls `command` as the page in `window` would reach it after the access check: through the
    // program's dispatcher, window rule included. Answers (ok, JSON result or error text).
    std::pair<bool, std::string> dispatch(const shell::Window& window, std::string command,
                                          nlohmann::json args = nlohmann::json::object()) {
        std::optional<std::pair<bool, std::string>> answer;
        shell::Invoke invoke{window, window.label(), std::move(command), std::move(args),
                             shell::Responder([&](bool ok, std::string text) {
                                 answer.emplace(ok, std::move(text));
                             })};
        EXPECT_TRUE(app::dispatch_command(handle(), invoke));
        backend().pump();
        return answer.value_or(std::pair<bool, std::string>(false, "no answer"));
    }

    std::uint64_t revision() const { return engine()->lock()->model.revision; }

    // Raises the revision behind the commands' back, so that the next sync, and only a sync,
    // emits: a way to see whether a call requested one.
    void change_unseen() { ++engine()->lock()->model.revision; }

    merrowtalk::testing::TestApp app_;
};

} // namespace merrowtalk::mox::fixtures
