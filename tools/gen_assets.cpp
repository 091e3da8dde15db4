// Compiles a web bundle folder into an asset table: NAME.bin (the Brotli streams), NAME.S (which
// places NAME.bin in read-only data) and NAME.cpp (keys, perfect-hash maps and script hashes).
//
// merrowtalk_gen_assets --bundle DIR --name NAME --out OUTDIR [--depfile FILE]

#include "context/page_scripts.hpp"
#include "context/perfect_hash_builder.hpp"

#include <algorithm>
#include <atomic>
#include <brotli/encode.h>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace fs = std::filesystem;
using merrowtalk::context::build_perfect_hash;
using merrowtalk::context::PerfectHashLayout;

namespace {

// The first three must be non-empty once parsing is done. Without a depfile path no depfile is
// written.
struct Options {
    fs::path bundle;
    std::string name;
    fs::path out;
    std::optional<fs::path> depfile;
};

// Filled in stages: walk_bundle sets the key and path, run reads the bytes, and compress_all adds
// the Brotli stream. The position in the asset vector identifies an asset from then on, so the
// vector must not be reordered after the walk.
struct Asset {
    std::string key;
    fs::path path;
    std::string bytes;
    std::string compressed;
};

// Not derived from std::exception, so main catches it separately. The compression workers catch
// only std::exception, so code that they run must report errors without fail; compress returns
// nothing instead.
struct Failure {
    std::string message;
};

// Marked noreturn, so callers need no return or else after it.
[[noreturn]] void fail(const std::string& message) {
    throw Failure{message};
}

// The name becomes part of a linker symbol, a C++ function name and the file names. Only ASCII
// letters, digits and underscores pass, and not a digit in front: "web_1" is accepted, "1web" is
// not.
bool is_identifier(std::string_view s) {
    if (s.empty() || (s[0] >= '0' && s[0] <= '9')) {
        return false;
    }
    return std::all_of(s.begin(), s.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
               c == '_';
    });
}

Options parse_options(int argc, char** argv) {
    Options options;
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        // Every option takes a value, so this check comes before the name is looked at: an unknown
        // option at the end is reported as missing its value. When an option is repeated, the last
        // value wins.
        if (i + 1 >= argc) {
            fail("missing value after " + std::string(arg));
        }
        const std::string value = argv[++i];
        if (arg == "--bundle") {
            options.bundle = value;
        } else if (arg == "--name") {
            options.name = value;
        } else if (arg == "--out") {
            options.out = value;
        } else if (arg == "--depfile") {
            options.depfile = fs::path(value);
        } else {
            fail("unknown option " + std::string(arg));
        }
    }
    // An option given with an empty value counts as absent.
    if (options.bundle.empty() || options.name.empty() || options.out.empty()) {
        fail("usage: merrowtalk_gen_assets --bundle DIR --name NAME --out OUTDIR [--depfile FILE]");
    }
    if (!is_identifier(options.name)) {
        fail("the table name must be a C++ identifier: " + options.name);
    }
    return options;
}

std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        fail("cannot read " + path.string());
    }
    std::error_code ec;
    // The size is taken first and exactly that many bytes must follow, so a file that shrinks in
    // between fails here and is not embedded in part. An empty file passes with zero bytes.
    const auto size = fs::file_size(path, ec);
    if (ec) {
        fail("cannot read " + path.string() + ": " + ec.message());
    }
    std::string bytes(static_cast<std::size_t>(size), '\0');
    in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (in.gcount() != static_cast<std::streamsize>(bytes.size())) {
        fail("cannot read " + path.string());
    }
    return bytes;
}

