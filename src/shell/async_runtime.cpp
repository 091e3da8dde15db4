#include "shell/async_runtime.hpp"

#include "support/guarded.hpp"
#include "support/thread.hpp"

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <mutex>
#include <thread>
#include <vector>

namespace merrowtalk::shell {
namespace {

// Set on the thread that drains the pool at shutdown, whose handlers must not run their jobs.
thread_local bool dropping_unrun = false;

void run_guarded(const std::function<void()>& job) {
    if (dropping_unrun) {
        return;
    }
    support::guarded("task", job, support::LogTopic::async);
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
    std::vector<support::Thread> workers;
    std::once_flag stopped;
    // Taken while work is queued, so that nothing is queued after shutdown has let go of what was
    // left: a task that never ran may hold the application that owns this pool.
    std::mutex queue_mutex;
    bool closed = false;
    std::vector<std::weak_ptr<AsioTimer>> timers;
};

AsyncRuntime::AsyncRuntime(unsigned threads) : impl_(std::make_unique<Impl>()) {
    for (unsigned i = 0; i < (threads == 0 ? 1 : threads); ++i) {
        impl_->workers.push_back(support::start_thread(
            "worker-pool", [io = &impl_->io] { io->run(); }, support::LogTopic::async));
    }
}

AsyncRuntime::~AsyncRuntime() {
    // A destructor is an edge too: a failed join or lock is told, not thrown.
    support::guarded(
        "worker pool shutdown", [this] { shutdown(); }, support::LogTopic::async);
}

void AsyncRuntime::spawn(std::function<void()> task) {
    const std::lock_guard lock(impl_->queue_mutex);
    if (impl_->closed) {
        return;
    }
    asio::post(impl_->io, [task = std::move(task)] { run_guarded(task); });
}

std::shared_ptr<AsyncRuntime::Timer> AsyncRuntime::run_after(std::chrono::milliseconds delay,
                                                             std::function<void()> job) {
    auto timer = std::make_shared<AsioTimer>(impl_->io);
    timer->keep_ = timer;
    const std::lock_guard lock(impl_->queue_mutex);
    if (impl_->closed) {
        return timer;
    }
    std::erase_if(impl_->timers, [](const auto& kept) { return kept.expired(); });
    impl_->timers.push_back(timer);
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
        // Let go of what never ran, here rather than when the pool itself goes: a queued task or a
        // waiting timer's job may hold the very application that owns the pool. Cancelled timers
        // and tasks whose turn never came are dropped unrun.
        const std::lock_guard lock(impl_->queue_mutex);
        impl_->closed = true;
        for (const auto& kept : impl_->timers) {
            if (auto timer = kept.lock()) {
                timer->timer_.cancel();
            }
        }
        impl_->timers.clear();
        impl_->io.restart();
        dropping_unrun = true;
        impl_->io.poll();
        dropping_unrun = false;
    });
}

} // namespace merrowtalk::shell
