/*
 * Runs desktop_update_download against a local HTTPS host and checks the answer, the emitted
 * events and the service's slots. A test serves an installer, signs it with a test key and runs an
 * update check to place a candidate in its slot; the download then fetches and verifies the bytes.
 * Success moves the result into the downloaded slot and empties the candidate slot, while a
 * failure leaves both as they were. Events pile up until take_events drains them, so leftovers
 * from one step must be cleared before the next is judged.
 */
#include "desktop_updates/download_command.hpp"
#include "support/uuid.hpp"
#include "update_fixture.hpp"

namespace merrowtalk::updates::test {
namespace {

using testing::HostCertificate;
using testing::HttpsTestHost;
using testing::SignatureFile;

constexpr const char* preview_path = "/updates/preview.json";

// The script header is 17 bytes long, which is why the filler starts at index 17. There the value
// is 17 * 31 + 7 = 534, stored as 534 - 512 = 22. The same size gives the same bytes each time, so
// a test can sign one copy and serve another. A size below 17 just cuts the header short.
std::string installer_bytes(std::size_t size) {
    std::string bytes = "#!/bin/sh\nexit 0\n";
    bytes.resize(size, '\0');
    for (std::size_t i = 17; i < size; ++i) {
        bytes[i] = static_cast<char>(i * 31 + 7);
    }
    return bytes;
}

class UpdateDownload : public UpdateServiceTest {
protected:
    void SetUp() override {
        host = std::make_unique<HttpsTestHost>(update_host);
        start_app();
        auto chosen = options();
        // The cap has to be set before start_service receives the options. At 1 MiB, the cases
        // that exceed it need to send only a little over one or two MiB.
        chosen.max_installer_bytes = max_bytes;
        start_service(chosen);
    }

    // Offers 1.11.0 whose manifest carries `signature`, and runs the check that accepts it.
    std::string offer(const std::string& signature) {
        host->serve(preview_path, 200,
                    manifest("1.11.0", installer_url("1.11.0"), R"("Fixes")", signature));
        // EXPECT is used because ASSERT cannot appear in a function that returns a value. A failed
        // check therefore carries on and yields an empty id.
        auto answer = check();
        EXPECT_TRUE(answer) << answer.error();
        // Drops the events of the check, so the next take_events starts with the download's own
        // first event.
        take_events();
        return answer && answer->candidate_id ? *answer->candidate_id : std::string();
    }

    std::string offer_signed(const std::string& bytes) {
        // The version in the trusted comment has to match the offered 1.11.0, or the download ends
        // in downloadFailed even with a good signature.
        return offer(key.sign(bytes, "timestamp:1714564800\tversion:1.11.0").base64());
    }

    void serve_installer(const std::string& bytes) {
        host->serve(installer_route("1.11.0"), 200, bytes, "application/octet-stream");
    }

    Result<DesktopUpdateSnapshot> download(const std::string& candidate_id) {
        return on_worker([&] { return desktop_update_download(candidate_id, service); });
    }

    std::optional<std::string> candidate_in_slot() {
        // The id is copied out inside the callback, so no reference to the slot outlives
        // with_candidate. An empty slot gives nullopt.
        return service->with_candidate([](std::optional<UpdateCandidate>& slot) {
            return slot ? std::optional<std::string>(slot->candidate_id) : std::nullopt;
        });
    }

    std::optional<std::string> downloaded_bytes() {
        return service->with_downloaded([](std::optional<DownloadedUpdate>& slot) {
            // Turns the stored bytes into a string that compares directly with installer_bytes.
            // nullopt means no download at all, which differs from an empty one.
            return slot ? std::optional<std::string>(
                              std::string(slot->bytes.begin(), slot->bytes.end()))
                        : std::nullopt;
        });
    }

    // Every file under the settings folder but the settings themselves.
    std::vector<std::string> stray_files() {
        std::vector<std::string> found;
        for (const auto& entry : std::filesystem::recursive_directory_iterator(app->data_dir())) {
            // The walk also yields folders, so a leftover empty directory counts as stray too.
            if (entry.path() != state_file()) {
                found.push_back(entry.path().string());
            }
        }
        return found;
    }

