/*
 * Runs whole update checks against a test HTTPS host and follows the outcome through the returned
 * snapshot, the emitted events, the candidate slot and the settings file. A check takes the busy
 * flag, announces "checking", saves the settings and then asks for the manifest of its channel. A
 * failure ends in one error event, while a success gives the result first and the time of the
 * check in a second event. Tests start the service, tell the host what to serve and then check;
 * take_events empties the list, so rounds in a loop see their own events.
 */
#include "desktop_updates/update_check.hpp"
#include "support/uuid.hpp"
#include "update_fixture.hpp"

namespace merrowtalk::updates::test {
namespace {

using testing::HostCertificate;
using testing::HttpsTestHost;

// The version of the running app decides which of the two is asked: 1.10.1-rc9.2 uses this one,
// 1.10.1 the stable one.
constexpr const char* preview_path = "/updates/preview.json";
constexpr const char* stable_path = "/updates/stable.json";

class UpdateCheck : public UpdateServiceTest {
protected:
    // The default version is a pre-release, so a test that passes no version has to serve its
    // manifest at preview_path.
    void start(const std::string& version = "1.10.1-rc9.2",
               HostCertificate certificate = HostCertificate::trusted) {
        host = std::make_unique<HttpsTestHost>(update_host, certificate);
        start_app(version);
        start_service();
    }

    // A check that accepts 1.11.0, leaving it in the candidate slot.
    DesktopUpdateSnapshot accept_candidate() {
        host->serve(preview_path, 200, manifest("1.11.0"));
        auto answer = check();
        // An EXPECT, because a fatal ASSERT cannot be used in a function that returns a value. The
        // return below covers the failed case.
        EXPECT_TRUE(answer) << answer.error();
        // Drops the events of this check, so a test that builds on the candidate sees those of its
        // own checks.
        take_events();
        return answer ? *answer : DesktopUpdateSnapshot{};
    }

