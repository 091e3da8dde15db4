#include "plugins/updater/download.hpp"
#include "support/https_test_host.hpp"
#include "support/minisign_keys.hpp"

#include <gtest/gtest.h>

namespace merrowtalk::plugins::updater {
namespace {

using testing::HostCertificate;
using testing::HttpsTestHost;

constexpr const char* host_name = "updates.merrowtalk.org";
constexpr const char* path = "/downloads/Merrowtalk_1.11.0_x86_64-setup.run";

HttpClientSettings settings_for(const HttpsTestHost& host, std::chrono::milliseconds timeout) {
    HttpClientSettings settings;
    settings.timeout = timeout;
    settings.redirects = RedirectPolicy::none;
    settings.transport = host.transport();
    return settings;
}

// Serves `body` in chunks of `chunk` bytes, with or without a "Content-Length".
void serve_chunks(HttpsTestHost& host, std::string body, std::size_t chunk, bool announce) {
    host.serve(path, [body, chunk, announce](const httplib::Request&, httplib::Response& response) {
        auto provide = [body, chunk](size_t offset, httplib::DataSink& sink) {
            if (offset >= body.size()) {
                sink.done();
                return true;
            }
            sink.write(body.data() + offset, std::min(chunk, body.size() - offset));
            return true;
        };
        if (announce) {
            response.set_content_provider(
                body.size(), "application/octet-stream",
                [provide](size_t offset, size_t, httplib::DataSink& sink) {
                    return provide(offset, sink);
                });
        } else {
            response.set_chunked_content_provider("application/octet-stream", provide);
        }
    });
}

TEST(ContentLength, IsAnUnsignedDecimalOfAtMost64Bits) {
    const std::pair<std::string, std::optional<std::uint64_t>> cases[] = {
        {"123", 123},
        {"+123", 123},
        {"0", 0},
        {"18446744073709551615", UINT64_MAX},
        {"18446744073709551616", std::nullopt},
        {"-1", std::nullopt},
        {"12a", std::nullopt},
        {"", std::nullopt},
        {"+", std::nullopt},
        {" 1", std::nullopt},
        {"1.0", std::nullopt},
        {"0x10", std::nullopt},
    };
    for (const auto& [text, expected] : cases) {
        EXPECT_EQ(parse_content_length(text), expected) << text;
    }
}

TEST(HttpsGet, RefusesAnAnnouncedBodyOverTheLimitBeforeItArrives) {
    HttpsTestHost host(host_name);
    serve_chunks(host, std::string(4096, 'x'), 1024, true);
    int chunks = 0;
    HttpGetOptions options;
    options.max_body = 4095;
    options.sink = [&](std::string_view, std::optional<std::uint64_t>) { return ++chunks > 0; };
    auto answer =
        https_get(host.base_url() + path, settings_for(host, std::chrono::seconds(5)), options);
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error().kind, HttpFailure::too_large);
    EXPECT_EQ(chunks, 0);

    options.max_body = 4096;
    answer =
        https_get(host.base_url() + path, settings_for(host, std::chrono::seconds(5)), options);
    ASSERT_TRUE(answer) << answer.error().text;
    EXPECT_EQ(answer->content_length, 4096u);
}

TEST(HttpsGet, StopsABodyThatGrowsPastTheLimit) {
    HttpsTestHost host(host_name);
    serve_chunks(host, std::string(64 * 1024, 'x'), 1024, false);
    std::uint64_t received = 0;
    HttpGetOptions options;
    options.max_body = 10 * 1024 + 1;
    options.sink = [&](std::string_view chunk, std::optional<std::uint64_t> total) {
        EXPECT_EQ(total, std::nullopt);
        received += chunk.size();
        return true;
    };
    auto answer =
        https_get(host.base_url() + path, settings_for(host, std::chrono::seconds(5)), options);
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error().kind, HttpFailure::too_large);
    EXPECT_LE(received, options.max_body);
}