    static constexpr std::uint64_t max_bytes = 1024 * 1024;
};

std::vector<std::string> phases(const std::vector<nlohmann::json>& events) {
    std::vector<std::string> out;
    for (const auto& event : events) {
        out.push_back(event["state"].get<std::string>());
    }
    return out;
}

// The progress events between "downloading" and the end: counts that never go down.
void expect_progress(const std::vector<nlohmann::json>& events, std::uint64_t received,
                     const nlohmann::json& total) {
    // A failed ASSERT leaves this helper only; the calling test goes on.
    ASSERT_GE(events.size(), 2u);
    EXPECT_EQ(events.front()["state"], "downloading");
    EXPECT_EQ(events.front()["receivedBytes"], 0);
    // The first event comes before any response header is known, so its total is null even when
    // the host announces a length.
    EXPECT_EQ(events.front()["totalBytes"], nullptr);
    std::uint64_t last = 0;
    // Skips the first event, checked above, and the last, which callers check themselves. With
    // four events, indexes 1 and 2 are examined.
    for (std::size_t i = 1; i + 1 < events.size(); ++i) {
        EXPECT_EQ(events[i]["state"], "downloading");
        // Consecutive revisions show that no event was lost or emitted twice between two progress
        // steps.
        EXPECT_EQ(events[i]["revision"], events[i - 1]["revision"].get<std::uint64_t>() + 1);
        auto now = events[i]["receivedBytes"].get<std::uint64_t>();
        EXPECT_GE(now, last);
        last = now;
        EXPECT_EQ(events[i]["totalBytes"], total);
    }
    // The last progress event must already count the whole body, before the closing event arrives.
    EXPECT_EQ(last, received);
}

TEST_F(UpdateDownload, KeepsAnInstallerWhoseSignatureVerifies) {
    const std::string bytes = installer_bytes(300 * 1024);
    serve_installer(bytes);
    const std::string id = offer_signed(bytes);

    auto answer = download(id);
    ASSERT_TRUE(answer) << answer.error();
    auto events = take_events();
    // More than three events means the opening one, the closing one and at least two progress
    // steps, so the 300 KiB cannot have been reported in one go.
    ASSERT_GT(events.size(), 3u) << "one event per chunk";
    expect_progress(events, bytes.size(), bytes.size());
    const auto& last = events.back();
    EXPECT_EQ(last["state"], "ready");
    EXPECT_EQ(last["candidateId"], id);
    EXPECT_EQ(last["candidateVersion"], "1.11.0");
    EXPECT_EQ(last["errorCode"], nullptr);
    EXPECT_EQ(last["receivedBytes"], bytes.size());
    // The returned snapshot and the last event must be the same state, revision included.
    EXPECT_EQ(nlohmann::json::parse(snapshot_json_text(*answer)), last);

    EXPECT_EQ(downloaded_bytes(), bytes);
    service->with_downloaded([&](std::optional<DownloadedUpdate>& slot) {
        // ASSERT inside the lambda returns from the lambda only, which is enough to avoid reading
        // an empty slot.
        ASSERT_TRUE(slot);
        EXPECT_EQ(slot->candidate_id, id);
        EXPECT_EQ(slot->version, "1.11.0");
    });
    // Success takes the candidate out of its slot. That is why the second download below is
    // refused with candidateUnavailable and emits nothing.
    EXPECT_EQ(candidate_in_slot(), std::nullopt);
    EXPECT_FALSE(service->busy().load());
    EXPECT_TRUE(stray_files().empty());

    // The candidate is spent; the phase stays.
    auto again = download(id);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error(), "candidateUnavailable");
    EXPECT_TRUE(take_events().empty());
    EXPECT_EQ(update_snapshot(*service).state, UpdatePhase::ready);
    EXPECT_FALSE(service->busy().load());
}

TEST_F(UpdateDownload, WithoutAnAnnouncedLengthTheTotalStaysNull) {
    // Longer than the digest thread's batches, so it hashes while the buffer grows and moves.
    const std::string bytes = installer_bytes(900 * 1024);
    host->serve(
        installer_route("1.11.0"), [bytes](const httplib::Request&, httplib::Response& response) {
            // A chunked response carries no Content-Length, so the client cannot learn a total.
            response.set_chunked_content_provider(
                "application/octet-stream", [bytes](size_t offset, httplib::DataSink& sink) {
                    // The provider is called repeatedly with the count sent so far. 900 KiB in
                    // pieces of 8192 bytes makes 113 calls with data, the last one sending 4096,
                    // and then done() ends the body.
                    if (offset >= bytes.size()) {
                        sink.done();
                    } else {
                        sink.write(bytes.data() + offset,
                                   std::min<size_t>(8192, bytes.size() - offset));
                    }
                    return true;
                });
        });
    const std::string id = offer_signed(bytes);
    auto answer = download(id);
    ASSERT_TRUE(answer) << answer.error();
    auto events = take_events();
    expect_progress(events, bytes.size(), nullptr);
    EXPECT_EQ(events.back()["state"], "ready");
    EXPECT_EQ(events.back()["totalBytes"], nullptr);
}

TEST_F(UpdateDownload, RefusalsChangeNothing) {
    // Nothing has been offered yet, so the empty slot is what refuses this call.
    auto none = download("c-1");
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error(), "candidateUnavailable");

