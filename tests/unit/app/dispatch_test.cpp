/*
 * Follows a page's command from its JSON arguments through the dispatcher to a body and back as a
 * JSON answer. Recorder makes bodies that write their decoded arguments down as text, so a test
 * can see whether a body ran and what it was given. Pages opens both windows over a chosen invoke
 * handler; its `call` goes through a window, while invoke_of and dispatch_command address the
 * dispatcher directly. AnswerSlot collects answers that may come from a worker thread. The
 * RecordedDispatch tests check decoding, refusals and threads on recorded bodies; the Program
 * fixtures run the program's own.
 */
#include "app/dispatch.hpp"
#include "app/handlers.hpp"
#include "context/access_authority.hpp"
#include "desktop_updates/update_service.hpp"
#include "mox_overlay/engine.hpp"
#include "support/test_app.hpp"

#include <chrono>
#include <condition_variable>
#include <fmt/format.h>
#include <future>
#include <gtest/gtest.h>
#include <mutex>
#include <set>
#include <thread>

namespace merrowtalk::app {
namespace {

using CallAnswer = std::pair<bool, std::string>;
using Service = std::shared_ptr<updates::DesktopUpdateService>;

// Shows text as a JSON string, so that in a recorded call the string "none" in its quotes differs
// from the bare word for an absent value, and blanks at either end stay visible.
std::string json_quoted(std::string_view text) {
    return nlohmann::json(text).dump();
}

// Bodies that write down what they were given and answer a fixed success.
class Recorder {
public:
    // Keeps the address, not the service, because the fixture registers the service after the
    // recorder is made; `show` looks through the pointer at the time of the call. Null means that
    // no service is expected.
    explicit Recorder(const Service* registered) : registered_(registered) {}

    // Makes a body for whatever signature a command has: the generic lambda takes any arguments,
    // and overload resolution picks a `show` for each. A pause without an end, called from the
    // main window, becomes `mox_pause(main, app, "e", none)`. An argument type that has no `show`
    // does not compile.
    template <class R>
    auto record(std::string name) {
        // Captures the recorder by pointer, so the recorder must outlive the bodies and whatever
        // application runs them.
        return [this, name](const auto&... args) -> R {
            // A braced list evaluates its elements from left to right, so the texts stand in
            // argument order. They are made before the lock is taken, which then covers only the
            // append; bodies may run on the test's thread and on a worker at once.
            std::vector<std::string> shown{show(args)...};
            std::lock_guard lock(mutex_);
            calls_.push_back(fmt::format("{}({})", name, fmt::join(shown, ", ")));
            return answer<R>();
        };
    }

    // Chooses the fixed success by the body's result type: an empty Status, a session epoch, an
    // install ticket, or else a default-made value of the type that the Result holds. A new result
    // type needs a branch here only when its default value is no use to a test.
    template <class R>
    static R answer() {
        if constexpr (std::is_same_v<R, Status>) {
            return {};
        } else if constexpr (std::is_same_v<R, Result<std::string>>) {
            // The quotes inside the text make the escaping of answers visible: the page must
            // receive them with backslashes.
            return std::string("epoch-\"1\"");
        } else if constexpr (std::is_same_v<R, Result<updates::InstallTicket>>) {
            return updates::InstallTicket{"ticket", "1.11.0", 5000};
        } else {
            using Value = std::remove_cvref_t<decltype(std::declval<R&>().value())>;
            // `Value` is worked out from what R's value() returns, without its reference and
            // const, so this branch serves any Result whose value can be made from empty braces.
            return Value{};
        }
    }

    CommandBodies bodies() {
        CommandBodies b;
        // replace_each passes a row's name and, wrapped in type_identity, the function type of its
        // body. The tag carries the type alone, so no body has to exist to deduce it, and its
        // result_type selects the fixed answer.
        b.replace_each([this]<class Body>(std::string_view name, std::type_identity<Body>) {
            return Body(record<typename Body::result_type>(std::string(name)));
        });
        return b;
    }

    std::vector<std::string> calls() const {
        // The list is copied under the lock, so a test can look through it while a worker is still
        // adding calls.
        std::lock_guard lock(mutex_);
        return calls_;
    }

private:
    std::string show(const shell::Window& window) const { return window.label(); }
    std::string show(const shell::AppHandle&) const { return "app"; }
    // Compares the pointers, not the contents: a body that got some other service object shows up
    // as "another service" in the recorded call.
    std::string show(const Service& service) const {
        return registered_ && service == *registered_ ? "service" : "another service";
    }
    std::string show(std::string_view text) const { return json_quoted(text); }
    std::string show(const std::string& text) const { return json_quoted(text); }
    std::string show(bool value) const { return value ? "true" : "false"; }
    std::string show(std::uint64_t value) const { return std::to_string(value); }
    // fmt writes the shortest text that reads back as the same double, so 8e0 is shown as 8 and
    // 2.5 stays 2.5.
    std::string show(double value) const { return fmt::format("{}", value); }
    template <class T>
    std::string show(const std::optional<T>& value) const {
        return value ? show(*value) : "none";
    }
    // Elements are parted by a blank, arguments by a comma, so `[<1 2.5 3 4> <5 6 -7 8>], none`
    // reads as one list of two regions followed by one absent value.
    template <class T>
    std::string show(const std::vector<T>& values) const {
        std::vector<std::string> shown;
        for (const auto& value : values) {
            shown.push_back(show(value));
        }
        return fmt::format("[{}]", fmt::join(shown, " "));
    }
    // Written by the overlay's own writer, which names the fields; a message that came as an array
    // therefore gives the same text as one that came as an object.
    std::string show(const mox::Message& message) const {
        std::string out;
        mox::write_message(message, out);
        return out;
    }
    std::string show(const mox::Target& target) const {
        std::string out;
        mox::write_target(target, out);
        return out;
    }
    std::string show(const mox::Preferences& preferences) const {
        std::string out;
        mox::write_preferences(preferences, out);
        return out;
    }
    // An action without a target is its bare name, such as `hide`; one with a target has the
    // target's JSON after a blank, as in `open {"roomId":...}`.
    std::string show(const mox::Action& action) const {
        std::string out(mox::action_name(action.kind));
        if (action.target) {
            out += " " + show(*action.target);
        }
        return out;
    }
    std::string show(const mox::Region& region) const {
        return fmt::format("<{} {} {} {}>", region.x, region.y, region.width, region.height);
    }
    // The status name comes first and the codes follow in brackets, which stay when there are
    // none: `ready []` or `blocked ["call" "draft"]`.
    std::string show(const updates::InstallGuard& guard) const {
        return fmt::format("{} {}", updates::install_guard_status_name(guard.status),
                           show(guard.codes));
    }

    const Service* registered_;
    // Mutable because `calls` is const and has to lock as well.
    mutable std::mutex mutex_;
    std::vector<std::string> calls_;
};

shell::Builder builder_with(shell::InvokeHandler handler) {
    shell::Builder builder;
    builder.invoke_handler(std::move(handler));
    return builder;
}

// An application on the headless backend with both pages open and the given invoke handler.
class Pages {
public:
    // The handler is built into the application before the windows exist, so it already serves the
    // first call that either page makes.
    explicit Pages(shell::InvokeHandler handler)
        : app(testing::make_test_context(), builder_with(std::move(handler))) {
        for (const char* label : {"main", "mox-overlay"}) {
            shell::WindowAttributes attributes;
            attributes.label = label;
            attributes.url = "http://localhost:44548/index.html";
            EXPECT_TRUE(app.handle().create_window(attributes));
        }
    }

    // Sends the payload as JSON text from the named window and returns success with the JSON
    // result, or failure with the error text. The window must be open, since the lookup's result
    // is used without a test.
    CallAnswer call(const std::string& label, const std::string& command,
                    const std::string& payload) {
        return app.backend().window(label)->call(command, payload);
    }

    // Registers an update service as set-up does (without its automatic check).
    Service add_service() {
        // The state file lies in the application's temporary data folder, so nothing is carried
        // over from another test. `manage` hands the service to the application, from whose state
        // the dispatcher takes it for update commands; the returned pointer lets a test compare or
        // change the same object.
        auto service = std::make_shared<updates::DesktopUpdateService>(
            app.handle(), app.data_dir() / "desktop-update-state.json",
            std::make_shared<std::atomic<bool>>(false), updates::ServiceState{},
            updates::UpdateServiceOptions{});
        EXPECT_TRUE(app.handle().manage(service));
        return service;
    }

    testing::TestApp app;
};

// An answer that arrives on any thread, awaited by the test.
class AnswerSlot {
public:
    // The responder holds a pointer to this slot, so the slot has to live until the call is
    // answered; tests with work on another thread therefore wait for the answer before they
    // return. A second answer would replace the first.
    shell::Responder responder() {
        return shell::Responder([this](bool ok, std::string text) {
            std::lock_guard lock(mutex_);
            answer_ = CallAnswer{ok, std::move(text)};
            // Notified with the lock still held: the waiter cannot return, and its slot cannot go,
            // before notify_all has finished.
            arrived_.notify_all();
        });
    }