TEST(HttpsGet, NamesTheKindOfEachFailure) {
    {
        HttpsTestHost host(host_name);
        host.serve(path, [&host](const httplib::Request&, httplib::Response& response) {
            host.stall(std::chrono::seconds(10));
            response.set_content("late", "text/plain");
        });
        auto answer =
            https_get(host.base_url() + path, settings_for(host, std::chrono::milliseconds(300)));
        ASSERT_FALSE(answer);
        EXPECT_EQ(answer.error().kind, HttpFailure::timed_out);
    }
    for (auto certificate : {HostCertificate::unknown_authority, HostCertificate::other_name}) {
        HttpsTestHost host(host_name, certificate);
        host.serve(path, 200, "x");
        auto answer =
            https_get(host.base_url() + path, settings_for(host, std::chrono::seconds(5)));
        ASSERT_FALSE(answer);
        EXPECT_EQ(answer.error().kind, HttpFailure::transport);
        EXPECT_EQ(host.hits(path), 0);
    }
    {
        HttpsTestHost host(host_name);
        host.serve(path, [](const httplib::Request&, httplib::Response& response) {
            response.set_content_provider(1000, "application/octet-stream",
                                          [](size_t offset, size_t, httplib::DataSink& sink) {
                                              if (offset > 0) {
                                                  return false;
                                              }
                                              sink.write("short", 5);
                                              return true;
                                          });
        });
        auto answer =
            https_get(host.base_url() + path, settings_for(host, std::chrono::seconds(5)));
        ASSERT_FALSE(answer);
        EXPECT_EQ(answer.error().kind, HttpFailure::transport);
    }
    {
        HttpsTestHost host(host_name);
        host.serve(path, 200, "x");
        HttpGetOptions options;
        options.sink = [](std::string_view, std::optional<std::uint64_t>) { return false; };
        auto answer =
            https_get(host.base_url() + path, settings_for(host, std::chrono::seconds(5)), options);
        ASSERT_FALSE(answer);
        EXPECT_EQ(answer.error().kind, HttpFailure::sink_refused);
    }
}

class DownloadAndVerify : public ::testing::Test {
protected:
    UpdateRecord record(const std::string& signature) {
        UpdateRecord r;
        r.version = "1.11.0";
        r.download_url = host.base_url() + path;
        r.signature = signature;
        r.pubkey = key.public_key_base64();
        r.timeout = std::chrono::seconds(5);
        r.transport = host.transport();
        r.http_client_hook = std::make_shared<const HttpClientHook>([](HttpClientSettings s) {
            s.redirects = RedirectPolicy::none;
            return s;
        });
        return r;
    }

    HttpsTestHost host{host_name};
    testing::MinisignTestKey key;
};

TEST_F(DownloadAndVerify, ReportsEachChunkBeforeItJoinsTheResult) {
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
        EXPECT_EQ(finished, 0);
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
    r.headers = {{"accept", "application/x-installer"}};
    auto bytes = download_and_verify(r, {}, {1024, {}});
    ASSERT_TRUE(bytes) << bytes.error().text;
    EXPECT_EQ(accept, "application/x-installer");
}

TEST_F(DownloadAndVerify, ARedirectIsAFailedAnswerAndIsNotFollowed) {
    host.serve("/elsewhere.run", 200, "abc");
    host.serve(path, [](const httplib::Request&, httplib::Response& response) {
        response.status = 302;
        response.set_header("Location", "https://updates.merrowtalk.org/elsewhere.run");
    });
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
    auto bytes = download_and_verify(record("not base64!"), {}, {1024, {}});
    ASSERT_FALSE(bytes);
    EXPECT_TRUE(std::holds_alternative<HttpStatusFailure>(bytes.error().cause));

    host.serve(path, 200, "abc");
    bytes = download_and_verify(record("not base64!"), {}, {1024, {}});
    ASSERT_FALSE(bytes);
    ASSERT_TRUE(std::holds_alternative<VerifyFailure>(bytes.error().cause));
    EXPECT_EQ(std::get<VerifyFailure>(bytes.error().cause), VerifyFailure::invalid_base64);
}

} // namespace
} // namespace merrowtalk::plugins::updater
