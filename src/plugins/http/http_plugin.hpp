#pragma once

#include "net/transport.hpp"
#include "plugins/http/http_client.hpp"
#include "shell/app.hpp"

#include <memory>
#include <string>
#include <string_view>
#include <utility>

namespace merrowtalk::plugins::http {

// The "http" plug-in: fetch, fetch_send, fetch_read_body, fetch_cancel and fetch_cancel_body.
// Every call must carry a scope. Sending and reading are answered from the client's own thread
// when the network has answered: a page's requests never hold up the application's workers (the
// update service's among them), nor each other.
class HttpPlugin final : public shell::Plugin {
public:
    explicit HttpPlugin(net::TransportSettings transport = {}) : transport_(std::move(transport)) {}

    static constexpr std::string_view cookie_file_name = ".cookies";

    std::string name() const override { return "http"; }
    Status start(const shell::AppHandle& app) override;
    bool invoke(const shell::AppHandle& app, shell::Invoke& invoke) override;
    void stop() override;

private:
    net::TransportSettings transport_;
    std::shared_ptr<HttpClient> client_;
};

} // namespace merrowtalk::plugins::http
