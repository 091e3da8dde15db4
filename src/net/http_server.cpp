#include "net/http_server.hpp"

#include "support/log.hpp"
#include "support/thread_name.hpp"

#include <algorithm>
#include <array>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/steady_timer.hpp>
#include <asio/write.hpp>
#include <cerrno>
#include <cstring>
#include <exception>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <optional>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace merrowtalk::net {

void Answer::set_body(std::vector<std::uint8_t> bytes) {
    const std::size_t size = bytes.size();
    set_body(std::move(bytes), 0, size);
}

void Answer::set_body(std::vector<std::uint8_t> bytes, std::size_t offset, std::size_t length) {
    set_shared_body(std::make_shared<const std::vector<std::uint8_t>>(std::move(bytes)), offset,
                    length);
}

void Answer::set_shared_body(std::shared_ptr<const std::vector<std::uint8_t>> bytes,
                             std::size_t offset, std::size_t length) {
    held_ = std::move(bytes);
    if (!held_) {
        body_ = {};
        return;
    }
    const std::span<const std::uint8_t> whole(*held_);
    offset = std::min(offset, whole.size());
    body_ = whole.subspan(offset, std::min(length, whole.size() - offset));
}

Answer text_answer(int status, std::string_view text) {
    Answer answer(status);
    answer.add_header("Content-Type", "text/plain; charset=utf-8");
    answer.set_body(std::vector<std::uint8_t>(text.begin(), text.end()));
    return answer;
}

std::string_view reason_phrase(int status) {
    switch (status) {
    case 200:
        return "OK";
    case 206:
        return "Partial Content";
    case 400:
        return "Bad Request";
    case 404:
        return "Not Found";
    case 405:
        return "Method Not Allowed";
    case 416:
        return "Range Not Satisfiable";
    case 421:
        return "Misdirected Request";
    case 431:
        return "Request Header Fields Too Large";
    case 500:
        return "Internal Server Error";
    case 505:
        return "HTTP Version Not Supported";
    default:
        return "Unknown";
    }
}

namespace {

using asio::ip::tcp;
using Clock = std::chrono::steady_clock;

// The most an answer hands the socket at once, so that each piece its client takes counts as
// progress.
constexpr std::size_t write_piece = 64 * 1024;

struct Settings {
    Server::Handler handler;
    Server::Limits limits;
};

// How a request's head frames a body that the server does not read.
enum class BodyFraming {
    none,
    // The connection cannot carry another request after it.
    unread,
    // Lengths that do not agree, or both a length and a transfer coding: two readers of these
    // bytes could split them into different requests.
    conflicting,
    malformed,
};

BodyFraming body_framing(const RequestHead& head) {
    const bool coded = !head.values("transfer-encoding").empty();
    std::optional<std::string_view> length;
    for (std::string_view value : head.values("content-length")) {
        if (value.empty() || value.find_first_not_of("0123456789") != std::string_view::npos) {
            return BodyFraming::malformed;
        }
        // The same number however many zeros lead it.
        value.remove_prefix(std::min(value.find_first_not_of('0'), value.size()));
        if (length && *length != value) {
            return BodyFraming::conflicting;
        }
        length = value;
    }
    if (coded && length) {
        return BodyFraming::conflicting;
    }
    return coded || (length && !length->empty()) ? BodyFraming::unread : BodyFraming::none;
}

} // namespace

std::optional<Served> serve_next(std::string_view input, const Server::Handler& handler) {
    const auto refused = [](int status, std::string_view why, bool head_only = false,
                            std::size_t taken = 0) {
        return Served{text_answer(status, why), taken, head_only, true};
    };
    const HeadRead read = read_request_head(input);
    switch (read.outcome) {
    case HeadRead::Outcome::complete:
        break;
    case HeadRead::Outcome::incomplete:
        return std::nullopt;
    case HeadRead::Outcome::malformed:
        return refused(400, "malformed request");
    case HeadRead::Outcome::too_large:
        return refused(431, "request head too large");
    case HeadRead::Outcome::version:
        return refused(505, "HTTP version not supported");
    }
    const RequestHead& head = read.head;
    // An answer to HEAD never has a body, not even a refusal.
    const bool head_only = head.method == "HEAD";
    const BodyFraming framing = body_framing(head);
    if (framing == BodyFraming::malformed) {
        return refused(400, "malformed Content-Length", head_only, read.length);
    }
    if (framing == BodyFraming::conflicting) {
        return refused(400, "conflicting body length", head_only, read.length);
    }
    Served served;
    served.taken = read.length;
    served.head_only = head_only;
    // The body is never read, so the connection cannot carry another request after it.
    served.close_after = framing == BodyFraming::unread || head.minor_version == 0 ||
                         head.has_token("connection", "close");
    try {
        served.answer = handler(head);
    } catch (const std::exception& e) {
        served.answer = text_answer(500, std::string("internal error: ") + e.what());
    } catch (...) {
        served.answer = text_answer(500, "internal error");
    }
    return served;
}

