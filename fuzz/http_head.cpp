// The request-head reader: the first bytes a local client sends the asset server.
#include "net/http_head.hpp"

#include "fuzz_support.hpp"

using namespace merrowtalk::net;
using merrowtalk::fuzz::expect;

// Parses arbitrary bytes as a request head and, when a complete one is found, checks its bounds
// and fields, then parses that prefix alone and compares. The same bytes also go through the list
// splitter, whatever the head's outcome was. A broken promise aborts in expect, which ends the run
// at that input.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view bytes = merrowtalk::fuzz::as_text(data, size);
    const HeadRead read = read_request_head(bytes);
    if (read.outcome == HeadRead::Outcome::complete) {
        expect(read.length > 0 && read.length <= bytes.size() && read.length <= max_head_size,
               "a complete head lies within the input and the size limit");
        expect(!read.head.method.empty() && !read.head.target.empty(),
               "a complete head has a method and a target");
        expect(read.head.fields.size() <= max_fields, "no more fields than allowed");
        for (const auto& field : read.head.fields) {
            // Lowering a name that is already lower case changes nothing, so equality here means
            // no capital was left in it.
            expect(!field.name.empty() && field.name == lower_ascii(field.name),
                   "field names are lower case");
            expect(trim_ows(field.value) == field.value, "field values are trimmed");
        }
        // What follows the head is a body or the next request: it never changes the head.
        const HeadRead alone = read_request_head(bytes.substr(0, read.length));
        // For example, a 40-byte head followed by 10 more bytes must give length 40 again from
        // those 40 bytes alone, with as many fields.
        expect(alone.outcome == HeadRead::Outcome::complete && alone.length == read.length &&
                   alone.head.fields.size() == read.head.fields.size(),
               "the head reads the same without what follows it");
        (void)read.head.has_token("connection", "close");
        (void)read.head.values("host");
    } else {
        expect(read.length == 0, "only a complete head has a length");
    }
    // Empty elements must be dropped by the splitter, not returned as empty views.
    for (const std::string_view element : list_elements(bytes)) {
        expect(!element.empty() && trim_ows(element) == element, "list elements are trimmed");
    }
    return 0;
}
