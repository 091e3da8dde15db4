#pragma once

#include "context/asset_table.hpp"
#include "context/page_scripts.hpp"
#include "context/perfect_hash_builder.hpp"

#include <brotli/encode.h>
#include <cstdint>
#include <map>
#include <memory>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace merrowtalk::testing {

inline std::vector<std::uint8_t> brotli_compress(std::string_view bytes, int quality = 5) {
    std::size_t size = BrotliEncoderMaxCompressedSize(bytes.size());
    std::vector<std::uint8_t> out(size);
    if (!BrotliEncoderCompress(quality, 22, BROTLI_MODE_GENERIC, bytes.size(),
                               reinterpret_cast<const std::uint8_t*>(bytes.data()), &size,
                               out.data())) {
        throw std::runtime_error("brotli compression failed");
    }
    out.resize(size);
    return out;
}

inline std::string as_text(const std::vector<std::uint8_t>& bytes) {
    return std::string(bytes.begin(), bytes.end());
}

// An asset table over memory this object owns, laid out the way the generator lays one out:
// files by key, a global hash per ".js" file, a page entry per ".html" file.
class OwnedAssetTable {
public:
    explicit OwnedAssetTable(const std::map<std::string, std::string>& files, int quality = 5) {
        std::vector<std::string> keys;
        for (const auto& [key, content] : files) {
            keys.push_back(key);
            if (key.ends_with(".js")) {
                global_texts_.push_back(context::sha256_source(content));
            }
            if (key.ends_with(".html")) {
                pages_.push_back(Page{key, {}, {}});
                for (const auto& script : context::inline_scripts(content)) {
                    pages_.back().texts.push_back(context::sha256_source(script));
                }
            }
        }
        auto layout = context::build_perfect_hash(keys);
        if (!layout) {
            throw std::runtime_error(layout.error());
        }
        asset_displacements_ = layout->displacements;
        keys_.reserve(keys.size());
        blobs_.reserve(keys.size());
        for (const std::size_t index : layout->order) {
            keys_.push_back(keys[index]);
            blobs_.push_back(brotli_compress(files.at(keys[index]), quality));
        }
        for (std::size_t i = 0; i < keys_.size(); ++i) {
            entries_.push_back(context::AssetEntry{keys_[i], blobs_[i]});
        }
        for (const auto& text : global_texts_) {
            global_.push_back(context::ScriptHash{context::ScriptHashKind::script, text});
        }
        std::vector<std::string> page_keys;
        for (auto& page : pages_) {
            page_keys.push_back(page.key);
            for (const auto& text : page.texts) {
                page.hashes.push_back(context::ScriptHash{context::ScriptHashKind::script, text});
            }
        }
        auto page_layout = context::build_perfect_hash(page_keys);
        if (!page_layout) {
            throw std::runtime_error(page_layout.error());
        }
        page_displacements_ = page_layout->displacements;
        for (const std::size_t index : page_layout->order) {
            page_entries_.push_back(context::PageEntry{pages_[index].key, pages_[index].hashes});
        }
        table_.assets = {layout->hash_key, asset_displacements_, entries_};
        table_.global_hashes = global_;
        table_.pages = {page_layout->hash_key, page_displacements_, page_entries_};
    }

    OwnedAssetTable(const OwnedAssetTable&) = delete;
    OwnedAssetTable& operator=(const OwnedAssetTable&) = delete;

    const context::AssetTable& table() const { return table_; }

    // Replaces the stored stream of `key` (to damage it).
    void set_stream(std::string_view key, std::vector<std::uint8_t> stream) {
        for (std::size_t i = 0; i < keys_.size(); ++i) {
            if (keys_[i] == key) {
                blobs_[i] = std::move(stream);
                entries_[i].content = blobs_[i];
                return;
            }
        }
        throw std::runtime_error("no such key");
    }

    const std::vector<std::uint8_t>& stream(std::string_view key) const {
        for (std::size_t i = 0; i < keys_.size(); ++i) {
            if (keys_[i] == key) {
                return blobs_[i];
            }
        }
        throw std::runtime_error("no such key");
    }

private:
    struct Page {
        std::string key;
        std::vector<std::string> texts;
        std::vector<context::ScriptHash> hashes;
    };

    std::vector<std::string> keys_;
    std::vector<std::vector<std::uint8_t>> blobs_;
    std::vector<context::AssetEntry> entries_;
    std::vector<context::Displacement> asset_displacements_;
    std::vector<std::string> global_texts_;
    std::vector<context::ScriptHash> global_;
    std::vector<Page> pages_;
    std::vector<context::PageEntry> page_entries_;
    std::vector<context::Displacement> page_displacements_;
    context::AssetTable table_;
};

} // namespace merrowtalk::testing
