#pragma once

#include <string>
#include <string_view>

namespace merrowtalk::shell {

// A page of the program's own that a window shows in place of the chat when the chat cannot work:
// `heading` (text) above `body_html` (paragraphs the program wrote; whatever came from outside is
// escaped by the caller). It runs no script and loads nothing.
std::string notice_page(std::string_view heading, std::string_view body_html);

} // namespace merrowtalk::shell
