#include "app/dispatch.hpp"
#include "app/handlers.hpp"
#include "mox_overlay/engine.hpp"
#include "support/test_app.hpp"

#include <atomic>
#include <benchmark/benchmark.h>
#include <cstdlib>
#include <iostream>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>

namespace merrowtalk::app {
namespace {

using nlohmann::json;

// Bodies that do nothing, so what is measured is the dispatcher: look-up, decoding, answer.
template <class R>
auto idle_body() {
    return [](const auto&...) -> R {
        if constexpr (std::is_same_v<R, Status>) {
            return {};
        } else if constexpr (std::is_same_v<R, Result<std::string>>) {
            return std::string("3f0c6a52-8f7e-4d0b-9a51-2b7c4e1d9f00");
        } else {
            using Value = std::remove_cvref_t<decltype(std::declval<R&>().value())>;
            return Value{};
        }
    };
}

CommandBodies idle_bodies() {
    CommandBodies b;
    b.replace_each([]<class Body>(std::string_view, std::type_identity<Body>) {
        return Body(idle_body<typename Body::result_type>());
    });
    return b;
}

constexpr const char* epoch = "3f0c6a52-8f7e-4d0b-9a51-2b7c4e1d9f00";

json message_json(int n) {
    return {{"roomId", "!room:example.org"},
            {"eventId", "$event" + std::to_string(n) + ":example.org"},
            {"roomName", "Room"},
            {"senderName", "Sender"},
            {"sequence", n},
            {"body", "A message body of ordinary length, sent with full text on."}};
}

// A typical call of each command, by its name.
struct TypicalCall {
    const char* window;
    json payload;
};

std::map<std::string_view, TypicalCall> typical_calls() {
    const json target = {
        {"roomId", "!room:example.org"}, {"eventId", "$e:example.org"}, {"sequence", 3}};
    json regions = json::array();
    for (int i = 0; i < 4; ++i) {
        regions.push_back({{"x", 10.0 * i}, {"y", 20.5}, {"width", 64}, {"height", 48.25}});
    }
    return {
        {"mox_begin_session", {"main", json::object()}},
        {"mox_clear_session", {"main", {{"epoch", epoch}}}},
        {"mox_snapshot", {"main", json::object()}},
        {"mox_sync_preferences",
         {"main",
          {{"epoch", epoch},
           {"preferences",
            {{"activity", "online"},
             {"testingMode", false},
             {"announce", true},
             {"alwaysVisible", false},
             {"fullText", true},
             {"restoreOnClick", true},
             {"kind", "mox"}}}}}},
        {"mox_publish_message", {"main", {{"epoch", epoch}, {"message", message_json(1)}}}},
        {"mox_reconcile",
         {"main",
          {{"epoch", epoch},
           {"removeTargets", json::array({target, target})},
           {"updates", json::array({message_json(2), message_json(3)})}}}},
        {"mox_action",
         {"mox-overlay", {{"epoch", epoch}, {"action", {{"type", "open"}, {"target", target}}}}}},
        {"mox_navigation_result",
         {"main", {{"epoch", epoch}, {"requestId", epoch}, {"result", "opened"}}}},
        {"mox_pause", {"main", {{"epoch", epoch}, {"until", 1714564800000}}}},
        {"mox_hit_regions",
         {"mox-overlay", {{"epoch", epoch}, {"regions", regions}, {"walkOffset", -12.5}}}},
        {"mox_overlay_ready", {"mox-overlay", {{"epoch", epoch}, {"revision", 42}}}},
        {"mox_overlay_error", {"mox-overlay", json::object()}},
        {"mox_retry_overlay", {"main", json::object()}},
        {"mox_start_drag", {"mox-overlay", {{"epoch", epoch}}}},
        {"mox_finish_drag", {"mox-overlay", {{"epoch", epoch}}}},
        {"mox_reset_position", {"main", json::object()}},
        {"mox_test_notification", {"main", json::object()}},
        {"desktop_update_snapshot", {"main", json::object()}},
        {"desktop_update_check", {"main", json::object()}},
        {"desktop_update_download", {"main", {{"candidateId", epoch}}}},
        {"desktop_update_set_preferences",
         {"main", {{"autoCheck", true}, {"deferVersion", "1.11.0"}}}},
        {"desktop_update_prepare_install",
         {"main",
          {{"candidateId", epoch},
           {"guard", {{"status", "blocked"}, {"codes", json::array({"call", "draft"})}}}}}},
        {"desktop_update_install", {"main", {{"ticketId", epoch}}}},
    };
}

// An application on the headless backend with both pages open and an update service.
struct Bench {
    Bench() {
        for (const char* label : {"main", "mox-overlay"}) {
            shell::WindowAttributes attributes;
            attributes.label = label;
            attributes.url = "http://localhost:44548/index.html";
            if (!app.handle().create_window(attributes)) {
                std::cerr << "cannot open " << label << '\n';
                std::abort();
            }
        }
        mox::create_engine(app.handle(), app::chat_window_hooks());
        (void)app.handle().manage(std::make_shared<updates::DesktopUpdateService>(
            app.handle(), app.data_dir() / "desktop-update-state.json",
            std::make_shared<std::atomic<bool>>(false), updates::ServiceState{},
            updates::UpdateServiceOptions{}));
    }