std::string answer_head(const Answer& answer, bool close_after) {
    std::string out = "HTTP/1.1 " + std::to_string(answer.status) + " ";
    out += reason_phrase(answer.status);
    out += "\r\nX-Content-Type-Options: nosniff\r\n";
    for (const auto& [name, value] : answer.headers) {
        out.append(name).append(": ").append(value).append("\r\n");
    }
    out += "Content-Length: " + std::to_string(answer.body().size()) + "\r\n";
    if (close_after) {
        out += "Connection: close\r\n";
    }
    out += "\r\n";
    return out;
}

namespace {

class Connection : public std::enable_shared_from_this<Connection> {
public:
    // `sent` tells whether the client had sent something by the time it was let in.
    Connection(tcp::socket socket, std::shared_ptr<const Settings> settings, bool sent)
        : socket_(std::move(socket)), timer_(socket_.get_executor()),
          settings_(std::move(settings)), sent_before_read_(sent) {}

    // What the connection is doing.
    enum class Stage {
        // Waiting for a whole request and never served: a client that has not asked yet.
        awaiting_first,
        // Its last answer is out; reading on only until the client has it.
        lingering,
        // Served, and kept alive for the client's next request (a page's own connections).
        awaiting_next,
        // Its answer is on its way.
        answering,
    };

    // How readily the cap gives the connection up, from the most expendable; of each the one
    // longest without progress goes first.
    enum class Standing {
        unasked,
        lingering,
        // Kept alive for its next request, or being answered. By progress alone, an answer that
        // its client has stopped taking goes before a connection served a moment ago, and one
        // still being taken goes last.
        in_use,
    };

    void start() { wait_for_request(); }

    bool open() const { return socket_.is_open(); }

    Standing standing() const {
        switch (stage_) {
        case Stage::awaiting_first:
            // Until its first bytes are read, a client that sent its request with the connection
            // (as a page does) is not one that has not asked: connections let in together are
            // read only once all are in.
            return sent_before_read_ ? Standing::in_use : Standing::unasked;
        case Stage::lingering:
            return Standing::lingering;
        case Stage::awaiting_next:
        case Stage::answering:
            break;
        }
        return Standing::in_use;
    }

    // When the connection last moved: its present wait began, or its client last took some of
    // its answer.
    Clock::time_point progress_at() const { return progress_at_; }

    void close() {
        if (!socket_.is_open()) {
            return;
        }
        ++generation_;
        timer_.cancel();
        std::error_code ignored;
        if (stage_ == Stage::answering) {
            // A reset rather than a close: the bytes the client never took are dropped at once
            // instead of waiting in the kernel for a reader that may never come.
            socket_.set_option(asio::socket_base::linger(true, 0), ignored);
        }
        socket_.close(ignored);
    }

private:
    // Starts a phase that must end within `limit`, whatever the client does meanwhile.
    void arm(std::chrono::milliseconds limit) {
        progress_at_ = Clock::now();
        phase_deadline_ = progress_at_ + limit;
        wait_for_deadline(++generation_);
    }

    // When the present phase ends: its own limit, and for an answer also its stall limit.
    Clock::time_point deadline() const {
        if (stage_ != Stage::answering) {
            return phase_deadline_;
        }
        return std::min(phase_deadline_, progress_at_ + settings_->limits.stall_deadline);
    }

    // Progress moves the stall limit on without touching the timer: when it fires early, it is
    // simply set again for the deadline as it now stands.
    void wait_for_deadline(std::uint64_t generation) {
        timer_.expires_at(deadline());
        timer_.async_wait([self = shared_from_this(), generation](const std::error_code& ec) {
            if (ec || generation != self->generation_) {
                return;
            }
            if (Clock::now() < self->deadline()) {
                self->wait_for_deadline(generation);
                return;
            }
            self->close();
        });
    }

    void wait_for_request() {
        stage_ = served_ ? Stage::awaiting_next : Stage::awaiting_first;
        arm(settings_->limits.head_deadline);
        serve_buffered();
    }

