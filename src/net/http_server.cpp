#include "net/http_server.hpp"

#include "support/guarded.hpp"
#include "support/log.hpp"
#include "support/thread.hpp"

#include <algorithm>
#include <array>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/write.hpp>
#include <cerrno>
#include <cstring>
#include <exception>
#include <linux/sockios.h>
#include <mutex>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <optional>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace merrowtalk::net {

Answer Answer::later(std::function<Subscription(Wake)> subscribe) {
    Answer answer;
    answer.subscribe_ = std::move(subscribe);
    return answer;
}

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
    source_.reset();
    held_ = std::move(bytes);
    if (!held_) {
        body_ = {};
        size_ = 0;
        return;
    }
    const std::span<const std::uint8_t> whole(*held_);
    offset = std::min(offset, whole.size());
    body_ = whole.subspan(offset, std::min(length, whole.size() - offset));
    size_ = body_.size();
}

void Answer::set_stream_body(std::shared_ptr<BodySource> source, std::uint64_t size) {
    held_.reset();
    body_ = {};
    source_ = std::move(source);
    size_ = source_ ? size : 0;
}

BodySource::Next Answer::next(std::uint64_t offset, Wake wake) const {
    if (source_) {
        return source_->next(offset, std::move(wake));
    }
    if (offset >= body_.size()) {
        return {BodySource::Outcome::failed, {}};
    }
    return {BodySource::Outcome::ready, {held_, body_.subspan(static_cast<std::size_t>(offset))}};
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

// The most an answer hands the socket at once, so that its client's progress is looked at often.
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
    out += "Content-Length: " + std::to_string(answer.body_size()) + "\r\n";
    if (close_after) {
        out += "Connection: close\r\n";
    }
    out += "\r\n";
    return out;
}

namespace {

// Where wakes from other threads go: into the server's loop while it runs, nowhere once it stops.
class Mailbox {
public:
    explicit Mailbox(asio::io_context& io) : io_(&io) {}

    template <class F>
    void post(F&& job) {
        std::lock_guard lock(mutex_);
        if (io_ != nullptr) {
            asio::post(*io_, std::forward<F>(job));
        }
    }
    void close() {
        std::lock_guard lock(mutex_);
        io_ = nullptr;
    }

private:
    std::mutex mutex_;
    asio::io_context* io_;
};

class Connection : public std::enable_shared_from_this<Connection> {
public:
    // `asked`: the client had sent something by the time it was let in.
    Connection(tcp::socket socket, std::shared_ptr<const Settings> settings,
               std::shared_ptr<Mailbox> mailbox, bool asked)
        : socket_(std::move(socket)), timer_(socket_.get_executor()),
          settings_(std::move(settings)), mailbox_(std::move(mailbox)) {
        state_.asked = asked;
        state_.phase_began = state_.progress_at = Clock::now();
    }

    void start() { wait_for_request(); }

    bool open() const { return socket_.is_open(); }
    const ConnectionState& state() const { return state_; }

    void close() {
        if (!socket_.is_open()) {
            return;
        }
        ++generation_;
        waiting_ = false;
        timer_.cancel();
        subscription_.reset();
        std::error_code ignored;
        if (state_.stage == Stage::answering || unsent_bytes() > 0) {
            // A reset rather than a close: what the client never took is dropped at once instead
            // of waiting in the kernel for a reader that may never come.
            socket_.set_option(asio::socket_base::linger(true, 0), ignored);
        }
        socket_.close(ignored);
        answer_ = Answer();
    }

private:
    // What to do when a wait ends: serve the waiting request again, or go on with its body.
    enum class Resume { serve, write };

    // Bytes sent that the client has not taken yet, its end-of-stream mark aside.
    std::uint64_t unsent_bytes() {
        int queued = 0;
        if (::ioctl(socket_.native_handle(), SIOCOUTQ, &queued) != 0) {
            return 1; // unknown: taken as not delivered
        }
        const int mark = shut_down_ ? 1 : 0;
        return queued > mark ? static_cast<std::uint64_t>(queued - mark) : 0;
    }

    // Starts a phase: its deadlines count from now.
    void enter(Stage stage) {
        state_.stage = stage;
        state_.preparing = false;
        state_.phase_began = state_.progress_at = Clock::now();
        arm();
    }

