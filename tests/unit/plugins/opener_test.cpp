/*
 * Checks which addresses leave the app for the desktop's handler, first through the free functions
 * is_external_address and link_goes_to_opener, then through a headless app with OpenerPlugin
 * installed. The fixture opens a window labelled main and watches two ways out: opened_uris in the
 * backend holds what went to the system, and new_windows holds what the window's own handler
 * received. A link that takes neither way moves main->url instead, so the tests compare all three.
 * A derived fixture builds the same app with interception turned off.
 */
#include "plugins/opener.hpp"
#include "support/test_app.hpp"

#include <gtest/gtest.h>

namespace merrowtalk::plugins {
namespace {

using testing::TestApp;

constexpr const char* asset_origin = "http://localhost:44548";

TEST(OpenerAddresses, TheShellHandsOverWebMailAndPhoneAddressesOnly) {
    // The scheme is matched without regard to case, and a port, query or fragment does not stop an
    // address from being accepted.
    for (const char* url : {"http://example.org", "HTTPS://example.org/x?y#z", "mailto:a@b.example",
                            "tel:+4930123", "https://example.org:8443/"}) {
        EXPECT_TRUE(is_external_address(url)) << url;
    }
    for (const char* url :
         {"file:///etc/passwd", "http:///path", "https://", "smb://host/share",
          "http://exa mple.org", "javascript:alert(1)", "", "mailto:", "tel:", "mailto://host",
          "https://bank.example@evil.example/", "https://user:pw@example.org/",
          "https://example.org/\n", "ftp://example.org/"}) {
        EXPECT_FALSE(is_external_address(url)) << url;
    }
}

// Fields that a case does not name keep the defaults of LinkActivation, so each row spells out
// just what matters to it.
struct LinkCase {
    shell::LinkActivation link;
    bool to_opener;
};

TEST(OpenerLinks, APrimaryClickOpeningANewWindowOrWithCtrlOrShiftGoesToTheOpener) {
    const std::string web = "https://example.org/page";
    // Four conditions must hold together: an external address, button 1, neither alt nor meta
    // held, and at least one of ctrl, shift or target_blank. Ctrl with button 1 passes, but adding
    // alt to the same click turns the answer to false.
    const LinkCase cases[] = {
        {{.url = web, .button = 1, .target_blank = true}, true},
        {{.url = web, .button = 1, .ctrl = true}, true},
        {{.url = web, .button = 1, .shift = true}, true},
        {{.url = "mailto:a@b.example", .button = 1, .ctrl = true}, true},
        {{.url = "tel:+4930123", .button = 1, .target_blank = true}, true},
        {{.url = web, .button = 1}, false},                                     // a plain click
        {{.url = web, .button = 2, .target_blank = true}, false},               // not primary
        {{.url = web, .button = 0, .ctrl = true}, false},                       // keyboard
        {{.url = web, .button = 1, .ctrl = true, .alt = true}, false},          // alt held
        {{.url = web, .button = 1, .meta = true, .target_blank = true}, false}, // meta held
        {{.url = "javascript:alert(1)", .button = 1, .ctrl = true}, false},     // scheme
        {{.url = "file:///etc/passwd", .button = 1, .target_blank = true}, false},
    };
    for (const auto& c : cases) {
        // The rows have no names, so the message prints the whole activation to show which one
        // failed.
        EXPECT_EQ(link_goes_to_opener(c.link), c.to_opener)
            << c.link.url << " button " << c.link.button << " ctrl " << c.link.ctrl << " shift "
            << c.link.shift << " alt " << c.link.alt << " meta " << c.link.meta << " blank "
            << c.link.target_blank;
    }
}

class OpenerApp : public ::testing::Test {
protected:
    // Static because the constructor calls it in its initialiser list, before any member of the
    // fixture exists.
    static shell::Builder with_opener(bool intercept) {
        shell::Builder builder;
        builder.plugin(std::make_unique<OpenerPlugin>(intercept));
        return builder;
    }

    // The default argument makes this the default constructor that TEST_F needs, while a derived
    // fixture can still pass false.
    explicit OpenerApp(bool intercept = true)
        : app(testing::make_test_context(), with_opener(intercept)) {
        auto created = app.handle().create_window(shell::WindowAttributes{
            .label = "main",
            .url = std::string(asset_origin) + "/index.html",
            .new_window_handler = [this](const std::string& url) { new_windows.push_back(url); }});
        // EXPECT rather than ASSERT, because the fatal macros return from the function and cannot
        // be used in a constructor.
        EXPECT_TRUE(created);
        main = app.backend().window("main");
    }