// Every regular file under the bundle, keyed "/a/b.ext", in byte order of the keys; also every
// folder, which the depfile names so that an added file regenerates the table.
std::vector<Asset> walk_bundle(const fs::path& bundle, std::vector<fs::path>& folders) {
    std::error_code ec;
    if (!fs::is_directory(bundle, ec)) {
        // With an error code the system's reason is added. Without one, the path exists as
        // something else or does not exist.
        fail("cannot read the bundle folder " + bundle.string() +
             (ec ? ": " + ec.message() : ": not a folder"));
    }
    // Absolute paths keep the depfile's entries valid whatever folder the build tool runs in, and
    // give the keys a fixed root to be cut from.
    const fs::path root = fs::absolute(bundle, ec);
    if (ec) {
        fail("cannot read the bundle folder " + bundle.string() + ": " + ec.message());
    }
    folders.push_back(root);
    std::vector<Asset> assets;
    fs::recursive_directory_iterator it(root, ec);
    if (ec) {
        fail("cannot read the bundle folder " + bundle.string() + ": " + ec.message());
    }
    for (const fs::recursive_directory_iterator end; it != end; it.increment(ec)) {
        if (ec) {
            fail("cannot read the bundle folder " + bundle.string() + ": " + ec.message());
        }
        const fs::directory_entry& entry = *it;
        // The test follows links but the iterator does not enter linked folders, so a link to a
        // folder is recorded while its contents are not walked. A link to a regular file is taken
        // as an asset.
        if (entry.is_directory(ec)) {
            folders.push_back(entry.path());
        } else if (entry.is_regular_file(ec)) {
            // With the root /w/site, the file /w/site/js/app.js gets the key "/js/app.js".
            const std::string relative = entry.path().lexically_relative(root).generic_string();
            assets.push_back(Asset{"/" + relative, entry.path(), {}, {}});
        }
    }
    // The file system returns entries in no fixed order. Sorting makes the same bundle give the
    // same tables on each run.
    std::sort(assets.begin(), assets.end(),
              [](const Asset& a, const Asset& b) { return a.key < b.key; });
    std::sort(folders.begin(), folders.end());
    return assets;
}

// The length is compared first, because the subtraction would wrap round for a text shorter than
// the suffix. Case counts here, unlike in lower_extension.
bool ends_with(std::string_view s, std::string_view suffix) {
    return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

// Returns the extension with its dot: "/img/Logo.PNG" gives ".png". A dot before the last slash
// belongs to a folder, so "/a.b/readme" gives an empty string.
std::string lower_extension(std::string_view key) {
    const std::size_t dot = key.rfind('.');
    const std::size_t slash = key.rfind('/');
    if (dot == std::string_view::npos || (slash != std::string_view::npos && dot < slash)) {
        return {};
    }
    std::string ext(key.substr(dot));
    std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) {
        return static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    });
    return ext;
}

// Quality 11 is slow (about 1 MB/s); the best ratio matters most for the many small text files,
// so files over 512 KiB get quality 9 with the widest standard window, and formats that are
// compressed already get quality 5. A bundle of some 80 MB then compiles in seconds.
struct Setting {
    int quality;
    // The base-2 logarithm of the window size: 22 is about 4 MiB and 24 about 16 MiB.
    int lgwin;
    BrotliEncoderMode mode;
};

Setting compression_setting(const Asset& asset) {
    static const std::vector<std::string_view> compressed_formats{
        ".png", ".jpg", ".jpeg", ".gif",  ".webp", ".avif", ".woff2", ".woff",  ".ogg",
        ".oga", ".mp3", ".mp4",  ".webm", ".gz",   ".br",   ".zip",   ".tflite"};
    const std::string ext = lower_extension(asset.key);
    const bool font = ext == ".ttf" || ext == ".otf";
    const BrotliEncoderMode mode = font ? BROTLI_MODE_FONT : BROTLI_MODE_GENERIC;
    // Checked before the size, so a large image or video gets the quick setting too.
    if (std::find(compressed_formats.begin(), compressed_formats.end(), ext) !=
        compressed_formats.end()) {
        return {5, 22, mode};
    }
    // The limit is 524288 bytes, and a file of exactly that size still gets quality 11.
    if (asset.bytes.size() > (512u << 10)) {
        return {9, 24, mode};
    }
    return {11, 22, mode};
}