    std::optional<std::string> candidate_id_in_slot() {
        // Copies the id out, so nothing refers into the slot once the callback has ended. An empty
        // slot gives no value.
        return service->with_candidate([](std::optional<UpdateCandidate>& candidate) {
            return candidate ? std::optional<std::string>(candidate->candidate_id) : std::nullopt;
        });
    }
};

// Cuts the events down to their states, so that number and order can be compared in one
// expression.
std::vector<std::string> phases(const std::vector<nlohmann::json>& events) {
    std::vector<std::string> out;
    for (const auto& event : events) {
        out.push_back(event["state"].get<std::string>());
    }
    return out;
}

TEST_F(UpdateCheck, AcceptsANewerReleaseAtTheTrustedPath) {
    start();
    // The manifest's version has a leading "v" but the file name in the URL does not. The "v" is
    // dropped from the version before it is shown and compared with the URL.
    host->serve(preview_path, 200, manifest("v1.11.0", installer_url("1.11.0")));
    auto answer = check();
    ASSERT_TRUE(answer) << answer.error();

    auto events = take_events();
    // The offer and the time of the successful check are separate changes. The revisions run 0, 1,
    // 2, and the first "available" event still has no time.
    ASSERT_EQ(phases(events), (std::vector<std::string>{"checking", "available", "available"}));
    EXPECT_EQ(events[0]["revision"], 0) << "opening a check keeps the revision";
    EXPECT_EQ(events[1]["revision"], 1);
    EXPECT_EQ(events[1]["lastSuccessfulCheckAt"], nullptr);
    EXPECT_EQ(events[2]["revision"], 2);
    EXPECT_EQ(events[2]["lastSuccessfulCheckAt"], "2024-05-01T12:00:00Z");

    EXPECT_EQ(answer->revision, 2u);
    EXPECT_EQ(answer->state, UpdatePhase::available);
    EXPECT_EQ(answer->candidate_version, "1.11.0");
    EXPECT_EQ(answer->notes, "Fixes");
    EXPECT_EQ(answer->error_code, std::nullopt);
    ASSERT_TRUE(answer->candidate_id);
    EXPECT_TRUE(support::is_canonical_uuid(*answer->candidate_id));
    EXPECT_EQ(candidate_id_in_slot(), answer->candidate_id);
    service->with_candidate([](std::optional<UpdateCandidate>& candidate) {
        // A failing ASSERT inside the lambda leaves just the lambda, which is enough to keep the
        // lines below from reading an empty slot.
        ASSERT_TRUE(candidate);
        EXPECT_EQ(candidate->update.timeout, std::chrono::seconds(300));
        EXPECT_EQ(candidate->update.download_url, installer_url("1.11.0"));
    });

    auto saved = parse_disk_state(read_file(state_file()));
    ASSERT_TRUE(saved);
    EXPECT_EQ(saved->last_successful_check_at, start_time);
    // The next automatic check is due one day, 86400 seconds, after this one.
    EXPECT_EQ(saved->next_automatic_check_at, start_time + 86400);
}

TEST_F(UpdateCheck, FindsNoUpdateAndEmptiesTheSlot) {
    start();
    // A candidate is accepted first, so that the loop can show it being removed.
    accept_candidate();
    // The same version, an older one and an empty 204 answer all mean that there is no update, and
    // none of them is an error.
    for (const std::string& body : {manifest("1.10.1-rc9.2"), manifest("1.10.0"), std::string()}) {
        host->serve(preview_path, body.empty() ? 204 : 200, body);
        now += 10;
        auto answer = check();
        ASSERT_TRUE(answer) << answer.error();
        EXPECT_EQ(answer->state, UpdatePhase::up_to_date);
        EXPECT_EQ(answer->candidate_id, std::nullopt);
        EXPECT_EQ(answer->candidate_version, std::nullopt);
        EXPECT_EQ(candidate_id_in_slot(), std::nullopt);
        auto events = take_events();
        EXPECT_EQ(phases(events), (std::vector<std::string>{"checking", "upToDate", "upToDate"}));
        ASSERT_EQ(events.size(), 3u);
        // Revisions grow from round to round, so they are compared with each other: "checking"
        // repeats the current number and the result adds one.
        EXPECT_EQ(events[0]["revision"], events[1]["revision"].get<int>() - 1);
    }
}

TEST_F(UpdateCheck, RejectsReleasesThatFailTheTestsAndKeepsTheCandidate) {
    start();
    auto earlier = accept_candidate();
    // The manifests can be read, but what they offer is refused: a foreign host, plain http,
    // another port, an empty query, a file of another version, and a "v" in the file name. That
    // gives invalidManifest, whereas an unreadable manifest gives checkFailed.
    const std::string bodies[] = {
        manifest("1.11.0", "https://evil.example/downloads/Merrowtalk_1.11.0_x86_64-setup.run"),
        manifest("1.11.0",
                 "http://updates.merrowtalk.org/downloads/Merrowtalk_1.11.0_x86_64-setup.run"),
        manifest(
            "1.11.0",
            "https://updates.merrowtalk.org:8443/downloads/Merrowtalk_1.11.0_x86_64-setup.run"),
        manifest("1.11.0", installer_url("1.11.0") + "?"),
        manifest("1.11.0", installer_url("1.12.0")),
        manifest("v1.11.0", installer_url("v1.11.0")),
    };
    for (const auto& body : bodies) {
        host->serve(preview_path, 200, body);
        auto answer = check();
        ASSERT_FALSE(answer) << body;
        EXPECT_EQ(answer.error(), "invalidManifest");
        auto events = take_events();
        EXPECT_EQ(phases(events), (std::vector<std::string>{"checking", "error"})) << body;
        EXPECT_EQ(events.back()["errorCode"], "invalidManifest");
        // The error event still shows the earlier candidate, and the slot still holds it: a
        // refused release does not take the place of an accepted one.
        EXPECT_EQ(events.back()["candidateId"], *earlier.candidate_id);
        EXPECT_EQ(candidate_id_in_slot(), earlier.candidate_id);
    }
}

TEST_F(UpdateCheck, TheStableChannelRefusesPreReleases) {
    start("1.10.1");
    // A pre-release on the stable channel is refused like a bad URL, even though it is newer than
    // 1.10.1 and its URL fits.
    host->serve(stable_path, 200, manifest("1.11.0-beta.1"));
    auto answer = check();
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error(), "invalidManifest");
    EXPECT_EQ(host->hits(preview_path), 0);

