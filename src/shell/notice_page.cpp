/*
 * Builds a complete HTML page in one string: a fixed head and style, then the two given parts.
 */
#include "shell/notice_page.hpp"

namespace merrowtalk::shell {

std::string notice_page(std::string_view heading, std::string_view body_html) {
    // The policy blocks scripts and loads; its style exception is what lets the inline style block
    // apply.
    std::string page = R"(<!DOCTYPE html>
<html lang="ru">
<head>
<meta charset="utf-8">
<meta http-equiv="Content-Security-Policy" content="default-src 'none'; style-src 'unsafe-inline'">
<title>Merrowtalk</title>
<style>
body { font: 16px/1.5 sans-serif; margin: 3em auto; max-width: 36em; color: #222; background: #fff; }
h1 { font-size: 1.4em; }
code { word-break: break-all; }
</style>
</head>
<body>
<h1>)";
    page.append(heading).append("</h1>\n").append(body_html).append("</body>\n</html>\n");
    return page;
}

} // namespace merrowtalk::shell