    TestApp app;
    std::shared_ptr<testing::HeadlessWindow> main;
    std::vector<std::string> new_windows;
};

TEST_F(OpenerApp, OpenUrlOpensWebAddressesWithinItsScope) {
    struct Case {
        std::string body;
        bool ok;
        std::string answer;
    };
    // open_url is narrower than is_external_address: a mailto address passes that check but is
    // refused here, since only http and https count as web addresses. A success answers with the
    // JSON text null, and a failure answers with the message itself. A missing url and one of the
    // wrong type give the same message.
    const Case cases[] = {
        {R"({"url":"https://example.org/a?b"})", true, "null"},
        {R"({"url":"http://example.org/"})", true, "null"},
        {R"({"url":"mailto:a@b.example"})", false, "not a web address: mailto:a@b.example"},
        {R"({"url":"file:///etc/passwd"})", false, "not a web address: file:///etc/passwd"},
        {R"({"url":"https://example.org@evil.example/"})", false,
         "not a web address: https://example.org@evil.example/"},
        {R"({"url":"https://example.org/","with":"/bin/sh"})", false,
         "open_url opens with the desktop's default handler only"},
        {R"({"url":7})", false, "invalid args `url` for command `open_url`: expected a string"},
        {"{}", false, "invalid args `url` for command `open_url`: expected a string"},
    };
    for (const auto& c : cases) {
        auto [ok, answer] = main->call("plugin:opener|open_url", c.body);
        EXPECT_EQ(ok, c.ok) << c.body;
        EXPECT_EQ(answer, c.answer) << c.body;
    }
    // Comparing the whole list also proves that no refused call above reached the system handler.
    EXPECT_EQ(app.backend().opened_uris,
              (std::vector<std::string>{"https://example.org/a?b", "http://example.org/"}));
    // The opener's other commands have no grant.
    EXPECT_EQ(main->call("plugin:opener|open_path", R"({"path":"/etc"})").second,
              "Command plugin:opener|open_path not allowed by ACL");
}

TEST_F(OpenerApp, OpenUrlWithoutAScopeIsRefused) {
    auto window = app.handle().get_window("main");
    ASSERT_TRUE(window);
    // Empty until the responder runs, which tells a command that gave no answer apart from one
    // that answered with a refusal.
    std::optional<std::pair<bool, std::string>> answer;
    // The invocation is built by hand and handed straight to the plugin instead of going through
    // main->call, so it carries no scope.
    shell::Invoke invoke{*window, "main", "open_url",
                         nlohmann::json{{"url", "https://example.org/"}},
                         shell::Responder([&](bool ok, std::string text) {
                             answer = std::make_pair(ok, std::move(text));
                         })};
    OpenerPlugin plugin;
    // The true result means that the plugin took the command, not that it succeeded; the refusal
    // arrives through the responder. The answer is read on the next line, so it must be given
    // before invoke returns.
    ASSERT_TRUE(plugin.invoke(app.handle(), invoke));
    ASSERT_TRUE(answer);
    EXPECT_FALSE(answer->first);
    EXPECT_EQ(answer->second, "open_url needs a scope to check the address against");
    EXPECT_TRUE(app.backend().opened_uris.empty());
}

TEST_F(OpenerApp, InterceptedLinksGoToTheSystemHandlerAndThePageStays) {
    // A copy taken before any click, so that a later navigation of the window would show as a
    // difference.
    const std::string page = main->url;
    EXPECT_FALSE(
        main->user_activates_link({.url = "https://example.org/ctrl", .button = 1, .ctrl = true}));
    EXPECT_FALSE(main->user_activates_link(
        {.url = "https://example.org/blank", .button = 1, .target_blank = true}));
    EXPECT_FALSE(
        main->user_activates_link({.url = "mailto:a@b.example", .button = 1, .shift = true}));
    EXPECT_EQ(main->url, page);
    EXPECT_TRUE(new_windows.empty());

    // What the opener does not take goes on as the page asked.
    EXPECT_TRUE(main->user_activates_link(
        {.url = "https://example.org/alt", .button = 1, .alt = true, .target_blank = true}));
    // Holding alt keeps the link from the opener, and target_blank then sends it to the window's
    // own handler.
    EXPECT_EQ(new_windows, std::vector<std::string>{"https://example.org/alt"});
    // A plain click asks for no new window, so it navigates the page itself and leaves new_windows
    // as it was.
    EXPECT_TRUE(main->user_activates_link({.url = page + "#room", .button = 1}));
    EXPECT_EQ(main->url, page + "#room");

    // The three intercepted links appear in click order, and the alt link is absent because it
    // went to the page's handler.
    EXPECT_EQ(app.backend().opened_uris,
              (std::vector<std::string>{"https://example.org/ctrl", "https://example.org/blank",
                                        "mailto:a@b.example"}));
}

// The plugin is still installed here, just built with false. The same kind of click that went to
// the system above must now reach new_windows.
class OpenerWithoutInterception : public OpenerApp {
protected:
    OpenerWithoutInterception() : OpenerApp(false) {}
};

TEST_F(OpenerWithoutInterception, LinksStayWithThePage) {
    EXPECT_TRUE(main->user_activates_link(
        {.url = "https://example.org/blank", .button = 1, .target_blank = true}));
    EXPECT_EQ(new_windows, std::vector<std::string>{"https://example.org/blank"});
    EXPECT_TRUE(app.backend().opened_uris.empty());
}

} // namespace
} // namespace merrowtalk::plugins