    serve_installer("x");
    const std::string id = offer_signed("x");
    const DesktopUpdateSnapshot before = update_snapshot(*service);

    // A fresh id cannot match the candidate in the slot, which counts as expired rather than
    // unavailable.
    auto other = download(support::uuid_v4());
    ASSERT_FALSE(other);
    EXPECT_EQ(other.error(), "candidateExpired");

    // The slot still holds the candidate, but the page was since offered something else.
    service->with_state([](ServiceState& s) { s.snapshot.candidate_id = "another"; });
    auto stale = download(id);
    ASSERT_FALSE(stale);
    EXPECT_EQ(stale.error(), "candidateExpired");
    // Puts the snapshot's id back, so the next refusal comes from the busy flag alone and the
    // comparison with before can hold.
    service->with_state([&](ServiceState& s) { s.snapshot.candidate_id = id; });

    service->busy().store(true);
    auto busy = download(id);
    ASSERT_FALSE(busy);
    EXPECT_EQ(busy.error(), "operationBusy");
    // A refused call must not clear the flag, because it belongs to the operation that set it.
    // Clearing it would let two operations overlap.
    EXPECT_TRUE(service->busy().load());
    service->busy().store(false);

    EXPECT_TRUE(take_events().empty());
    EXPECT_EQ(update_snapshot(*service), before);
    EXPECT_EQ(candidate_in_slot(), id);
    EXPECT_EQ(host->hits(installer_route("1.11.0")), 0);
    EXPECT_FALSE(service->busy().load());
}

// One failing download. The code is expected both as the returned error and as the errorCode of
// the last event.
struct BadDownload {
    const char* name;
    const char* code;
    // Serves what the case needs and answers the manifest's signature text.
    std::function<std::string(const std::string& bytes)> prepare;
};