std::optional<std::string> compress(const Asset& asset) {
    const Setting setting = compression_setting(asset);
    // Goes in as the room available and comes back as the length of the stream, which is why the
    // buffer is cut to it at the end.
    std::size_t size = BrotliEncoderMaxCompressedSize(asset.bytes.size());
    // The library returns 0 when it cannot state a bound. The substitute adds a quarter and 1024
    // bytes, so 4000 bytes get 6024. Should the room be too small, the encoder reports failure and
    // the result is empty.
    if (size == 0) {
        size = asset.bytes.size() + (asset.bytes.size() >> 2) + 1024;
    }
    std::string out(size, '\0');
    if (BrotliEncoderCompress(setting.quality, setting.lgwin, setting.mode, asset.bytes.size(),
                              reinterpret_cast<const std::uint8_t*>(asset.bytes.data()), &size,
                              reinterpret_cast<std::uint8_t*>(out.data())) != BROTLI_TRUE) {
        return std::nullopt;
    }
    out.resize(size);
    return out;
}

void compress_all(std::vector<Asset>& assets) {
    // Largest first, so no big file starts last while the other threads idle.
    std::vector<std::size_t> order(assets.size());
    // Indices are sorted and the assets stay where they are, because their key order is needed
    // later.
    for (std::size_t i = 0; i < order.size(); ++i) {
        order[i] = i;
    }
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
        return assets[a].bytes.size() > assets[b].bytes.size();
    });
    // Each increment hands out a position once, so every asset is touched by a single thread and
    // needs no lock. Only the error text is shared for writing, and the mutex guards it.
    std::atomic<std::size_t> next{0};
    std::mutex mutex;
    std::string error;
    auto work = [&] {
        try {
            for (std::size_t n = next++; n < order.size(); n = next++) {
                Asset& asset = assets[order[n]];
                auto compressed = compress(asset);
                if (!compressed) {
                    // This worker stops, while the others go on with the remaining assets. If
                    // several fail, the last message written is the one reported.
                    std::lock_guard lock(mutex);
                    error = "cannot compress " + asset.path.string();
                    return;
                }
                asset.compressed = std::move(*compressed);
            }
        } catch (const std::exception& e) {
            // An exception that left a thread's function would end the whole program, so it is
            // turned into the shared message.
            std::lock_guard lock(mutex);
            error = e.what();
        }
    };
    // hardware_concurrency may return 0, which still has to give one worker. The upper limit is
    // 16.
    const unsigned count = std::max(1u, std::min(std::thread::hardware_concurrency(), 16u));
    std::vector<std::thread> threads;
    // Starts at 1 because the calling thread works as well: a count of 8 starts seven threads.
    for (unsigned i = 1; i < count; ++i) {
        threads.emplace_back(work);
    }
    work();
    for (auto& thread : threads) {
        thread.join();
    }
    // Checked after all joins, when the text can be read without the lock. Failing earlier would
    // destroy threads that are still joinable, which ends the program.
    if (!error.empty()) {
        fail(error);
    }
}

// A C++ string literal of the bytes, with everything outside printable ASCII escaped.
std::string cpp_literal(std::string_view bytes) {
    std::string out = "std::string_view(\"";
    for (const char c : bytes) {
        const auto b = static_cast<unsigned char>(c);
        // The question mark is escaped as well, so that no pair of them can start a trigraph.
        if (b >= 0x20 && b < 0x7f && c != '"' && c != '\\' && c != '?') {
            out += c;
        } else {
            char escape[8];
            // Octal escapes end after three digits, so a digit that follows in the text stays
            // separate; a hex escape would swallow it. The byte 0xC3 becomes \303.
            std::snprintf(escape, sizeof escape, "\\%03o", b);
            out += escape;
        }
    }
    // The length is written out so that a zero byte inside the text does not end the view.
    out += "\", " + std::to_string(bytes.size()) + ")";
    return out;
}