    void serve_buffered() {
        std::optional<Served> served = serve_next(input_, settings_->handler);
        if (!served) {
            read_more();
            return;
        }
        input_.erase(0, served->taken);
        send(std::move(*served));
    }

    void read_more() {
        socket_.async_read_some(
            asio::buffer(chunk_),
            [self = shared_from_this()](const std::error_code& ec, std::size_t n) {
                if (ec) {
                    self->close();
                    return;
                }
                self->input_.append(self->chunk_.data(), n);
                self->sent_before_read_ = false;
                // A head can only end, or go wrong, at a line's end: no need to read it again
                // for every byte a trickling client sends.
                if (std::string_view(self->chunk_.data(), n).find('\n') == std::string_view::npos &&
                    self->input_.size() < max_head_size) {
                    self->read_more();
                    return;
                }
                self->serve_buffered();
            });
    }

    void send(Served served) {
        answer_ = std::move(served.answer);
        output_ = answer_head(answer_, served.close_after);
        const bool close_after = served.close_after;
        const std::array<asio::const_buffer, 2> buffers{
            asio::buffer(output_),
            served.head_only ? asio::const_buffer()
                             : asio::buffer(answer_.body().data(), answer_.body().size())};
        stage_ = Stage::answering;
        arm(settings_->limits.answer_deadline);
        taken_ = 0;
        asio::async_write(
            socket_, buffers,
            // Called after each piece the socket takes: that is the client's progress.
            [this](const std::error_code& ec, std::size_t taken) -> std::size_t {
                if (taken > taken_) {
                    taken_ = taken;
                    progress_at_ = Clock::now();
                }
                return ec ? 0 : write_piece;
            },
            [self = shared_from_this(), close_after](const std::error_code& ec, std::size_t) {
                self->answer_ = Answer();
                self->served_ = true;
                if (ec) {
                    self->close();
                } else if (close_after) {
                    self->linger();
                } else {
                    self->wait_for_request();
                }
            });
    }

    void linger() {
        std::error_code ignored;
        socket_.shutdown(tcp::socket::shutdown_send, ignored);
        stage_ = Stage::lingering;
        arm(settings_->limits.linger);
        drain();
    }

    void drain() {
        socket_.async_read_some(asio::buffer(chunk_), [self = shared_from_this()](
                                                          const std::error_code& ec, std::size_t) {
            if (ec) {
                self->close();
            } else {
                self->drain();
            }
        });
    }

    tcp::socket socket_;
    asio::steady_timer timer_;
    std::shared_ptr<const Settings> settings_;
    std::uint64_t generation_ = 0;
    Stage stage_ = Stage::awaiting_first;
    bool served_ = false;
    bool sent_before_read_;
    Clock::time_point progress_at_ = Clock::now();
    Clock::time_point phase_deadline_ = progress_at_;
    // How much of the present answer the socket has taken.
    std::size_t taken_ = 0;
    std::array<char, 16 * 1024> chunk_{};
    std::string input_;
    std::string output_;
    Answer answer_;
};

} // namespace

struct Server::Impl {
    struct Listener {
        explicit Listener(asio::io_context& io) : acceptor(io), retry(io) {}
        tcp::acceptor acceptor;
        asio::steady_timer retry;
    };

    explicit Impl(std::shared_ptr<const Settings> s) : settings(std::move(s)) {}

    // Declared first: destroyed last, after every socket that uses it.
    asio::io_context io;
    asio::executor_work_guard<asio::io_context::executor_type> work{io.get_executor()};
    std::shared_ptr<const Settings> settings;
    std::vector<std::unique_ptr<Listener>> listeners;
    std::vector<std::weak_ptr<Connection>> connections;
    std::thread thread;

    void accept(Listener& listener) {
        listener.acceptor.async_wait(tcp::acceptor::wait_read,
                                     [this, &listener](const std::error_code& ec) {
                                         if (ec) {
                                             return; // closed
                                         }
                                         accept_pending(listener);
                                     });
    }

    // accept4 rather than Asio's accept: the descriptor must be close-on-exec from its first
    // moment, or a program started meanwhile would inherit the connection. A few at a time: under
    // a flood of connections, the requests of those already open take their turn in between.
    void accept_pending(Listener& listener) {
        const int fd = listener.acceptor.native_handle();
        for (int i = 0; i < 16; ++i) {
            const int client = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
            if (client >= 0) {
                admit(listener, client);
                continue;
            }
            if (errno == EAGAIN || errno == EWOULDBLOCK) {
                break;
            }
            if (errno == EINTR || errno == ECONNABORTED) {
                continue;
            }
            // Out of descriptors or memory: give up a connection and try again shortly rather
            // than spin on a listener that stays readable.
            make_room();
            listener.retry.expires_after(std::chrono::milliseconds(50));
            listener.retry.async_wait([this, &listener](const std::error_code& wait_ec) {
                if (!wait_ec) {
                    accept(listener);
                }
            });
            return;
        }
        accept(listener);
    }

