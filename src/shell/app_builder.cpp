// Builder: gathers plug-ins and hooks, then makes the core and starts the plug-ins.
#include "context/app_context.hpp"
#include "shell/app.hpp"
#include "shell/app_core.hpp"

namespace merrowtalk::shell {

// Collects the settings of an application and turns them into a running-ready core. The setters
// only store values in the struct below and return the builder for chaining; build() does the work
// in a fixed order: backend, core, instance claim, icon, termination hook, settings, plug-ins. It
// moves the plug-ins and hooks out of the stored settings, so a builder serves for one build.
struct Builder::Config {
    std::vector<std::unique_ptr<Plugin>> plugins;
    InvokeHandler invoke_handler;
    SetupHook setup;
    std::optional<std::filesystem::path> app_data_dir;
    unsigned worker_threads = 2;
    std::function<void(const AppHandle&)> on_second_start;
};

Builder::Builder() : config_(std::make_unique<Config>()) {}
Builder::~Builder() = default;
Builder::Builder(Builder&&) noexcept = default;
Builder& Builder::operator=(Builder&&) noexcept = default;

Builder& Builder::plugin(std::unique_ptr<Plugin> plugin) {
    config_->plugins.push_back(std::move(plugin));
    return *this;
}

Builder& Builder::invoke_handler(InvokeHandler handler) {
    config_->invoke_handler = std::move(handler);
    return *this;
}

Builder& Builder::setup(SetupHook hook) {
    config_->setup = std::move(hook);
    return *this;
}

Builder& Builder::app_data_dir(std::filesystem::path dir) {
    config_->app_data_dir = std::move(dir);
    return *this;
}

Builder& Builder::worker_threads(unsigned count) {
    config_->worker_threads = count;
    return *this;
}

Builder& Builder::single_instance(std::function<void(const AppHandle&)> on_second_start) {
    config_->on_second_start = std::move(on_second_start);
    return *this;
}

Result<App> Builder::build(std::shared_ptr<const context::AppContext> context,
                           std::unique_ptr<Backend> backend) {
    if (!context || !backend) {
        return make_error("an application needs a context and a backend");
    }
    // Initialised before the core exists, so a failure here has nothing else to undo.
    if (Status s = backend->init(); !s) {
        return make_error(s.error());
    }
    auto core = std::make_shared<AppCore>(std::move(context), std::move(backend));
    // The callbacks below are handed to the backend, which the core owns; a strong reference in
    // them could keep the core alive forever.
    std::weak_ptr<AppCore> weak = core;
    // An empty function tests false, so without single_instance() no claim is made and several
    // instances can run side by side.
    if (auto on_second_start = std::move(config_->on_second_start)) {
        // Before any plug-in: a start that hands over must not touch the port.
        InstanceRole role = core->backend().claim_instance(core->context().config.identifier,
                                                           [weak, on_second_start] {
                                                               if (auto self = weak.lock()) {
                                                                   on_second_start(AppHandle(self));
                                                               }
                                                           });
        if (role == InstanceRole::secondary) {
            // Leaves before the plug-ins are moved in, so the core has none to start or stop, and
            // run() shuts down and answers 0.
            core->handed_over = true;
            return App(core);
        }
    }
    // Set before the plug-ins start, since their start gets a handle that can already create
    // windows.
    if (const auto& icon = core->context().default_window_icon) {
        core->backend().set_default_window_icon(RgbaIcon{icon->width, icon->height, icon->rgba});
    }
    // A request to end takes the way of every exit: the exit request, then the final exit.
    core->backend().on_termination_request([weak] {
        if (auto self = weak.lock()) {
            // Takes effect only while run() is active; request_exit() ignores it before that.
            self->request_exit(0);
        }
    });
    core->plugins = std::move(config_->plugins);
    core->invoke_handler = std::move(config_->invoke_handler);
    core->setup_hook = std::move(config_->setup);
    core->app_data_dir_override = std::move(config_->app_data_dir);
    // Must be in place before the loop below: a plug-in's start may ask for the worker pool, which
    // fixes its size on first use.
    core->worker_threads = config_->worker_threads;
    AppHandle handle(core);
    for (const auto& plugin : core->plugins) {
        // The first failure ends the build, and the plug-ins after it are not started. The error
        // names the plug-in and carries its own message.
        if (Status s = plugin->start(handle); !s) {
            return make_error("plugin " + plugin->name() + " failed to start: " + s.error());
        }
    }
    return App(core);
}

} // namespace merrowtalk::shell