std::string hex64(std::uint64_t v) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "0x%016llxULL", static_cast<unsigned long long>(v));
    return buf;
}

// Returns nothing for an empty layout, because C++ has no arrays of length zero. The generated
// function then has to use span_of with the same emptiness test, or it would name an array that
// does not exist.
std::string displacement_array(std::string_view name, const PerfectHashLayout& layout) {
    if (layout.displacements.empty()) {
        return {};
    }
    std::string out = "constinit const Displacement " + std::string(name) + "[] = {";
    for (std::size_t i = 0; i < layout.displacements.size(); ++i) {
        // Six pairs to a line; the first of each line brings the line break.
        out += (i % 6 == 0) ? "\n    " : " ";
        out += "{" + std::to_string(layout.displacements[i].d1) + "u, " +
               std::to_string(layout.displacements[i].d2) + "u},";
    }
    return out + "\n};\n";
}

// Gives either the array's name, which converts to a span, or an empty span of the right type.
std::string span_of(std::string_view type, std::string_view array, bool empty) {
    return empty ? "std::span<const " + std::string(type) + ">()" : std::string(array);
}

void write_whole(const fs::path& path, const std::string& content) {
    // The temporary lies beside the target, so the rename stays within one file system and
    // replaces the file in one step. If writing fails, the earlier file is still whole.
    fs::path temporary = path;
    temporary += ".tmp";
    {
        std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
        out.write(content.data(), static_cast<std::streamsize>(content.size()));
        // Flushing brings write errors out before the check. The enclosing block then closes the
        // file before it is renamed.
        out.flush();
        if (!out) {
            fail("cannot write " + temporary.string());
        }
    }
    std::error_code ec;
    fs::rename(temporary, path, ec);
    if (ec) {
        fail("cannot replace " + path.string() + ": " + ec.message());
    }
}

std::string depfile_escape(const std::string& path) {
    std::string out;
    for (const char c : path) {
        if (c == ' ' || c == '#' || c == '\\') {
            out += '\\';
        } else if (c == '$') {
            out += '$';
        }
        out += c;
    }
    return out;
}

std::string assembly_quote(const std::string& path) {
    std::string out = "\"";
    for (const char c : path) {
        if (c == '"' || c == '\\') {
            out += '\\';
        }
        out += c;
    }
    return out + "\"";
}

struct Page {
    std::string key;
    // Empty for a page without inline scripts; no array is generated for it then.
    std::vector<std::string> hashes;
};

