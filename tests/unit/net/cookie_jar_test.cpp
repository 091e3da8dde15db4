/*
 * Checks how cookies are read from curl's tab-separated lines, kept within limits, handed to a
 * request hop and written to disk. A Spec becomes a parsed CookieLine through make, and texts and
 * names flatten results into strings that gtest can print. The CookieStore tests pass the time
 * into put, for_hop and apply, so the constants decide what has expired. The order of the puts
 * matters, since the latest put counts as the most recently used. CookieChanges gathers what a
 * request changed, and apply or commit then brings it into the jar in one go.
 */
#include "net/cookie_changes.hpp"
#include "net/cookie_jar.hpp"
#include "net/cookie_limits.hpp"
#include "net/cookie_store.hpp"
#include "support/test_app.hpp"

#include <gtest/gtest.h>

namespace merrowtalk::net {
namespace {

constexpr long long now = 1'714'564'800;
// One day after now, in seconds, so a cookie with this expiry is still live at the now + 20 that
// the eviction tests move on to.
constexpr long long later = now + 86'400;

// Defaults describe a plain live cookie, so a test names only the fields it is about. Designated
// initialisers must follow the declaration order: moving a field here stops calls such as
// {.domain, .name, .expiry} from compiling.
struct Spec {
    std::string domain = "example.org";
    std::string name = "a";
    std::string value = "1";
    long long expiry = later;
    std::string path = "/";
    bool subdomains = false;
    bool secure = false;
};

// Joins seven fields with tabs: domain, subdomain flag, path, secure flag, expiry, name, value.
// The default Spec gives example.org, FALSE, /, FALSE, 1714651200, a, 1. The leading dot is added
// only with the TRUE flag, the form in which parse keeps it.
CookieLine make(const Spec& s) {
    auto cookie = CookieLine::parse((s.subdomains ? "." : "") + s.domain + "\t" +
                                    (s.subdomains ? "TRUE" : "FALSE") + "\t" + s.path + "\t" +
                                    (s.secure ? "TRUE" : "FALSE") + "\t" +
                                    std::to_string(s.expiry) + "\t" + s.name + "\t" + s.value);
    EXPECT_TRUE(cookie) << s.domain << " " << s.name;
    return *cookie;
}

// The text holds each field of the cookie, so comparing texts also catches a wrong expiry, flag or
// value, which names below would miss.
std::vector<std::string> texts(const std::vector<CookieLine>& cookies) {
    std::vector<std::string> out;
    for (const auto& cookie : cookies) {
        out.push_back(cookie.text());
    }
    return out;
}

std::vector<std::string> names(const std::vector<CookieLine>& cookies) {
    std::vector<std::string> out;
    for (const auto& cookie : cookies) {
        out.emplace_back(cookie.name());
    }
    return out;
}

TEST(CookieLine, ReadsCurlsFormAndHoldsItAsCurlListsIt) {
    // A line needs exactly seven fields; an empty last one, as in the "-5" case, is an empty
    // value. A flag is TRUE in either case, and another word such as "yes" reads as FALSE. The
    // refused lines have six or eight fields, an expiry that is empty, not wholly a number or too
    // big for 64 bits, a path without a leading slash, a domain that is only a dot, or a control
    // byte in the value.
    const std::pair<const char*, std::optional<std::string>> cases[] = {
        {"Example.ORG\tFALSE\t/\tFALSE\t0\ta\t1", "example.org\tFALSE\t/\tFALSE\t0\ta\t1"},
        {".b.example\tTRUE\t/app\ttrue\t1893456000\tid\tx=y",
         ".b.example\tTRUE\t/app\tTRUE\t1893456000\tid\tx=y"},
        {"#HttpOnly_c.example\tFALSE\t/\tFALSE\t-5\tn\t",
         "#HttpOnly_c.example\tFALSE\t/\tFALSE\t-5\tn\t"},
        // Curl drops the dot of a domain that does not serve its subdomains.
        {".d.example\tFALSE\t/\tyes\t0\tn\tv", "d.example\tFALSE\t/\tFALSE\t0\tn\tv"},
        {"a.example\tFALSE\t/\tFALSE\t0\tsix-fields", std::nullopt},
        {"a.example\tFALSE\t/\tFALSE\t0\tn\tv\tw", std::nullopt},
        {"a.example\tFALSE\t/\tFALSE\tsoon\tn\tv", std::nullopt},
        {"a.example\tFALSE\t/\tFALSE\t12x\tn\tv", std::nullopt},
        {"a.example\tFALSE\t/\tFALSE\t\tn\tv", std::nullopt},
        {"a.example\tFALSE\t/\tFALSE\t99999999999999999999\tn\tv", std::nullopt},
        {"a.example\tFALSE\tTRUE\tFALSE\t0\tn\tv", std::nullopt},
        {".\tTRUE\t/\tFALSE\t0\tn\tv", std::nullopt},
        {"a.example\tFALSE\t/\tFALSE\t0\tn\tv\x1bw", std::nullopt},
    };
    for (const auto& [line, text] : cases) {
        auto cookie = CookieLine::parse(line);
        // Must be an ASSERT: the comparison below dereferences text, which is empty for a refused
        // line.
        ASSERT_EQ(cookie.has_value(), text.has_value()) << line;
        if (cookie) {
            EXPECT_EQ(cookie->text(), *text) << line;
        }
    }
    // These two differ in mark, case, secure flag, expiry and value, yet share a key. The key is
    // what decides whether a put replaces a cookie or adds one.
    auto plain = CookieLine::parse("Example.org\tFALSE\t/\tFALSE\t0\ta\t1");
    auto marked = CookieLine::parse("#HttpOnly_example.org\tFALSE\t/\tTRUE\t9\ta\t2");
    ASSERT_TRUE(plain && marked);
    EXPECT_EQ(plain->key(), marked->key()) << "the HttpOnly mark and the case make no other cookie";
    // Path and subdomain flag do belong to the key: the same name at "/" and at "/x" makes two
    // cookies.
    EXPECT_NE(plain->key(), make({.path = "/x"}).key());
    EXPECT_NE(plain->key(), make({.subdomains = true}).key());
}

TEST(HopOutcome, OnlyWhatTheResponseDidIsTaken) {
    const CookieLine a = make({.name = "a"});
    const CookieLine b = make({.name = "b"});
    const CookieLine b2 = make({.name = "b", .value = "2"});
    const CookieLine c_path = make({.name = "c", .path = "/x"});
    const CookieLine c = make({.name = "c"});
    // The cookies a hop was given, the lines curl listed afterwards, and the difference expected
    // between them.
    struct Case {
        const char* what;
        std::vector<CookieLine> given;
        std::vector<std::string> listed;
        std::vector<std::string> set;
        std::vector<std::string> removed;
    };
    // A listed cookie counts as set when its key was not given or its content differs. A given one
    // counts as removed when it is not listed, or is listed as expired; an expiry equal to now is
    // already expired. What is reported as removed is the given cookie, with its old expiry, not
    // the expired line. Lines are compared after parsing, so another letter case is no change.
    const Case cases[] = {
        {"nothing set", {a, b}, {a.text(), b.text()}, {}, {}},
        {"one added", {a}, {a.text(), b.text()}, {b.text()}, {}},
        {"one changed", {a, b}, {a.text(), b2.text()}, {b2.text()}, {}},
        {"one removed", {a, b}, {b2.text()}, {b2.text()}, {a.text()}},
        {"one listed expired is removed",
         {a, b},
         {b.text(), make({.name = "a", .expiry = now}).text()},
         {},
         {a.text()}},
        {"listed in another form, the same cookie",
         {a},
         {"EXAMPLE.org\tFALSE\t/\tfalse\t" + std::to_string(later) + "\ta\t1"},
         {},
         {}},
        {"another path is another cookie", {c}, {c.text(), c_path.text()}, {c_path.text()}, {}},
        {"lines that are no cookies are left out", {a}, {"garbage", a.text()}, {}, {}},
    };
    for (const auto& test : cases) {
        // Cookies that came back as they were given appear in neither list, so a hop that sets
        // nothing yields two empty ones.
        const HopOutcome outcome = hop_outcome(test.given, test.listed, now);
        EXPECT_EQ(texts(outcome.set), test.set) << test.what;
        EXPECT_EQ(texts(outcome.removed), test.removed) << test.what;
    }
}

TEST(CookieStore, KeepsNoCookieLargerThanTheLimits) {
    const std::string big(max_cookie_attribute_bytes, 'p');
    // Each limit is inclusive. Name and value share one: a name of 1 byte with a value of max - 1
    // fits, one byte more does not, and a name may take the whole of it. Path and domain are
    // measured one by one: big.substr(4) + ".org" is exactly the maximum, big + ".org" is 4 over.
    const std::pair<Spec, bool> cases[] = {
        {{.name = "n", .value = std::string(max_cookie_name_value_bytes - 1, 'v')}, true},
        {{.name = "n", .value = std::string(max_cookie_name_value_bytes, 'v')}, false},
        {{.name = std::string(max_cookie_name_value_bytes, 'n'), .value = ""}, true},
        {{.path = "/" + big.substr(1)}, true},
        {{.path = "/" + big}, false},
        {{.domain = big.substr(4) + ".org"}, true},
        {{.domain = big + ".org"}, false},
    };
    for (const auto& [spec, kept] : cases) {
        // A fresh store for each case, so the size shows whether this one cookie was kept. Parsing
        // accepts the oversized lines; it is put that refuses them.
        CookieStore jar;
        EXPECT_EQ(jar.put(make(spec), now), kept) << spec.name.size() << " " << spec.path.size();
        EXPECT_EQ(jar.size(), kept ? 1u : 0u);
    }
    CookieStore jar;
    ASSERT_TRUE(jar.put(make({.name = "n"}), now));
    // A refused put must leave the stored cookie with the same key as it was, not drop it first.
    EXPECT_FALSE(
        jar.put(make({.name = "n", .value = std::string(max_cookie_name_value_bytes, 'v')}), now));
    ASSERT_EQ(jar.size(), 1u);
    EXPECT_EQ(jar.cookies()[0].value(), "1") << "a cookie too large took another's place";
}

TEST(CookieStore, BeyondADomainsCountTheLeastRecentlyUsedGoesAnExpiredOneFirst) {
    CookieStore jar;
    // This is the oldest cookie in the jar, yet it must outlive the evictions below, because a
    // full domain makes room only among its own cookies.
    ASSERT_TRUE(jar.put(make({.domain = "other.org"}), now));
    for (std::size_t i = 0; i < max_cookies_per_domain; ++i) {
        ASSERT_TRUE(jar.put(make({.name = "c" + std::to_string(i)}), now));
    }
    // Setting a cookie again uses it.
    EXPECT_FALSE(jar.put(make({.name = "c0"}), now));
    // The put of c0 above returned false as nothing in it changed, but it moved c0 to the recent
    // end. That leaves c1 as the oldest, and c1 makes room for this one.
    ASSERT_TRUE(jar.put(make({.name = "new"}), now));
    EXPECT_EQ(jar.count_for("example.org"), max_cookies_per_domain);
    EXPECT_TRUE(jar.contains(make({.name = "c0"}).key()));
    EXPECT_FALSE(jar.contains(make({.name = "c1"}).key()));
    EXPECT_TRUE(jar.contains(make({.domain = "other.org"}).key()));

    // One that expires goes before any that is used least.
    ASSERT_TRUE(jar.put(make({.name = "c100", .expiry = now + 10}), now));
    // At now + 20 the cookie c100, with expiry now + 10, has run out. It goes although it was put
    // last, and c2, by now the least recently used, stays.
    ASSERT_TRUE(jar.put(make({.name = "newer"}), now + 20));
    EXPECT_FALSE(jar.contains(make({.name = "c100"}).key()));
    EXPECT_TRUE(jar.contains(make({.name = "c2"}).key()));
    EXPECT_EQ(jar.count_for("example.org"), max_cookies_per_domain);
}

TEST(CookieStore, BeyondTheWholeCountTheLeastRecentlyUsedGoesAnExpiredOneFirst) {
    CookieStore jar;
    std::size_t put = 0;
    // Spreads the cookies over domains d0.org, d1.org and so on, filling each to its own limit, so
    // that the whole count is reached without a domain overflowing.
    for (int d = 0; put < max_cookies; ++d) {
        for (std::size_t i = 0; i < max_cookies_per_domain && put < max_cookies; ++i, ++put) {
            ASSERT_TRUE(jar.put(make({.domain = "d" + std::to_string(d) + ".org",
                                      .name = "c" + std::to_string(i),
                                      .expiry = put == 500 ? now + 10 : later}),
                                now));
        }
    }
    ASSERT_EQ(jar.size(), max_cookies);
    // At now nothing has expired yet, so the oldest of the whole jar goes, which is c0 of d0.org,
    // whatever domain the new cookie has.
    ASSERT_TRUE(jar.put(make({.domain = "last.org"}), now));
    EXPECT_EQ(jar.size(), max_cookies);
    EXPECT_FALSE(jar.contains(make({.domain = "d0.org", .name = "c0"}).key()));
    ASSERT_TRUE(jar.put(make({.domain = "later.org"}), now + 20));
    EXPECT_EQ(jar.size(), max_cookies);
    EXPECT_TRUE(jar.contains(make({.domain = "d0.org", .name = "c1"}).key()))
        << "a cookie in use went before an expired one";
    // The cookie put as number 500 had the short expiry. With 180 cookies to a domain, 500 = 2 *
    // 180 + 140, hence d2.org and c140; a changed domain limit moves this name.
    EXPECT_FALSE(jar.contains(make({.domain = "d2.org", .name = "c140"}).key()));
}

// Defaults to a secure request with a short URL; the true stands for HTTPS, and the plain HTTP
// case below passes false there. The last argument is the URL's length, which takes room from the
// cookies.
HopRequest request(std::string_view host = "www.example.org", std::string_view path = "/app/page",
                   std::size_t url_bytes = 40) {
    return HopRequest{host, path, true, url_bytes};
}

// Which cookies a hop's jar holds: those the request sends, as curl sends them, then those its
// response may change.
TEST(CookieStore, AHopHoldsWhatItSendsThenWhatItsResponseMayChange) {
    CookieStore jar;
    // "sent" goes with the request, "reach" is only held because the response may change it, and
    // "none" stays out. A cookie without the subdomain flag needs the exact host. A path matches
    // at a slash boundary: "/app" covers "/app/page", "/application" does not.
    const std::pair<Spec, const char*> cases[] = {
        {{.domain = "www.example.org", .name = "host"}, "sent"},
        {{.domain = "example.org", .name = "parent", .subdomains = true}, "sent"},
        {{.domain = "example.org", .name = "parent_only"}, "none"},
        {{.domain = "deeper.www.example.org", .name = "deeper", .subdomains = true}, "none"},
        {{.domain = "other.org", .name = "other", .subdomains = true}, "none"},
        {{.domain = "www.example.org", .name = "app", .path = "/app"}, "sent"},
        {{.domain = "www.example.org", .name = "app_slash", .path = "/app/"}, "sent"},
        {{.domain = "www.example.org", .name = "page", .path = "/app/page"}, "sent"},
        {{.domain = "www.example.org", .name = "application", .path = "/application"}, "reach"},
        {{.domain = "www.example.org", .name = "elsewhere", .path = "/else"}, "reach"},
        {{.domain = "www.example.org", .name = "secure", .secure = true}, "sent"},
        {{.domain = "www.example.org", .name = "gone", .expiry = now}, "none"},
    };
    std::vector<std::string> sent;
    std::vector<std::string> reach;
    // Puts happen at now - 1, so that "gone", which expires at now, is still live when stored and
    // has expired by the time of the hop.
    for (const auto& [spec, where] : cases) {
        (void)jar.put(make(spec), now - 1);
        // Most recently used first.
        auto& list = std::string(where) == "sent" ? sent : reach;
        if (std::string(where) != "none") {
            list.insert(list.begin(), spec.name);
        }
    }
    // Recency orders the cookies only within each group: "elsewhere" was put after "host" but
    // still comes behind it, as it is not sent.
    sent.insert(sent.end(), reach.begin(), reach.end());
    EXPECT_EQ(names(jar.for_hop(request(), now)), sent);

    // Plain HTTP is sent no secure cookie, but its response may still change it.
    CookieStore plain;
    (void)plain.put(make({.name = "secure", .secure = true}), now);
    (void)plain.put(make({.name = "plain"}), now);
    EXPECT_EQ(names(plain.for_hop(HopRequest{"example.org", "/", false, 40}, now)),
              (std::vector<std::string>{"plain", "secure"}));
    // An address serves no domain above it.
    (void)jar.put(make({.domain = "0.0.1", .name = "above", .subdomains = true}), now);
    (void)jar.put(make({.domain = "127.0.0.1", .name = "own"}), now);
    EXPECT_EQ(names(jar.for_hop(request("127.0.0.1", "/"), now)), std::vector<std::string>{"own"});
}

TEST(CookieStore, AHopSendsTheMostRecentlyUsedCookiesThatCurlSends) {
    CookieStore jar;
    // Fills the value up so that name and value together are exactly the largest size allowed,
    // whatever the length of the name.
    const auto big = [](const std::string& name) {
        return make(
            {.name = name, .value = std::string(max_cookie_name_value_bytes - name.size(), 'v')});
    };
    for (int i = 0; i < 10; ++i) {
        ASSERT_TRUE(jar.put(big("big" + std::to_string(i)), now));
    }
    ASSERT_TRUE(jar.put(make({.name = "small"}), now));
    // Being the newest, this one is taken first and "small" after it. The ten older big ones match
    // the request but do not fit, and they are left out altogether, not listed behind the sent
    // ones.
    ASSERT_TRUE(jar.put(big("newest"), now));
    // Two big ones overflow curl's request head; a small one still fits.
    EXPECT_EQ(names(jar.for_hop(request("example.org", "/"), now)),
              (std::vector<std::string>{"newest", "small"}));
    // A long URL leaves no room.
    EXPECT_TRUE(jar.for_hop(request("example.org", "/", 8000), now).empty());

    CookieStore many;
    for (int i = 0; i < 170; ++i) {
        ASSERT_TRUE(many.put(make({.name = "c" + std::to_string(i)}), now));
    }
    const auto sent = names(many.for_hop(request("example.org", "/"), now));
    ASSERT_EQ(sent.size(), 150u) << "curl sends no more";
    EXPECT_EQ(sent.front(), "c169");
    // The newest 150 of c0 to c169 run from c169 down to c20.
    EXPECT_EQ(sent.back(), "c20");
    // Those sent count as used: the ones left out go first.
    for (int i = 0; i < 25; ++i) {
        // With these, 170 + 25 = 195 cookies were put, 15 more than the 180 a domain may hold, so
        // c0 to c14 go and c15 is the oldest one left.
        ASSERT_TRUE(many.put(make({.name = "n" + std::to_string(i)}), now));
    }
    EXPECT_FALSE(many.contains(make({.name = "c0"}).key()));
    EXPECT_FALSE(many.contains(make({.name = "c14"}).key()));
    EXPECT_TRUE(many.contains(make({.name = "c15"}).key()));
    EXPECT_TRUE(many.contains(make({.name = "c20"}).key()));

    // Of the cookies the request does not send, a hop's jar holds only the most recently used.
    CookieStore other_paths;
    // None of these match the path "/", so the hop below consists only of cookies its response may
    // change, cut to the newest 30: o99 down to o70.
    for (int i = 0; i < 100; ++i) {
        ASSERT_TRUE(
            other_paths.put(make({.name = "o" + std::to_string(i), .path = "/other"}), now));
    }
    const auto reached = names(other_paths.for_hop(request("example.org", "/"), now));
    ASSERT_EQ(reached.size(), 30u);
    EXPECT_EQ(reached.front(), "o99");
    EXPECT_EQ(reached.back(), "o70");
}

TEST(CookieStore, ARequestsChangesStandAboveTheJarAndReachItWhole) {
    CookieStore jar;
    ASSERT_TRUE(jar.put(make({.name = "a"}), now));
    ASSERT_TRUE(jar.put(make({.name = "b"}), now));
    ASSERT_TRUE(jar.put(make({.name = "c"}), now));
    CookieChanges changes;
    changes.set(make({.name = "a", .value = "2"}), now);
    changes.set(make({.name = "new"}), now);
    // The second argument tells whether the jar holds the cookie. Here it does, so the removal has
    // to be remembered until apply; for "brief" below it is false, and there is nothing to take
    // out of the jar later.
    changes.remove(make({.name = "b"}), jar.contains(make({.name = "b"}).key()));
    // Set and removed again within the request: nothing of it remains.
    changes.set(make({.name = "brief"}), now);
    changes.remove(make({.name = "brief"}), false);
    // With the changes laid over the jar, b is hidden, a shows its new value, and changed cookies
    // come before the untouched c as more recently used.
    EXPECT_EQ(
        texts(jar.for_hop(request("example.org", "/"), now, &changes)),
        texts({make({.name = "new"}), make({.name = "a", .value = "2"}), make({.name = "c"})}));
    EXPECT_EQ(jar.size(), 3u) << "the jar itself is unchanged until the final response";

    EXPECT_TRUE(jar.apply(changes, now));
    // The jar lists its cookies from least to most recently used, the reverse of for_hop.
    EXPECT_EQ(names(jar.cookies()), (std::vector<std::string>{"c", "a", "new"}));
    EXPECT_EQ(jar.cookies()[1].value(), "2");
    // The result tells whether the jar changed, and empty changes leave it as it was.
    EXPECT_FALSE(jar.apply(CookieChanges(), now));
}

// A jar filled to its limits with cookies of the largest size is saved, and a fresh one loads
// every cookie back from what it wrote.
TEST(CookieJar, WhatIsSavedAtTheLimitsLoadsBackWhole) {
    testing::TempDir folder;
    CookieChanges changes;
    // The slash counts too, so this path has exactly the largest size.
    const std::string path = "/" + std::string(max_cookie_attribute_bytes - 1, 'p');
    // Makes at least 60 cookies more than a jar may hold, so the commit below also has to drop the
    // surplus.
    for (std::size_t d = 0; d * max_cookies_per_domain < max_cookies + 60; ++d) {
        std::string domain = "d" + std::to_string(d) + "-";
        // The 8 is the length of ".example". For "d0-" that gives 3 + (max - 11) + 8 = max bytes,
        // without the dot that is put before it in the line.
        domain += std::string(max_cookie_attribute_bytes - domain.size() - 8, 'x') + ".example";
        for (std::size_t i = 0; i < max_cookies_per_domain; ++i) {
            const std::string name = "n" + std::to_string(i);
            // The HttpOnly mark, the dot and both TRUE flags make the line long as well. The
            // expiry lies far ahead because the CookieJar calls below are given no time, unlike
            // those of CookieStore.
            auto cookie = CookieLine::parse(
                "#HttpOnly_." + domain + "\tTRUE\t" + path + "\tTRUE\t4102444800\t" + name + "\t" +
                std::string(max_cookie_name_value_bytes - name.size(), 'v'));
            ASSERT_TRUE(cookie && cookie->within_limits());
            changes.set(*cookie, now);
        }
    }
    CookieJar full;
    ASSERT_TRUE(full.commit(changes));
    ASSERT_EQ(full.size(), max_cookies);
    const auto first = folder.path() / ".cookies";
    ASSERT_TRUE(full.save(first));
    const std::string saved = testing::read_text_file(first);
    EXPECT_LE(saved.size(), max_cookie_file_bytes);
    // Guards the test itself: were the cookies much smaller than allowed, the upper bound above
    // would hold without proving anything.
    EXPECT_GT(saved.size(), max_cookie_file_bytes * 9 / 10)
        << "the cookies were not of the largest size";

    CookieJar loaded;
    ASSERT_TRUE(loaded.load(first));
    EXPECT_EQ(loaded.size(), max_cookies);
    EXPECT_TRUE(std::filesystem::exists(first)) << "the file was set aside";
    const auto second = folder.path() / "again";
    ASSERT_TRUE(loaded.save(second));
    // Equal bytes mean that order, flags and values all survived. Comparing inside EXPECT_TRUE
    // keeps a failure from printing two files of this size.
    EXPECT_TRUE(testing::read_text_file(second) == saved) << "the cookies came back otherwise";
}

} // namespace
} // namespace merrowtalk::net
