#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace merrowtalk::context {

// The text of every inline script of an HTML page (a <script> element without a "src"
// attribute), in document order, with line breaks normalised to "\n" as a browser's parser does
// before it hashes the script for its content-security policy.
std::vector<std::string> inline_scripts(std::string_view html);

// "'sha256-" + standard Base64 of the SHA-256 digest + "'" (53 characters).
std::string sha256_source(std::string_view bytes);

} // namespace merrowtalk::context
