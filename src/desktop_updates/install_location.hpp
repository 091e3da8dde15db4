#pragma once

#include "support/result.hpp"

#include <filesystem>
#include <optional>
#include <string>

namespace merrowtalk::updates {

// The install prefix of the program file `executable` (a resolved path, as /proc/self/exe gives
// it), when it lies where the installer and CMake's install step put it:
// <prefix>/lib/merrowtalk/<version folder>/<program>, beside the link
// <prefix>/lib/merrowtalk/current. None for a program run from anywhere else, a build folder say.
[[nodiscard]] std::optional<std::filesystem::path>
installed_prefix(const std::filesystem::path& executable);

// The file of the running program; empty when the system does not say.
[[nodiscard]] std::filesystem::path running_executable();

// `path` as it stands, or, when it holds a control character or bytes that are not UTF-8, as a
// JSON string: a log line names it in one line either way.
[[nodiscard]] std::string printable_path(const std::filesystem::path& path);

// Whether this user may install into `prefix`, that is write to <prefix>/lib/merrowtalk; the
// error is the system's reason why not.
[[nodiscard]] Status check_prefix_writable(const std::filesystem::path& prefix);

} // namespace merrowtalk::updates
