#include "context/asset_resolver.hpp"
#include "unit/context/asset_test_table.hpp"

#include <gtest/gtest.h>
#include <set>

namespace merrowtalk::assets {
// Declared by hand, so it must stay in step with the function the generator writes for this
// bundle: no parameters, returning a context::AssetTable.
context::AssetTable stand_in_assets();
}

namespace merrowtalk::context {
namespace {

using testing::as_text;
using testing::OwnedAssetTable;

const std::map<std::string, std::string>& resolver_files() {
    static const std::map<std::string, std::string> files{
        {"/index.html", "<p>chat</p>"}, {"/mox-overlay.html", "<p>mox</p>"},
        {"/app.js", "app()"},           {"/docs.html", "docs"},
        {"/guide/index.html", "guide"}, {"/assets/a b.png", "png"},
        {"/ключ.json", "{}"},
    };
    return files;
}

struct ResolveCase {
    std::string path;
    std::string key;
};

class ResolveAssetKey : public ::testing::TestWithParam<ResolveCase> {};

TEST_P(ResolveAssetKey, AnswersTheServedKey) {
    // Static, so the table is built once and shared by all the cases, which only read it.
    static const OwnedAssetTable owned(resolver_files());
    auto key = resolve_asset_key(owned.table(), GetParam().path);
    ASSERT_TRUE(key) << key.error();
    EXPECT_EQ(*key, GetParam().key);
}

// Paths are tried as written, then with .html, then as a folder: /docs gives /docs.html and /guide
// gives /guide/index.html. A ".." is never resolved, so /../app.js stays a key the table lacks and
// falls back to the chat page instead of reaching /app.js. The same holds when the dots or the
// slash arrive percent-encoded.
INSTANTIATE_TEST_SUITE_P(
    Paths, ResolveAssetKey,
    ::testing::Values(
        ResolveCase{"/", "/index.html"}, ResolveCase{"", "/index.html"},
        ResolveCase{"/mox-overlay.html", "/mox-overlay.html"},
        ResolveCase{"/mox-overlay.html/", "/mox-overlay.html"},
        ResolveCase{"/mox-overlay", "/mox-overlay.html"}, ResolveCase{"/room/x", "/index.html"},
        ResolveCase{"/docs", "/docs.html"}, ResolveCase{"/guide", "/guide/index.html"},
        ResolveCase{"/guide/", "/guide/index.html"}, ResolveCase{"//app.js", "/app.js"},
        ResolveCase{"/./app.js", "/app.js"}, ResolveCase{"/%61pp.js", "/app.js"},
        ResolveCase{"/assets/a%20b.png", "/assets/a b.png"},
        ResolveCase{"/%D0%BA%D0%BB%D1%8E%D1%87.json", "/ключ.json"},
        // Nothing below may name anything outside the table.
        ResolveCase{"/..", "/index.html"}, ResolveCase{"/../app.js", "/index.html"},
        ResolveCase{"/%2e%2e/%2e%2e/etc/passwd", "/index.html"},
        ResolveCase{"/%2E%2E%2Fapp.js", "/index.html"}, ResolveCase{"/%zz", "/index.html"},
        ResolveCase{"/app.js%", "/index.html"}, ResolveCase{"/app.js%2", "/index.html"},
        ResolveCase{"/%ff%fe", "/index.html"}, ResolveCase{"/\xff", "/index.html"},
        ResolveCase{"/%00", "/index.html"},
        ResolveCase{"/" + std::string(200'000, 'a'), "/index.html"}),
    [](const ::testing::TestParamInfo<ResolveCase>& p) {
        // The index serves as the name because GoogleTest allows only letters, digits and
        // underscores there, which rules out the paths themselves.
        return "case" + std::to_string(p.index);
    });

TEST(AssetKeyForPath, DecodesAndJoinsComponents) {
    EXPECT_EQ(asset_key_for_path("/"), "/index.html");
    // Empty and "." components are dropped, as is the trailing slash, leaving a, b and c.
    EXPECT_EQ(asset_key_for_path("/a//b/./c/"), "/a/b/c");
    EXPECT_EQ(asset_key_for_path("/a%2Fb"), "/a/b");
    // The decoded ".." stays an ordinary component. Collapsing it here would let a path climb to
    // another key.
    EXPECT_EQ(asset_key_for_path("/%2e%2e/x"), "/../x");
    // Broken escapes are kept as text: zz is not hexadecimal and %4 lacks its second digit.
    EXPECT_EQ(asset_key_for_path("/%zz%4"), "/%zz%4");
    EXPECT_EQ(asset_key_for_path("/%ff"), "/\xef\xbf\xbd");
    // These three bytes would encode a surrogate, which UTF-8 forbids, so each byte becomes its
    // own U+FFFD (EF BF BD).
    EXPECT_EQ(asset_key_for_path("/\xed\xa0\x80"), "/\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd");
}

TEST(ResolveAssetKey, FailsOnlyWithoutAChatPage) {
    const OwnedAssetTable owned(std::map<std::string, std::string>{{"/app.js", "app()"}});
    EXPECT_EQ(*resolve_asset_key(owned.table(), "/app.js"), "/app.js");
    // The fallback itself is absent here, so the lookup has nothing left to answer with. The error
    // quotes the requested path, not the fallback key.
    auto missing = resolve_asset_key(owned.table(), "/room/x");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), "asset not found: /room/x");
    EXPECT_FALSE(resolve_asset_key(AssetTable{}, "/"));
}

// script-src sits in the middle so that a source added in the wrong place shows up, and style-src
// is left out so that a test can watch it being added.
std::vector<CspDirective> configured_policy() {
    return {
        {"default-src", {"'self'", "blob:", "data:", "http:"}},
        {"script-src", {"'self'", "'unsafe-eval'", "'unsafe-inline'", "blob:"}},
        {"img-src", {"'self'", "data:"}},
    };
}

std::vector<std::uint8_t> bytes(std::string_view text) {
    return {text.begin(), text.end()};
}

std::vector<std::string> nonce_sources(const std::string& policy) {
    std::vector<std::string> out;
    for (std::size_t pos = policy.find("'nonce-"); pos != std::string::npos;
         pos = policy.find("'nonce-", pos + 1)) {
        // The prefix is 7 characters long. For 'nonce-AB' found at 0, the value starts at 7 and
        // the closing quote is at 9, so 9 - 7 - 0 = 2 characters are copied.
        out.push_back(policy.substr(pos + 7, policy.find('\'', pos + 7) - pos - 7));
    }
    return out;
}

TEST(PagePolicy, HashesFollowTheConfiguredScriptSources) {
    const std::vector<ScriptHash> hashes{{ScriptHashKind::script, "'sha256-g1'"},
                                         {ScriptHashKind::script, "'sha256-p1'"}};
    const auto page = build_page_policy(configured_policy(), hashes, bytes("<p>x</p>"));
    EXPECT_EQ(page.content_security_policy,
              "default-src 'self' blob: data: http:; "
              "script-src 'self' 'unsafe-eval' 'unsafe-inline' blob: 'sha256-g1' 'sha256-p1'; "
              "img-src 'self' data:");
    EXPECT_EQ(as_text(page.body), "<p>x</p>");
}

TEST(PagePolicy, NothingToAddLeavesThePolicyAsConfigured) {
    const auto page = build_page_policy(configured_policy(), {}, bytes("<p>x</p>"));
    // Adding even one hash or nonce would change the meaning of the policy, since browsers then
    // ignore 'unsafe-inline' in that directive.
    EXPECT_EQ(page.content_security_policy, csp_header_value(configured_policy()));
}

TEST(PagePolicy, EachScriptPlaceholderGetsItsOwnNonce) {
    const std::string html =
        std::string("<script nonce=\"") + std::string(script_nonce_placeholder) +
        "\">a</script><script nonce=\"" + std::string(script_nonce_placeholder) + "\">b</script>";
    const std::vector<ScriptHash> hashes{{ScriptHashKind::script, "'sha256-g1'"}};
    const auto page = build_page_policy(configured_policy(), hashes, bytes(html));

    const auto nonces = nonce_sources(page.content_security_policy);
    ASSERT_EQ(nonces.size(), 2u);
    EXPECT_NE(nonces[0], nonces[1]);
    const std::string body = as_text(page.body);
    EXPECT_EQ(body.find(script_nonce_placeholder), std::string::npos);
    // The whole body is compared, which ties the first nonce in the header to the first script in
    // the page and the second to the second.
    EXPECT_EQ(body, "<script nonce=\"" + nonces[0] + "\">a</script><script nonce=\"" + nonces[1] +
                        "\">b</script>");
    // Ending the expected text at "; img-src" fixes the order as configured sources, nonces, then
    // hashes, with nothing after them.
    EXPECT_NE(page.content_security_policy.find("script-src 'self' 'unsafe-eval' 'unsafe-inline' "
                                                "blob: 'nonce-" +
                                                nonces[0] + "' 'nonce-" + nonces[1] +
                                                "' 'sha256-g1'; img-src"),
              std::string::npos)
        << page.content_security_policy;

    // The same input must give new nonces on the next call, because a nonce that repeats between
    // responses could be predicted.
    const auto again = build_page_policy(configured_policy(), hashes, bytes(html));
    EXPECT_NE(nonce_sources(again.content_security_policy), nonces);
}

TEST(PagePolicy, AMissingDirectiveIsAddedAtTheEndWithSelf) {
    const std::string html =
        "<style nonce=\"" + std::string(style_nonce_placeholder) + "\"></style>";
    const std::vector<ScriptHash> hashes{{ScriptHashKind::style, "'sha256-s1'"}};
    const auto page = build_page_policy(configured_policy(), hashes, bytes(html));
    const auto nonces = nonce_sources(page.content_security_policy);
    ASSERT_EQ(nonces.size(), 1u);
    EXPECT_EQ(page.content_security_policy, csp_header_value(configured_policy()) +
                                                "; style-src 'self' 'nonce-" + nonces[0] +
                                                "' 'sha256-s1'");

    // The added directive starts from 'self' even though default-src is 'none': sources are not
    // copied from default-src. The empty body shows that hashes alone are enough to add it.
    const std::vector<CspDirective> no_script_src{{"default-src", {"'none'"}}};
    const std::vector<ScriptHash> script{{ScriptHashKind::script, "'sha256-x'"}};
    EXPECT_EQ(build_page_policy(no_script_src, script, {}).content_security_policy,
              "default-src 'none'; script-src 'self' 'sha256-x'");
}

TEST(PagePolicy, StandInPagesGetTheGlobalHashesAndTheirOwn) {
    const AssetTable table = assets::stand_in_assets();
    const std::vector<CspDirective> csp = build_app_config().csp;
    ASSERT_FALSE(csp.empty());

    // Builds the expected header separately by appending the page's hashes to script-src. It
    // ignores hash.kind and relies on script-src being configured, so a style hash in the bundle
    // or a configuration without that directive would need a different expectation.
    const auto expected_for = [&](std::string_view key) {
        std::vector<CspDirective> expected = csp;
        for (auto& directive : expected) {
            if (directive.name == "script-src") {
                for (const auto& hash : table.script_hashes(key)) {
                    directive.sources.emplace_back(hash.text);
                }
            }
        }
        return csp_header_value(expected);
    };
    for (const std::string_view key : {"/index.html", "/mox-overlay.html"}) {
        auto page = table.get(key);
        ASSERT_TRUE(page);
        const auto served = build_page_policy(csp, table.script_hashes(key), *page);
        EXPECT_EQ(served.content_security_policy, expected_for(key)) << key;
        // The body must come back unchanged, which holds because these pages contain no nonce
        // placeholders.
        EXPECT_EQ(served.body, *page) << key;
        for (const auto& hash : table.global_hashes) {
            EXPECT_NE(served.content_security_policy.find(hash.text), std::string::npos) << key;
        }
    }
    // Makes sure /index.html brings a hash of its own; otherwise the comparisons above would cover
    // only the global list.
    EXPECT_GT(table.script_hashes("/index.html").size(), table.global_hashes.size());
}

// Only the last extension of the last component counts, in any letter case: /x.js.map is JSON, and
// the dot in /dir.d/file belongs to the folder. Without an extension the answer is the generic
// binary type.
TEST(ContentType, ByExtension) {
    const std::pair<const char*, const char*> cases[] = {
        {"/index.html", "text/html; charset=utf-8"},
        {"/a/b.JS", "text/javascript; charset=utf-8"},
        {"/s.css", "text/css; charset=utf-8"},
        {"/m.wasm", "application/wasm"},
        {"/f.woff2", "font/woff2"},
        {"/i.svg", "image/svg+xml"},
        {"/x.js.map", "application/json"},
        {"/noextension", "application/octet-stream"},
        {"/dir.d/file", "application/octet-stream"},
    };
    for (const auto& [key, type] : cases) {
        EXPECT_EQ(content_type_for(key), type) << key;
    }
}

} // namespace
} // namespace merrowtalk::context
