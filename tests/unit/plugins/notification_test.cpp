/*
 * Drives the notification plug-in as a page does and checks what reaches the desktop. The text
 * helpers are tested directly; the other tests send JSON commands through a headless window to the
 * plug-in and then read the answer, what the test backend recorded, or both. The backend plays the
 * notification server: a test sets its capabilities, removes it or makes it hang before sending
 * the calls that depend on that. Calls to a hanging server go out asynchronously, and their slots
 * fill while the test pumps the application.
 */
#include "plugins/notification.hpp"
#include "support/test_app.hpp"

#include <algorithm>
#include <chrono>
#include <gtest/gtest.h>
#include <thread>

namespace merrowtalk::plugins {
namespace {

using testing::TestApp;

// The flag chooses between the two forms. With false, tabs and newlines stay and "\r\n" becomes
// "\n"; with true, each tab or newline becomes a space.
TEST(NotificationText, ControlCharactersGoAndASummaryStaysOnOneLine) {
    const std::string c1_control = "\xc2\x85";
    EXPECT_EQ(notification_text("a\tb\nc\r\nd", false), "a\tb\nc\nd");
    EXPECT_EQ(notification_text("a\tb\nc", true), "a b c");
    // The length is given because the text holds a NUL, where a string made from the bare literal
    // would end. Of the colour sequence only the escape byte goes, so "[31m" stays as ordinary
    // text.
    EXPECT_EQ(notification_text(std::string("x\0y\x07z\x1b[31m\x7f", 10) + c1_control + "w", false),
              "xyz[31mw");
    // The second bytes of "П" and "р" are 0x9F and 0x80, values that are control characters as
    // code points. A filter that looked at bytes instead of characters would damage these letters.
    EXPECT_EQ(notification_text("Привет, Мокс", true), "Привет, Мокс");
}

TEST(NotificationText, MarkupIsEscaped) {
    EXPECT_EQ(escape_markup(R"(<b>bold</b> & "q" 'a')"),
              "&lt;b&gt;bold&lt;/b&gt; &amp; &quot;q&quot; &apos;a&apos;");
    EXPECT_EQ(escape_markup("plain"), "plain");
}

class NotificationApp : public ::testing::Test {
protected:
    // Static, because the constructor calls it while initialising `app`, before the fixture's
    // members exist.
    static shell::Builder builder() {
        shell::Builder b;
        b.plugin(std::make_unique<NotificationPlugin>());
        return b;
    }

    NotificationApp() : app(testing::make_test_context(), builder()) {
        // These checks are EXPECT because GoogleTest's ASSERT macros cannot be used in a
        // constructor. The second window is there for the permission test, which needs a caller
        // other than "main".
        EXPECT_TRUE(app.handle().create_window(
            shell::WindowAttributes{.label = "main", .url = "http://localhost:44548/"}));
        EXPECT_TRUE(app.handle().create_window(shell::WindowAttributes{
            .label = "mox-overlay", .url = "http://localhost:44548/mox-overlay.html"}));
        main = app.backend().window("main");
    }

    // Gives success and the answer: JSON text such as "null" when the command succeeds, the bare
    // error message when it fails.
    std::pair<bool, std::string> call(const std::string& command, const std::string& body) {
        return main->call("plugin:notification|" + command, body);
    }

    TestApp app;
    // Declared after `app`, so this reference is dropped before the application is destroyed.
    std::shared_ptr<testing::HeadlessWindow> main;
};

TEST_F(NotificationApp, AServerThatReadsMarkupGetsTheBodyEscaped) {
    app.backend().notification_server = std::vector<std::string>{"body", "body-markup"};
    auto [ok, answer] =
        call("notify",
             R"({"options":{"title":"<i>Мокс</i>\n","body":"<a href=\"x\">1 & 2</a>\u0007"}})");
    ASSERT_TRUE(ok) << answer;
    EXPECT_EQ(answer, "null");
    auto shown = app.backend().notifications();
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_EQ(shown[0].app_name, "Merrowtalk");
    EXPECT_EQ(shown[0].summary, "<i>Мокс</i> ");
    EXPECT_EQ(shown[0].body, "&lt;a href=&quot;x&quot;&gt;1 &amp; 2&lt;/a&gt;");
}

TEST_F(NotificationApp, APlainServerGetsTheBodyAsWritten) {
    app.backend().notification_server = std::vector<std::string>{"body"};
    ASSERT_TRUE(call("show", R"({"options":{"title":"T","body":"1 < 2"}})").first);
    ASSERT_TRUE(call("notify", R"({"options":{"title":"no body"}})").first);
    ASSERT_TRUE(
        call("batch", R"({"notifications":[{"title":"a"},{"title":"b","body":"c"}]})").first);
    // One from "show", one from "notify" and two from "batch", in the order of the calls. A
    // missing body arrives as an empty string.
    auto shown = app.backend().notifications();
    ASSERT_EQ(shown.size(), 4u);
    EXPECT_EQ(shown[0].body, "1 < 2");
    EXPECT_EQ(shown[1].body, "");
    EXPECT_EQ(shown[2].summary, "a");
    EXPECT_EQ(shown[3].body, "c");
}

