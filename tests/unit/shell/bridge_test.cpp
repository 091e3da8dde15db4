/*
 * Checks how a page's call reaches native code and what answer it gets. HeadlessWindow::call plays
 * the page: it sends a command, a JSON body and the page's address, and returns a success flag
 * with the answer text. An own command passes a check of its name, then the ACL, then the parsing
 * of its body, before it reaches the invoke handler; names with a "plugin:" prefix go to built-in
 * groups or registered plug-ins. Events travel the other way and are read from a window's
 * delivered list after pump().
 */
#include "support/test_app.hpp"

#include <chrono>
#include <gtest/gtest.h>
#include <stdexcept>
#include <thread>

namespace merrowtalk::shell {
namespace {

using testing::HeadlessWindow;
using testing::TestApp;

// Both the address the windows load and the one calls are admitted from. The port counts: the same
// host on 44549 is refused.
constexpr const char* asset_origin = "http://localhost:44548";

// Gives each test an app with two windows whose pages share one origin. Where one window is
// admitted and the other refused for the same command, the label makes the difference.
class Bridge : public ::testing::Test {
protected:
    Bridge() {
        // EXPECT and not ASSERT, because the ASSERT macros return from the function, which a
        // constructor does not allow.
        EXPECT_TRUE(
            app.handle().create_window(WindowAttributes{.label = "main", .url = asset_origin}));
        EXPECT_TRUE(app.handle().create_window(WindowAttributes{
            .label = "mox-overlay", .url = std::string(asset_origin) + "/mox-overlay.html"}));
        main = app.backend().window("main");
        overlay = app.backend().window("mox-overlay");
    }