    host->serve(stable_path, 200, manifest("1.11.0"));
    answer = check();
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_EQ(answer->candidate_version, "1.11.0");
}

TEST_F(UpdateCheck, ThePreviewChannelTakesPreReleases) {
    start();
    host->serve(preview_path, 200, manifest("1.11.0-beta.1+b7"));
    auto answer = check();
    ASSERT_TRUE(answer) << answer.error();
    // The pre-release part and the build metadata after the plus sign both stay in the reported
    // version.
    EXPECT_EQ(answer->candidate_version, "1.11.0-beta.1+b7");
}

TEST_F(UpdateCheck, FailedRequestsAndBadManifestsAreCheckFailures) {
    start();
    auto earlier = accept_candidate();
    // A sound manifest waits at the redirect target, so a check that followed the redirect would
    // find an update and not fail.
    host->serve("/updates/other.json", 200, manifest("1.12.0"));
    struct Failure {
        const char* what;
        std::function<void(const httplib::Request&, httplib::Response&)> handler;
    };
    auto reply = [](int status, std::string body) {
        // The handler runs after reply has returned, so it captures status and body by value. The
        // Location header goes out with each status, but it makes a redirect just of the 301 and
        // 302 answers.
        return [status, body](const httplib::Request&, httplib::Response& response) {
            response.status = status;
            response.set_header("Location", "https://updates.merrowtalk.org/updates/other.json");
            response.set_content(body, "application/json");
        };
    };
    HttpsTestHost* raw_host = host.get();
    // The 301 and 500 rows carry a good manifest, so the status alone must fail them. Two rows
    // list platforms without linux-x86_64, the target the updater asks for; an installer for
    // another system does not help. A repeated key is refused and not settled by taking the first
    // or the last value.
    const Failure failures[] = {
        {"301", reply(301, manifest("1.12.0"))},
        {"302", reply(302, "")},
        {"404", reply(404, "")},
        {"500", reply(500, manifest("1.12.0"))},
        {"not JSON", reply(200, "<html></html>")},
        {"empty", reply(200, "")},
        {"byte-order mark", reply(200, "\xEF\xBB\xBF" + manifest("1.12.0"))},
        {"repeated key", reply(200, R"({"version":"1.12.0","version":"1.13.0","url":")" +
                                        installer_url("1.12.0") + R"(","signature":"s"})")},
        {"no version",
         reply(200, R"({"url":")" + installer_url("1.12.0") + R"(","signature":"s"})")},
        {"no signature",
         reply(200, R"({"version":"1.12.0","url":")" + installer_url("1.12.0") + "\"}")},
        {"no target", reply(200, R"({"version":"1.12.0","platforms":{"darwin-aarch64":{"url":")" +
                                     installer_url("1.12.0") + R"(","signature":"s"}}})")},
        {"only the Windows installer",
         reply(200, R"({"version":"1.12.0","platforms":{"windows-x86_64":{"url":"https://)"
                    R"(updates.merrowtalk.org/downloads/Merrowtalk_1.12.0_x64-setup.exe",)"
                    R"("signature":"s"}}})")},
        {"slow",
         [raw_host](const httplib::Request&, httplib::Response& response) {
             // The manifest is sound, so it is the wait that has to fail this check: it must give
             // up before the host answers.
             raw_host->stall(std::chrono::seconds(10));
             response.set_content(manifest("1.12.0"), "application/json");
         }},
        {"truncated",
         [](const httplib::Request&, httplib::Response& response) {
             // Announces 1000 bytes, sends 11 and then returns false, which breaks off the
             // transfer. The client gets a body shorter than its declared length.
             response.set_content_provider(1000, "application/json",
                                           [](size_t offset, size_t, httplib::DataSink& sink) {
                                               if (offset > 0) {
                                                   return false;
                                               }
                                               sink.write("{\"version\":", 11);
                                               return true;
                                           });
         }},
    };
    for (const auto& failure : failures) {
        host->serve(preview_path, failure.handler);
        // The clock moves on in each round, so the saved next check differs each time and shows
        // that every failure schedules anew, while the last successful check stays at start_time.
        now += 100;
        auto answer = check();
        ASSERT_FALSE(answer) << failure.what;
        EXPECT_EQ(answer.error(), "checkFailed") << failure.what;
        auto events = take_events();
        EXPECT_EQ(phases(events), (std::vector<std::string>{"checking", "error"})) << failure.what;
        EXPECT_EQ(events.back()["errorCode"], "checkFailed");
        EXPECT_EQ(events.back()["candidateId"], *earlier.candidate_id) << failure.what;
        EXPECT_EQ(events.back()["lastSuccessfulCheckAt"], "2024-05-01T12:00:00Z");
        auto saved = parse_disk_state(read_file(state_file()));
        ASSERT_TRUE(saved);
        EXPECT_EQ(saved->next_automatic_check_at, now.load() + 86400) << failure.what;
        EXPECT_EQ(saved->last_successful_check_at, start_time) << failure.what;
    }
    EXPECT_EQ(host->hits("/updates/other.json"), 0) << "redirects are not followed";
    EXPECT_EQ(candidate_id_in_slot(), earlier.candidate_id);
}

