/*
 * Runs download_and_verify against a local HTTPS host that answers for the update server's name,
 * with payloads signed by a key made for the test. The fixture's record ties these together: it
 * carries the address, signature, public key and the transport that leads to the test host. The
 * tests follow a download from request headers through chunk callbacks to the verified bytes, and
 * check which failure is reported when the transfer or the signature is bad.
 */
#include "plugins/updater/download.hpp"
#include "support/https_test_host.hpp"
#include "support/minisign_keys.hpp"

#include <gtest/gtest.h>

namespace merrowtalk::plugins::updater {
namespace {

using testing::HttpsTestHost;

constexpr const char* host_name = "updates.merrowtalk.org";
constexpr const char* path = "/downloads/Merrowtalk_1.11.0_x86_64-setup.run";

class DownloadAndVerify : public ::testing::Test {
protected:
    // The signature is taken as given, so a test can pass one that is not even base64. Tests that
    // expect success sign with "version:1.11.0", matching the version set here.
    UpdateRecord record(const std::string& signature) {
        UpdateRecord r;
        r.version = "1.11.0";
        r.download_url = host.base_url() + path;
        r.signature = signature;
        r.pubkey = key.public_key_base64();
        r.timeout = std::chrono::seconds(5);
        r.transport = host.transport();
        // The hook receives the client's settings and returns the changed copy. Turning redirects
        // off here is what the redirect test further down relies on.
        r.http_client_hook = std::make_shared<const HttpClientHook>([](net::HttpClientSettings s) {
            s.redirects = net::RedirectPolicy::none;
            return s;
        });
        return r;
    }

