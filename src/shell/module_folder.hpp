#pragma once

#include "support/result.hpp"

#include <string>
#include <string_view>

namespace merrowtalk::shell {

// Checks the folder of a module that another process will load from beside the program: the
// folder `module_dir` in `program_dir` must hold the regular file `module_file`, every entry of it
// must be a regular file, and each of these, the two folders and every folder above them must be
// owned by this user or root and writable by no one else. Above the program's folder a folder
// that root owns and that is sticky (the system's temporary folder) may be writable by all: no
// one else can rename what lies in it. Answers the module folder's path, or what failed.
[[nodiscard]] Result<std::string> checked_module_folder(const std::string& program_dir,
                                                        std::string_view module_dir,
                                                        std::string_view module_file);

} // namespace merrowtalk::shell
