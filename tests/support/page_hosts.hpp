#pragma once

#include "support/https_test_host.hpp"

#include <chrono>
#include <future>
#include <string>

namespace merrowtalk::testing {

// The hosts a busy page meets: the update host, whose manifests offer nothing newer than the
// running version and which answers "/data" at once, and the page's other request host, whose
// "/held" sends the first byte of a body and holds the rest for as long as the object lives.
class PageHosts {
public:
    static constexpr const char* manifest =
        R"({"version":"0.0.1","notes":"","pub_date":"2024-05-01T12:00:00Z","platforms":)"
        R"({"linux-x86_64":{"url":"https://updates.merrowtalk.org/downloads/)"
        R"(Merrowtalk_0.0.1_x86_64-setup.run","signature":"c2lnbmF0dXJl"}}})";

    PageHosts() {
        for (const char* channel : {"/updates/stable.json", "/updates/preview.json"}) {
            update.serve(channel, 200, manifest);
        }
        update.serve("/data", 200, "ordinary", "text/plain");
        www.serve("/held", [gate = gate_](const httplib::Request&, httplib::Response& response) {
            response.set_chunked_content_provider(
                "application/octet-stream", [gate](std::size_t offset, httplib::DataSink& sink) {
                    if (offset == 0) {
                        return sink.write("x", 1);
                    }
                    gate.wait_for(std::chrono::minutes(10));
                    return false;
                });
        });
    }

    ~PageHosts() { release_.set_value(); }
    PageHosts(const PageHosts&) = delete;
    PageHosts& operator=(const PageHosts&) = delete;

    // The certificate authority and the mappings that reach both hosts.
    net::TransportSettings transport() const {
        net::TransportSettings both = update.transport();
        auto more = www.transport().connect_to;
        both.connect_to.insert(both.connect_to.end(), more.begin(), more.end());
        return both;
    }

    HttpsTestHost update{"updates.merrowtalk.org"};
    HttpsTestHost www{"www.updates.merrowtalk.org"};

private:
    std::promise<void> release_;
    std::shared_future<void> gate_ = release_.get_future().share();
};

} // namespace merrowtalk::testing