TEST_F(NotificationApp, PermissionFollowsTheServer) {
    EXPECT_EQ(call("is_permission_granted", "{}").second, "true");
    for (const char* command : {"request_permission", "permission_state", "check_permissions"}) {
        EXPECT_EQ(call(command, "{}").second, R"("granted")") << command;
    }
    // The server goes: the next notification finds out, and the permission follows.
    app.backend().notification_server.reset();
    auto [ok, answer] = call("notify", R"({"options":{"title":"T"}})");
    EXPECT_FALSE(ok);
    EXPECT_EQ(answer, "no notification server");
    EXPECT_EQ(call("is_permission_granted", "{}").second, "false");
    for (const char* command : {"request_permission", "permission_state", "check_permissions"}) {
        EXPECT_EQ(call(command, "{}").second, R"("denied")") << command;
    }
}

// These commands succeed even with no arguments: those that ask for a list get an empty one, the
// others null.
TEST_F(NotificationApp, FeaturesTheDesktopLacksAnswerAsEmpty) {
    for (const char* command : {"get_pending", "get_active", "list_channels"}) {
        EXPECT_EQ(call(command, "{}"), std::make_pair(true, std::string("[]"))) << command;
    }
    for (const char* command : {"cancel", "remove_active", "create_channel", "delete_channel",
                                "register_action_types", "register_listener"}) {
        EXPECT_EQ(call(command, "{}"), std::make_pair(true, std::string("null"))) << command;
    }
    EXPECT_TRUE(app.backend().notifications().empty());
}

TEST_F(NotificationApp, BadOptionsAreRefusedAndTheOverlayMayNotNotify) {
    const std::pair<const char*, const char*> cases[] = {
        {"{}", "invalid args `options`: expected an object"},
        {R"({"options":"hi"})", "invalid args `options`: expected an object"},
        {R"({"options":{"body":"b"}})", "invalid args `options`: the notification needs a title"},
        {R"({"options":{"title":"t","body":5}})",
         "invalid args `options`: the body must be a string"},
    };
    for (const auto& [body, error] : cases) {
        EXPECT_EQ(call("notify", body), std::make_pair(false, std::string(error))) << body;
    }
    // One bad entry refuses the whole batch. The valid "ok" before it is not shown either, as the
    // empty list below confirms.
    EXPECT_EQ(call("batch", R"({"notifications":[{"title":"ok"},{}]})").second,
              "invalid args `notifications`: the notification needs a title");
    EXPECT_TRUE(app.backend().notifications().empty());
    // The options are valid here, so the refusal comes from the calling window alone.
    EXPECT_EQ(app.backend()
                  .window("mox-overlay")
                  ->call("plugin:notification|notify", R"({"options":{"title":"t"}})")
                  .second,
              "Command plugin:notification|notify not allowed by ACL");
}

// The same application with the plug-in's limits chosen by the test.
class LimitedNotificationApp : public ::testing::Test {
protected:
    static shell::Builder builder(NotificationLimits limits) {
        shell::Builder b;
        b.plugin(std::make_unique<NotificationPlugin>(limits));
        return b;
    }

    // GoogleTest builds fixtures without arguments, so each set of limits needs a derived fixture
    // that passes it here.
    explicit LimitedNotificationApp(NotificationLimits limits)
        : app(testing::make_test_context(), builder(limits)) {
        EXPECT_TRUE(app.handle().create_window(
            shell::WindowAttributes{.label = "main", .url = "http://localhost:44548/"}));
        main = app.backend().window("main");
    }

    // Returns without waiting for the answer; the slot stays empty until the call is finished.
    testing::HeadlessWindow::AnswerSlot notify_later(const std::string& title) {
        return main->call_async("plugin:notification|notify",
                                nlohmann::json{{"options", {{"title", title}}}}.dump());
    }

    // Pumps until every slot holds its answer; false after a generous limit.
    bool answered(const std::vector<testing::HeadlessWindow::AnswerSlot>& slots) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (std::chrono::steady_clock::now() < deadline) {
            app.pump();
            if (std::all_of(slots.begin(), slots.end(),
                            [](const auto& slot) { return slot->has_value(); })) {
                return true;
            }
            // The time-outs here run on real time, so the loop has to let time pass between pumps
            // without spinning.
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        return false;
    }

    TestApp app;
    std::shared_ptr<testing::HeadlessWindow> main;
};

class HungNotificationServer : public LimitedNotificationApp {
protected:
    HungNotificationServer()
        : LimitedNotificationApp(
              NotificationLimits{.timeout = std::chrono::milliseconds(300), .max_in_flight = 2}) {
        app.backend().notify_hangs = true;
    }
};