    void admit(Listener& listener, int fd) {
        std::erase_if(connections, [](const std::weak_ptr<Connection>& weak) {
            const auto connection = weak.lock();
            return !connection || !connection->open();
        });
        while (connections.size() >= settings->limits.max_connections && make_room()) {
        }
        if (connections.size() >= settings->limits.max_connections) {
            // No connection at all is allowed.
            ::close(fd);
            return;
        }
        int yes = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
        tcp::socket socket(io);
        std::error_code ec;
        socket.assign(listener.acceptor.local_endpoint(ec).protocol(), fd, ec);
        if (ec) {
            ::close(fd);
            return;
        }
        char first = 0;
        const bool sent = ::recv(fd, &first, 1, MSG_PEEK | MSG_DONTWAIT) > 0;
        auto connection = std::make_shared<Connection>(std::move(socket), settings, sent);
        connections.push_back(connection);
        connection->start();
    }

    // Gives up one connection to make room for a new one: the most expendable by its standing,
    // and of those the one longest without progress. False when none is open.
    bool make_room() {
        std::shared_ptr<Connection> chosen;
        Connection::Standing chosen_standing = Connection::Standing::in_use;
        std::size_t index = 0;
        for (std::size_t i = 0; i < connections.size(); ++i) {
            auto connection = connections[i].lock();
            if (!connection || !connection->open()) {
                continue;
            }
            const Connection::Standing standing = connection->standing();
            if (!chosen || standing < chosen_standing ||
                (standing == chosen_standing &&
                 connection->progress_at() < chosen->progress_at())) {
                chosen = std::move(connection);
                chosen_standing = standing;
                index = i;
            }
        }
        if (!chosen) {
            return false;
        }
        chosen->close();
        connections.erase(connections.begin() + static_cast<std::ptrdiff_t>(index));
        return true;
    }
};

Server::Server(Handler handler) : Server(std::move(handler), Limits{}) {}

Server::Server(Handler handler, Limits limits)
    : impl_(std::make_unique<Impl>(
          std::make_shared<const Settings>(Settings{std::move(handler), limits}))) {}

Server::~Server() {
    impl_->io.stop();
    if (impl_->thread.joinable()) {
        impl_->thread.join();
    }
}

Result<std::uint16_t> Server::listen(std::string_view address, std::uint16_t port) {
    std::error_code ec;
    const asio::ip::address ip = asio::ip::make_address(std::string(address), ec);
    if (ec) {
        return make_error("not an address: " + std::string(address));
    }
    const tcp::endpoint endpoint(ip, port);
    const int fd =
        ::socket(ip.is_v6() ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) {
        return make_error(std::strerror(errno));
    }
    // SO_REUSEADDR alone never shares a port with a live listener (SO_REUSEPORT would).
    int yes = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    if (ip.is_v6()) {
        ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &yes, sizeof yes);
    }
    if (::bind(fd, endpoint.data(), static_cast<socklen_t>(endpoint.size())) != 0 ||
        ::listen(fd, SOMAXCONN) != 0) {
        const int error = errno;
        ::close(fd);
        return make_error(std::strerror(error));
    }
    auto listener = std::make_unique<Impl::Listener>(impl_->io);
    listener->acceptor.assign(endpoint.protocol(), fd, ec);
    if (ec) {
        ::close(fd);
        return make_error(ec.message());
    }
    const std::uint16_t bound = listener->acceptor.local_endpoint(ec).port();
    if (ec) {
        return make_error(ec.message());
    }
    impl_->listeners.push_back(std::move(listener));
    return bound;
}

void Server::start(std::string_view thread_name) {
    if (impl_->thread.joinable()) {
        return;
    }
    for (auto& listener : impl_->listeners) {
        impl_->accept(*listener);
    }
    impl_->thread = std::thread([impl = impl_.get()] {
        try {
            impl->io.run();
        } catch (const std::exception& e) {
            support::log_line(support::LogTopic::localhost,
                              "the asset server stopped on an error: {}", e.what());
        } catch (...) {
            support::log_line(support::LogTopic::localhost, "the asset server stopped on an error");
        }
    });
    support::name_thread(impl_->thread, thread_name);
}

} // namespace merrowtalk::net
