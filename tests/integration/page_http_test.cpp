// The page's HTTP client in the real shell, against an update host that tries to leave its mark:
// a redirect loop whose hops set and remove cookies, bodies that expand far past the size limit,
// read late by a busy page, a cookie of a megabyte, and a flood of lasting cookies.
#include "harness.hpp"
#include "net/cookie_limits.hpp"
#include "support/asset_floods.hpp"
#include "support/compressed_zeros.hpp"
#include "support/page_hosts.hpp"

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <iostream>
#include <map>
#include <optional>
#include <sstream>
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

// Waits up to the timeout for a line holding the label's prefix and splits what follows it. "PROBE
// login 12 ok "ok"" gives 12 ms and the outcome ok "ok". An empty result means no such line came,
// so callers assert on it before they read the fields.
std::optional<Probe> probe(ProgramRun& run, const std::string& label,
                           std::chrono::milliseconds timeout = 60s) {
    // The closing space makes the label match as a whole word, so "sent" can't match a longer
    // label that begins with it.
    const std::string prefix = "PROBE " + label + " ";
    auto line = run.wait_for(prefix, timeout);
    if (!line) {
        return std::nullopt;
    }
    std::string rest = line->substr(line->find(prefix) + prefix.size());
    const auto space = rest.find(' ');
    // Only the first space splits, so an outcome such as an error message keeps its own spaces.
    // std::stoi throws if the first word isn't a number.
    return Probe{std::stoi(rest.substr(0, space)), rest.substr(space + 1)};
}

TEST(PageHttpClientInTheShell, ARefusedRequestKeepsNoCookieAndABombEndsAtTheSizeLimit) {
    PageHosts hosts;
    // Builds a redirect handler. It captures by value because the cookies and the location are
    // gone once this call returns, while the server calls the handler later. Each set_header call
    // adds another Set-Cookie line and doesn't replace the one before.
    auto with_cookies = [](std::vector<std::string> cookies, std::string location) {
        return [=](const httplib::Request&, httplib::Response& response) {
            for (const auto& cookie : cookies) {
                response.set_header("Set-Cookie", cookie);
            }
            response.status = 302;
            response.set_header("Location", location);
        };
    };
    // Puts the one cookie in the jar that the redirect loop later tries to remove.
    hosts.update.serve("/login", [](const httplib::Request&, httplib::Response& response) {
        response.set_header("Set-Cookie", "kept=1; Max-Age=3600; Path=/");
        response.set_content("ok", "text/plain");
    });
    // The two hops point at each other, so only the client's own redirect limit ends the request.
    // This hop both adds loop_a and deletes kept through Max-Age=0, so storing and removing are
    // both covered.
    hosts.update.serve(
        "/loop-a",
        with_cookies({"loop_a=1; Max-Age=3600; Path=/", "kept=; Max-Age=0; Path=/"}, "/loop-b"));
    hosts.update.serve("/loop-b", with_cookies({"loop_b=1; Path=/"}, "/loop-a"));
    // Echoes the Cookie header, which shows the page what the jar sends at that moment.
    hosts.update.serve("/who", [](const httplib::Request& request, httplib::Response& response) {
        response.set_content(request.get_header_value("Cookie"), "text/plain");
    });
    hosts.update.serve("/huge-cookie", [](const httplib::Request&, httplib::Response& response) {
        response.set_header("Set-Cookie", "huge=" + std::string(1u << 20, 'h'));
        response.set_content("ok", "text/plain");
    });
    for (const std::string encoding : {"br", "gzip"}) {
        // The init capture compresses the zeros once for each encoding, when the route is set up,
        // so that work isn't part of the time the page measures. At 128 MiB the expanded body is
        // four times the limit of 33554432 bytes.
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
    // The data directory is a fresh temporary one, so the jar starts empty. The run is declared
    // after the hosts and the directory and is therefore destroyed before them: the program never
    // outlives what it uses.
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
    // The exact match proves two things: the loop's deletion of kept was not applied, and neither
    // loop_a nor loop_b was stored.
    EXPECT_EQ(cookies->outcome, R"(ok "kept=1")") << "the loop changed the cookie jar";
    auto huge = probe(run, "huge-cookie");
    ASSERT_TRUE(huge) << run.transcript(40);
    EXPECT_EQ(huge->outcome, "error the response headers are too large");

    for (const char* encoding : {"br", "gzip"}) {
        auto bomb = probe(run, std::string("bomb-") + encoding);
        ASSERT_TRUE(bomb) << run.transcript(40);
        EXPECT_EQ(bomb->outcome, "error the response body is larger than 33554432 bytes")
            << encoding;
        std::cout << encoding << " bomb of 128 MiB: " << bomb->outcome << " after " << bomb->ms
                  << " ms (1 s of it before the first read)\n";
    }
}

// The lines of a cookie file that hold cookies, in order.
std::vector<std::string> cookie_lines(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) {
        // In this file format a '#' starts a remark, except that "#HttpOnly_" marks a real cookie
        // hidden from scripts.
        if (!line.empty() && (line.front() != '#' || line.starts_with("#HttpOnly_"))) {
            lines.push_back(line);
        }
    }
    return lines;
}

