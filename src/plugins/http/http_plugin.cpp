/*
 * Turns the page's fetch commands into calls on one HttpClient and turns its results into JSON
 * answers. A request runs through several commands: fetch checks it against the scope and answers
 * an id, fetch_send gives the response head, and repeated fetch_read_body calls give the body
 * until a chunk is done. The later commands find their request by that id, passed as `rid`. The
 * client is created in start and shut down in stop.
 */
#include "plugins/http/http_plugin.hpp"

#include "support/log.hpp"

#include <sodium.h>

namespace merrowtalk::plugins::http {

// A missing data folder is logged but does not fail the start: cookie_file stays empty, so cookies
// last only as long as the client.
Status HttpPlugin::start(const shell::AppHandle& app) {
    ClientSettings settings;
    settings.transport = transport_;
    if (auto folder = app.app_data_dir()) {
        settings.cookie_file = folder.value() / cookie_file_name;
    } else {
        support::log_line(support::LogTopic::http, "cookies are not kept: {}", folder.error());
    }
    client_ = std::make_shared<HttpClient>(std::move(settings));
    return {};
}

void HttpPlugin::stop() {
    // Waiting callers are answered at once.
    if (client_) {
        // client_ is kept after this, so a later command reaches the shut-down client instead of
        // the "not running" answer.
        client_->shutdown();
    }
}

namespace {

std::string base64(std::string_view bytes) {
    if (bytes.empty()) {
        return {};
    }
    // This length counts the terminating NUL: 3 bytes make 4 characters and a length of 5, cut
    // back to 4 below.
    const std::size_t length =
        sodium_base64_encoded_len(bytes.size(), sodium_base64_VARIANT_ORIGINAL);
    std::string out(length, '\0');
    sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()),
                      bytes.size(), sodium_base64_VARIANT_ORIGINAL);
    out.resize(length - 1); // the terminating NUL
    return out;
}

// Parsed JSON marks whole numbers from 0 up as unsigned, so -1, 1.5 and "1" all give nullopt. The
// type is tested before get, which throws on a string.
std::optional<std::uint64_t> request_id(const nlohmann::json& args) {
    auto rid = args.find("rid");
    if (rid == args.end() || !rid->is_number_unsigned()) {
        return std::nullopt;
    }
    return rid->get<std::uint64_t>();
}

nlohmann::json head_json(const ResponseHead& head, std::uint64_t id) {
    nlohmann::json headers = nlohmann::json::array();
    for (const auto& [name, value] : head.headers) {
        // Each header becomes a two-element array, so a name received twice stays two entries in
        // their order, which an object could not hold.
        headers.push_back({name, value});
    }
    return {{"status", head.status},
            {"statusText", head.status_text},
            {"url", head.url},
            {"headers", std::move(headers)},
            {"rid", id}};
}

} // namespace

// False means that the command belongs to someone else. True means that it has been answered here
// or will be answered later by a callback.
bool HttpPlugin::invoke(const shell::AppHandle& /*app*/, shell::Invoke& invoke) {
    const std::string& command = invoke.command;
    if (command != "fetch" && command != "fetch_send" && command != "fetch_read_body" &&
        command != "fetch_cancel" && command != "fetch_cancel_body") {
        return false;
    }
    const shell::Responder& responder = invoke.responder;
    if (!invoke.scope) {
        responder.reject(command + " needs a scope to check addresses against");
        return true;
    }
    if (!client_) {
        responder.reject("the HTTP client is not running");
        return true;
    }
    if (command == "fetch") {
        auto config = invoke.args.find("clientConfig");
        if (config == invoke.args.end()) {
            responder.reject("invalid args `clientConfig`: expected an object");
            return true;
        }
        auto spec = request_spec_from_json(*config);
        if (!spec) {
            responder.reject(spec.error());
            return true;
        }
        auto id = client_->create(spec.value(), *invoke.scope);
        if (id) {
            responder.resolve(nlohmann::json(id.value()));
        } else {
            responder.reject(id.error());
        }
        return true;
    }
    auto id = request_id(invoke.args);
    if (!id) {
        responder.reject("invalid args `rid` for command `" + command + "`: expected a request id");
        return true;
    }
    if (command == "fetch_cancel" || command == "fetch_cancel_body") {
        Status cancelled = client_->cancel(*id);
        if (cancelled) {
            responder.resolve(nlohmann::json(nullptr));
        } else {
            responder.reject(cancelled.error());
        }
        return true;
    }
    if (command == "fetch_send") {
        // The responder is captured by copy because the answer may come on the client's thread
        // after invoke has returned and its argument is gone.
        client_->send(*id, [responder, id = *id](Result<ResponseHead> head) {
            if (head) {
                responder.resolve(head_json(head.value(), id));
            } else {
                responder.reject(head.error());
            }
        });
        return true;
    }
    // Only fetch_read_body is left here. The chunk goes out as base64 since JSON text must be
    // UTF-8, while a chunk holds arbitrary bytes and may end in the middle of a character.
    client_->read_body(*id, [responder](Result<BodyChunk> chunk) {
        if (chunk) {
            responder.resolve(nlohmann::json{{"data", base64(chunk->data)}, {"done", chunk->done}});
        } else {
            responder.reject(chunk.error());
        }
    });
    return true;
}

} // namespace merrowtalk::plugins::http
