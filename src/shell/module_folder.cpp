#include "shell/module_folder.hpp"

#include <dirent.h>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>

namespace merrowtalk::shell {
namespace {

bool owner_is_us_or_root(const struct stat& info) {
    return info.st_uid == 0 || info.st_uid == ::geteuid();
}

bool others_may_write(const struct stat& info) {
    return (info.st_mode & (S_IWGRP | S_IWOTH)) != 0;
}

// Whether `path` is what it should be (a folder or a regular file, never a link) and no one but
// its owner, who is this user or root, can write it.
Status check_private(const std::string& path, bool folder) {
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0) {
        return make_error(path + " is missing");
    }
    if (folder ? !S_ISDIR(info.st_mode) : !S_ISREG(info.st_mode)) {
        return make_error(path + (folder ? " is not a folder" : " is not a regular file"));
    }
    if (!owner_is_us_or_root(info) || others_may_write(info)) {
        return make_error(path + " may be written by another user");
    }
    return {};
}

std::string parent_of(const std::string& path) {
    const std::size_t slash = path.find_last_of('/');
    if (slash == std::string::npos) {
        return ".";
    }
    return slash == 0 ? "/" : path.substr(0, slash);
}

// Every folder above `folder`: another user who could rename one of them could put a folder of
// their own in the module's place.
Status check_folders_above(const std::string& folder) {
    std::string path = parent_of(folder);
    for (;;) {
        struct stat info {};
        if (::lstat(path.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) {
            return make_error(path + " is not a folder");
        }
        const bool sticky_root = info.st_uid == 0 && (info.st_mode & S_ISVTX) != 0;
        if (!owner_is_us_or_root(info) || (others_may_write(info) && !sticky_root)) {
            return make_error(path + " may be written by another user");
        }
        if (path == "/" || path == ".") {
            return {};
        }
        path = parent_of(path);
    }
}

struct DirClose {
    void operator()(DIR* dir) const { ::closedir(dir); }
};

} // namespace

Result<std::string> checked_module_folder(const std::string& program_dir,
                                          std::string_view module_dir,
                                          std::string_view module_file) {
    if (program_dir.empty() || program_dir.front() != '/') {
        return make_error("the program's folder is not known by its full path");
    }
    const std::string dir = program_dir + "/" + std::string(module_dir);
    if (Status above = check_folders_above(program_dir); !above) {
        return make_error(above.error());
    }
    for (const auto& [path, folder] : {std::pair{program_dir, true}, std::pair{dir, true},
                                       std::pair{dir + "/" + std::string(module_file), false}}) {
        if (Status s = check_private(path, folder); !s) {
            return make_error(s.error());
        }
    }
    // The web process loads every module in the folder, so each entry is checked.
    std::unique_ptr<DIR, DirClose> listing(::opendir(dir.c_str()));
    if (!listing) {
        return make_error("cannot read " + dir);
    }
    while (const dirent* entry = ::readdir(listing.get())) {
        const std::string name = entry->d_name;
        if (name == "." || name == "..") {
            continue;
        }
        std::string path = dir;
        path.append("/").append(name);
        if (Status s = check_private(path, false); !s) {
            return make_error(s.error());
        }
    }
    return dir;
}

} // namespace merrowtalk::shell
