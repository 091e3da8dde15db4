#pragma once

#include "context/app_context.hpp"
#include "shell/app.hpp"
#include "support/headless_backend.hpp"

#include <filesystem>
#include <memory>
#include <string>

namespace merrowtalk::testing {

// The compiled-in configuration and access tables, without a bundle.
std::shared_ptr<context::AppContext> make_test_context();

// A temporary folder, removed with everything in it when the object goes.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

// A file's whole content ("" when it cannot be read), and a file written whole.
std::string read_text_file(const std::filesystem::path& path);
void write_text_file(const std::filesystem::path& path, const std::string& text);

// An application on the headless backend, built on the calling thread (its main thread), with
// its data folder in a temporary directory, or in `data_dir` when given (a second run).
class TestApp {
public:
    explicit TestApp(std::shared_ptr<const context::AppContext> context = make_test_context(),
                     shell::Builder builder = shell::Builder(),
                     const std::filesystem::path& data_dir = {});
    ~TestApp();
    TestApp(const TestApp&) = delete;
    TestApp& operator=(const TestApp&) = delete;

    shell::AppHandle handle() const { return app_->handle(); }
    shell::App& app() { return *app_; }
    HeadlessBackend& backend() { return *backend_; }
    const std::filesystem::path& data_dir() const { return data_path_; }
    int pump() { return backend_->pump(); }

private:
    TempDir data_dir_;
    std::filesystem::path data_path_;
    HeadlessBackend* backend_ = nullptr;
    std::unique_ptr<shell::App> app_;
};

} // namespace merrowtalk::testing