// Everything is read, compressed and hashed before the first file is written, so an unreadable or
// uncompressible asset leaves earlier output untouched.
int run(const Options& options) {
    std::vector<fs::path> folders;
    std::vector<Asset> assets = walk_bundle(options.bundle, folders);
    for (auto& asset : assets) {
        asset.bytes = read_file(asset.path);
    }
    compress_all(assets);

    std::vector<std::string> global_hashes;
    std::vector<Page> pages;
    for (const auto& asset : assets) {
        // A script file is hashed whole, and its hash applies to all pages. The hash is taken over
        // the original bytes, not the compressed ones.
        if (ends_with(asset.key, ".js")) {
            global_hashes.push_back(merrowtalk::context::sha256_source(asset.bytes));
        }
        if (ends_with(asset.key, ".html")) {
            Page page{asset.key, {}};
            // Inline scripts are hashed one by one and stay with their own page.
            for (const auto& script : merrowtalk::context::inline_scripts(asset.bytes)) {
                page.hashes.push_back(merrowtalk::context::sha256_source(script));
            }
            pages.push_back(std::move(page));
        }
    }

    // Keys are listed in the order of the assets, so the indices in the layout's order can be used
    // directly on the asset vector. The page keys below match the pages in the same way.
    std::vector<std::string> asset_keys;
    asset_keys.reserve(assets.size());
    for (const auto& asset : assets) {
        asset_keys.push_back(asset.key);
    }
    std::vector<std::string> page_keys;
    page_keys.reserve(pages.size());
    for (const auto& page : pages) {
        page_keys.push_back(page.key);
    }
    auto asset_layout = build_perfect_hash(asset_keys);
    if (!asset_layout) {
        fail("asset map: " + asset_layout.error());
    }
    auto page_layout = build_perfect_hash(page_keys);
    if (!page_layout) {
        fail("page map: " + page_layout.error());
    }

    // The assembly file defines this symbol and the C++ file declares it, so both must use the
    // same text. The name "web" gives merrowtalk_assets_web_data.
    const std::string symbol = "merrowtalk_assets_" + options.name + "_data";
    std::error_code ec;
    fs::create_directories(options.out, ec);
    if (ec) {
        fail("cannot create " + options.out.string() + ": " + ec.message());
    }
    // The path of the .bin file is written into the assembly file, and an absolute one does not
    // depend on where the assembler is started.
    const fs::path out_dir = fs::absolute(options.out);
    const fs::path bin_path = out_dir / (options.name + ".bin");
    const fs::path asm_path = out_dir / (options.name + ".S");
    const fs::path cpp_path = out_dir / (options.name + ".cpp");

    // The blob holds the streams in table order, so iterating the table reads it front to back.
    std::string blob;
    // Indexed by asset and not by place in the table. With streams of 10 and 30 bytes and the
    // order 1, 0, asset 1 starts at 0 and asset 0 at 30.
    std::vector<std::size_t> offsets(assets.size());
    for (const std::size_t index : asset_layout->order) {
        offsets[index] = blob.size();
        blob += assets[index].compressed;
    }
    // An empty bundle still gets one zero byte, because the generated array declaration needs a
    // length of at least 1.
    const std::size_t blob_size = std::max<std::size_t>(blob.size(), 1);
    blob.resize(blob_size, '\0');
    write_whole(bin_path, blob);

    std::ostringstream s;
    // The symbol is hidden, so it is not exported from the linked binary. The last section tells
    // the linker that this object needs no executable stack.
    s << "    .section .rodata." << symbol << ",\"a\",@progbits\n"
      << "    .globl " << symbol << "\n"
      << "    .hidden " << symbol << "\n"
      << "    .type " << symbol << ", @object\n"
      << "    .balign 16\n"
      << symbol << ":\n"
      << "    .incbin " << assembly_quote(bin_path.string()) << "\n"
      << "    .size " << symbol << ", . - " << symbol << "\n"
      << "    .section .note.GNU-stack,\"\",@progbits\n";
    write_whole(asm_path, s.str());

    std::ostringstream c;
    // The declared array length is that of the blob just written, so the two files have to come
    // from the same run.
    c << "// Generated by merrowtalk_gen_assets from the bundle folder; edits are overwritten.\n"
      << "#include <cstdint>\n#include <span>\n#include <string_view>\n\n"
      << "#include \"context/asset_table.hpp\"\n\n"
      << "extern \"C\" const std::uint8_t " << symbol << "[" << blob_size << "];\n\n"
      << "namespace {\n\n"
      << "using merrowtalk::context::AssetEntry;\n"
      << "using merrowtalk::context::Displacement;\n"
      << "using merrowtalk::context::PageEntry;\n"
      << "using merrowtalk::context::ScriptHash;\n"
      << "using merrowtalk::context::ScriptHashKind;\n"
      << "using Bytes = std::span<const std::uint8_t>;\n\n"
      << "constexpr const std::uint8_t* data = " << symbol << ";\n\n";
    if (!assets.empty()) {
        c << "constinit const AssetEntry asset_entries[] = {\n";
        // Entries follow the layout's order, because the hash yields a place in this order.
        // Writing them in key order would make lookups hit the wrong entry.
        for (const std::size_t index : asset_layout->order) {
            c << "    {" << cpp_literal(assets[index].key) << ", Bytes(data + " << offsets[index]
              << ", " << assets[index].compressed.size() << ")},\n";
        }
        c << "};\n";
    }
    c << displacement_array("asset_displacements", *asset_layout);
    if (!global_hashes.empty()) {
        c << "constinit const ScriptHash global_hashes[] = {\n";
        for (const auto& hash : global_hashes) {
            c << "    {ScriptHashKind::script, " << cpp_literal(hash) << "},\n";
        }
        c << "};\n";
    }
    // The array's number is the page's index in pages. Pages without hashes are skipped, so the
    // numbers can have gaps.
    for (std::size_t i = 0; i < pages.size(); ++i) {
        if (pages[i].hashes.empty()) {
            continue;
        }
        c << "constinit const ScriptHash page_hashes_" << i << "[] = {\n";
        for (const auto& hash : pages[i].hashes) {
            c << "    {ScriptHashKind::script, " << cpp_literal(hash) << "},\n";
        }
        c << "};\n";
    }
    if (!pages.empty()) {
        c << "constinit const PageEntry page_entries[] = {\n";
        // The order decides where an entry stands, but the hash array is still named by the
        // original index, as it was numbered above.
        for (const std::size_t index : page_layout->order) {
            c << "    {" << cpp_literal(pages[index].key) << ", "
              << span_of("ScriptHash", "page_hashes_" + std::to_string(index),
                         pages[index].hashes.empty())
              << "},\n";
        }
        c << "};\n";
    }
    c << displacement_array("page_displacements", *page_layout);
    // The emptiness tests in this function repeat those used when the arrays were written, so each
    // name it uses has been defined.
    c << "\n} // namespace\n\n"
      << "namespace merrowtalk::assets {\n\n"
      << "context::AssetTable " << options.name << "() {\n"
      << "    context::AssetTable table;\n"
      << "    table.assets.hash_key = " << hex64(asset_layout->hash_key) << ";\n"
      << "    table.assets.displacements = "
      << span_of("Displacement", "asset_displacements", asset_layout->displacements.empty())
      << ";\n"
      << "    table.assets.entries = " << span_of("AssetEntry", "asset_entries", assets.empty())
      << ";\n"
      << "    table.global_hashes = "
      << span_of("ScriptHash", "global_hashes", global_hashes.empty()) << ";\n"
      << "    table.pages.hash_key = " << hex64(page_layout->hash_key) << ";\n"
      << "    table.pages.displacements = "
      << span_of("Displacement", "page_displacements", page_layout->displacements.empty()) << ";\n"
      << "    table.pages.entries = " << span_of("PageEntry", "page_entries", pages.empty())
      << ";\n"
      << "    return table;\n"
      << "}\n\n"
      << "} // namespace merrowtalk::assets\n";
    // Written after the .bin and .S files. It is the depfile's target, so its time stamp stands
    // for all three, and a failure in the earlier two leaves it as it was.
    write_whole(cpp_path, c.str());

    if (options.depfile) {
        // The rule has one target, followed by each folder and file on a continued line of its
        // own. A changed file triggers a new run through its own entry.
        std::string dep = depfile_escape(cpp_path.string()) + ":";
        for (const auto& folder : folders) {
            dep += " \\\n  " + depfile_escape(folder.string());
        }
        for (const auto& asset : assets) {
            dep += " \\\n  " + depfile_escape(asset.path.string());
        }
        dep += "\n";
        write_whole(*options.depfile, dep);
    }
    return 0;
}

} // namespace

// Parsing sits inside the try block, so wrong usage is reported like any other failure. Both
// handlers fall through to the return of 1.
int main(int argc, char** argv) {
    try {
        return run(parse_options(argc, argv));
    } catch (const Failure& failure) {
        std::cerr << "merrowtalk_gen_assets: " << failure.message << "\n";
    } catch (const std::exception& e) {
        std::cerr << "merrowtalk_gen_assets: " << e.what() << "\n";
    }
    return 1;
}