TEST_F(UpdateDownload, BadInstallersSignaturesAndAnswersEndInTheirCode) {
    const std::string bytes = installer_bytes(64 * 1024);
    const testing::MinisignTestKey other_key;
    const std::string good_comment = "timestamp:1714564800\tversion:1.11.0";
    // The comment is captured by value because the returned lambda outlives this parameter. The
    // rest is captured by reference and lives as long as the test body.
    auto signed_as = [&](std::string comment) {
        return [&, comment](const std::string& body) {
            serve_installer(body);
            return key.sign(body, comment).base64();
        };
    };
    // Edits the signature file after signing, so the signed data no longer matches it. In the
    // trusted comment case the appended text names the right version, so a version comparison
    // alone would not notice the change.
    auto tampered = [&](std::function<void(SignatureFile&)> edit) {
        return [&, edit](const std::string& body) {
            serve_installer(body);
            SignatureFile file = key.sign(body, good_comment);
            edit(file);
            return file.base64();
        };
    };
    // The signature is good here, so the HTTP answer alone must cause the failure.
    auto serving = [&](std::function<void(const httplib::Request&, httplib::Response&)> handler) {
        return [&, handler](const std::string& body) {
            host->serve(installer_route("1.11.0"), handler);
            return key.sign(body, good_comment).base64();
        };
    };
    std::unique_ptr<HttpsTestHost> rogue;
    const BadDownload cases[] = {
        {"flipped byte", "verificationFailed",
         [&](const std::string& body) {
             std::string flipped = body;
             // Flips one bit of byte 1000 after the original was chosen for signing. The length
             // stays the same, so only the signature check can notice.
             flipped[1000] ^= 0x01;
             serve_installer(flipped);
             return key.sign(body, good_comment).base64();
         }},
        {"another key", "verificationFailed",
         [&](const std::string& body) {
             serve_installer(body);
             return other_key.sign(body, good_comment).base64();
         }},
        {"unknown algorithm", "verificationFailed",
         tampered([](SignatureFile& file) { file.algorithm = "EX"; })},
        {"no version", "verificationFailed", signed_as("timestamp:1714564800\tfile:setup.run")},
        {"other version", "downloadFailed", signed_as("timestamp:1714564800\tversion:1.10.9")},
        {"tampered trusted comment", "verificationFailed",
         tampered([](SignatureFile& file) { file.trusted_comment += "\tversion:1.11.0"; })},
        {"signature not Base64", "downloadFailed",
         [&](const std::string& body) {
             serve_installer(body);
             // The asterisk is not a Base64 character. The check still accepts the manifest, so
             // the bad text surfaces only when downloading, as downloadFailed and not
             // verificationFailed.
             return std::string("bm90IGJhc2U2NA=*");
         }},
        {"truncated body", "downloadFailed",
         serving([&](const httplib::Request&, httplib::Response& response) {
             // Announces 65536 bytes, sends 32768 on the first call and then gives up, so the body
             // ends short of its announced length.
             response.set_content_provider(bytes.size(), "application/octet-stream",
                                           [&](size_t offset, size_t, httplib::DataSink& sink) {
                                               if (offset > 0) {
                                                   return false;
                                               }
                                               sink.write(bytes.data(), bytes.size() / 2);
                                               return true;
                                           });
         })},
        {"announced length over the cap", "downloadFailed",
         serving([](const httplib::Request&, httplib::Response& response) {
             // 1048577 bytes, one more than the cap, with the length announced in the header.
             response.set_content(installer_bytes(max_bytes + 1), "application/octet-stream");
         })},
        {"body over the cap without a length", "downloadFailed",
         serving([](const httplib::Request&, httplib::Response& response) {
             response.set_chunked_content_provider("application/octet-stream",
                                                   [](size_t offset, httplib::DataSink& sink) {
                                                       // Without an announced length the cap has to be
                                                       // applied to the bytes as they arrive. The host
                                                       // would go on past 2 MiB, so a client that never
                                                       // stopped would receive about twice the cap.
                                                       if (offset > 2 * max_bytes) {
                                                           sink.done();
                                                       } else {
                                                           std::string chunk(16 * 1024, 'x');
                                                           sink.write(chunk.data(), chunk.size());
                                                       }
                                                       return true;
                                                   });
         })},
        {"redirect", "downloadFailed",
         [&](const std::string& body) {
             // The redirect target holds the right bytes for a valid signature, so following it
             // would succeed. The hit count after the loop confirms that it is not requested.
             host->serve("/elsewhere.run", 200, body, "application/octet-stream");
             host->serve(installer_route("1.11.0"), [](const httplib::Request&,
                                                       httplib::Response& response) {
                 response.status = 302;
                 response.set_header("Location", "https://updates.merrowtalk.org/elsewhere.run");
             });
             return key.sign(body, good_comment).base64();
         }},
        {"not found", "downloadFailed",
         serving(
             [](const httplib::Request&, httplib::Response& response) { response.status = 404; })},
        {"wrong certificate", "downloadFailed",
         [&](const std::string& body) {
             // Answers under the expected host name but with a certificate for another one. The
             // regular host serves the correct installer too, so this case fails only if the rogue
             // transport is really used.
             rogue = std::make_unique<HttpsTestHost>(update_host, HostCertificate::other_name);
             rogue->serve(installer_route("1.11.0"), 200, body, "application/octet-stream");
             serve_installer(body);
             return key.sign(body, good_comment).base64();
         }},
    };

    // An earlier verified download that no failure may touch.
    service->with_downloaded([](std::optional<DownloadedUpdate>& slot) {
        // The bytes 1, 2, 3 are compared again after each case.
        slot = DownloadedUpdate{plugins::updater::UpdateRecord{}, "earlier", "1.10.9", {1, 2, 3}};
    });
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // prepare has to run before offer, since it returns the signature that goes into the
        // manifest. Each case gets its own check and candidate.
        const std::string signature = c.prepare(bytes);
        const std::string id = offer(signature);
        if (rogue) {
            // The transport is swapped after the check, which still has to reach the regular host
            // for the manifest.
            service->with_candidate([&](std::optional<UpdateCandidate>& slot) {
                slot->update.transport = rogue->transport();
            });
        }

        auto answer = download(id);
        ASSERT_FALSE(answer);
        EXPECT_EQ(answer.error(), c.code);
        auto events = take_events();
        ASSERT_GE(events.size(), 2u);
        EXPECT_EQ(events.front()["state"], "downloading");
        EXPECT_EQ(events.front()["receivedBytes"], 0);
        EXPECT_EQ(events.back()["state"], "error");
        EXPECT_EQ(events.back()["errorCode"], c.code);
        EXPECT_EQ(events.back()["candidateId"], id);
        for (const auto& event : events) {
            // Progress must not report more than the cap, even when the host sends more.
            EXPECT_LE(event["receivedBytes"].get<std::uint64_t>(), max_bytes);
        }

        // The candidate stays for another try, the earlier download stays, nothing is on disk.
        EXPECT_EQ(candidate_in_slot(), id);
        EXPECT_EQ(downloaded_bytes(), std::string("\x01\x02\x03"));
        EXPECT_EQ(stray_files(), std::vector<std::string>{});
        EXPECT_FALSE(service->busy().load());
        if (rogue) {
            // The TLS handshake fails before a request is sent, so the rogue host counts no hit.
            EXPECT_EQ(rogue->hits(installer_route("1.11.0")), 0);
            rogue.reset();
        }
    }
    EXPECT_EQ(host->hits("/elsewhere.run"), 0);

    // The same candidate may be downloaded again and succeeds once the host is right.
    serve_installer(bytes);
    const std::string id = offer_signed(bytes);
    auto answer = download(id);
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_EQ(take_events().front()["receivedBytes"], 0);
    // A verified download replaces the seeded 1, 2, 3 in the slot.
    EXPECT_EQ(downloaded_bytes(), bytes);
}