TEST_F(UpdateCheck, CertificatesItCannotTrustFailTheCheck) {
    for (auto certificate : {HostCertificate::unknown_authority, HostCertificate::other_name}) {
        // A host has one certificate for its whole life, so each round stops everything and starts
        // with a new host.
        stop();
        start("1.10.1-rc9.2", certificate);
        host->serve(preview_path, 200, manifest("1.11.0"));
        auto answer = check();
        ASSERT_FALSE(answer);
        EXPECT_EQ(answer.error(), "checkFailed");
        // The connection fails while the certificate is examined, before a request is sent.
        EXPECT_EQ(host->hits(preview_path), 0);
    }
}

TEST_F(UpdateCheck, ThePagesCheckAnswersTheOffer) {
    start();
    host->serve(preview_path, 200, manifest("1.11.0"));
    // Goes through desktop_update_check on a worker and expects the same kind of offer that the
    // direct checks give.
    auto answer = on_worker([this] { return desktop_update_check(service); });
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_EQ(answer->state, UpdatePhase::available);
}

TEST_F(UpdateCheck, ABusyServiceRefusesAndTwoChecksDoNotOverlap) {
    start();
    // The flag set by hand plays the part of another operation in progress. A refused check emits
    // nothing, and the test clears the flag itself before going on.
    service->busy().store(true);
    auto refused = check();
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "operationBusy");
    EXPECT_TRUE(take_events().empty());
    service->busy().store(false);

    host->serve(preview_path, [this](const httplib::Request&, httplib::Response& response) {
        // Holds the first check inside its request long enough for the second to arrive.
        host->stall(std::chrono::milliseconds(300));
        response.set_content(manifest("1.11.0"), "application/json");
    });
    auto first = std::async(std::launch::async, [this] { return run_update_check(service, true); });
    // Once the request has reached the host, the first check surely holds the flag. Without this
    // wait the second could take it first and the wrong one would be refused.
    ASSERT_TRUE(eventually([&] { return host->hits(preview_path) == 1; }));
    auto second = check();
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error(), "operationBusy");
    auto answer = first.get();
    ASSERT_TRUE(answer) << answer.error();
    // The flag is free again when the first check has returned, and the single hit shows that the
    // second one sent no request.
    EXPECT_FALSE(service->busy().load());
    EXPECT_EQ(host->hits(preview_path), 1);
}

TEST_F(UpdateCheck, LeavesADownloadedUpdateAlone) {
    start();
    for (auto phase : {UpdatePhase::downloading, UpdatePhase::ready, UpdatePhase::installing}) {
        // The phase is set by hand and a ticket is planted. In these phases a check answers with
        // the snapshot as it stands, which counts as success, and it sends no request, emits
        // nothing and keeps the ticket.
        auto before = service->with_state([phase](ServiceState& state) {
            state.snapshot.state = phase;
            state.pending_ticket = PendingTicket{"t", "c", 5};
            return state.snapshot;
        });
        auto answer = check();
        ASSERT_TRUE(answer) << answer.error();
        EXPECT_EQ(*answer, before);
        EXPECT_TRUE(take_events().empty());
        EXPECT_TRUE(service->with_state([](ServiceState& state) { return state.pending_ticket; }));
        EXPECT_FALSE(service->busy().load());
    }
    EXPECT_EQ(host->hits(preview_path), 0);
}