    testing::TestApp app;
    CommandBodies bodies = idle_bodies();
};

// One call of one command, decoded and answered with an idle body, straight into the
// dispatcher (no bridge, no access check). The two asynchronous commands include the hop to a
// worker and back.
void BM_Dispatch(benchmark::State& state) {
    const auto index = static_cast<std::size_t>(state.range(0));
    const std::string command(command_names[index]);
    state.SetLabel(command);
    Bench bench;
    const TypicalCall call = typical_calls().at(command_names[index]);
    auto window = bench.app.handle().get_window(call.window);
    std::atomic<int> answered{0};
    shell::Invoke invoke{*window, call.window, command, call.payload, {}};
    // Only the asynchronous commands take the call apart; the others leave it to reuse.
    const bool consumed = command == "desktop_update_check" || command == "desktop_update_download";
    for (auto _ : state) {
        if (consumed) {
            invoke.command = command;
            invoke.args = call.payload;
        }
        invoke.responder = shell::Responder([&answered](bool ok, std::string text) {
            benchmark::DoNotOptimize(text);
            answered.fetch_add(ok ? 1 : 1000000);
        });
        if (!dispatch_command(bench.app.handle(), invoke, bench.bodies)) {
            state.SkipWithError("not handled");
            break;
        }
        while (answered.load() == 0) {
            std::this_thread::yield();
        }
        if (answered.exchange(0) != 1) {
            state.SkipWithError("the call was rejected");
            break;
        }
    }
}
BENCHMARK(BM_Dispatch)->DenseRange(0, static_cast<int>(command_names.size()) - 1);

// A page's mox_hit_regions call with N regions: the one call the overlay makes per render.
void BM_DecodeHitRegions(benchmark::State& state) {
    Bench bench;
    json regions = json::array();
    for (std::int64_t i = 0; i < state.range(0); ++i) {
        regions.push_back(i % 2 == 0 ? json{{"x", 1.5}, {"y", 2}, {"width", 30}, {"height", 40}}
                                     : json::array({1.5, 2, 30, 40}));
    }
    const json payload = {{"epoch", epoch}, {"regions", regions}, {"walkOffset", 3.25}};
    auto window = bench.app.handle().get_window("mox-overlay");
    shell::Invoke invoke{*window, "mox-overlay", "mox_hit_regions", payload, {}};
    for (auto _ : state) {
        invoke.responder =
            shell::Responder([](bool, std::string text) { benchmark::DoNotOptimize(text); });
        benchmark::DoNotOptimize(dispatch_command(bench.app.handle(), invoke, bench.bodies));
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_DecodeHitRegions)->Arg(1)->Arg(64)->Arg(8192);

// Page calls of mox_pause, one after another, through the headless backend's "main" window of an
// application with `handler`.
template <class Handler>
void run_page_calls(benchmark::State& state, Handler handler, bool with_engine) {
    testing::TestApp app(testing::make_test_context(), [&handler] {
        shell::Builder builder;
        builder.invoke_handler(std::move(handler));
        return builder;
    }());
    shell::WindowAttributes attributes;
    attributes.label = "main";
    attributes.url = "http://localhost:44548/index.html";
    if (!app.handle().create_window(attributes)) {
        state.SkipWithError("cannot open main");
        return;
    }
    if (with_engine) {
        mox::create_engine(app.handle(), app::chat_window_hooks());
    }
    const std::string body = json{{"epoch", epoch}, {"until", 1714564800000}}.dump();
    auto page = app.backend().window("main");
    for (auto _ : state) {
        auto answer = page->call("mox_pause", body);
        if (!answer.first) {
            state.SkipWithError(answer.second.c_str());
            break;
        }
        benchmark::DoNotOptimize(answer);
    }
}

// The whole path of a page call with the program's bodies: the bridge parses the text, checks
// access, and the dispatcher decodes and runs mox_pause on the Engine.
void BM_PageCallPause(benchmark::State& state) {
    run_page_calls(state, invoke_handler, true);
}
BENCHMARK(BM_PageCallPause);

// The native side of one page call through the headless backend: the bridge takes the text,
// checks access, and the dispatcher decodes and runs an idle mox_pause body.
void BM_PageCallTrivial(benchmark::State& state) {
    run_page_calls(state, make_invoke_handler(std::make_shared<CommandBodies>(idle_bodies())),
                   false);
}
BENCHMARK(BM_PageCallTrivial);

} // namespace
} // namespace merrowtalk::app
