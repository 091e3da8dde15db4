#pragma once

#include <string>

namespace merrowtalk::support {

// A random version 4 UUID in canonical lower-case text form.
std::string uuid_v4();

// True when the text is a UUID in canonical form (lower- or upper-case hexadecimal digits).
bool is_canonical_uuid(const std::string& text);

} // namespace merrowtalk::support
