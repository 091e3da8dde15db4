// The page's HTTP client in the real shell, against an update host that tries to leave its mark:
// a redirect loop whose hops set and remove cookies, and bodies that expand far past the size
// limit, read late by a busy page.
#include "harness.hpp"
#include "support/compressed_zeros.hpp"
#include "support/page_hosts.hpp"

#include <chrono>
#include <gtest/gtest.h>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

namespace merrowtalk::testing {
namespace {

using namespace std::chrono_literals;

// The text after "PROBE <label> <milliseconds> ", and the milliseconds.
struct Probe {
    int ms = 0;
    std::string outcome;
};

std::optional<Probe> probe(ProgramRun& run, const std::string& label) {
    const std::string prefix = "PROBE " + label + " ";
    auto line = run.wait_for(prefix, 60s);
    if (!line) {
        return std::nullopt;
    }
    std::string rest = line->substr(line->find(prefix) + prefix.size());
    const auto space = rest.find(' ');
    return Probe{std::stoi(rest.substr(0, space)), rest.substr(space + 1)};
}

TEST(PageHttpClientInTheShell, ARefusedRequestKeepsNoCookieAndABombEndsAtTheSizeLimit) {
    PageHosts hosts;
    auto with_cookies = [](std::vector<std::string> cookies, std::string location) {
        return [=](const httplib::Request&, httplib::Response& response) {
            for (const auto& cookie : cookies) {
                response.set_header("Set-Cookie", cookie);
            }
            response.status = 302;
            response.set_header("Location", location);
        };
    };
    hosts.update.serve("/login", [](const httplib::Request&, httplib::Response& response) {
        response.set_header("Set-Cookie", "kept=1; Max-Age=3600; Path=/");
        response.set_content("ok", "text/plain");
    });
    hosts.update.serve(
        "/loop-a",
        with_cookies({"loop_a=1; Max-Age=3600; Path=/", "kept=; Max-Age=0; Path=/"}, "/loop-b"));
    hosts.update.serve("/loop-b", with_cookies({"loop_b=1; Path=/"}, "/loop-a"));
    hosts.update.serve("/who", [](const httplib::Request& request, httplib::Response& response) {
        response.set_content(request.get_header_value("Cookie"), "text/plain");
    });
    for (const std::string encoding : {"br", "gzip"}) {
        hosts.update.serve("/bomb-" + encoding,
                           [encoding, bomb = compressed_zeros(encoding, 128)](
                               const httplib::Request&, httplib::Response& response) {
                               response.set_header("Content-Encoding", encoding);
                               response.set_content(bomb, "application/octet-stream");
                           });
    }

    TempDir home{"page-http"};
    const auto transport = hosts.transport();
    std::string mappings;
    for (const auto& mapping : transport.connect_to) {
        mappings += mapping + " ";
    }
    ProgramRun run(under_xvfb({"dbus-run-session", "--", SERVICES_HOST, "page_http.html"}),
                   {"XDG_DATA_HOME=" + home.path, "XDG_RUNTIME_DIR=" + home.path,
                    "HOME=" + home.path, "NO_AT_BRIDGE=1",
                    "MERROWTALK_TEST_CA=" + transport.ca_file->string(),
                    "MERROWTALK_TEST_CONNECT_TO=" + mappings});

    auto login = probe(run, "login");
    ASSERT_TRUE(login) << run.transcript(40);
    EXPECT_EQ(login->outcome, R"(ok "ok")");
    auto loop = probe(run, "loop");
    ASSERT_TRUE(loop) << run.transcript(40);
    EXPECT_EQ(loop->outcome, "error request failed: too many redirects");
    auto cookies = probe(run, "cookies");
    ASSERT_TRUE(cookies) << run.transcript(40);
    EXPECT_EQ(cookies->outcome, R"(ok "kept=1")") << "the loop changed the cookie jar";

    for (const char* encoding : {"br", "gzip"}) {
        auto bomb = probe(run, std::string("bomb-") + encoding);
        ASSERT_TRUE(bomb) << run.transcript(40);
        EXPECT_EQ(bomb->outcome, "error the response body is larger than 33554432 bytes")
            << encoding;
        std::cout << encoding << " bomb of 128 MiB: " << bomb->outcome << " after " << bomb->ms
                  << " ms (1 s of it before the first read)\n";
    }
}

} // namespace
} // namespace merrowtalk::testing
