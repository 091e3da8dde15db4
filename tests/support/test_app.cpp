/*
 * Builds what tests run an application on: a context from the compiled-in configuration, a
 * temporary folder, files read and written in one go, and an application on a headless backend.
 * TestApp's constructor points the builder at its data folder and builds the application on the
 * calling thread; its destructor shuts the application down before the members go. A context,
 * folder or application that cannot be made throws std::runtime_error, so a test does not go on
 * with half a fixture.
 */
#include "support/test_app.hpp"

#include "app/command_table.hpp"
#include "context/access_authority.hpp"

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <unistd.h>

namespace merrowtalk::testing {

std::shared_ptr<context::AppContext> make_test_context() {
    auto ctx = std::make_shared<context::AppContext>();
    ctx->config = context::build_app_config();
    auto version = support::SemVer::parse(ctx->config.version);
    if (!version) {
        throw std::runtime_error("the configured version does not parse");
    }
    ctx->package.name = ctx->config.product_name;
    ctx->package.version = *version;
    auto authority = context::build_access_authority(ctx->config, app::own_commands);
    if (!authority) {
        throw std::runtime_error(authority.error());
    }
    ctx->authority = std::make_shared<const context::AccessAuthority>(std::move(authority.value()));
    return ctx;
}

std::string read_text_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

void write_text_file(const std::filesystem::path& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
}

TempDir::TempDir() {
    // mkdtemp writes the folder's real name over the six X, so the pattern has to be a writable
    // string, and afterwards it is the path.
    std::string pattern =
        (std::filesystem::temp_directory_path() / "merrowtalk-test-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) {
        throw std::runtime_error("mkdtemp failed");
    }
    path_ = pattern;
}

TempDir::~TempDir() {
    // With an error_code, remove_all reports a failure there instead of throwing it out of a
    // destructor.
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
}

TestApp::TestApp(std::shared_ptr<const context::AppContext> context, shell::Builder builder,
                 const std::filesystem::path& data_dir)
    : data_path_(data_dir.empty() ? data_dir_.path() : data_dir) {
    auto backend = std::make_unique<HeadlessBackend>();
    // Taken before the move, after which `backend` no longer gives access to the object.
    backend_ = backend.get();
    builder.app_data_dir(data_path_);
    auto built = builder.build(std::move(context), std::move(backend));
    if (!built) {
        throw std::runtime_error(built.error());
    }
    app_ = std::make_unique<shell::App>(std::move(built.value()));
}

} // namespace merrowtalk::testing

namespace merrowtalk::testing {

TestApp::~TestApp() {
    app_->shutdown();
}

} // namespace merrowtalk::testing