    // Returns at once when the answer is already there, because the condition is tested before the
    // first wait. When the limit passes without an answer the result is empty, which lets the test
    // fail instead of hanging.
    std::optional<CallAnswer> wait(std::chrono::milliseconds limit = std::chrono::seconds(10)) {
        std::unique_lock lock(mutex_);
        arrived_.wait_for(lock, limit, [&] { return answer_.has_value(); });
        return answer_;
    }

    // Looks without waiting. Directly after dispatch_command this tells a command answered on the
    // calling thread, whose answer is there, from one still held on a worker.
    std::optional<CallAnswer> now() {
        std::lock_guard lock(mutex_);
        return answer_;
    }

private:
    std::mutex mutex_;
    std::condition_variable arrived_;
    std::optional<CallAnswer> answer_;
};

// Builds a call by hand, so that a test can pass a label, a command name or arguments in a form
// that the window's own call would not let through. The window must be open, because the optional
// is dereferenced below even after the expectation has failed.
shell::Invoke invoke_of(const Pages& pages, const std::string& label, std::string command,
                        nlohmann::json args, shell::Responder responder) {
    auto window = pages.app.handle().get_window(label);
    EXPECT_TRUE(window.has_value());
    return shell::Invoke{*window, label, std::move(command), std::move(args), std::move(responder)};
}

// Puts recorded bodies behind the real invoke handler and registers an update service, so that
// what is tested is the decoding and the choice of a body rather than a command's effect.
class RecordedDispatch : public ::testing::Test {
protected:
    RecordedDispatch()
        : recorder(&service), bodies(std::make_shared<CommandBodies>(recorder.bodies())),
          pages(make_invoke_handler(bodies)) {
        // The service needs the application's handle and so cannot be made before `pages`. The
        // recorder sees it all the same, through the address it was given.
        service = pages.add_service();
    }