    // Sets the timer for when the connection is given up as its state now stands. Progress moves
    // that time on without touching the timer: when it fires early, it is simply set again.
    void arm() {
        const std::uint64_t generation = ++generation_;
        timer_.expires_at(give_up_at(state_, settings_->limits));
        timer_.async_wait([self = shared_from_this(), generation](const std::error_code& ec) {
            if (ec || generation != self->generation_) {
                return;
            }
            self->note_delivery();
            if (Clock::now() < give_up_at(self->state_, self->settings_->limits)) {
                self->arm();
                return;
            }
            self->close();
        });
    }

    // The client's progress with its answer: the bytes it has taken, as the kernel counts them.
    // A send buffer that takes bytes is no sign of a client that takes them.
    void note_delivery() {
        if (state_.stage != Stage::answering || state_.preparing) {
            return;
        }
        const std::uint64_t unsent = unsent_bytes();
        const std::uint64_t taken = written_ > unsent ? written_ - unsent : 0;
        if (taken > taken_) {
            taken_ = taken;
            state_.progress_at = Clock::now();
        }
    }

    Wake make_wake() {
        return [mailbox = mailbox_, weak = weak_from_this(), serial = ++wake_serial_] {
            mailbox->post([weak, serial] {
                if (const auto self = weak.lock()) {
                    self->woken(serial);
                }
            });
        };
    }

    // Waits for the wake made last; the client cannot be stalling meanwhile.
    void wait(Resume resume) {
        waiting_ = true;
        resume_ = resume;
        state_.preparing = true;
        arm();
        watch_client();
    }

    // While its answer is being made, the connection still notices its client leaving, and lets
    // go of what it waits for: nobody would read it. Bytes of a next request mean the client is
    // there; they are read once this answer is out.
    void watch_client() {
        if (watching_) {
            return;
        }
        watching_ = true;
        socket_.async_wait(tcp::socket::wait_read, [self = shared_from_this()](
                                                       const std::error_code& ec) {
            self->watching_ = false;
            if (ec || !self->waiting_) {
                return;
            }
            char c = 0;
            const ssize_t n = ::recv(self->socket_.native_handle(), &c, 1, MSG_PEEK | MSG_DONTWAIT);
            if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
                self->close();
            } else if (n < 0) {
                self->watch_client();
            }
        });
    }

    void woken(std::uint64_t serial) {
        if (!waiting_ || serial != wake_serial_ || !socket_.is_open()) {
            return;
        }
        waiting_ = false;
        subscription_.reset();
        state_.preparing = false;
        state_.progress_at = Clock::now();
        arm();
        if (resume_ == Resume::serve) {
            serve_buffered();
        } else {
            write_next();
        }
    }

    void wait_for_request() {
        enter(served_ ? Stage::awaiting_next : Stage::awaiting_first);
        serve_buffered();
    }

