#include "plugins/notification.hpp"
#include "support/test_app.hpp"

#include <gtest/gtest.h>

namespace merrowtalk::plugins {
namespace {

using testing::TestApp;

TEST(NotificationText, ControlCharactersGoAndASummaryStaysOnOneLine) {
    const std::string c1_control = "\xc2\x85";
    EXPECT_EQ(notification_text("a\tb\nc\r\nd", false), "a\tb\nc\nd");
    EXPECT_EQ(notification_text("a\tb\nc", true), "a b c");
    EXPECT_EQ(notification_text(std::string("x\0y\x07z\x1b[31m\x7f", 10) + c1_control + "w", false),
              "xyz[31mw");
    EXPECT_EQ(notification_text("Привет, Мокс", true), "Привет, Мокс");
}

TEST(NotificationText, MarkupIsEscaped) {
    EXPECT_EQ(escape_markup(R"(<b>bold</b> & "q" 'a')"),
              "&lt;b&gt;bold&lt;/b&gt; &amp; &quot;q&quot; &apos;a&apos;");
    EXPECT_EQ(escape_markup("plain"), "plain");
}

class NotificationApp : public ::testing::Test {
protected:
    static shell::Builder builder() {
        shell::Builder b;
        b.plugin(std::make_unique<NotificationPlugin>());
        return b;
    }

    NotificationApp() : app(testing::make_test_context(), builder()) {
        EXPECT_TRUE(app.handle().create_window(
            shell::WindowAttributes{.label = "main", .url = "http://localhost:44548/"}));
        EXPECT_TRUE(app.handle().create_window(shell::WindowAttributes{
            .label = "mox-overlay", .url = "http://localhost:44548/mox-overlay.html"}));
        main = app.backend().window("main");
    }

    std::pair<bool, std::string> call(const std::string& command, const std::string& body) {
        return main->call("plugin:notification|" + command, body);
    }

    TestApp app;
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
    app.backend().notification_server.reset();
    EXPECT_EQ(call("is_permission_granted", "{}").second, "false");
    for (const char* command : {"request_permission", "permission_state", "check_permissions"}) {
        EXPECT_EQ(call(command, "{}").second, R"("denied")") << command;
    }
    auto [ok, answer] = call("notify", R"({"options":{"title":"T"}})");
    EXPECT_FALSE(ok);
    EXPECT_EQ(answer, "no notification server");
}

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
    EXPECT_EQ(call("batch", R"({"notifications":[{"title":"ok"},{}]})").second,
              "invalid args `notifications`: the notification needs a title");
    EXPECT_TRUE(app.backend().notifications().empty());
    EXPECT_EQ(app.backend()
                  .window("mox-overlay")
                  ->call("plugin:notification|notify", R"({"options":{"title":"t"}})")
                  .second,
              "Command plugin:notification|notify not allowed by ACL");
}

} // namespace
} // namespace merrowtalk::plugins
