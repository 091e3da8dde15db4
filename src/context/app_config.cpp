/*
 * Joins the configured policy into one line, with "; " between directives and a space before each
 * source, as in "default-src 'self'; img-src data:".
 */
#include "context/app_config.hpp"

namespace merrowtalk::context {

std::string AppConfig::csp_text() const {
    std::string out;
    for (const auto& directive : csp) {
        if (!out.empty()) {
            out += "; ";
        }
        out += directive.name;
        for (const auto& source : directive.sources) {
            out += ' ';
            out += source;
        }
    }
    return out;
}

} // namespace merrowtalk::context
