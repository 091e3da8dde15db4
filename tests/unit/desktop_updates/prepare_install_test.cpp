/*
 * Checks how a ticket for an install is issued or refused. The tests put a download into the
 * service's slot and the matching offer into its snapshot by hand, call the command, and compare
 * the answer with the ticket kept in the state. A ticket lasts five seconds by a clock that the
 * tests set, and a new one replaces the one before. A refusal leaves the pending ticket, the
 * snapshot and the events as they were.
 */
#include "desktop_updates/prepare_install_command.hpp"
#include "support/clock.hpp"
#include "support/uuid.hpp"
#include "update_fixture.hpp"

#include <limits>

namespace merrowtalk::updates::test {
namespace {

// The 250 ms past the full second would be lost if the expiry were reckoned in whole seconds.
constexpr std::uint64_t millis_at_start = start_time * 1000 + 250;

class PrepareInstall : public UpdateServiceTest {
protected:
    void SetUp() override {
        auto chosen = options();
        chosen.millis_clock = [this] { return millis.load(); };
        start_service(chosen);
        // Drops whatever the start emitted, so that an empty list later speaks for the command
        // alone.
        take_events();
    }

    // A verified download of 1.11.0 as candidate "c-1", offered in the snapshot.
    void fill_download(const std::string& candidate_id = "c-1",
                       const std::string& version = "1.11.0") {
        // Slot and snapshot are filled together because a ticket needs both: the id must match the
        // downloaded candidate, and the downloaded version must be the one on offer. The bytes
        // stay empty, which does not keep a ticket from being issued.
        service->with_downloaded([&](std::optional<DownloadedUpdate>& slot) {
            slot = DownloadedUpdate{plugins::updater::UpdateRecord{}, candidate_id, version, {}};
        });
        service->with_state([&](ServiceState& s) {
            s.snapshot.candidate_id = candidate_id;
            s.snapshot.candidate_version = version;
            s.snapshot.state = UpdatePhase::ready;
        });
    }

    Result<InstallTicket> prepare(const InstallGuard& guard,
                                  std::string_view candidate_id = "c-1") {
        return desktop_update_prepare_install(candidate_id, guard, service);
    }

    // Gives a copy of the stored ticket and does not use it up, so it may be called repeatedly.
    std::optional<PendingTicket> pending() {
        return service->with_state([](ServiceState& s) { return s.pending_ticket; });
    }

    static InstallGuard ready() { return {InstallGuardStatus::ready, {}}; }

    std::atomic<std::uint64_t> millis{millis_at_start};
};

TEST_F(PrepareInstall, IssuesAFiveSecondTicketForTheDownloadedVersion) {
    fill_download();
    const DesktopUpdateSnapshot before = update_snapshot(*service);
    const std::string file_before = read_file(state_file());

    auto ticket = prepare(ready());
    ASSERT_TRUE(ticket) << ticket.error();
    EXPECT_TRUE(support::is_canonical_uuid(ticket->ticket_id)) << ticket->ticket_id;
    EXPECT_EQ(ticket->candidate_version, "1.11.0");
    // 1714564800250 + 5000 gives 1714564805250, the number that the JSON text below must carry.
    EXPECT_EQ(ticket->expires_at, millis_at_start + 5000);
    // The stored ticket names the candidate by id, the answer by version.
    const auto stored = pending();
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->ticket_id, ticket->ticket_id);
    EXPECT_EQ(stored->candidate_id, "c-1");
    EXPECT_EQ(stored->expires_at, ticket->expires_at);
    // The ordered JSON type keeps the fields in the order they were added, so the text can be
    // compared whole; the plain type would sort them by name.
    EXPECT_EQ(nlohmann::ordered_json(to_json(*ticket)).dump(),
              R"({"ticketId":")" + ticket->ticket_id +
                  R"(","candidateVersion":"1.11.0","expiresAt":1714564805250})");

    // No revision, no event, nothing written, the busy flag untouched.
    EXPECT_EQ(update_snapshot(*service), before);
    EXPECT_TRUE(take_events().empty());
    EXPECT_EQ(read_file(state_file()), file_before);
    EXPECT_FALSE(service->busy().load());
}

