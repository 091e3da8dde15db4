// A whole page call, from its command name and JSON body to its answer: the bridge's checks of
// the name and the body, the origin's classification and the access check, the "plugin:x|y"
// split, the program's own commands' argument decoding (the overlay's records and actions, the
// install guard, …), the built-in groups and the notification, opener and HTTP plug-ins with
// their arguments. The input's first line names the calling window ("mox-overlay", otherwise
// "main"), the second the calling frame's origin (the asset server's when empty), the third the
// command; the rest is the body.
//
// Each input gets an application of its own on the headless backend of the tests, so that no
// call sees what an earlier one left. The program's command bodies are stand-ins that answer at
// once: the decoding is what is read here, not what the overlay or the update service then do.
// No update service is made, so the update commands answer that it is missing once they have
// read their arguments.
// The plug-ins are the program's; one call can reach no network (a request is only registered
// until a second call sends it) and no desktop (the backend's notification server and opener
// are records).
#include "app/command_bodies.hpp"
#include "app/dispatch.hpp"
#include "fuzz_support.hpp"
#include "plugins/http/http_plugin.hpp"
#include "plugins/notification.hpp"
#include "plugins/opener.hpp"
#include "support/test_app.hpp"

#include <chrono>
#include <memory>
#include <thread>
#include <type_traits>

using merrowtalk::fuzz::expect;
using namespace merrowtalk;

namespace {

template <class R>
R stand_in_answer() {
    if constexpr (std::is_same_v<R, Status>) {
        return {};
    } else {
        using Value = std::remove_cvref_t<decltype(std::declval<R&>().value())>;
        return Value{};
    }
}

std::shared_ptr<const app::CommandBodies> stand_in_bodies() {
    auto bodies = std::make_shared<app::CommandBodies>();
    bodies->replace_each([]<class Body>(std::string_view, std::type_identity<Body>) {
        return Body([](const auto&...) { return stand_in_answer<typename Body::result_type>(); });
    });
    return bodies;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const auto context = testing::make_test_context();
    static const auto bodies = stand_in_bodies();
    static const testing::TempDir data_dir;

    std::string_view text = fuzz::as_text(data, size);
    auto [label_line, after_label] = fuzz::first_line(text);
    auto [origin_line, after_origin] = fuzz::first_line(after_label);
    auto [command, body] = fuzz::first_line(after_origin);
    const std::string label = label_line == "mox-overlay" ? "mox-overlay" : "main";
    const std::string origin =
        origin_line.empty() ? std::string("http://localhost:44548") : std::string(origin_line);

    shell::Builder builder;
    // The HTTP client starts threads of its own, which cost more than the rest of the call; a
    // call reaches it only by naming it.
    if (command.starts_with("plugin:http|")) {
        builder.plugin(std::make_unique<plugins::http::HttpPlugin>());
    }
    builder.plugin(std::make_unique<plugins::NotificationPlugin>());
    builder.plugin(std::make_unique<plugins::OpenerPlugin>());
    builder.invoke_handler(app::make_invoke_handler(bodies));
    builder.worker_threads(1);
    testing::TestApp app(context, std::move(builder), data_dir.path());
    for (const char* name : {"main", "mox-overlay"}) {
        if (!app.handle().create_window(
                shell::WindowAttributes{.label = name, .url = "http://localhost:44548/"})) {
            std::abort();
        }
    }

    auto answer =
        app.backend().window(label)->call_async(std::string(command), std::string(body), origin);
    // Most calls answer at once; the update commands that run on a worker answer later.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!answer->has_value() && std::chrono::steady_clock::now() < deadline) {
        if (app.pump() == 0) {
            std::this_thread::sleep_for(std::chrono::microseconds(100));
        }
    }
    expect(answer->has_value(), "every call is answered");
    const auto& [ok, answer_text] = **answer;
    if (ok) {
        expect(!nlohmann::json::parse(answer_text, nullptr, false).is_discarded(),
               "a result is JSON");
    } else {
        expect(!answer_text.empty(), "a refusal says why");
    }
    return 0;
}