    HttpsTestHost host{host_name};
    testing::MinisignTestKey key;
};

TEST_F(DownloadAndVerify, ReportsEachChunkBeforeItJoinsTheResult) {
    // Large enough to arrive in several chunks, which the check on calls needs. The values follow
    // i * 7 and wrap at 256, so index 37 holds 259 - 256 = 3.
    std::string body(256 * 1024, '\0');
    for (std::size_t i = 0; i < body.size(); ++i) {
        body[i] = static_cast<char>(i * 7);
    }
    std::string accept;
    host.serve(path, [&](const httplib::Request& request, httplib::Response& response) {
        accept = request.get_header_value("Accept");
        response.set_content(body, "application/octet-stream");
    });

    std::uint64_t reported = 0;
    int calls = 0;
    int finished = 0;
    DownloadCallbacks callbacks;
    callbacks.on_chunk = [&](std::uint64_t length, std::optional<std::uint64_t> total) {
        // No chunk may be reported after on_finish has run.
        EXPECT_EQ(finished, 0);
        // The total is known because the server sends the body with its length.
        EXPECT_EQ(total, body.size());
        reported += length;
        ++calls;
    };
    callbacks.on_finish = [&] { ++finished; };
    auto bytes = download_and_verify(record(key.sign(body, "version:1.11.0").base64()), callbacks,
                                     {1024 * 1024, {}});
    ASSERT_TRUE(bytes) << bytes.error().text;
    EXPECT_EQ(std::string(bytes->begin(), bytes->end()), body);
    EXPECT_EQ(reported, body.size());
    // How the body is split depends on the transfer, so the test fixes no exact number of chunks;
    // their lengths must still add up to the body size.
    EXPECT_GT(calls, 1);
    EXPECT_EQ(finished, 1);
    EXPECT_EQ(accept, "application/octet-stream");
}

TEST_F(DownloadAndVerify, KeepsTheRecordsOwnAcceptHeader) {
    std::string accept;
    host.serve(path, [&](const httplib::Request& request, httplib::Response& response) {
        accept = request.get_header_value("Accept");
        response.set_content("abc", "application/octet-stream");
    });
    auto r = record(key.sign("abc", "version:1.11.0").base64());
    // Header names ignore case, so the lower-case name must still replace the default Accept value
    // that the previous test sees.
    r.headers = {{"accept", "application/x-installer"}};
    auto bytes = download_and_verify(r, {}, {1024, {}});
    ASSERT_TRUE(bytes) << bytes.error().text;
    EXPECT_EQ(accept, "application/x-installer");
}

TEST_F(DownloadAndVerify, TheInstallerComesFromTheHostItsAddressWasReadToName) {
    HttpsTestHost other("other.example");
    host.serve(path, 200, "abc", "application/octet-stream");
    // A different body, so a download from this host would also fail the signature made for "abc".
    other.serve(path, 200, "xyz", "application/octet-stream");
    auto r = record(key.sign("abc", "version:1.11.0").base64());
    // Read as a browser reads it (and as the trust check read it), the backslash ends the host;
    // curl, handed the text itself, would fetch from other.example.
    r.download_url = std::string("https://") + host_name + "\\@other.example/.." + path;
    // The routes of the second host are added as well, so that other.example is reachable.
    // Otherwise a request to the wrong host would end as a connection error and not as a counted
    // hit.
    const auto more = other.transport().connect_to;
    r.transport.connect_to.insert(r.transport.connect_to.end(), more.begin(), more.end());
    auto bytes = download_and_verify(r, {}, {1024, {}});
    ASSERT_TRUE(bytes) << bytes.error().text;
    EXPECT_EQ(std::string(bytes->begin(), bytes->end()), "abc");
    // The backslash acts as a slash, giving the path /@other.example/../downloads/ and so on. The
    // two dots remove the segment before them, so the request lands on the plain path.
    EXPECT_EQ(host.hits(path), 1);
    EXPECT_EQ(other.total_hits(), 0);
}

TEST_F(DownloadAndVerify, ARedirectIsAFailedAnswerAndIsNotFollowed) {
    // The redirect's target really exists, so following it would succeed and show up in the hit
    // count below.
    host.serve("/elsewhere.run", 200, "abc");
    host.serve(path, [](const httplib::Request&, httplib::Response& response) {
        response.status = 302;
        response.set_header("Location", "https://updates.merrowtalk.org/elsewhere.run");
    });
    // Set by either callback: a failed status must report no chunks, not even those of an error
    // body, and no finish.
    bool called = false;
    DownloadCallbacks callbacks;
    callbacks.on_chunk = [&](std::uint64_t, std::optional<std::uint64_t>) { called = true; };
    callbacks.on_finish = [&] { called = true; };
    auto bytes = download_and_verify(record(key.sign("abc", "version:1.11.0").base64()), callbacks,
                                     {1024, {}});
    ASSERT_FALSE(bytes);
    ASSERT_TRUE(std::holds_alternative<HttpStatusFailure>(bytes.error().cause));
    EXPECT_EQ(std::get<HttpStatusFailure>(bytes.error().cause).status, 302);
    EXPECT_EQ(bytes.error().text, "Download request failed with status: 302");
    EXPECT_FALSE(called);
    EXPECT_EQ(host.hits("/elsewhere.run"), 0);
}

TEST_F(DownloadAndVerify, ATransferFailureComesBeforeAnUnreadableSignature) {
    host.serve(path, 404, "");
    // The signature is unreadable in both halves of this test. With a 404 the status failure wins,
    // so the signature is not judged before the transfer has succeeded.
    auto bytes = download_and_verify(record("not base64!"), {}, {1024, {}});
    ASSERT_FALSE(bytes);
    EXPECT_TRUE(std::holds_alternative<HttpStatusFailure>(bytes.error().cause));

    // The same path now answers with a body, which leaves the signature as the only thing that can
    // fail.
    host.serve(path, 200, "abc");
    bytes = download_and_verify(record("not base64!"), {}, {1024, {}});
    ASSERT_FALSE(bytes);
    ASSERT_TRUE(std::holds_alternative<VerifyFailure>(bytes.error().cause));
    EXPECT_EQ(std::get<VerifyFailure>(bytes.error().cause), VerifyFailure::invalid_base64);
}

} // namespace
} // namespace merrowtalk::plugins::updater