    // The order of these members matters. The recorder takes the address of `service`, the bodies
    // point to the recorder, and the handler in `pages` holds the bodies; destruction runs the
    // other way, so the application is gone before anything its bodies use.
    Service service;
    Recorder recorder;
    std::shared_ptr<const CommandBodies> bodies;
    Pages pages;
};

// One call and its outcome. An empty `error` marks a call that must succeed and be recorded
// exactly as `reached`; otherwise the whole error text must match and the body must not run.
struct Case {
    const char* window;
    const char* command;
    const char* payload;
    // What the body was given, when the call succeeds.
    const char* reached;
    // The call's error text when it is rejected before the body.
    const char* error = "";
};

// The text of the preferences as the overlay's writer gives it, with `activity` and `testingMode`
// filled in as null and false where a call has left them out.
constexpr const char* prefs_json =
    R"({"activity":null,"testingMode":false,"announce":true,"alwaysVisible":false,"fullText":true,"restoreOnClick":false,"kind":"mox"})";
constexpr const char* message_json =
    R"({"roomId":"!r","eventId":"$e","roomName":"Room","senderName":"Ann","sequence":9,"body":"hi"})";
constexpr const char* target_json = R"({"roomId":"!r","eventId":"$e","sequence":3})";

// Rows with two faults fix the order of decoding: `{"preferences":3}` reports the missing epoch,
// not the bad preferences. The rows for `until` mark the range of u64: 18446744073709551615 is the
// largest value and passes, while one more is read as the floating point number
// 1.8446744073709552e19 and is rejected. A null counts as absent for an optional argument, but is
// a type error for a required one.
const std::vector<Case> cases{
    {"main", "mox_begin_session", "{}", "mox_begin_session(main, app)"},
    {"main", "mox_clear_session", R"({"epoch":"e1"})", R"(mox_clear_session(main, app, "e1"))"},
    {"main", "mox_clear_session", R"({"epoch":"  not trimmed "})",
     R"(mox_clear_session(main, app, "  not trimmed "))"},
    {"main", "mox_clear_session", "{}", "",
     "invalid args `epoch` for command `mox_clear_session`: missing required key `epoch`"},
    {"main", "mox_clear_session", R"({"epoch":5})", "",
     "invalid args `epoch` for command `mox_clear_session`: invalid type: integer `5`, "
     "expected a string"},
    {"main", "mox_clear_session", R"({"epoch":null})", "",
     "invalid args `epoch` for command `mox_clear_session`: invalid type: null, expected "
     "a string"},
    {"mox-overlay", "mox_snapshot", "{}", "mox_snapshot(mox-overlay, app)"},
    {"main", "mox_snapshot", R"({"ignored":1})", "mox_snapshot(main, app)"},

    {"main", "mox_sync_preferences", R"({"epoch":"e","preferences":{"announce":true}})", "",
     "invalid args `preferences` for command `mox_sync_preferences`: missing field "
     "`alwaysVisible`"},
    {"main", "mox_sync_preferences", R"({"epoch":"e","preferences":3})", "",
     "invalid args `preferences` for command `mox_sync_preferences`: invalid type: "
     "integer `3`, expected struct Preferences"},
    {"main", "mox_sync_preferences", R"({"epoch":"e"})", "",
     "invalid args `preferences` for command `mox_sync_preferences`: missing required "
     "key `preferences`"},
    {"main", "mox_sync_preferences", R"({"preferences":3})", "",
     "invalid args `epoch` for command `mox_sync_preferences`: missing required key "
     "`epoch`"},

    {"main", "mox_publish_message", R"({"epoch":"e","message":["!r","$e","Room","Ann",-1,"hi"]})",
     "",
     "invalid args `message` for command `mox_publish_message`: invalid value: integer "
     "`-1`, expected u64"},
    {"main", "mox_publish_message", R"({"epoch":"e","message":null})", "",
     "invalid args `message` for command `mox_publish_message`: invalid type: null, "
     "expected struct Message"},

    {"main", "mox_reconcile", R"({"epoch":"e","removeTargets":[5],"updates":[]})", "",
     "invalid args `removeTargets` for command `mox_reconcile`: invalid type: integer "
     "`5`, expected struct Target"},
    {"main", "mox_reconcile", R"({"epoch":"e","removeTargets":[],"updates":{}})", "",
     "invalid args `updates` for command `mox_reconcile`: invalid type: map, expected a "
     "sequence"},
    {"main", "mox_reconcile", R"({"epoch":"e","updates":{}})", "",
     "invalid args `removeTargets` for command `mox_reconcile`: missing required key "
     "`removeTargets`"},

    {"mox-overlay", "mox_action", R"({"epoch":"e","action":{"type":"hide"}})",
     R"(mox_action(mox-overlay, app, "e", hide))"},
    {"mox-overlay", "mox_action", R"({"epoch":"e","action":{"type":"fly"}})", "",
     "invalid args `action` for command `mox_action`: unknown variant `fly`, expected one "
     "of `open`, `dismiss`, `pin`, `unpin`, `character`, `hide`, `show`, `next`, "
     "`pause`, `resume`, `inbox`, `reset`"},
    {"mox-overlay", "mox_action", R"({"epoch":"e"})", "",
     "invalid args `action` for command `mox_action`: missing required key `action`"},

    {"main", "mox_navigation_result", R"({"epoch":"e","requestId":"r1","result":"opened"})",
     R"(mox_navigation_result(main, app, "e", "r1", "opened"))"},
    {"main", "mox_navigation_result", R"({"epoch":"e","requestId":true,"result":"x"})", "",
     "invalid args `requestId` for command `mox_navigation_result`: invalid type: boolean "
     "`true`, expected a string"},
    {"main", "mox_navigation_result", R"({"epoch":"e","requestId":"r1"})", "",
     "invalid args `result` for command `mox_navigation_result`: missing required key "
     "`result`"},

    {"main", "mox_pause", R"({"epoch":"e"})", R"(mox_pause(main, app, "e", none))"},
    {"main", "mox_pause", R"({"epoch":"e","until":null})", R"(mox_pause(main, app, "e", none))"},
    {"main", "mox_pause", R"({"epoch":"e","until":1714564800000})",
     R"(mox_pause(main, app, "e", 1714564800000))"},
    {"main", "mox_pause", R"({"epoch":"e","until":18446744073709551615})",
     R"(mox_pause(main, app, "e", 18446744073709551615))"},
    {"main", "mox_pause", R"({"epoch":"e","until":-1})", "",
     "invalid args `until` for command `mox_pause`: invalid value: integer `-1`, "
     "expected u64"},
    {"main", "mox_pause", R"({"epoch":"e","until":"5"})", "",
     "invalid args `until` for command `mox_pause`: invalid type: string \"5\", expected "
     "u64"},
    {"main", "mox_pause", R"({"epoch":"e","until":1.5})", "",
     "invalid args `until` for command `mox_pause`: invalid type: floating point `1.5`, "
     "expected u64"},
    {"main", "mox_pause", R"({"epoch":"e","until":18446744073709551616})", "",
     "invalid args `until` for command `mox_pause`: invalid type: floating point "
     "`1.8446744073709552e19`, expected u64"},
    {"main", "mox_pause", "{}", "",
     "invalid args `epoch` for command `mox_pause`: missing required key `epoch`"},

    {"mox-overlay", "mox_hit_regions",
     R"({"epoch":"e","regions":[{"x":1,"y":2.5,"width":3,"height":4,"z":"skip"},[5,6,-7,8e0]]})",
     R"(mox_hit_regions(mox-overlay, app, "e", [<1 2.5 3 4> <5 6 -7 8>], none))"},
    {"mox-overlay", "mox_hit_regions", R"({"epoch":"e","regions":[],"walkOffset":null})",
     R"(mox_hit_regions(mox-overlay, app, "e", [], none))"},
    {"mox-overlay", "mox_hit_regions", R"({"epoch":"e","regions":[],"walkOffset":-12.5})",
     R"(mox_hit_regions(mox-overlay, app, "e", [], -12.5))"},
    {"mox-overlay", "mox_hit_regions", R"({"epoch":"e","regions":[],"walkOffset":3})",
     R"(mox_hit_regions(mox-overlay, app, "e", [], 3))"},
    {"mox-overlay", "mox_hit_regions", R"({"epoch":"e","regions":[],"walkOffset":"x"})", "",
     "invalid args `walkOffset` for command `mox_hit_regions`: invalid type: string "
     "\"x\", expected f64"},
    {"mox-overlay", "mox_hit_regions", R"({"epoch":"e","walkOffset":1})", "",
     "invalid args `regions` for command `mox_hit_regions`: missing required key "
     "`regions`"},
    {"mox-overlay", "mox_hit_regions", R"({"epoch":"e","regions":{}})", "",
     "invalid args `regions` for command `mox_hit_regions`: invalid type: map, expected "
     "a sequence"},
    {"mox-overlay", "mox_hit_regions", R"({"epoch":"e","regions":["r"]})", "",
     "invalid args `regions` for command `mox_hit_regions`: invalid type: string \"r\", "
     "expected struct Region"},
    {"mox-overlay", "mox_hit_regions", R"({"epoch":"e","regions":[{"x":1,"y":2,"width":3}]})", "",
     "invalid args `regions` for command `mox_hit_regions`: missing field `height`"},
    {"mox-overlay", "mox_hit_regions", R"({"epoch":"e","regions":[{"x":true,"y":2,"width":3}]})",
     "",
     "invalid args `regions` for command `mox_hit_regions`: invalid type: boolean "
     "`true`, expected f64"},
    {"mox-overlay", "mox_hit_regions", R"({"epoch":"e","regions":[[1,2,3]]})", "",
     "invalid args `regions` for command `mox_hit_regions`: invalid length 3, expected "
     "struct Region with 4 elements"},
    {"mox-overlay", "mox_hit_regions", R"({"epoch":"e","regions":[[1,2,3,4,5]]})", "",
     "invalid args `regions` for command `mox_hit_regions`: invalid length 5, expected "
     "fewer elements in array"},

    {"mox-overlay", "mox_overlay_ready", R"({"epoch":"e","revision":7})",
     R"(mox_overlay_ready(mox-overlay, app, "e", 7))"},
    {"mox-overlay", "mox_overlay_ready", R"({"epoch":"e","revision":-7})", "",
     "invalid args `revision` for command `mox_overlay_ready`: invalid value: integer "
     "`-7`, expected u64"},
    {"mox-overlay", "mox_overlay_ready", R"({"epoch":"e","revision":null})", "",
     "invalid args `revision` for command `mox_overlay_ready`: invalid type: null, "
     "expected u64"},
    {"mox-overlay", "mox_overlay_ready", R"({"epoch":"e"})", "",
     "invalid args `revision` for command `mox_overlay_ready`: missing required key "
     "`revision`"},
    {"mox-overlay", "mox_overlay_error", "{}", "mox_overlay_error(mox-overlay, app)"},
    {"main", "mox_retry_overlay", "{}", "mox_retry_overlay(main, app)"},
    {"mox-overlay", "mox_start_drag", R"({"epoch":""})", R"(mox_start_drag(mox-overlay, app, ""))"},
    {"mox-overlay", "mox_start_drag", "{}", "",
     "invalid args `epoch` for command `mox_start_drag`: missing required key `epoch`"},
    {"mox-overlay", "mox_finish_drag", R"({"epoch":"e"})",
     R"(mox_finish_drag(mox-overlay, app, "e"))"},
    {"mox-overlay", "mox_finish_drag", R"({"epoch":[]})", "",
     "invalid args `epoch` for command `mox_finish_drag`: invalid type: sequence, "
     "expected a string"},
    {"main", "mox_reset_position", "{}", "mox_reset_position(main, app)"},
    {"main", "mox_test_notification", "{}", "mox_test_notification(main, app)"},

    {"main", "desktop_update_snapshot", "{}", R"(desktop_update_snapshot(service))"},
    {"main", "desktop_update_check", "{}", R"(desktop_update_check(service))"},
    {"main", "desktop_update_download", R"({"candidateId":"c-1"})",
     R"(desktop_update_download("c-1", service))"},
    {"main", "desktop_update_download", R"({"candidateId":7})", "",
     "invalid args `candidateId` for command `desktop_update_download`: invalid type: "
     "integer `7`, expected a string"},
    {"main", "desktop_update_download", "{}", "",
     "invalid args `candidateId` for command `desktop_update_download`: missing required "
     "key `candidateId`"},
    {"main", "desktop_update_set_preferences", R"({"autoCheck":true})",
     R"(desktop_update_set_preferences(true, none, service))"},
    {"main", "desktop_update_set_preferences", R"({"autoCheck":false,"deferVersion":null})",
     R"(desktop_update_set_preferences(false, none, service))"},
    {"main", "desktop_update_set_preferences", R"({"autoCheck":false,"deferVersion":"1.11.0"})",
     R"(desktop_update_set_preferences(false, "1.11.0", service))"},
    {"main", "desktop_update_set_preferences", R"({"autoCheck":true,"deferVersion":5})", "",
     "invalid args `deferVersion` for command `desktop_update_set_preferences`: invalid "
     "type: integer `5`, expected a string"},
    {"main", "desktop_update_set_preferences", R"({"autoCheck":"yes"})", "",
     "invalid args `autoCheck` for command `desktop_update_set_preferences`: invalid "
     "type: string \"yes\", expected a boolean"},
    {"main", "desktop_update_set_preferences", R"({"deferVersion":"1.11.0"})", "",
     "invalid args `autoCheck` for command `desktop_update_set_preferences`: missing "
     "required key `autoCheck`"},
    {"main", "desktop_update_install", R"({"ticketId":"t-1"})",
     R"(desktop_update_install("t-1", service))"},
    {"main", "desktop_update_install", R"({"ticketId":{}})", "",
     "invalid args `ticketId` for command `desktop_update_install`: invalid type: map, "
     "expected a string"},
};

// Who may call what, and what everyone else hears; the overlay's refusal for its commands, the
// update service's for its own.
TEST_F(RecordedDispatch, EachCommandAnswersOnlyTheWindowsItServes) {
    // Beside the two real labels there are names in another case, an unknown one and one with a
    // blank at its end, so a comparison that folds case or trims would admit a window it should
    // not.
    const char* const labels[] = {"main", "mox-overlay", "Main", "MOX-OVERLAY", "other", "main "};
    for (const char* label : labels) {
        if (!pages.app.handle().get_window(label)) {
            shell::WindowAttributes attributes;
            attributes.label = label;
            attributes.url = "http://localhost:44548/index.html";
            ASSERT_TRUE(pages.app.handle().create_window(attributes));
        }
    }
    // The payload has to be valid for its command, so that a refusal can come from the window
    // alone. The two flags say which of the windows is served; the other labels are refused
    // throughout.
    struct Rule {
        const char* command;
        const char* payload;
        bool main;
        bool overlay;
    };
    const Rule rules[] = {
        {"mox_begin_session", "{}", true, false},
        {"mox_clear_session", R"({"epoch":"e"})", true, false},
        {"mox_snapshot", "{}", true, true},
        {"mox_sync_preferences",
         R"({"epoch":"e","preferences":[null,false,true,false,true,false,"mox"]})", true, false},
        {"mox_publish_message", R"({"epoch":"e","message":["!r","$e","R","A",1,null]})", true,
         false},
        {"mox_reconcile", R"({"epoch":"e","removeTargets":[],"updates":[]})", true, false},
        {"mox_action", R"({"epoch":"e","action":{"type":"hide"}})", true, true},
        {"mox_navigation_result", R"({"epoch":"e","requestId":"r","result":"opened"})", true,
         false},
        {"mox_pause", R"({"epoch":"e"})", true, false},
        {"mox_hit_regions", R"({"epoch":"e","regions":[]})", false, true},
        {"mox_overlay_ready", R"({"epoch":"e","revision":1})", false, true},
        {"mox_overlay_error", "{}", false, true},
        {"mox_retry_overlay", "{}", true, false},
        {"mox_start_drag", R"({"epoch":"e"})", false, true},
        {"mox_finish_drag", R"({"epoch":"e"})", false, true},
        {"mox_reset_position", "{}", true, false},
        {"mox_test_notification", "{}", true, false},
        {"desktop_update_snapshot", "{}", true, false},
        {"desktop_update_check", "{}", true, false},
        {"desktop_update_download", R"({"candidateId":"c"})", true, false},
        {"desktop_update_set_preferences", R"({"autoCheck":true})", true, false},
        {"desktop_update_prepare_install", R"({"candidateId":"c","guard":["ready"]})", true, false},
        {"desktop_update_install", R"({"ticketId":"t"})", true, false},
    };
    // Ties this table to the command list: a command added there without a rule here stops the
    // test.
    ASSERT_EQ(std::size(rules), command_names.size());
    for (const Rule& rule : rules) {
        // The prefix decides which refusal is expected, since the update commands word theirs
        // differently from the overlay's.
        const bool update = std::string_view(rule.command).starts_with("desktop_update_");
        for (const char* label : labels) {
            SCOPED_TRACE(fmt::format("{} from \"{}\"", rule.command, label));
            // The string_view makes this a comparison of characters; two plain pointers would be
            // compared by address.
            const bool admitted = (label == std::string_view("main") && rule.main) ||
                                  (label == std::string_view("mox-overlay") && rule.overlay);
            const auto before = recorder.calls().size();
            AnswerSlot slot;
            // Sent straight to the dispatcher, so the refusal tested here is the dispatcher's own
            // and does not depend on what the access tables allow.
            auto invoke = invoke_of(pages, label, rule.command, nlohmann::json::parse(rule.payload),
                                    slot.responder());
            // True means that the name belongs to a command, not that the call succeeded; a
            // refused call counts as handled too.
            ASSERT_TRUE(dispatch_command(pages.app.handle(), invoke, *bodies));
            // Waits because some commands, such as the update check, are answered from a worker
            // thread.
            const auto answer = slot.wait();
            ASSERT_TRUE(answer.has_value());
            if (admitted) {
                EXPECT_TRUE(answer->first) << answer->second;
                EXPECT_EQ(recorder.calls().size(), before + 1);
            } else {
                EXPECT_EQ(*answer, CallAnswer(false, update ? "mainWindowOnly"
                                                            : "window is not authorized"));
                EXPECT_EQ(recorder.calls().size(), before) << "a refused call never runs its body";
            }
        }
    }
}

TEST(CommandTable, EveryRowHasAProgramBody) {
    [&]<std::size_t... I>(std::index_sequence<I...>) {
        // The ASSERT macros return from this lambda only, so a faulty row is reported and the rows
        // after it are still checked.
        const auto check = [](const auto& body, const auto& row) {
            using Target = decltype(row.body);
            ASSERT_TRUE(static_cast<bool>(body)) << row.name;
            // std::function's `target` gives null unless the stored callable has exactly the type
            // asked for, here that of the function named in the row.
            ASSERT_NE(body.template target<Target>(), nullptr) << row.name;
            // Two commands may share a signature, so a matching type is not enough; comparing the
            // function pointers finds bodies that have been exchanged.
            EXPECT_EQ(*body.template target<Target>(), row.body) << row.name;
        };
        (check(program_bodies().get<I>(), std::get<I>(command_table)), ...);
    }
    (std::make_index_sequence<command_count>{});
}

// Compares the two sets in both directions: a command that no permission mentions fails, and so
// does a permission for a command that has no row.
TEST(CommandTable, TheRowsAreTheAccessTablesOwnCommands) {
    const auto context = testing::make_test_context();
    ASSERT_TRUE(context->authority);
    const auto& manifests = context->authority->manifests();
    const auto own = manifests.find("__app-acl__");
    ASSERT_NE(own, manifests.end());
    std::set<std::string, std::less<>> permitted;
    // Denied names are gathered along with allowed ones, because a permission that forbids a
    // command refers to it just as much.
    for (const auto& [id, permission] : own->second.permissions) {
        permitted.insert(permission.commands_allowed.begin(), permission.commands_allowed.end());
        permitted.insert(permission.commands_denied.begin(), permission.commands_denied.end());
    }
    const std::set<std::string, std::less<>> rows(command_names.begin(), command_names.end());
    // A set drops duplicates, so a repeated name makes it smaller than the list: 23 names with one
    // of them twice would leave 22.
    EXPECT_EQ(rows.size(), command_names.size()) << "a name appears in two rows";
    EXPECT_EQ(rows, permitted);
}

// `guard` is raw JSON that is put into a payload as it stands, and `error` is the part of the
// message that follows the argument and command names. An empty `error` means that the body must
// be reached.
struct GuardCase {
    const char* guard;
    const char* reached; // "<status> [codes]" or empty
    const char* error = "";
};

// A status may be a plain name or a map with that name as its one key and null as its value. Codes
// may be left out, a status may not. Faults are reported in reading order: `[5,"not codes",1]`
// names the bad status and not the excess length, while `["ready",[],1]`, whose first two elements
// are good, gets as far as the length.
const std::vector<GuardCase> guard_cases{
    {R"({"status":"ready"})", "ready []"},
    {R"({"status":"ready","note":5})", "ready []"},
    {R"({"status":{"ready":null}})", "ready []"},
    {R"({"status":"blocked","codes":["call","draft"]})", R"(blocked ["call" "draft"])"},
    {R"(["ready"])", "ready []"},
    {R"(["unknown",["x"]])", R"(unknown ["x"])"},
    {"null", "", "invalid type: null, expected struct InstallGuard"},
    {R"("ready")", "", "invalid type: string \"ready\", expected struct InstallGuard"},
    {"[]", "", "invalid length 0, expected struct InstallGuard with 2 elements"},
    {R"(["ready",[],1])", "", "invalid length 3, expected fewer elements in array"},
    {R"([5,"not codes",1])", "", "invalid type: integer `5`, expected enum InstallGuardStatus"},
    {R"(["ready",null])", "", "invalid type: null, expected a sequence"},
    {R"({"codes":["a"]})", "", "missing field `status`"},
    {R"({"codes":5,"status":"nope"})", "", "invalid type: integer `5`, expected a sequence"},
    {R"({"codes":[1],"status":"ready"})", "", "invalid type: integer `1`, expected a string"},
    {R"({"status":"nope"})", "",
     "unknown variant `nope`, expected one of `ready`, `blocked`, `unknown`"},
    {R"({"status":"Ready"})", "",
     "unknown variant `Ready`, expected one of `ready`, `blocked`, `unknown`"},
    {R"({"status":{"nope":null}})", "",
     "unknown variant `nope`, expected one of `ready`, `blocked`, `unknown`"},
    {R"({"status":{"ready":1}})", "", "invalid type: integer `1`, expected unit variant"},
    {R"({"status":{}})", "", "invalid value: map, expected map with a single key"},
    {R"({"status":{"ready":null,"blocked":null}})", "",
     "invalid value: map, expected map with a single key"},
    {R"({"status":null})", "", "invalid type: null, expected enum InstallGuardStatus"},
};

std::string describe(const Case& c) {
    return fmt::format("{} from {} with {}", c.command, c.window, c.payload);
}

TEST_F(RecordedDispatch, EveryCommandDecodesItsArgumentsInOrderOrRejects) {
    for (const Case& c : cases) {
        SCOPED_TRACE(describe(c));
        const auto before = recorder.calls().size();
        const auto [ok, text] = pages.call(c.window, c.command, c.payload);
        const auto calls = recorder.calls();
        // Tests the first character: an empty error text marks a call that should succeed.
        if (*c.error) {
            EXPECT_FALSE(ok);
            EXPECT_EQ(text, c.error);
            EXPECT_EQ(calls.size(), before) << "the body must not run";
            continue;
        }
        EXPECT_TRUE(ok) << text;
        // Stops here when nothing was recorded, since `back` on an empty list is undefined and a
        // longer list could otherwise show an earlier row's call.
        ASSERT_EQ(calls.size(), before + 1);
        EXPECT_EQ(calls.back(), c.reached);
    }
}

// A valid call of each command with JSON arguments, and a value of the wrong type per key.
struct ValidCall {
    // The payload as it stands must succeed; the test then spoils or removes one key at a time.
    // Keys in `optional` may be missing, yet a wrong type is refused for them too.
    const char* window;
    const char* command;
    nlohmann::json payload;
    std::vector<std::pair<const char*, nlohmann::json>> wrong; // in the table's order
    std::vector<const char*> optional;
};

// The wrong values are chosen to give a type error and not a range error. For the string `epoch` a
// -1 will do, but for the number `revision` it would be an "invalid value", so that row uses true.
const std::vector<ValidCall> valid_calls{
    {"main", "mox_clear_session", {{"epoch", "e"}}, {{"epoch", 1}}, {}},
    {"main",
     "mox_sync_preferences",
     {{"epoch", "e"},
      {"preferences", nlohmann::json::array({nullptr, false, true, false, true, false, "mox"})}},
     {{"epoch", false}, {"preferences", "mox"}},
     {}},
    {"main",
     "mox_publish_message",
     {{"epoch", "e"}, {"message", nlohmann::json::array({"!r", "$e", "R", "A", 1, nullptr})}},
     {{"epoch", 1.5}, {"message", 1}},
     {}},
    {"main",
     "mox_reconcile",
     {{"epoch", "e"},
      {"removeTargets", nlohmann::json::array()},
      {"updates", nlohmann::json::array()}},
     {{"epoch", nlohmann::json::array()}, {"removeTargets", "[]"}, {"updates", nullptr}},
     {}},
    {"mox-overlay",
     "mox_action",
     {{"epoch", "e"}, {"action", {{"type", "next"}}}},
     {{"epoch", nullptr}, {"action", 5}},
     {}},
    {"main",
     "mox_navigation_result",
     {{"epoch", "e"}, {"requestId", "r"}, {"result", "opened"}},
     {{"epoch", 0}, {"requestId", nlohmann::json::object()}, {"result", true}},
     {}},
    {"main",
     "mox_pause",
     {{"epoch", "e"}, {"until", 5}},
     {{"epoch", 5}, {"until", "5"}},
     {"until"}},
    {"mox-overlay",
     "mox_hit_regions",
     {{"epoch", "e"}, {"regions", nlohmann::json::array()}, {"walkOffset", 1.5}},
     {{"epoch", true}, {"regions", 4}, {"walkOffset", "1.5"}},
     {"walkOffset"}},
    {"mox-overlay",
     "mox_overlay_ready",
     {{"epoch", "e"}, {"revision", 1}},
     {{"epoch", -1}, {"revision", true}},
     {}},
    {"mox-overlay", "mox_start_drag", {{"epoch", "e"}}, {{"epoch", nlohmann::json::object()}}, {}},
    {"mox-overlay", "mox_finish_drag", {{"epoch", "e"}}, {{"epoch", 0.0}}, {}},
    {"main", "desktop_update_download", {{"candidateId", "c"}}, {{"candidateId", nullptr}}, {}},
    {"main",
     "desktop_update_set_preferences",
     {{"autoCheck", true}, {"deferVersion", "1.0.0"}},
     {{"autoCheck", 1}, {"deferVersion", false}},
     {"deferVersion"}},
    {"main",
     "desktop_update_prepare_install",
     {{"candidateId", "c"}, {"guard", {{"status", "ready"}}}},
     {{"candidateId", 1}, {"guard", "ready"}},
     {}},
    {"main",
     "desktop_update_install",
     {{"ticketId", "t"}},
     {{"ticketId", nlohmann::json::array()}},
     {}},
};

TEST_F(RecordedDispatch, EveryArgumentMissingOrOfTheWrongTypeIsRejected) {
    auto is_optional = [](const ValidCall& call, std::string_view key) {
        // The key is a string_view, so the search compares characters although the list holds
        // plain pointers.
        return std::find(call.optional.begin(), call.optional.end(), key) != call.optional.end();
    };
    for (const ValidCall& call : valid_calls) {
        SCOPED_TRACE(call.command);
        // A running count of the calls that should have been recorded so far. It goes up for the
        // valid call and for each optional key left out, and stays where it is for rejected calls.
        auto before = recorder.calls().size();
        const auto valid = pages.call(call.window, call.command, call.payload.dump());
        EXPECT_TRUE(valid.first) << valid.second;
        EXPECT_EQ(recorder.calls().size(), ++before);

        for (const auto& [key, wrong] : call.wrong) {
            SCOPED_TRACE(key);
            const std::string prefix =
                fmt::format("invalid args `{}` for command `{}`: ", key, call.command);

            // A copy with a single key changed. The other arguments remain valid, so the message
            // has to name this key and no other.
            auto mistyped = call.payload;
            mistyped[key] = wrong;
            const auto [typed_ok, typed_text] =
                pages.call(call.window, call.command, mistyped.dump());
            EXPECT_FALSE(typed_ok);
            EXPECT_TRUE(typed_text.starts_with(prefix + "invalid type: ")) << typed_text;

            // Starts again from the valid payload rather than from the mistyped one, so that the
            // missing key is the only fault.
            auto missing = call.payload;
            missing.erase(key);
            const auto [missing_ok, missing_text] =
                pages.call(call.window, call.command, missing.dump());
            // Without an optional key the body runs, so the expected count goes up; without a
            // required one the exact message is checked.
            if (is_optional(call, key)) {
                EXPECT_TRUE(missing_ok) << missing_text;
                ++before;
            } else {
                EXPECT_FALSE(missing_ok);
                EXPECT_EQ(missing_text, prefix + fmt::format("missing required key `{}`", key));
            }
            EXPECT_EQ(recorder.calls().size(), before) << "a rejected call never reaches the body";
        }
    }
}

// A record may come as an object with named fields or as an array of values in field order. Both
// must decode to the same thing, so the two rows for a record share one expected text.
TEST_F(RecordedDispatch, RecordsInBothFormsReachTheBodyAlike) {
    struct FormCase {
        const char* window;
        const char* command;
        const char* payload;
        std::string reached;
    };
    // The row for `mox_reconcile` mixes an object and an array in one list, which shows that the
    // form is chosen per element and not for the list as a whole.
    const std::vector<FormCase> forms{
        {"main", "mox_sync_preferences",
         R"({"epoch":"e","preferences":{"announce":true,"alwaysVisible":false,"fullText":true,"restoreOnClick":false,"kind":"mox"}})",
         fmt::format(R"(mox_sync_preferences(main, app, "e", {}))", prefs_json)},
        {"main", "mox_sync_preferences",
         R"({"epoch":"e","preferences":[null,false,true,false,true,false,"mox"]})",
         fmt::format(R"(mox_sync_preferences(main, app, "e", {}))", prefs_json)},
        {"main", "mox_publish_message",
         R"({"epoch":"e","message":{"roomId":"!r","eventId":"$e","roomName":"Room","senderName":"Ann","sequence":9,"body":"hi"}})",
         fmt::format(R"(mox_publish_message(main, app, "e", {}))", message_json)},
        {"main", "mox_publish_message",
         R"({"epoch":"e","message":["!r","$e","Room","Ann",9,"hi"]})",
         fmt::format(R"(mox_publish_message(main, app, "e", {}))", message_json)},
        {"main", "mox_reconcile",
         R"({"epoch":"e","removeTargets":[{"roomId":"!r","eventId":"$e","sequence":3},["!r","$e",3]],"updates":[["!r","$e","Room","Ann",9,"hi"]]})",
         fmt::format(R"(mox_reconcile(main, app, "e", [{} {}], [{}]))", target_json, target_json,
                     message_json)},
        {"main", "mox_action", R"({"epoch":"e","action":{"type":"open","target":["!r","$e",3]}})",
         fmt::format(R"(mox_action(main, app, "e", open {}))", target_json)},
    };
    for (const auto& form : forms) {
        SCOPED_TRACE(form.payload);
        const auto [ok, text] = pages.call(form.window, form.command, form.payload);
        EXPECT_TRUE(ok) << text;
        // Keeps `back` off an empty list when the first call of all has failed.
        ASSERT_FALSE(recorder.calls().empty());
        EXPECT_EQ(recorder.calls().back(), form.reached);
    }
}

TEST_F(RecordedDispatch, InstallGuardInEveryFormOrItsReaderError) {
    for (const GuardCase& c : guard_cases) {
        SCOPED_TRACE(c.guard);
        const auto before = recorder.calls().size();
        // The doubled braces are fmt's way to write a single one; the single pair in the middle
        // takes the guard's JSON unquoted. With `["ready"]` the payload becomes
        // `{"candidateId":"c-1","guard":["ready"]}`.
        const auto [ok, text] =
            pages.call("main", "desktop_update_prepare_install",
                       fmt::format(R"({{"candidateId":"c-1","guard":{}}})", c.guard));
        if (*c.error) {
            EXPECT_FALSE(ok);
            EXPECT_EQ(text, std::string("invalid args `guard` for command "
                                        "`desktop_update_prepare_install`: ") +
                                c.error);
            EXPECT_EQ(recorder.calls().size(), before);
            continue;
        }
        EXPECT_TRUE(ok) << text;
        // The recorder's fixed ticket as JSON, which also pins the names and order of the fields
        // that the page reads.
        EXPECT_EQ(text, R"({"ticketId":"ticket","candidateVersion":"1.11.0","expiresAt":5000})");
        ASSERT_EQ(recorder.calls().size(), before + 1);
        EXPECT_EQ(recorder.calls().back(),
                  fmt::format(R"(desktop_update_prepare_install("c-1", {}, service))", c.reached));
    }
}

TEST_F(RecordedDispatch, AMissingGuardOrCandidateIsNamed) {
    auto [ok, text] =
        pages.call("main", "desktop_update_prepare_install", R"({"candidateId":"c"})");
    EXPECT_FALSE(ok);
    EXPECT_EQ(text, "invalid args `guard` for command `desktop_update_prepare_install`: missing "
                    "required key `guard`");
    // The candidate comes first: a bad guard is not looked at.
    std::tie(ok, text) = pages.call("main", "desktop_update_prepare_install", R"({"guard":null})");
    EXPECT_FALSE(ok);
    EXPECT_EQ(text, "invalid args `candidateId` for command `desktop_update_prepare_install`: "
                    "missing required key `candidateId`");
    EXPECT_TRUE(recorder.calls().empty());
}

// Checks the way back: a string result arrives as a quoted and escaped JSON string, a Status
// without a value as null, and a snapshot in the text of its own writer. The expected snapshots
// are default-made because the recorder answers with default values.
TEST_F(RecordedDispatch, AnswersAreTheBodiesResultsAsJson) {
    EXPECT_EQ(pages.call("main", "mox_begin_session", "{}"), CallAnswer(true, R"("epoch-\"1\"")"));
    EXPECT_EQ(pages.call("main", "mox_pause", R"({"epoch":"e"})"), CallAnswer(true, "null"));
    const auto [ok, snapshot] = pages.call("main", "mox_snapshot", "{}");
    ASSERT_TRUE(ok);
    EXPECT_EQ(snapshot, mox::snapshot_json(mox::OverlaySnapshot{}));
    const auto [update_ok, update] = pages.call("main", "desktop_update_snapshot", "{}");
    ASSERT_TRUE(update_ok);
    EXPECT_EQ(update, updates::snapshot_json_text(updates::DesktopUpdateSnapshot{}));
}

// Calls that the access check lets through only by name; the dispatcher must match it exactly.
TEST_F(RecordedDispatch, ANameDifferingInAnyByteIsNotHandled) {
    // Variations of one name in case, length, surrounding blanks and last letter. The length 10 is
    // given for the name with a zero byte, since a string made from the literal alone would end
    // after the nine characters before that byte. The last entry has the form of a plugin command,
    // which is not the dispatcher's to answer.
    const std::string near_names[] = {"MOX_PAUSE",
                                      "mox_Pause",
                                      "mox_paus",
                                      "mox_pause ",
                                      " mox_pause",
                                      "mox_pausf",
                                      std::string("mox_pause\0", 10),
                                      "desktop_update_checks",
                                      "",
                                      "plugin:event|listen"};
    for (const std::string& name : near_names) {
        SCOPED_TRACE(name);
        AnswerSlot slot;
        auto invoke = invoke_of(pages, "main", name, nlohmann::json::object({{"epoch", "e"}}),
                                slot.responder());
        // For an unknown name the dispatcher returns false and leaves both the call and its
        // responder untouched, so that the caller can still answer it.
        EXPECT_FALSE(dispatch_command(pages.app.handle(), invoke, *bodies));
        EXPECT_FALSE(slot.now().has_value());
        EXPECT_EQ(invoke.command, name) << "an unhandled call is left as it came";
    }
    EXPECT_TRUE(recorder.calls().empty());

    AnswerSlot slot;
    // The invoke handler is that caller: it turns the false into a rejection, so the page is not
    // left waiting. The answer can be read with `now` because it is given before the handler
    // returns.
    make_invoke_handler(bodies)(
        pages.app.handle(),
        invoke_of(pages, "main", "MOX_PAUSE", nlohmann::json::object(), slot.responder()));
    EXPECT_EQ(slot.now(), CallAnswer(false, "command MOX_PAUSE not found"));
}

TEST_F(RecordedDispatch, EachOfTheTwentyThreeNamesIsHandled) {
    for (std::string_view name : command_names) {
        SCOPED_TRACE(name);
        AnswerSlot slot;
        // Arguments are empty and the window is not right for every command, so many of these
        // calls are rejected. That does not matter here: a refusal is an answer as well.
        auto invoke =
            invoke_of(pages, "main", std::string(name), nlohmann::json::object(), slot.responder());
        EXPECT_TRUE(dispatch_command(pages.app.handle(), invoke, *bodies));
        EXPECT_TRUE(slot.wait().has_value()) << "a handled call is answered";
    }
}

TEST_F(RecordedDispatch, ARawPayloadRejectsEveryJsonArgument) {
    AnswerSlot slot;
    // A binary value is not a JSON object, so looking up the first key fails with a message of its
    // own rather than as a missing key.
    auto invoke =
        invoke_of(pages, "main", "mox_pause", nlohmann::json::binary({1, 2, 3}), slot.responder());
    ASSERT_TRUE(dispatch_command(pages.app.handle(), invoke, *bodies));
    EXPECT_EQ(slot.now(), CallAnswer(false, "invalid args `epoch` for command `mox_pause`: the "
                                            "arguments are not a JSON object"));
    // Commands without JSON arguments still run.
    AnswerSlot begin;
    // An array is no object either, but this command reads no key from its arguments and so does
    // not notice.
    auto begin_invoke = invoke_of(pages, "main", "mox_begin_session", nlohmann::json::array({1}),
                                  begin.responder());
    ASSERT_TRUE(dispatch_command(pages.app.handle(), begin_invoke, *bodies));
    EXPECT_TRUE(begin.now().has_value() && begin.now()->first);
    EXPECT_EQ(recorder.calls(), std::vector<std::string>{"mox_begin_session(main, app)"});
}

// As RecordedDispatch, but no service is registered with the application. The members keep the
// same order, for the same reason: the bodies point to the recorder, and the application has to go
// first.
class DispatchWithoutService : public ::testing::Test {
protected:
    DispatchWithoutService()
        : recorder(nullptr), bodies(std::make_shared<CommandBodies>(recorder.bodies())),
          pages(make_invoke_handler(bodies)) {}

    Recorder recorder;
    std::shared_ptr<const CommandBodies> bodies;
    Pages pages;
};

TEST_F(DispatchWithoutService, UpdateCommandsAreRejectedBeforeTheBody) {
    // The arguments are complete and valid, so the missing service is the one thing that can cause
    // a rejection.
    const std::pair<const char*, const char*> calls[] = {
        {"desktop_update_snapshot", "{}"},
        {"desktop_update_check", "{}"},
        {"desktop_update_download", R"({"candidateId":"c"})"},
        {"desktop_update_set_preferences", R"({"autoCheck":true})"},
        {"desktop_update_prepare_install", R"({"candidateId":"c","guard":["ready"]})"},
        {"desktop_update_install", R"({"ticketId":"t"})"},
    };
    for (const auto& [command, payload] : calls) {
        SCOPED_TRACE(command);
        EXPECT_EQ(pages.call("main", command, payload),
                  CallAnswer(false, fmt::format("state not managed for field `service` on "
                                                "command `{}`",
                                                command)));
    }
    // The service is the last argument: a bad one before it is reported first.
    EXPECT_EQ(pages.call("main", "desktop_update_install", "{}"),
              CallAnswer(false, "invalid args `ticketId` for command `desktop_update_install`: "
                                "missing required key `ticketId`"));
    EXPECT_TRUE(recorder.calls().empty());
    // The overlay needs no service.
    EXPECT_TRUE(pages.call("main", "mox_test_notification", "{}").first);
}

TEST_F(RecordedDispatch, TheCheckAnswersLaterWhileOtherCallsAreServed) {
    std::promise<void> release;
    // Shared because the body is kept in a std::function, which has to be copyable; a plain future
    // is not.
    std::shared_future<void> released = release.get_future().share();
    std::promise<std::thread::id> ran_on;
    // A copy of the recorded bodies with one of them replaced, so that the other commands still
    // record and answer as usual.
    auto blocking = std::make_shared<CommandBodies>(*bodies);
    blocking->replace<"desktop_update_check">([&, released](const Service& s) {
        // Tells the test that the body has started, and on which thread. A promise takes one
        // value, so this body can run a single time.
        ran_on.set_value(std::this_thread::get_id());
        released.wait();
        // Goes on to the recorded body after the release, so the check is written down when it
        // finishes, not when it starts.
        return bodies->get<command_index("desktop_update_check")>()(s);
    });

    AnswerSlot check;
    auto invoke = invoke_of(pages, "main", "desktop_update_check", nlohmann::json::object(),
                            check.responder());
    ASSERT_TRUE(dispatch_command(pages.app.handle(), invoke, *blocking));
    // `get` waits until the body has begun. From here on the check is known to be held inside its
    // body, and an empty slot means that it is blocked rather than not yet started.
    EXPECT_NE(ran_on.get_future().get(), std::this_thread::get_id());
    EXPECT_FALSE(check.now().has_value());

    AnswerSlot snapshot;
    auto snapshot_invoke = invoke_of(pages, "main", "desktop_update_snapshot",
                                     nlohmann::json::object(), snapshot.responder());
    ASSERT_TRUE(dispatch_command(pages.app.handle(), snapshot_invoke, *blocking));
    // Read without waiting: the snapshot is answered on the calling thread before dispatch_command
    // returns.
    ASSERT_TRUE(snapshot.now().has_value()) << "answered before the check";
    EXPECT_TRUE(snapshot.now()->first);
    EXPECT_FALSE(check.now().has_value());

    release.set_value();
    const auto answer = check.wait();
    ASSERT_TRUE(answer.has_value());
    EXPECT_TRUE(answer->first) << answer->second;
    // The check was sent first but stands second, because it was recorded after its release.
    EXPECT_EQ(recorder.calls(), (std::vector<std::string>{R"(desktop_update_snapshot(service))",
                                                          R"(desktop_update_check(service))"}));
}

TEST_F(RecordedDispatch, ADownloadDecodesOnTheWorkerAndTwoTasksFinishInEitherOrder) {
    std::promise<void> release_first;
    std::shared_future<void> first_released = release_first.get_future().share();
    auto blocking = std::make_shared<CommandBodies>(*bodies);
    blocking->replace<"desktop_update_download">(
        [&, first_released](std::string_view candidate, const Service& s) {
            // One candidate alone is held back, so the same body can be blocked for one call and
            // pass straight through for another.
            if (candidate == "first") {
                first_released.wait();
            }
            return bodies->get<command_index("desktop_update_download")>()(candidate, s);
        });

    AnswerSlot first;
    AnswerSlot second;
    AnswerSlot bad;
    auto first_invoke =
        invoke_of(pages, "main", "desktop_update_download",
                  nlohmann::json::object({{"candidateId", "first"}}), first.responder());
    auto second_invoke =
        invoke_of(pages, "main", "desktop_update_download",
                  nlohmann::json::object({{"candidateId", "second"}}), second.responder());
    auto bad_invoke = invoke_of(pages, "main", "desktop_update_download",
                                nlohmann::json::object({{"candidateId", false}}), bad.responder());
    // Returns although the first download will block, as the body does not run on this thread. The
    // other two calls are sent while that one is unfinished.
    ASSERT_TRUE(dispatch_command(pages.app.handle(), first_invoke, *blocking));
    ASSERT_TRUE(dispatch_command(pages.app.handle(), second_invoke, *blocking));
    ASSERT_TRUE(dispatch_command(pages.app.handle(), bad_invoke, *blocking));

    // The second download can be answered here only if it does not queue behind the first, which
    // is held until the release below.
    ASSERT_TRUE(second.wait().has_value());
    EXPECT_EQ(bad.wait(), CallAnswer(false, "invalid args `candidateId` for command "
                                            "`desktop_update_download`: invalid type: boolean "
                                            "`false`, expected a string"));
    EXPECT_FALSE(first.now().has_value());
    release_first.set_value();
    ASSERT_TRUE(first.wait().has_value());
    // The order is certain, since the first is released after the second has been answered, and a
    // body records its call before it answers. The badly typed call is absent because it failed in
    // decoding.
    EXPECT_EQ(recorder.calls(),
              (std::vector<std::string>{R"(desktop_update_download("second", service))",
                                        R"(desktop_update_download("first", service))"}));
}

// Not derived from std::exception, so a handler for that class does not catch it and there is no
// message to pass on.
struct NotAStandardException {};

// On the main thread and on a worker alike, whatever the body throws.
TEST_F(RecordedDispatch, AFailingBodyIsAnsweredNotLost) {
    for (const bool standard : {true, false}) {
        // Throws one kind of exception or the other, and is copied into both bodies, so the worker
        // holds no reference to this loop's variables.
        auto fail = [standard] {
            if (standard) {
                throw std::runtime_error("boom");
            }
            throw NotAStandardException{};
        };
        auto throwing = std::make_shared<CommandBodies>(*bodies);
        throwing->replace<"desktop_update_check">(
            [fail](const Service&) -> Result<updates::DesktopUpdateSnapshot> {
                fail();
                return make_error("unreachable");
            });
        throwing->replace<"mox_snapshot">(
            [fail](const shell::Window&, const shell::AppHandle&) -> Result<mox::OverlaySnapshot> {
                fail();
                return make_error("unreachable");
            });
        // The text of a standard exception is added to the answer; for any other type the general
        // words have to do.
        const CallAnswer expected(false, standard ? "command failed: boom" : "command failed");
        // The check runs its body on a worker and the snapshot on the calling thread, so the pair
        // covers both places where an exception has to be caught. On the worker an uncaught one
        // would end the whole process.
        for (const char* command : {"desktop_update_check", "mox_snapshot"}) {
            AnswerSlot slot;
            auto invoke =
                invoke_of(pages, "main", command, nlohmann::json::object(), slot.responder());
            ASSERT_TRUE(dispatch_command(pages.app.handle(), invoke, *throwing));
            EXPECT_EQ(slot.wait(), expected) << command;
        }
    }
}

// The program's own bodies behind the shell's handler.
class ProgramDispatch : public ::testing::Test {
protected:
    // Takes the program's invoke handler, which calls the real bodies; there is no recorder here,
    // so the tests judge by answers and by the state in the snapshots.
    ProgramDispatch() : pages(invoke_handler) {
        // The engine needs the application's handle, so it is made once `pages` stands, and before
        // the first overlay command is sent.
        mox::create_engine(pages.app.handle(), app::chat_window_hooks());
    }

    // Gives the call to the dispatcher without going through the window, using the form of
    // dispatch_command that takes no bodies and so runs the program's own. The arguments are JSON
    // values here, not text. A call left unanswered for 10 s is turned into a failure that no test
    // expects.
    CallAnswer direct(const std::string& label, const std::string& command, nlohmann::json args) {
        AnswerSlot slot;
        auto invoke = invoke_of(pages, label, command, std::move(args), slot.responder());
        EXPECT_TRUE(dispatch_command(pages.app.handle(), invoke));
        auto answer = slot.wait();
        return answer.value_or(CallAnswer(false, "no answer"));
    }

    Pages pages;
};

TEST_F(ProgramDispatch, SessionCommandsReachTheOverlay) {
    const auto [ok, epoch_json] = pages.call("main", "mox_begin_session", "{}");
    ASSERT_TRUE(ok) << epoch_json;
    const auto epoch = nlohmann::json::parse(epoch_json);
    ASSERT_TRUE(epoch.is_string());
    EXPECT_EQ(epoch.get<std::string>().size(), 36u);

    const auto [snap_ok, snapshot_json] = pages.call("mox-overlay", "mox_snapshot", "{}");
    ASSERT_TRUE(snap_ok) << snapshot_json;
    const auto snapshot = nlohmann::json::parse(snapshot_json);
    ASSERT_TRUE(snapshot.is_object());
    // The session was begun from the main window and is read from the overlay's, so both pages are
    // shown to share one engine.
    EXPECT_EQ(snapshot["epoch"], epoch);
    EXPECT_TRUE(snapshot["pausedUntil"].is_null());

    // A pause end far ahead reaches the body; a negative one never does.
    const std::uint64_t until = 4'102'444'800'000; // 2100-01-01
    const auto pause = nlohmann::json{{"epoch", epoch}, {"until", until}};
    EXPECT_EQ(pages.call("main", "mox_pause", pause.dump()), CallAnswer(true, "null"));
    const auto bad = nlohmann::json{{"epoch", epoch}, {"until", -1}};
    EXPECT_FALSE(pages.call("main", "mox_pause", bad.dump()).first);
    // Still the first pause end: the call with -1 failed in decoding and changed nothing.
    const auto after = nlohmann::json::parse(pages.call("main", "mox_snapshot", "{}").second);
    EXPECT_EQ(after["pausedUntil"], until);

    // A pause without `until` takes the pause away, which is why the field is null again
    // afterwards.
    EXPECT_EQ(pages.call("main", "mox_pause", nlohmann::json{{"epoch", epoch}}.dump()),
              CallAnswer(true, "null"));
    const auto resumed = nlohmann::json::parse(pages.call("main", "mox_snapshot", "{}").second);
    EXPECT_TRUE(resumed["pausedUntil"].is_null());
}

TEST_F(ProgramDispatch, TheTablesWindowRuleHoldsWhateverTheAccessTablesSay) {
    // The access tables let "mox-overlay" call mox_snapshot only; the dispatcher still tests the
    // window when a call reaches it directly.
    EXPECT_EQ(direct("mox-overlay", "mox_begin_session", nlohmann::json::object()),
              CallAnswer(false, "window is not authorized"));
}

TEST_F(ProgramDispatch, OverlayStatusCommandsReachTheOverlay) {
    // Fetches a new snapshot at each use, so the checks below see the state after the call just
    // made and not an earlier one.
    const auto state = [&] {
        return nlohmann::json::parse(pages.call("main", "mox_snapshot", "{}").second);
    };
    const auto revision = state()["revision"].get<std::uint64_t>();
    EXPECT_EQ(pages.call("mox-overlay", "mox_overlay_ready",
                         nlohmann::json{{"epoch", ""}, {"revision", revision}}.dump()),
              CallAnswer(true, "null"));
    EXPECT_EQ(pages.call("mox-overlay", "mox_overlay_error", "{}"), CallAnswer(true, "null"));
    EXPECT_EQ(state()["availability"], "error");
    EXPECT_EQ(pages.call("main", "mox_retry_overlay", "{}"), CallAnswer(true, "null"));
    EXPECT_EQ(state()["availability"], "ready");
    // The three status calls raise the revision by exactly two together, for example from 5 to 7.
    // The snapshots read in between do not count, so a snapshot that raised the revision would
    // fail here.
    EXPECT_EQ(state()["revision"], revision + 2);
    EXPECT_EQ(direct("main", "mox_overlay_error", nlohmann::json::object()),
              CallAnswer(false, "window is not authorized"));
    EXPECT_EQ(direct("mox-overlay", "mox_retry_overlay", nlohmann::json::object()),
              CallAnswer(false, "window is not authorized"));
}

TEST_F(ProgramDispatch, OverlayInteractionReachesTheOverlayAfterDecoding) {
    // No session: the actions are stale, regions of a stale epoch are ignored, and a drag cannot
    // start; the release of a drag that never started answers success.
    struct Call {
        const char* window;
        const char* command;
        const char* payload;
        CallAnswer answer;
    };
    // The second and third rows send the same stale epoch. An empty list is ignored with success,
    // while a region 601 wide is refused, so the regions are checked before the epoch is.
    const Call calls[] = {
        {"main", "mox_action", R"({"epoch":"e","action":{"type":"hide"}})",
         CallAnswer(false, "stale session")},
        {"mox-overlay", "mox_hit_regions", R"({"epoch":"e","regions":[]})",
         CallAnswer(true, "null")},
        {"mox-overlay", "mox_hit_regions", R"({"epoch":"e","regions":[[0,0,601,1]]})",
         CallAnswer(false, "invalid hit regions")},
        {"mox-overlay", "mox_start_drag", R"({"epoch":"e"})",
         CallAnswer(false, "overlay unavailable")},
        {"mox-overlay", "mox_finish_drag", R"({"epoch":"e"})", CallAnswer(true, "null")},
        {"main", "mox_reset_position", "{}", CallAnswer(false, "stale session")},
    };
    for (const auto& c : calls) {
        SCOPED_TRACE(c.command);
        EXPECT_EQ(pages.call(c.window, c.command, c.payload), c.answer);
    }
    // Had this reached the body, the answer would be "stale session", as in the first row above;
    // the decoding error shows that the arguments are read first.
    EXPECT_EQ(pages.call("main", "mox_action", R"({"epoch":"e","action":5})").second,
              "invalid args `action` for command `mox_action`: invalid type: integer `5`, "
              "expected internally tagged enum Action");
    EXPECT_EQ(direct("main", "mox_start_drag", nlohmann::json{{"epoch", "e"}}),
              CallAnswer(false, "window is not authorized"));
}

class ProgramUpdates : public ProgramDispatch {
protected:
    // The base class has already built the application, whose handle the service needs. The
    // pointer is kept so that tests can compare answers with the service's own state or put a
    // state in place.
    ProgramUpdates() { service = pages.add_service(); }
    Service service;
};

TEST_F(ProgramUpdates, UpdateBodiesAcceptOnlyTheMainWindow) {
    const auto [ok, snapshot] = pages.call("main", "desktop_update_snapshot", "{}");
    ASSERT_TRUE(ok) << snapshot;
    // Compared with a snapshot taken from the service itself, which ties the page's answer to this
    // object and to its writer.
    EXPECT_EQ(snapshot, updates::snapshot_json_text(updates::update_snapshot(*service)));

    // The arguments decode without error, so the window is the one reason left for a refusal.
    const std::pair<const char*, nlohmann::json> calls[] = {
        {"desktop_update_snapshot", nlohmann::json::object()},
        {"desktop_update_check", nlohmann::json::object()},
        {"desktop_update_download", {{"candidateId", "c"}}},
        {"desktop_update_set_preferences", {{"autoCheck", true}}},
        {"desktop_update_prepare_install",
         {{"candidateId", "c"}, {"guard", nlohmann::json::array({"ready"})}}},
        {"desktop_update_install", {{"ticketId", "t"}}},
    };
    for (const auto& [command, args] : calls) {
        SCOPED_TRACE(command);
        EXPECT_EQ(direct("mox-overlay", command, args), CallAnswer(false, "mainWindowOnly"));
    }
    // Decoding comes before the body's window test.
    EXPECT_EQ(direct("mox-overlay", "desktop_update_prepare_install",
                     {{"candidateId", "c"}, {"guard", nlohmann::json::array()}}),
              CallAnswer(false, "invalid args `guard` for command "
                                "`desktop_update_prepare_install`: invalid length 0, expected "
                                "struct InstallGuard with 2 elements"));
}

TEST_F(ProgramUpdates, SetPreferencesAnswersTheChangedSnapshot) {
    const auto [ok, answer] =
        pages.call("main", "desktop_update_set_preferences", R"({"autoCheck":false})");
    ASSERT_TRUE(ok) << answer;
    // The snapshot is taken after the call, so the answer has to show the changed preferences and
    // not those from before.
    EXPECT_EQ(answer, updates::snapshot_json_text(updates::update_snapshot(*service)));
    const auto snapshot = nlohmann::json::parse(answer);
    EXPECT_EQ(snapshot["autoCheck"], false);
    // The service began with a default state, and one change of preferences brings the revision to
    // 1.
    EXPECT_EQ(snapshot["revision"], 1);
}

TEST_F(ProgramUpdates, PrepareInstallWeighsTheGuardThenTheDownload) {
    // There is no download either at this point, yet the answer is about the guard: a blocked
    // guard is refused before the candidate is looked at.
    EXPECT_EQ(pages.call("main", "desktop_update_prepare_install",
                         R"({"candidateId":"c","guard":{"status":"blocked"}})"),
              CallAnswer(false, "installBlocked"));
    // With the guard ready, the missing download is what stops the call.
    EXPECT_EQ(pages.call("main", "desktop_update_prepare_install",
                         R"({"candidateId":"c","guard":["ready"]})"),
              CallAnswer(false, "candidateUnavailable"));

    // Puts a finished download in place directly, so the test needs no server. Its id "c" is the
    // candidate that the page names in the call below.
    service->with_downloaded([](std::optional<updates::DownloadedUpdate>& slot) {
        slot = updates::DownloadedUpdate{{}, "c", "1.11.0", {}};
    });
    // The snapshot gets the same version as the download, as it would have if the candidate had
    // been found by a check.
    service->with_state(
        [](updates::ServiceState& state) { state.snapshot.candidate_version = "1.11.0"; });
    const auto [ok, answer] = pages.call("main", "desktop_update_prepare_install",
                                         R"({"candidateId":"c","guard":["ready"]})");
    ASSERT_TRUE(ok) << answer;
    const auto ticket = nlohmann::json::parse(answer);
    // The callback returns the ticket by value, so `pending` is a copy that can be examined
    // outside with_state. It must match what the page was told, because the page will send that id
    // back to install.
    const auto pending =
        service->with_state([](updates::ServiceState& state) { return state.pending_ticket; });
    ASSERT_TRUE(pending);
    EXPECT_EQ(ticket["ticketId"], pending->ticket_id);
    EXPECT_EQ(ticket["candidateVersion"], "1.11.0");
    EXPECT_EQ(ticket["expiresAt"], pending->expires_at);
}

TEST_F(ProgramUpdates, DownloadAndInstallReachTheirBodiesAfterDecoding) {
    // Both refusals come from the bodies: the arguments were decoded, but there is no candidate to
    // download and no ticket to redeem.
    EXPECT_EQ(pages.call("main", "desktop_update_download", R"({"candidateId":"c"})"),
              CallAnswer(false, "candidateUnavailable"));
    EXPECT_EQ(pages.call("main", "desktop_update_install", R"({"ticketId":"t"})"),
              CallAnswer(false, "ticketExpired"));
    // Without its argument the same command fails in decoding, with a message that names the key
    // instead of the body's short code.
    EXPECT_EQ(pages.call("main", "desktop_update_download", "{}").second,
              "invalid args `candidateId` for command `desktop_update_download`: missing "
              "required key `candidateId`");
}

} // namespace
} // namespace merrowtalk::app