    void serve_buffered() {
        std::optional<Served> served = serve_next(input_, settings_->handler);
        if (!served) {
            read_more();
            return;
        }
        if (served->answer.is_later()) {
            // Served again once what it waits for has come; the answer's time runs meanwhile.
            if (state_.stage != Stage::answering) {
                enter(Stage::answering);
            }
            const Wake wake = make_wake();
            wait(Resume::serve);
            subscription_ = served->answer.subscribe(wake);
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
                self->state_.asked = false;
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
        close_after_ = served.close_after;
        head_only_ = served.head_only;
        output_ = answer_head(answer_, close_after_);
        head_sent_ = false;
        offset_ = 0;
        if (state_.stage != Stage::answering) {
            enter(Stage::answering);
        }
        write_next();
    }

    // Writes the head and the body's next piece that is ready, or waits for one.
    void write_next() {
        std::array<asio::const_buffer, 2> buffers{};
        if (!head_sent_) {
            buffers[0] = asio::buffer(output_);
        }
        const std::uint64_t size = head_only_ ? 0 : answer_.body_size();
        if (offset_ < size) {
            BodySource::Next next = answer_.next(offset_, make_wake());
            if (next.outcome == BodySource::Outcome::failed) {
                close();
                return;
            }
            if (next.outcome == BodySource::Outcome::ready && !next.piece.bytes.empty()) {
                piece_ = std::move(next.piece);
                const std::uint64_t left = size - offset_;
                if (piece_.bytes.size() > left) {
                    piece_.bytes = piece_.bytes.first(static_cast<std::size_t>(left));
                }
                buffers[1] = asio::buffer(piece_.bytes.data(), piece_.bytes.size());
            } else if (head_sent_) {
                wait(Resume::write);
                return;
            }
        } else if (head_sent_) {
            answered();
            return;
        }
        const std::size_t head_bytes = buffers[0].size();
        std::size_t counted = 0;
        asio::async_write(
            socket_, buffers,
            // Called after each piece the socket takes.
            [this, counted](const std::error_code& ec, std::size_t total) mutable -> std::size_t {
                written_ += total - counted;
                counted = total;
                note_delivery();
                return ec ? 0 : write_piece;
            },
            [self = shared_from_this(), head_bytes](const std::error_code& ec, std::size_t n) {
                self->piece_ = BodyPiece();
                if (ec) {
                    self->close();
                    return;
                }
                self->head_sent_ = true;
                self->offset_ += n - head_bytes;
                self->write_next();
            });
    }

    void answered() {
        answer_ = Answer();
        served_ = true;
        if (close_after_) {
            linger();
        } else {
            wait_for_request();
        }
    }

    void linger() {
        std::error_code ignored;
        socket_.shutdown(tcp::socket::shutdown_send, ignored);
        shut_down_ = true;
        enter(Stage::lingering);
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
    std::shared_ptr<Mailbox> mailbox_;
    ConnectionState state_;
    std::uint64_t generation_ = 0;
    bool served_ = false;
    bool shut_down_ = false;
    bool watching_ = false;
    // Bytes handed to the kernel over the connection's life, and how many of them the client had
    // taken when last looked.
    std::uint64_t written_ = 0;
    std::uint64_t taken_ = 0;
    // A wait for the wake made last (the answer, or the next piece of its body).
    bool waiting_ = false;
    Resume resume_ = Resume::serve;
    std::uint64_t wake_serial_ = 0;
    Answer::Subscription subscription_;
    // The answer going out: its head, whether that is out, how much of its body is.
    Answer answer_;
    std::string output_;
    bool head_sent_ = false;
    bool head_only_ = false;
    bool close_after_ = false;
    std::uint64_t offset_ = 0;
    // The piece being written, kept alive until the socket has it.
    BodyPiece piece_;
    std::array<char, 16 * 1024> chunk_{};
    std::string input_;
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
    std::shared_ptr<Mailbox> mailbox = std::make_shared<Mailbox>(io);
    std::shared_ptr<const Settings> settings;
    std::vector<std::unique_ptr<Listener>> listeners;
    std::vector<std::weak_ptr<Connection>> connections;
    support::Thread thread;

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
        const int send_buffer = settings->limits.send_buffer;
        ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &send_buffer, sizeof send_buffer);
        tcp::socket socket(io);
        std::error_code ec;
        socket.assign(listener.acceptor.local_endpoint(ec).protocol(), fd, ec);
        if (ec) {
            ::close(fd);
            return;
        }
        char first = 0;
        const bool asked = ::recv(fd, &first, 1, MSG_PEEK | MSG_DONTWAIT) > 0;
        auto connection = std::make_shared<Connection>(std::move(socket), settings, mailbox, asked);
        connections.push_back(connection);
        connection->start();
    }

    // Gives up one connection to make room for a new one. False when none is open.
    bool make_room() {
        std::vector<std::shared_ptr<Connection>> open;
        std::vector<ConnectionState> states;
        for (const auto& weak : connections) {
            if (auto connection = weak.lock(); connection && connection->open()) {
                states.push_back(connection->state());
                open.push_back(std::move(connection));
            }
        }
        const auto chosen = most_expendable(states);
        if (!chosen) {
            return false;
        }
        const std::shared_ptr<Connection>& given_up = open[*chosen];
        given_up->close();
        std::erase_if(connections, [&given_up](const std::weak_ptr<Connection>& weak) {
            return weak.lock() == given_up;
        });
        return true;
    }

    // After the loop has ended: every connection closed, so that no answer waits on anything.
    void close_all() {
        for (const auto& weak : connections) {
            if (const auto connection = weak.lock()) {
                connection->close();
            }
        }
        connections.clear();
    }
};

Server::Server(Handler handler) : Server(std::move(handler), Limits{}) {}

Server::Server(Handler handler, Limits limits)
    : impl_(std::make_unique<Impl>(
          std::make_shared<const Settings>(Settings{std::move(handler), limits}))) {}

Server::~Server() {
    // A destructor is an edge too: what could throw here (a lock) is told, not thrown. The thread
    // is joined in any case, as its member goes.
    support::guarded(
        "the HTTP server's stop",
        [this] {
            impl_->mailbox->close();
            impl_->io.stop();
            impl_->thread.join();
            impl_->close_all();
        },
        support::LogTopic::localhost);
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
    impl_->thread = support::start_thread(
        thread_name, [impl = impl_.get()] { impl->io.run(); }, support::LogTopic::localhost);
}

} // namespace merrowtalk::net