// n0 and n1 fill the two places at the server and n2 to n5 wait. When the first two run out of
// time, the waiting calls, made at almost the same moment, have no useful time left and fail too.
// A time-out does not count as a missing server, so permission is still granted at the end.
TEST_F(HungNotificationServer, EveryCallIsAnsweredWithAnErrorWithinTheTimeOut) {
    const auto began = std::chrono::steady_clock::now();
    std::vector<testing::HeadlessWindow::AnswerSlot> slots;
    for (int i = 0; i < 6; ++i) {
        slots.push_back(notify_later("n" + std::to_string(i)));
    }
    ASSERT_TRUE(answered(slots));
    const auto took = std::chrono::steady_clock::now() - began;
    for (const auto& slot : slots) {
        EXPECT_FALSE(slot->value().first);
        EXPECT_EQ(slot->value().second, "the notification server did not answer within 300 ms");
    }
    // Two went to the server; the four behind them failed with them, not one time-out each.
    EXPECT_EQ(app.backend().held_notifications(), 0u);
    EXPECT_EQ(app.backend().notification_calls, 3) << "capabilities and two notifications";
    // A loose bound for slow machines. Sending the six in pairs would take about 3 × 300 = 900 ms,
    // so it is the call count above that rules this out.
    EXPECT_LT(took, std::chrono::seconds(2));
    // The server still answers for its capabilities.
    EXPECT_EQ(main->call("plugin:notification|is_permission_granted", "{}").second, "true");
}

// The 30-second time-out keeps any call from expiring during the test, so only the limits on
// numbers matter.
class QueuedNotifications : public LimitedNotificationApp {
protected:
    QueuedNotifications()
        : LimitedNotificationApp(NotificationLimits{
              .timeout = std::chrono::seconds(30), .max_in_flight = 1, .max_waiting = 4}) {
        app.backend().notify_hangs = true;
    }
};

TEST_F(QueuedNotifications, AFloodBeyondTheQueueIsRefusedAtOnce) {
    ASSERT_EQ(main->call("plugin:notification|is_permission_granted", "{}").second, "true");
    std::vector<testing::HeadlessWindow::AnswerSlot> waiting;
    // Five calls fill the plug-in exactly: one with the server and four waiting. The next must be
    // refused.
    for (int i = 0; i < 5; ++i) {
        waiting.push_back(notify_later("n" + std::to_string(i)));
    }
    app.pump();
    EXPECT_EQ(app.backend().held_notifications(), 1u);
    const std::pair<bool, std::string> refused{
        false, "too many notifications are waiting for the notification server"};
    // A synchronous call can be used although the server hangs, because the refusal does not wait
    // for it. A batch of one meets the same limit.
    EXPECT_EQ(main->call("plugin:notification|notify", R"({"options":{"title":"more"}})"), refused);
    EXPECT_EQ(main->call("plugin:notification|batch", R"({"notifications":[{"title":"a"}]})"),
              refused);
    for (const auto& slot : waiting) {
        EXPECT_FALSE(slot->has_value()) << "a call in the queue was answered early";
    }
}

TEST_F(NotificationApp, LongTextsAreCutAtACharacterAndTheCutIsSaidOnce) {
    std::string title;
    // Each "й" takes two bytes, so the title has 600 bytes and the 256-byte limit leaves 128
    // letters.
    for (int i = 0; i < 300; ++i) {
        title += "й";
    }
    const std::string body(5000, 'b');
    const std::string options =
        nlohmann::json{{"options", {{"title", title}, {"body", body}}}}.dump();
    ::testing::internal::CaptureStderr();
    ASSERT_TRUE(call("notify", options).first);
    // The same long texts again: this notification is shown too, but adds no second line to the
    // log.
    ASSERT_TRUE(call("notify", options).first);
    const std::string log = ::testing::internal::GetCapturedStderr();
    auto shown = app.backend().notifications();
    ASSERT_EQ(shown.size(), 2u);
    EXPECT_EQ(shown[0].summary, title.substr(0, 256)) << "128 whole letters";
    EXPECT_EQ(shown[0].body, body.substr(0, 4096));
    std::size_t lines = 0;
    // Counts the log tag; starting at `at + 1` keeps the search from finding the same one again.
    for (std::size_t at = log.find("[notification] "); at != std::string::npos;
         at = log.find("[notification] ", at + 1)) {
        ++lines;
    }
    EXPECT_EQ(lines, 1u) << log;
}

TEST(NotificationText, CutsNeverSplitACharacter) {
    EXPECT_EQ(cut_utf8("abc", 5), "abc");
    EXPECT_EQ(cut_utf8("abcdef", 3), "abc");
    // The limit is in bytes. "aй" has three, so a cut at 2 would fall inside "й" and moves back to
    // 1. The emoji takes four bytes, so "a😀" loses it at 4 and fits exactly at 5.
    EXPECT_EQ(cut_utf8("aй", 2), "a");
    EXPECT_EQ(cut_utf8("a😀", 4), "a");
    EXPECT_EQ(cut_utf8("a😀", 5), "a😀");
}

} // namespace
} // namespace merrowtalk::plugins