TEST_F(PrepareInstall, RefusalsInTheirOrderLeaveTheEarlierTicketInPlace) {
    struct Case {
        const char* name;
        bool downloaded;
        std::optional<std::string> offered_version;
        InstallGuard guard;
        const char* candidate_id;
        const char* error;
    };
    using S = InstallGuardStatus;
    // The guard's status is judged first, then its codes, then the slot, and last the candidate's
    // id and version. The order shows where two reasons meet: "ready with a code before the slot"
    // has no download either, yet answers installGuardInvalid. Ids are compared whole, so "c-"
    // does not pass for "c-1".
    const Case cases[] = {
        {"blocked", true, "1.11.0", {S::blocked, {}}, "c-1", "installBlocked"},
        {"blocked with codes", true, "1.11.0", {S::blocked, {"typing"}}, "c-1", "installBlocked"},
        {"unknown with codes",
         true,
         "1.11.0",
         {S::unknown, {"call"}},
         "c-1",
         "installStateUnknown"},
        {"ready with a code before the slot",
         false,
         std::nullopt,
         {S::ready, {"typing"}},
         "c-1",
         "installGuardInvalid"},
        {"nothing downloaded", false, "1.11.0", {S::ready, {}}, "c-1", "candidateUnavailable"},
        {"another candidate", true, "1.11.0", {S::ready, {}}, "c-2", "candidateExpired"},
        {"a prefix of the candidate", true, "1.11.0", {S::ready, {}}, "c-", "candidateExpired"},
        {"another version offered", true, "1.12.0", {S::ready, {}}, "c-1", "candidateExpired"},
        {"no version offered", true, std::nullopt, {S::ready, {}}, "c-1", "candidateExpired"},
    };
    // Still valid for a second and for the same candidate, so a refusal has no reason of its own
    // to drop it.
    const PendingTicket earlier{"earlier", "c-1", millis_at_start + 1000};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        service->with_downloaded([&](std::optional<DownloadedUpdate>& slot) {
            // Empties the slot left by the case before; otherwise "nothing downloaded" would find
            // a candidate.
            slot.reset();
            if (c.downloaded) {
                slot = DownloadedUpdate{plugins::updater::UpdateRecord{}, "c-1", "1.11.0", {}};
            }
        });
        service->with_state([&](ServiceState& s) {
            s.snapshot.candidate_version = c.offered_version;
            s.pending_ticket = earlier;
        });
        // Taken after the case was set up, so a difference could only come from the command.
        const DesktopUpdateSnapshot before = update_snapshot(*service);

        auto answer = prepare(c.guard, c.candidate_id);
        ASSERT_FALSE(answer);
        EXPECT_EQ(answer.error(), c.error);
        const auto stored = pending();
        ASSERT_TRUE(stored);
        EXPECT_EQ(stored->ticket_id, "earlier");
        EXPECT_EQ(update_snapshot(*service), before);
        EXPECT_TRUE(take_events().empty());
    }
}

TEST_F(PrepareInstall, OnlyTheNewestTicketIsPendingAndARefusalKeepsIt) {
    fill_download();
    auto first = prepare(ready());
    ASSERT_TRUE(first) << first.error();
    // A second later, so the two tickets also differ in their expiry: the second ends 6000 ms
    // after the start, the first 5000.
    millis += 1000;
    auto second = prepare(ready());
    ASSERT_TRUE(second) << second.error();
    EXPECT_NE(first->ticket_id, second->ticket_id);
    EXPECT_EQ(second->expires_at, millis_at_start + 1000 + 5000);
    ASSERT_TRUE(pending());
    EXPECT_EQ(pending()->ticket_id, second->ticket_id);

    auto refused = prepare({InstallGuardStatus::blocked, {}});
    ASSERT_FALSE(refused);
    ASSERT_TRUE(pending());
    EXPECT_EQ(pending()->ticket_id, second->ticket_id);
    // The expiry is compared too: a refusal must not prolong the pending ticket.
    EXPECT_EQ(pending()->expires_at, second->expires_at);
}

TEST_F(PrepareInstall, TheExpiryStartsAtZeroAndStopsAtTheLargestValue) {
    fill_download();
    constexpr auto largest = std::numeric_limits<std::uint64_t>::max();
    // The sum stops at the largest value. From largest - 5000 it just fits; from largest - 4999 it
    // would wrap to 0 and the ticket would be expired from the start.
    const std::pair<std::uint64_t, std::uint64_t> cases[] = {
        {0, 5000},
        {largest - 5000, largest},
        {largest - 4999, largest},
        {largest, largest},
    };
    for (const auto& [reading, expires] : cases) {
        SCOPED_TRACE(reading);
        millis = reading;
        auto ticket = prepare(ready());
        ASSERT_TRUE(ticket) << ticket.error();
        EXPECT_EQ(ticket->expires_at, expires);
        EXPECT_EQ(pending()->expires_at, expires);
    }
}

TEST_F(PrepareInstall, TheWallClockIsUsedWhenNoClockIsGiven) {
    // The service from SetUp has the test's clock, so it is stopped and another one started
    // without options. The download is filled in afterwards, as it belongs to the service that
    // holds it.
    stop();
    start_service();
    fill_download();
    const std::uint64_t before = support::now_millis();
    auto ticket = prepare(ready());
    const std::uint64_t after = support::now_millis();
    ASSERT_TRUE(ticket) << ticket.error();
    // The command read the clock somewhere between the two readings, so the expiry must lie
    // between both plus 5000. An exact value would depend on how fast the test runs.
    EXPECT_GE(ticket->expires_at, before + 5000);
    EXPECT_LE(ticket->expires_at, after + 5000);
}

} // namespace
} // namespace merrowtalk::updates::test