// The names of the cookies in a request's Cookie header, joined by ",".
std::string cookie_names(const std::string& header) {
    std::string names;
    std::istringstream pairs(header);
    for (std::string pair; std::getline(pairs, pair, ';');) {
        const auto start = pair.find_first_not_of(' ');
        if (start != std::string::npos) {
            // The length runs from the first character that isn't a space to the '='. In "
            // f1_2=vv" the start is 1 and the '=' is at 5, which leaves the four characters of
            // f1_2. Dropping the values keeps the reply short even with cookies of 4 KB.
            names += (names.empty() ? "" : ",") + pair.substr(start, pair.find('=') - start);
        }
    }
    return names;
}

bool has_name(const std::string& names, const std::string& name) {
    // Commas on both sides make only whole names match: f1_2 isn't found in "f1_20,small".
    return ("," + names + ",").find("," + name + ",") != std::string::npos;
}

// 150 responses of 50 lasting cookies of 4 KB each, all of them new, and in the last response a
// small one besides. The jar keeps within its limits, and so do the program's memory and each
// request's time; at the next start it holds what it held and sends the small cookie again.
TEST(PageHttpClientInTheShell, AFloodOfLastingCookiesIsBoundedAndWhatWasKeptComesBack) {
    PageHosts hosts;
    hosts.update.serve("/flood", [](const httplib::Request& request, httplib::Response& response) {
        const std::string n = request.get_param_value("n");
        if (n == "149") {
            response.set_header("Set-Cookie", "small=last; Max-Age=86400; Path=/; Secure");
        }
        // The transfer library takes 50 of one response.
        for (int i = n == "149" ? 1 : 0; i < 50; ++i) {
            const std::string name = "f" + n + "_" + std::to_string(i);
            // The value shrinks as the name grows, so name and value together come to exactly the
            // permitted size. For f149_7 the value is six bytes shorter than the limit.
            response.set_header(
                "Set-Cookie", name + "=" +
                                  std::string(net::max_cookie_name_value_bytes - name.size(), 'v') +
                                  "; Max-Age=86400; Path=/; Secure");
        }
        response.set_content("ok", "text/plain");
    });
    hosts.update.serve("/who", [](const httplib::Request& request, httplib::Response& response) {
        response.set_content(cookie_names(request.get_header_value("Cookie")), "text/plain");
    });
    TempDir home{"cookie-flood"};
    const auto transport = hosts.transport();
    std::string mappings;
    for (const auto& mapping : transport.connect_to) {
        mappings += mapping + " ";
    }
    // Both starts share one home, which is how the second program finds the jar the first one
    // left.
    auto start = [&](const std::string& page) {
        return std::make_unique<ProgramRun>(
            under_xvfb({"dbus-run-session", "--", SERVICES_HOST, page}),
            std::vector<std::string>{"XDG_DATA_HOME=" + home.path, "XDG_RUNTIME_DIR=" + home.path,
                                     "HOME=" + home.path, "NO_AT_BRIDGE=1",
                                     "MERROWTALK_TEST_CA=" + transport.ca_file->string(),
                                     "MERROWTALK_TEST_CONNECT_TO=" + mappings});
    };
    const auto jar = std::filesystem::path(home.path) / "org.merrowtalk.desktop" / ".cookies";

    auto flood = start("cookie_flood.html");
    // The baseline is read only after the page reports that it is warm, so start-up memory doesn't
    // count as growth from the flood.
    ASSERT_TRUE(flood->wait_for("PROBE warm", 60s)) << flood->transcript(40);
    // The run also holds the wrappers that launch the program, so the memory is read from the
    // program's own process.
    const auto program = flood->member_named("services_host");
    ASSERT_TRUE(program) << "no services_host process in the run";
    const auto before = resident_kib(*program);
    ASSERT_TRUE(before);
    PeakMemory peak(*program);
    auto words = probe(*flood, "flood");
    // This compares the highest point during the flood with the baseline, so a spike counts even
    // if it is released before the end. Both figures are in KiB, hence the division.
    const long grown_mib = (peak.stop() - *before) / 1024;
    ASSERT_TRUE(words) << flood->transcript(40);
    std::istringstream fields(words->outcome);
    double first_ms = 0;
    double last_ms = 0;
    int slowest_ms = 0;
    int failed = 0;
    fields >> first_ms >> last_ms >> slowest_ms >> failed;
    std::cout << "150 responses of 50 cookies of 4 KB in " << words->ms
              << " ms: first five requests " << first_ms << " ms each, last five " << last_ms
              << " ms, slowest " << slowest_ms << " ms; memory grew by " << grown_mib << " MiB\n";
    EXPECT_EQ(failed, 0) << words->outcome;
    // The floor of 1 ms keeps very fast first requests from setting an unfair bound: a first
    // average of 0.2 ms allows 3 ms, not 0.6.
    EXPECT_LE(last_ms, 3 * std::max(first_ms, 1.0)) << "requests slowed down as the jar filled";
    // A sanitizer's quarantine holds freed memory back: the figure only means something without.
    if (time_scale == 1) {
        EXPECT_LE(grown_mib, 60);
    }
    auto sent = probe(*flood, "sent");
    ASSERT_TRUE(sent) << flood->transcript(40);
    EXPECT_TRUE(sent->outcome.starts_with("ok ") && has_name(sent->outcome.substr(3), "small"))
        << sent->outcome;
    // The program is ended before the jar is read and before a second one starts on the same
    // directory.
    flood->terminate();
    flood.reset();

    ASSERT_TRUE(std::filesystem::exists(jar));
    EXPECT_LE(std::filesystem::file_size(jar), net::max_cookie_file_bytes);
    const auto kept = cookie_lines(jar);
    std::map<std::string, std::size_t> per_domain;
    for (const auto& line : kept) {
        // The first tab-separated field of a cookie line is its domain.
        ++per_domain[line.substr(0, line.find('\t'))];
    }
    std::cout << "the jar kept " << kept.size() << " cookies in " << std::filesystem::file_size(jar)
              << " bytes\n";
    EXPECT_LE(kept.size(), net::max_cookies);
    for (const auto& [domain, count] : per_domain) {
        EXPECT_LE(count, net::max_cookies_per_domain) << domain;
    }
    // Name and value are the last two fields, and the leading tab rules out a longer name that
    // merely ends in "small".
    EXPECT_TRUE(std::any_of(kept.begin(), kept.end(), [](const std::string& line) {
        return line.ends_with("\tsmall\tlast");
    }));

    auto again = start("cookie_flood.html?again");
    auto sent_again = probe(*again, "again");
    ASSERT_TRUE(sent_again) << again->transcript(40);
    EXPECT_TRUE(sent_again->outcome.starts_with("ok ") &&
                has_name(sent_again->outcome.substr(3), "small"))
        << sent_again->outcome;
    again->terminate();
    // Searched after the program is told to end, for any sign that it found the stored jar
    // unreadable.
    for (const auto& line : again->lines()) {
        EXPECT_EQ(line.find("damaged"), std::string::npos) << line;
    }
    again.reset();
    auto after = cookie_lines(jar);
    auto before_restart = kept;
    // The order of lines in the file may change when it is written again, so both lists are sorted
    // first. Whole lines are compared, so a changed expiry time or value fails as well as a lost
    // cookie.
    std::sort(after.begin(), after.end());
    std::sort(before_restart.begin(), before_restart.end());
    // Checked apart from the contents because a failure here prints both counts.
    EXPECT_EQ(after.size(), before_restart.size());
    EXPECT_TRUE(after == before_restart) << "the jar lost or changed cookies across the restart";
}

} // namespace
} // namespace merrowtalk::testing
