/*
 * Starts named threads on pthreads and joins them through a movable handle. start_thread packs
 * name, body and topic into a heap object and passes it to thread_main, which frees it once the
 * guarded body is over. started_ says whether the handle still stands for a thread to be joined;
 * joining, detaching and being moved from clear it, so one thread is not joined twice.
 */
#include "support/thread.hpp"

#include "support/guarded.hpp"
#include "support/thread_name.hpp"

#include <memory>
#include <string>
#include <system_error>
#include <utility>

namespace merrowtalk::support {
namespace {

struct Start {
    std::string name;
    std::function<void()> body;
    LogTopic topic;
};

void* thread_main(void* argument) {
    const std::unique_ptr<Start> start(static_cast<Start*>(argument));
    name_this_thread(start->name);
    guarded(start->name.c_str(), start->body, start->topic);
    return nullptr;
}

} // namespace

Thread::Thread(Thread&& other) noexcept
    : handle_(other.handle_), started_(std::exchange(other.started_, false)) {}

Thread& Thread::operator=(Thread&& other) noexcept {
    if (this != &other) {
        // Waits for the thread held so far, which can block; overwriting its handle first would
        // leave nobody able to join it.
        join();
        handle_ = other.handle_;
        started_ = std::exchange(other.started_, false);
    }
    return *this;
}

void Thread::join() noexcept {
    if (started_) {
        started_ = false;
        (void)pthread_join(handle_, nullptr);
    }
}

void Thread::detach() noexcept {
    if (started_) {
        started_ = false;
        (void)pthread_detach(handle_);
    }
}

Thread start_thread(std::string_view name, std::function<void()> body, LogTopic topic,
                    std::size_t stack_bytes) {
    auto start = std::make_unique<Start>(Start{std::string(name), std::move(body), topic});
    pthread_attr_t attributes;
    if (int error = pthread_attr_init(&attributes); error != 0) {
        throw std::system_error(error, std::generic_category(), "thread attributes");
    }
    // A failure here skips the creation but still reaches the destroy call below.
    int error = stack_bytes > 0 ? pthread_attr_setstacksize(&attributes, stack_bytes) : 0;
    Thread thread;
    if (error == 0) {
        error = pthread_create(&thread.handle_, &attributes, thread_main, start.get());
    }
    pthread_attr_destroy(&attributes);
    // The object still belongs to start here, so the message can use its name and the throw frees
    // it.
    if (error != 0) {
        throw std::system_error(error, std::generic_category(),
                                "cannot start thread " + start->name);
    }
    // The thread owns it now, and may be done with it already.
    (void)start.release();
    // The thread names itself first of all; naming it here too means it carries the name by the
    // time its creator goes on.
    name_thread(thread.handle_, name);
    thread.started_ = true;
    return thread;
}

} // namespace merrowtalk::support
