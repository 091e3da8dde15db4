#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace merrowtalk::context {

struct CspDirective {
    std::string name;
    std::vector<std::string> sources;
};

// The compiled-in configuration. Built by generated straight-line code; tests build their own.
struct AppConfig {
    // identity
    std::string product_name;
    std::string main_binary_name;
    std::string version;
    std::string identifier;

    // security
    std::vector<CspDirective> csp;
    bool freeze_prototype = false;
    bool csp_modification_allowed = true;
    bool asset_protocol_enabled = false;

    // build
    std::string dev_url;
    std::string frontend_dist;

    // packaging
    std::vector<std::string> icons;

    // plug-in settings by plug-in name
    nlohmann::ordered_json plugins = nlohmann::ordered_json::object();

    // settings of this build
    std::string update_host;
};

// The static texts of the package identity.
struct PackageTexts {
    const char* authors;
    const char* description;
    const char* build_package_name;
};

// The configuration compiled from the configuration document (generated code).
AppConfig build_app_config();
PackageTexts package_texts();

} // namespace merrowtalk::context
