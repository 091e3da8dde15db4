// Turns the configuration document into straight-line C++ so that nothing is parsed at start-up.
#include <cstdio>
#include <fstream>
#include <iostream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>

namespace {

using Json = nlohmann::ordered_json;

std::string literal(const std::string& s) {
    std::string out = "\"";
    for (unsigned char c : s) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c < 0x20 || c >= 0x7f) {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\%03o", c);
            out += buf;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out + "\"";
}

std::string replace_all(std::string s, const std::string& from, const std::string& to) {
    for (std::size_t pos = 0; (pos = s.find(from, pos)) != std::string::npos; pos += to.size()) {
        s.replace(pos, from.size(), to);
    }
    return s;
}

// Emits statements that build `value` into the variable `var`.
void emit_json(std::ostream& out, const Json& value, const std::string& var, int& counter,
               const std::string& indent) {
    switch (value.type()) {
    case Json::value_t::object:
        out << indent << var << " = nlohmann::ordered_json::object();\n";
        for (const auto& [key, item] : value.items()) {
            std::string child = "v" + std::to_string(counter++);
            out << indent << "{\n" << indent << "    nlohmann::ordered_json " << child << ";\n";
            emit_json(out, item, child, counter, indent + "    ");
            out << indent << "    " << var << "[" << literal(key) << "] = std::move(" << child
                << ");\n"
                << indent << "}\n";
        }
        break;
    case Json::value_t::array:
        out << indent << var << " = nlohmann::ordered_json::array();\n";
        for (const auto& item : value) {
            std::string child = "v" + std::to_string(counter++);
            out << indent << "{\n" << indent << "    nlohmann::ordered_json " << child << ";\n";
            emit_json(out, item, child, counter, indent + "    ");
            out << indent << "    " << var << ".push_back(std::move(" << child << "));\n"
                << indent << "}\n";
        }
        break;
    case Json::value_t::string:
        out << indent << var << " = std::string(" << literal(value.get<std::string>()) << ");\n";
        break;
    case Json::value_t::boolean:
        out << indent << var << " = " << (value.get<bool>() ? "true" : "false") << ";\n";
        break;
    case Json::value_t::null:
        out << indent << var << " = nullptr;\n";
        break;
    default:
        out << indent << var << " = nlohmann::ordered_json::parse(" << literal(value.dump())
            << ");\n";
        break;
    }
}

std::string string_list(const Json& list) {
    std::string out = "{";
    for (const auto& item : list) {
        out += literal(item.get<std::string>()) + ", ";
    }
    return out + "}";
}

} // namespace

int main(int argc, char** argv) {
    std::string config_path, out_path;
    for (int i = 1; i + 1 < argc; i += 2) {
        std::string flag = argv[i];
        if (flag == "--config") {
            config_path = argv[i + 1];
        } else if (flag == "--out") {
            out_path = argv[i + 1];
        }
    }
    if (config_path.empty() || out_path.empty()) {
        std::cerr << "usage: merrowtalk_gen_context --config FILE --out FILE\n";
        return 2;
    }
    try {
        std::ifstream in(config_path);
        if (!in) {
            throw std::runtime_error("cannot read " + config_path);
        }
        Json doc = Json::parse(in);
        const std::string host = doc.at("updateHost").get<std::string>();

        Json plugins = doc.at("plugins");
        if (plugins.contains("updater")) {
            for (auto& endpoint : plugins["updater"].at("endpoints")) {
                endpoint = replace_all(endpoint.get<std::string>(), "{updateHost}", host);
            }
        }

        std::ostringstream out;
        out << "// Generated from " << config_path << " by merrowtalk_gen_context. Do not edit.\n"
            << "#include \"context/app_config.hpp\"\n\n"
            << "namespace merrowtalk::context {\n\n"
            << "AppConfig build_app_config() {\n"
            << "    AppConfig c;\n"
            << "    c.product_name = " << literal(doc.at("productName")) << ";\n"
            << "    c.main_binary_name = " << literal(doc.at("mainBinaryName")) << ";\n"
            << "    c.version = " << literal(doc.at("version")) << ";\n"
            << "    c.identifier = " << literal(doc.at("identifier")) << ";\n";
        const auto& security = doc.at("security");
        for (const auto& directive : security.at("csp")) {
            Json sources = directive;
            sources.erase(sources.begin());
            out << "    c.csp.push_back(CspDirective{" << literal(directive.at(0)) << ", "
                << string_list(sources) << "});\n";
        }
        out << "    c.freeze_prototype = "
            << (security.at("freezePrototype").get<bool>() ? "true" : "false") << ";\n"
            << "    c.csp_modification_allowed = "
            << (security.at("dangerousDisableAssetCspModification").get<bool>() ? "false" : "true")
            << ";\n"
            << "    c.asset_protocol_enabled = "
            << (security.at("assetProtocol").get<bool>() ? "true" : "false") << ";\n"
            << "    c.dev_url = " << literal(doc.at("build").at("devUrl")) << ";\n"
            << "    c.frontend_dist = " << literal(doc.at("build").at("frontendDist")) << ";\n"
            << "    c.icons = " << string_list(doc.at("bundle").at("icon")) << ";\n"
            << "    c.update_host = " << literal(host) << ";\n";
        int counter = 0;
        out << "    {\n        nlohmann::ordered_json plugins;\n";
        emit_json(out, plugins, "plugins", counter, "        ");
        out << "        c.plugins = std::move(plugins);\n    }\n"
            << "    return c;\n}\n\n"
            << "PackageTexts package_texts() {\n"
            << "    return PackageTexts{" << literal(doc.at("package").at("authors")) << ", "
            << literal(doc.at("package").at("description")) << ", "
            << literal(doc.at("package").at("buildPackageName")) << "};\n}\n\n"
            << "} // namespace merrowtalk::context\n";

        std::ofstream file(out_path, std::ios::trunc);
        file << out.str();
        if (!file) {
            throw std::runtime_error("cannot write " + out_path);
        }
    } catch (const std::exception& e) {
        std::cerr << "merrowtalk_gen_context: " << e.what() << "\n";
        return 1;
    }
    return 0;
}