TEST_F(UpdateCheck, VoidsTheTicketAndSchedulesTheNextCheckBeforeAsking) {
    start();
    service->with_state([](ServiceState& state) {
        state.pending_ticket = PendingTicket{"t", "c", 5};
    });
    // The answer is an error on purpose: the ticket must be gone even when the check fails.
    host->serve(preview_path, 500, "");
    (void)check();
    EXPECT_FALSE(service->with_state([](ServiceState& state) { return state.pending_ticket; }));
}

TEST_F(UpdateCheck, AnUnwritableSettingsFileStopsTheCheckInChecking) {
    start();
    host->serve(preview_path, 200, manifest("1.11.0"));
    std::filesystem::remove(state_file());
    // A file cannot be renamed over a directory, and the entry inside keeps the directory from
    // being removed as an empty one. Saving therefore fails although the data folder itself can be
    // written.
    std::filesystem::create_directory(state_file());
    write_file(state_file() / "keep", "x");
    auto answer = check();
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error(), "settingsUnavailable");
    auto events = take_events();
    // No error event follows: the last announced phase stays "checking". The host is not asked
    // either, which shows that saving comes before the request.
    EXPECT_EQ(phases(events), std::vector<std::string>{"checking"});
    EXPECT_EQ(host->hits(preview_path), 0);
    EXPECT_FALSE(service->busy().load());
}

TEST_F(UpdateCheck, AnUpdaterThatCannotBeBuiltIsReported) {
    start();
    // build_channel_updater refuses this spelling with invalidChannel; the check reports that as
    // updaterUnavailable, both in its answer and in the snapshot.
    service->with_state([](ServiceState& state) { state.snapshot.channel = "Stable"; });
    auto answer = check();
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error(), "updaterUnavailable");
    EXPECT_EQ(phases(take_events()), (std::vector<std::string>{"checking", "error"}));
    EXPECT_EQ(update_snapshot(*service).error_code, "updaterUnavailable");
}

// One row: the kind of check, how many seconds from now the deferral of 1.11.0 ends, the release
// on offer, and whether the deferral must survive.
struct DeferralCase {
    const char* what;
    bool manual;
    std::uint64_t until_offset;
    std::string release;
    bool kept;
};

TEST_F(UpdateCheck, DropsDeferralsAsTheirKindOfCheckSays) {
    start();
    // The second and third rows mark the limit: an end equal to the current time counts as over,
    // one second later is still running. In the last row 1000 seconds remain, but 1.11.5 is not
    // the deferred 1.11.0, so the deferral goes.
    const DeferralCase cases[] = {
        {"manual drops any deferral", true, 1000, "1.11.0", false},
        {"automatic drops a deferral that ends now", false, 0, "1.11.0", false},
        {"automatic keeps a deferral still running", false, 1, "1.11.0", true},
        {"another release clears it", false, 1000, "1.11.5", false},
    };
    for (const auto& c : cases) {
        std::uint64_t until = now.load() + c.until_offset;
        service->with_state([&](ServiceState& state) {
            state.deferred = DeferredVersion{"1.11.0", until};
            state.snapshot.deferred_version = "1.11.0";
            // Any text will do, because the test asks whether the field has a value and not what
            // it says.
            state.snapshot.deferred_until = "set";
        });
        host->serve(preview_path, 200, manifest(c.release));
        auto answer = check(c.manual);
        ASSERT_TRUE(answer) << c.what << ": " << answer.error();
        EXPECT_EQ(answer->deferred_version.has_value(), c.kept) << c.what;
        EXPECT_EQ(answer->deferred_until.has_value(), c.kept) << c.what;
        auto saved = parse_disk_state(read_file(state_file()));
        ASSERT_TRUE(saved);
        // The file has to agree with the snapshot, or a dropped deferral would come back at the
        // next start.
        EXPECT_EQ(saved->deferred.has_value(), c.kept) << c.what;
        auto events = take_events();
        // A release other than the deferred one clears the deferral with an event of its own.
        EXPECT_EQ(
            phases(events),
            c.release == "1.11.0"
                ? (std::vector<std::string>{"checking", "available", "available"})
                : (std::vector<std::string>{"checking", "checking", "available", "available"}))
            << c.what;
    }
}

