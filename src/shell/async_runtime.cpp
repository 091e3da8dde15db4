#include "shell/async_runtime.hpp"

#include "support/log.hpp"

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <exception>
#include <mutex>
#include <thread>
#include <vector>

namespace merrowtalk::shell {
namespace {

void run_guarded(const std::function<void()>& job) {
    try {
        job();
    } catch (const std::exception& e) {
        support::log_line(support::LogTopic::async, "task failed: {}", e.what());
    } catch (...) {
        support::log_line(support::LogTopic::async, "task failed");
    }
}

class AsioTimer final : public AsyncRuntime::Timer {
public:
    explicit AsioTimer(asio::io_context& io) : timer_(io) {}
    void cancel() override {
        asio::post(timer_.get_executor(), [self = keep_]() {
            if (auto t = self.lock()) {
                t->timer_.cancel();
            }
        });
    }
    asio::steady_timer timer_;
    std::weak_ptr<AsioTimer> keep_;
};

} // namespace

struct AsyncRuntime::Impl {
    asio::io_context io;
    asio::executor_work_guard<asio::io_context::executor_type> work{io.get_executor()};
    std::vector<std::thread> workers;
    std::once_flag stopped;
};

AsyncRuntime::AsyncRuntime(unsigned threads) : impl_(std::make_unique<Impl>()) {
    for (unsigned i = 0; i < (threads == 0 ? 1 : threads); ++i) {
        impl_->workers.emplace_back([io = &impl_->io] { io->run(); });
    }
}

AsyncRuntime::~AsyncRuntime() {
    shutdown();
}

void AsyncRuntime::spawn(std::function<void()> task) {
    asio::post(impl_->io, [task = std::move(task)] { run_guarded(task); });
}

std::shared_ptr<AsyncRuntime::Timer> AsyncRuntime::run_after(std::chrono::milliseconds delay,
                                                             std::function<void()> job) {
    auto timer = std::make_shared<AsioTimer>(impl_->io);
    timer->keep_ = timer;
    timer->timer_.expires_after(delay);
    timer->timer_.async_wait([timer, job = std::move(job)](const std::error_code& ec) {
        if (!ec) {
            run_guarded(job);
        }
    });
    return timer;
}

void AsyncRuntime::shutdown() {
    std::call_once(impl_->stopped, [this] {
        impl_->work.reset();
        impl_->io.stop();
        for (auto& t : impl_->workers) {
            if (t.joinable()) {
                t.join();
            }
        }
    });
}

} // namespace merrowtalk::shell