TEST_F(UpdateDownload, AFailedDownloadMayBeTriedAgainWithTheSameCandidate) {
    const std::string bytes = installer_bytes(32 * 1024);
    // The check needs only the manifest, so the candidate can be offered before the installer
    // route answers anything.
    const std::string id = offer_signed(bytes);
    host->serve(installer_route("1.11.0"), 500, "");
    auto failed = download(id);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), "downloadFailed");
    // Clears the failed attempt's events; expect_progress below needs the second attempt's opening
    // event at the front.
    take_events();

    serve_installer(bytes);
    // Uses the same id without a new check, which works because the failure left the candidate in
    // its slot.
    auto answer = download(id);
    ASSERT_TRUE(answer) << answer.error();
    auto events = take_events();
    expect_progress(events, bytes.size(), bytes.size());
    EXPECT_EQ(events.back()["state"], "ready");
}

TEST_F(UpdateDownload, ClassifiesByKindNeverByText) {
    using net::HttpFailure;
    using plugins::updater::DownloadError;
    using plugins::updater::HttpStatusFailure;
    using plugins::updater::VerifyFailure;
    // The message speaks of a signature, but the kind is transport, and the kind decides.
    EXPECT_STREQ(
        download_error_code(DownloadError{
            net::HttpFailure::transport, "SSL certificate problem: certificate signature failure"}),
        "downloadFailed");
    EXPECT_STREQ(download_error_code(DownloadError{HttpStatusFailure{403}, "signature"}),
                 "downloadFailed");
    // A version mismatch is a VerifyFailure and still maps to downloadFailed, unlike bad_signature
    // below. The table of bad installers expects the same split.
    EXPECT_STREQ(download_error_code(DownloadError{VerifyFailure::version_mismatch,
                                                   "the signed version 1.0 is not 1.1"}),
                 "downloadFailed");
    EXPECT_STREQ(download_error_code(DownloadError{VerifyFailure::bad_signature, "no match"}),
                 "verificationFailed");
}

TEST_F(UpdateDownload, ShuttingDownAbandonsTheTransferWithoutAChange) {
    const std::string bytes = installer_bytes(1024);
    const std::string id = offer_signed(bytes);
    HttpsTestHost* raw = host.get();
    host->serve(installer_route("1.11.0"), [raw](const httplib::Request&, httplib::Response&) {
        // Holds the response back so that the transfer is still open when the service closes.
        raw->stall(std::chrono::seconds(20));
    });
    auto pending =
        std::async(std::launch::async, [&] { return desktop_update_download(id, service); });
    // Waits until the request has reached the host. Closing earlier could end the download before
    // its transfer began.
    ASSERT_TRUE(eventually([&] { return host->hits(installer_route("1.11.0")) == 1; }));
    service->close();
    auto answer = pending.get();
    ASSERT_FALSE(answer);
    auto events = take_events();
    // An abandoned transfer emits no error event, so the opening one stays alone. The busy flag
    // must still be released.
    EXPECT_EQ(phases(events), std::vector<std::string>{"downloading"});
    EXPECT_FALSE(service->busy().load());
}

} // namespace
} // namespace merrowtalk::updates::test