    TestApp app;
    std::shared_ptr<HeadlessWindow> main;
    std::shared_ptr<HeadlessWindow> overlay;
};

struct CallCase {
    const char* window;
    const char* command;
    // A std::string because some bodies contain a NUL byte, where a C string would end. Those rows
    // give the length by hand: seven characters of JSON, the NUL and seven of "garbage" make 15.
    std::string body;
    const char* origin;
    bool ok;
    std::string answer;
};

TEST_F(Bridge, ChecksRoutesAndRejectsBadRequests) {
    // The rows fix the order of the checks as well as the texts. "mox snapshot" fails as a
    // malformed name, while "MOX_SNAPSHOT" is well formed and fails at the ACL. The 10000-deep and
    // 33 MiB bodies appear twice: with a refused command the ACL text comes back, with an admitted
    // one the depth or size error does. A bad body of an admitted command is reported before the
    // absent handler is.
    const CallCase cases[] = {
        // Admitted own commands reach the invoke handler, of which there is none yet.
        {"main", "mox_snapshot", "{}", asset_origin, false, "command mox_snapshot not found"},
        {"mox-overlay", "mox_snapshot", "{}", asset_origin, false,
         "command mox_snapshot not found"},
        // Refusals come before anything else runs.
        {"main", "mox_start_drag", "{}", asset_origin, false,
         "Command mox_start_drag not allowed by ACL"},
        {"mox-overlay", "desktop_update_check", "{}", asset_origin, false,
         "Command desktop_update_check not allowed by ACL"},
        {"main", "mox_snapshot", "{}", "http://localhost:44549", false,
         "Command mox_snapshot not allowed by ACL"},
        {"main", "mox_snapshot", R"({"origin":"http://localhost:44548"})", "https://evil.example",
         false, "Command mox_snapshot not allowed by ACL"},
        {"main", "MOX_SNAPSHOT", "{}", asset_origin, false,
         "Command MOX_SNAPSHOT not allowed by ACL"},
        {"mox-overlay", "plugin:event|emit", R"({"event":"x"})", asset_origin, false,
         "Command plugin:event|emit not allowed by ACL"},
        // Whatever the body of a refused call, the refusal is the answer: it is never parsed.
        {"main", "mox_start_drag", "not json", asset_origin, false,
         "Command mox_start_drag not allowed by ACL"},
        {"main", "mox_start_drag", std::string(10000, '[') + std::string(10000, ']'), asset_origin,
         false, "Command mox_start_drag not allowed by ACL"},
        {"main", "mox_start_drag", "{\"a\":\"" + std::string(33u << 20, 'x') + "\"}", asset_origin,
         false, "Command mox_start_drag not allowed by ACL"},
        // Built-in groups the shell does not carry out, and plug-ins that are not registered.
        {"main", "plugin:window|set_always_on_top", "{}", asset_origin, false,
         "command plugin:window|set_always_on_top is not supported by this shell"},
        {"main", "plugin:app|app_hide", "{}", asset_origin, false,
         "command plugin:app|app_hide is not supported by this shell"},
        {"main", "plugin:http|fetch", "{}", asset_origin, false, "plugin http not found"},
        // Malformed requests.
        {"main", "mox_snapshot", "not json", asset_origin, false,
         "invalid request: the arguments are not JSON"},
        {"main", "mox_snapshot", std::string("{\"a\":1}\0garbage", 15), asset_origin, false,
         "invalid request: the arguments are not JSON"},
        // A NUL byte inside a text, bare or behind a backslash, is no JSON either.
        {"main", "mox_snapshot", std::string("{\"a\":\"x\0y\"}", 11), asset_origin, false,
         "invalid request: the arguments are not JSON"},
        {"main", "mox_snapshot", std::string("{\"a\":\"\\\0\"}", 10), asset_origin, false,
         "invalid request: the arguments are not JSON"},
        {"main", "mox_snapshot", "[1,2]", asset_origin, false,
         "invalid request: the arguments must be a JSON object"},
        {"main", "mox_snapshot", std::string(10000, '[') + std::string(10000, ']'), asset_origin,
         false, "invalid request: the arguments are nested too deeply"},
        {"main", "mox_snapshot", "{\"a\":\"" + std::string(33u << 20, 'x') + "\"}", asset_origin,
         false, "invalid request: the arguments are too large"},
        {"main", "", "{}", asset_origin, false, "invalid request: malformed command name"},
        {"main", "mox snapshot", "{}", asset_origin, false,
         "invalid request: malformed command name"},
        {"main", "plugin:event|listen", R"({"event":"bad event"})", asset_origin, false,
         "invalid args `event` for command `listen`: expected a valid event name"},
    };
    for (const auto& c : cases) {
        auto window = std::string(c.window) == "main" ? main : overlay;
        auto [ok, answer] = window->call(c.command, c.body, c.origin);
        EXPECT_EQ(ok, c.ok) << c.window << " " << c.command;
        EXPECT_EQ(answer, c.answer) << c.window << " " << c.command;
    }
}

TEST_F(Bridge, OwnCommandsReachTheInvokeHandlerWithTheCallingWindow) {
    Builder builder;
    // Echoes the caller's label and its parsed arguments, so that the answer shows what the
    // handler was given.
    builder.invoke_handler([](const AppHandle&, Invoke invoke) {
        invoke.responder.resolve(
            nlohmann::json{{"window", invoke.window.label()}, {"args", invoke.args}});
    });
    // The fixture's app was built without a handler, and a handler can only be given through the
    // builder, so this test needs an app of its own.
    TestApp t(testing::make_test_context(), std::move(builder));
    ASSERT_TRUE(t.handle().create_window(WindowAttributes{.label = "main", .url = asset_origin}));
    // The address carries a path and a query and is still admitted: the comparison is with the
    // origin, not the whole address.
    auto [ok, answer] = t.backend().window("main")->call("mox_snapshot", R"({"k":1})",
                                                         "http://localhost:44548/x?y");
    EXPECT_TRUE(ok);
    // nlohmann::json keeps object keys sorted, so "args" comes before "window" although the
    // handler wrote them the other way round.
    EXPECT_EQ(answer, R"({"args":{"k":1},"window":"main"})");
}

TEST_F(Bridge, ListenersReceiveEmittedEventsAsDataUntilTheyUnlisten) {
    // On success the answer is the listener's id, which is needed later to unlisten.
    auto [ok, id] = overlay->call("plugin:event|listen", R"({"event":"mox://state","handler":0})");
    ASSERT_TRUE(ok) << id;

    ASSERT_TRUE(
        app.handle().emit_to("mox-overlay", "mox://state", nlohmann::json{{"revision", 3}}));
    // Emitting to a window that has no listener still succeeds; the event is just not delivered
    // there.
    ASSERT_TRUE(app.handle().emit_to("main", "mox://state", nlohmann::json{{"revision", 3}}));
    app.pump();
    ASSERT_EQ(overlay->delivered.size(), 1u);
    EXPECT_EQ(overlay->delivered[0],
              std::make_pair(std::string("mox://state"), std::string(R"({"revision":3})")));
    EXPECT_TRUE(main->delivered.empty()) << "main did not listen";

    auto [unlisten_ok, unlisten_answer] =
        overlay->call("plugin:event|unlisten", R"({"event":"mox://state","eventId":)" + id + "}");
    ASSERT_TRUE(unlisten_ok) << unlisten_answer;
    ASSERT_TRUE(app.handle().emit_to("mox-overlay", "mox://state", nlohmann::json(1)));
    app.pump();
    // Still the one delivery from before: the second emit succeeded but found no listener.
    EXPECT_EQ(overlay->delivered.size(), 1u);
}

TEST_F(Bridge, PagesEmitToOtherWindows) {
    ASSERT_TRUE(overlay->call("plugin:event|listen", R"({"event":"ping","handler":0})").first);
    // The grant is one-sided: main may emit to the overlay, while the overlay's own emit is
    // refused in the table of bad requests.
    auto [ok, answer] = main->call("plugin:event|emit_to",
                                   R"({"target":"mox-overlay","event":"ping","payload":{"n":1}})");
    ASSERT_TRUE(ok) << answer;
    app.pump();
    ASSERT_EQ(overlay->delivered.size(), 1u);
    // The listener gets the payload alone, without the target or event name that wrapped it in the
    // call.
    EXPECT_EQ(overlay->delivered[0].second, R"({"n":1})");
}

// A plug-in that answers every call with the scope it was given.
class ScopeRecorder final : public Plugin {
public:
    explicit ScopeRecorder(std::string name) : name_(std::move(name)) {}
    std::string name() const override { return name_; }
    Status start(const AppHandle&) override { return {}; }
    // Returns true on both paths, since the plug-in answers whatever command it is handed.
    bool invoke(const AppHandle&, Invoke& invoke) override {
        // A null scope means that no scope came with the call. It gets an answer of its own so
        // that it can't be mistaken for a scope with empty lists.
        if (!invoke.scope) {
            invoke.responder.resolve(nlohmann::json("no scope"));
            return true;
        }
        // Starts as an explicit array because a default json value is null, and an empty list
        // would then be answered as null instead of [].
        nlohmann::json allow = nlohmann::json::array();
        for (const auto& value : invoke.scope->allow) {
            allow.push_back(value);
        }
        invoke.responder.resolve(nlohmann::json{{"allow", allow}, {"deny", invoke.scope->deny}});
        return true;
    }

private:
    std::string name_;
};

TEST(BridgeScopes, PluginCallsCarryTheScopeOfTheirAdmittingGrants) {
    Builder builder;
    // The names decide the routing: the part between "plugin:" and "|" picks the plug-in that is
    // called.
    for (const char* name : {"http", "opener", "notification"}) {
        builder.plugin(std::make_unique<ScopeRecorder>(name));
    }
    TestApp t(testing::make_test_context(), std::move(builder));
    ASSERT_TRUE(t.handle().create_window(WindowAttributes{.label = "main", .url = asset_origin}));
    auto main = t.backend().window("main");

    const std::string host = t.handle().context().config.update_host;
    // In nlohmann's braces a list made up of key and value pairs becomes an object, so each inner
    // group is an object with one "url" and the outer list is an array of two.
    const nlohmann::json update_host = {{{"url", "https://" + host + "/*"}},
                                        {{"url", "https://www." + host + "/*"}}};
    // The asset server's pages meet the local grant (scope 1) and the remote one (scope 6).
    nlohmann::json both = update_host;
    // Two entries followed by the same two make four. The lists of the admitting grants are joined
    // in order, and duplicates are kept.
    both.insert(both.end(), update_host.begin(), update_host.end());

    auto [ok, answer] = main->call("plugin:http|fetch", "{}");
    ASSERT_TRUE(ok) << answer;
    // Compared as parsed JSON, so neither spacing nor key order matters. The deny list must be an
    // empty array, not null.
    EXPECT_EQ(nlohmann::json::parse(answer),
              (nlohmann::json{{"allow", both}, {"deny", nlohmann::json::array()}}));

    // Another command of the same plug-in arrives with the same joined list. std::tie assigns to
    // the variables of the first call, so each answer has to be checked before the next call
    // overwrites it.
    std::tie(ok, answer) = main->call("plugin:http|fetch_read_body", "{}");
    ASSERT_TRUE(ok) << answer;
    EXPECT_EQ(nlohmann::json::parse(answer)["allow"], both);

    std::tie(ok, answer) = main->call("plugin:opener|open_url", "{}");
    ASSERT_TRUE(ok) << answer;
    // The opener's list holds patterns of its own, so a scope given to one plug-in does not leak
    // into another.
    EXPECT_EQ(nlohmann::json::parse(answer)["allow"],
              (nlohmann::json{{{"url", "http://*"}}, {{"url", "https://*"}}}));

    std::tie(ok, answer) = main->call("plugin:notification|notify", "{}");
    ASSERT_TRUE(ok) << answer;
    // This command is admitted without any scope, which takes the null branch of ScopeRecorder.
    // The inner quotes are there because the answer is JSON text.
    EXPECT_EQ(answer, R"("no scope")");
}

TEST_F(Bridge, AppGroupNamesTheApplication) {
    // The expected texts come from the running app's configuration, so the test holds for whatever
    // the test context contains.
    const auto& config = app.handle().context().config;
    const std::pair<const char*, std::string> cases[] = {
        {"plugin:app|name", config.product_name},
        {"plugin:app|version", config.version},
        {"plugin:app|identifier", config.identifier},
    };
    for (const auto& [command, expected] : cases) {
        auto [ok, answer] = main->call(command, "{}");
        EXPECT_TRUE(ok) << command << ": " << answer;
        // dump() adds the quotes and escapes of a JSON string, which the answer has as well.
        EXPECT_EQ(answer, nlohmann::json(expected).dump()) << command;
    }
    EXPECT_EQ(overlay->call("plugin:app|name", "{}").second,
              "Command plugin:app|name not allowed by ACL");
}

TEST_F(Bridge, WindowGroupActsOnTheCallingWindow) {
    // Written straight into the native window, so the queries below can only answer correctly by
    // reading it. Inner and outer values are expected to be equal here, as the headless window has
    // one position and one size.
    main->title = "Merrowtalk";
    main->position = {30, 40};
    main->size = {900, 700};
    const std::pair<const char*, const char*> queries[] = {
        {"plugin:window|title", R"("Merrowtalk")"},
        {"plugin:window|is_visible", "true"},
        {"plugin:window|is_maximized", "false"},
        {"plugin:window|inner_position", R"({"x":30,"y":40})"},
        {"plugin:window|outer_position", R"({"x":30,"y":40})"},
        {"plugin:window|inner_size", R"({"height":700,"width":900})"},
        {"plugin:window|outer_size", R"({"height":700,"width":900})"},
    };
    for (const auto& [command, expected] : queries) {
        // Naming its own label is allowed. The calls further down send {} instead, and the calling
        // window is then taken by default.
        auto [ok, answer] = main->call(command, R"({"label":"main"})");
        EXPECT_TRUE(ok) << command << ": " << answer;
        EXPECT_EQ(answer, expected) << command;
    }

    EXPECT_TRUE(main->call("plugin:window|maximize", "{}").first);
    // Checked on the native window and not only by the answer, which would also be true if the
    // command had done nothing.
    EXPECT_TRUE(main->maximized);
    EXPECT_EQ(main->call("plugin:window|is_maximized", "{}").second, "true");
    EXPECT_TRUE(main->call("plugin:window|unmaximize", "{}").first);
    EXPECT_FALSE(main->maximized);
    EXPECT_TRUE(main->call("plugin:window|minimize", "{}").first);
    EXPECT_TRUE(main->minimized);
    EXPECT_TRUE(main->call("plugin:window|hide", "{}").first);
    EXPECT_FALSE(main->visible);
    EXPECT_TRUE(main->call("plugin:window|show", "{}").first);
    EXPECT_TRUE(main->visible);
    EXPECT_TRUE(main->call("plugin:window|set_focus", "{}").first);
    EXPECT_TRUE(main->focused);

    // Another window is out of a page's reach, whatever it names.
    auto [ok, answer] = main->call("plugin:window|hide", R"({"label":"mox-overlay"})");
    EXPECT_FALSE(ok);
    EXPECT_EQ(answer, "a page can only act on its own window");
    // The overlay doesn't get as far as the label check: the ACL refuses it the command even for
    // its own window. Main was admitted above and turned down by the window group itself.
    EXPECT_EQ(overlay->call("plugin:window|hide", "{}").second,
              "Command plugin:window|hide not allowed by ACL");

    // An error from the native window becomes a failed answer with its text unchanged, without the
    // "command failed" prefix that a thrown exception gets.
    main->fail_with = "the window is gone";
    std::tie(ok, answer) = main->call("plugin:window|title", "{}");
    EXPECT_FALSE(ok);
    EXPECT_EQ(answer, "the window is gone");

    // Cleared first so that the close meets a working window. Closing comes last because the label
    // is gone afterwards.
    main->fail_with.clear();
    EXPECT_TRUE(main->call("plugin:window|close", "{}").first);
    EXPECT_FALSE(app.handle().get_window("main"));
}

// Ends a call as its arguments say: answered, dropped unanswered (at once, or later on a worker
// thread), or by throwing a standard exception or something else.
struct NotAStandardException {};

// "drop" has no branch: like a missing "end", it falls through and returns without touching the
// responder, which is then released with the call.
void end_as_told(const AppHandle& app, const Invoke& invoke) {
    const std::string how = invoke.args.value("end", "");
    if (how == "answer") {
        invoke.responder.resolve(nlohmann::json("done"));
    } else if (how == "drop-later") {
        // The captured copy keeps the call open after the handler has returned. When the task ends
        // about 20 ms later the copy goes with it, and only then can the call be known to have no
        // answer.
        app.async_runtime().spawn([responder = invoke.responder] {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        });
    } else if (how == "throw") {
        throw std::runtime_error("boom");
    } else if (how == "throw-other") {
        // Has no what() to quote, so the expected answer is the bare "command failed" without a
        // reason.
        throw NotAStandardException{};
    }
}

class EndsAsTold final : public Plugin {
public:
    // Borrows the name of a plug-in whose notify command the ACL admits for main; under a name
    // without a grant the calls would be refused before reaching invoke().
    std::string name() const override { return "notification"; }
    Status start(const AppHandle&) override { return {}; }
    bool invoke(const AppHandle& app, Invoke& invoke) override {
        end_as_told(app, invoke);
        // Claims the call even when it was left unanswered, so the failure must come from the
        // dropped responder and not from an unhandled command.
        return true;
    }
};

TEST(BridgeAnswers, EveryCallIsAnsweredWhateverItsBodyDoes) {
    Builder builder;
    builder.invoke_handler([](const AppHandle& app, Invoke invoke) { end_as_told(app, invoke); });
    builder.plugin(std::make_unique<EndsAsTold>());
    TestApp t(testing::make_test_context(), std::move(builder));
    ASSERT_TRUE(t.handle().create_window(WindowAttributes{.label = "main", .url = asset_origin}));
    auto main = t.backend().window("main");

    const std::pair<const char*, std::pair<bool, std::string>> endings[] = {
        {"answer", {true, R"("done")"}},
        {"drop", {false, "command failed: no answer"}},
        {"drop-later", {false, "command failed: no answer"}},
        {"throw", {false, "command failed: boom"}},
        {"throw-other", {false, "command failed"}},
    };
    // Both routes must treat the endings alike: the first command goes to the invoke handler, the
    // second to the plug-in, which makes ten calls in all.
    for (const char* command : {"mox_snapshot", "plugin:notification|notify"}) {
        for (const auto& [how, answer] : endings) {
            // The body is an object such as {"end":"drop"}. For "drop-later" the result exists
            // only after the worker lets go of the responder, so call() has to wait for it.
            EXPECT_EQ(main->call(command, nlohmann::json{{"end", how}}.dump()), answer)
                << command << " " << how;
        }
    }
}

} // namespace
} // namespace merrowtalk::shell