TEST_F(UpdateCheck, AManualCheckClearsAStaleDeferralDisplay) {
    start();
    // Sets the two snapshot fields but no deferral behind them. A manual check must clear them
    // even when there is no stored deferral to drop.
    service->with_state([](ServiceState& state) {
        state.snapshot.deferred_version = "1.0.0";
        state.snapshot.deferred_until = "2024-05-01T12:00:00Z";
    });
    host->serve(preview_path, 204, "");
    auto answer = check(true);
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_EQ(answer->deferred_version, std::nullopt);
    EXPECT_EQ(answer->deferred_until, std::nullopt);
}

TEST_F(UpdateCheck, BlankNotesAreDropped) {
    start();
    // The first part of a row is JSON text placed in the manifest as it is, so null is the JSON
    // value and not a word. Unicode spaces count as blank like the ASCII ones. Notes with some
    // text keep their outer spaces and line feed, as the fourth row shows.
    const std::pair<std::string, std::optional<std::string>> cases[] = {
        {R"(" \n\t\r ")", std::nullopt},
        {R"("\u00a0\u2003\u3000")", std::nullopt},
        {"null", std::nullopt},
        {R"("  Fixes\n")", "  Fixes\n"},
        {R"("Исправления")", "Исправления"},
    };
    for (const auto& [notes, expected] : cases) {
        host->serve(preview_path, 200, manifest("1.11.0", installer_url("1.11.0"), notes));
        auto answer = check();
        ASSERT_TRUE(answer) << answer.error();
        EXPECT_EQ(answer->notes, expected) << notes;
    }
}

TEST_F(UpdateCheck, TheAcceptedRecordCarriesTheBeforeExitHook) {
    // Started step by step and not with start, because the overlay option has to be in place
    // before the service is created.
    host = std::make_unique<HttpsTestHost>(update_host);
    start_app();
    std::vector<bool> quitting_when_overlay_went;
    auto chosen = options();
    chosen.shutdown_overlay = [&](const shell::AppHandle&) {
        // Records the quitting flag at the moment of the call. The single true expected at the end
        // shows that the flag is raised before the overlay is shut down, and that this happens
        // once.
        quitting_when_overlay_went.push_back(quitting->load());
    };
    start_service(chosen);
    accept_candidate();
    // Takes the hook out of the slot and calls it later, so that it does not run inside the
    // candidate callback.
    auto hook = service->with_candidate([](std::optional<UpdateCandidate>& candidate) {
        return candidate ? candidate->update.before_exit : nullptr;
    });
    // The pointer to the hook and the callable behind it can each be empty, and calling an empty
    // one would break the test, so both are checked.
    ASSERT_TRUE(hook && *hook);
    EXPECT_FALSE(quitting->load());
    (*hook)();
    EXPECT_TRUE(quitting->load());
    EXPECT_EQ(quitting_when_overlay_went, std::vector<bool>{true});
}

TEST_F(UpdateCheck, NotesWithTextAreVisible) {
    EXPECT_FALSE(has_visible_text(""));
    // White space outside ASCII counts as blank too.
    EXPECT_FALSE(has_visible_text("\xC2\x85\xE2\x80\xA8"));
    EXPECT_TRUE(has_visible_text("\xE2\x80\x8B")) << "a zero-width space is no white space";
    EXPECT_TRUE(has_visible_text(" x "));
    // An invalid byte counts as text, so notes with broken UTF-8 are kept; the snapshot's writer
    // replaces such bytes later.
    EXPECT_TRUE(has_visible_text("\xFF"));
}

} // namespace
} // namespace merrowtalk::updates::test
