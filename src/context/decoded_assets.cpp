#include "context/decoded_assets.hpp"

#include "support/guarded.hpp"
#include "support/log.hpp"
#include "support/thread.hpp"

#include <algorithm>
#include <atomic>
#include <brotli/decode.h>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <functional>
#include <list>
#include <mutex>
#include <new>
#include <sys/mman.h>
#include <utility>

namespace merrowtalk::context {
namespace {

// A decoding writes into blocks of this size, and a thread decodes one block before it takes its
// next turn: short enough that no decoding holds a thread for long.
constexpr std::size_t block_size = 256 * 1024;
// How far a decoding runs ahead of its reader, so that the next piece is ready while the socket
// takes this one.
constexpr std::uint64_t lookahead = 2 * block_size;

// Memory straight from the kernel and back to it when freed: a decoding's memory leaves the
// process with it, rather than staying in the allocator's pools for the next.
void* map_memory(std::size_t size) {
    void* p = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    return p == MAP_FAILED ? nullptr : p;
}

class Block {
public:
    Block() : data_(static_cast<std::uint8_t*>(map_memory(block_size))) {
        if (data_ == nullptr) {
            throw std::bad_alloc();
        }
    }
    ~Block() { ::munmap(data_, block_size); }
    Block(const Block&) = delete;
    Block& operator=(const Block&) = delete;

    std::uint8_t* data() const { return data_; }

private:
    std::uint8_t* data_;
};

// The decoder's own allocations: its window (up to the stream's size) mapped, the rest from the
// heap; a header before each says which. `opaque` counts the bytes that decoders hold.
struct alignas(16) AllocationHeader {
    std::size_t size = 0;
    bool mapped = false;
};
constexpr std::size_t mapped_from = 64 * 1024;

void* decoder_alloc(void* opaque, std::size_t size) {
    const std::size_t total = size + sizeof(AllocationHeader);
    const bool mapped = total >= mapped_from;
    void* memory = mapped ? map_memory(total) : std::malloc(total);
    if (memory == nullptr) {
        return nullptr;
    }
    static_cast<std::atomic<std::size_t>*>(opaque)->fetch_add(total);
    auto* header = new (memory) AllocationHeader{total, mapped};
    return header + 1;
}

void decoder_free(void* opaque, void* address) {
    if (address == nullptr) {
        return;
    }
    auto* header = static_cast<AllocationHeader*>(address) - 1;
    static_cast<std::atomic<std::size_t>*>(opaque)->fetch_sub(header->size);
    if (header->mapped) {
        ::munmap(header, header->size);
    } else {
        std::free(header);
    }
}

struct DecoderDeleter {
    void operator()(BrotliDecoderState* state) const { BrotliDecoderDestroyInstance(state); }
};

// The entry's place in `entries`, or none for an entry of another table.
std::optional<std::size_t> index_of(std::span<const AssetEntry> entries, const AssetEntry& entry) {
    const std::less<> before;
    if (entries.empty() || before(&entry, entries.data()) ||
        !before(&entry, entries.data() + entries.size())) {
        return std::nullopt;
    }
    return static_cast<std::size_t>(&entry - entries.data());
}

} // namespace

struct DecodedAssets::Decoding {
    // A look runs to the stream's end whatever its readers do; a reading decoding runs only as
    // far as its readers want.
    enum class Kind { look, reading };
    enum class State { waiting_turn, decoding, complete, failed };

    Decoding(std::size_t i, Kind k, bool keeping) : index(i), kind(k), keep(keeping) {}

    std::size_t index;
    Kind kind;
    // Keeps what it decodes; a look that only tells the facts reuses one block.
    bool keep;
    State state = State::waiting_turn;
    std::vector<std::shared_ptr<Block>> blocks;
    std::uint64_t produced = 0;
    // Owned by the thread that steps the decoding, while it does.
    std::unique_ptr<BrotliDecoderState, DecoderDeleter> decoder;
    const std::uint8_t* next_in = nullptr;
    std::size_t avail_in = 0;
    bool stepping = false;
    bool queued = false;
    // How far its readers want it to go.
    std::uint64_t wanted = 0;
    std::size_t readers = 0;
    // Readers waiting for bytes; waits for the end of a look.
    std::vector<std::pair<const Reader*, Wake>> waiting;
    std::vector<std::pair<std::uint64_t, Wake>> watchers;
    // Its place among the cached copies, once complete.
    bool cached = false;
    std::list<std::shared_ptr<Decoding>>::iterator place;
};

struct DecodedAssets::Core {
    using Decoding = DecodedAssets::Decoding;
    using State = Decoding::State;
    using Kind = Decoding::Kind;

    struct Slot {
        std::optional<Facts> facts;
        bool keep_whole = false;
        // The look under way.
        std::shared_ptr<Decoding> look;
        // The whole content, kept for good.
        std::shared_ptr<Decoding> whole;
        // The decoding for readers, under way or complete, while anyone holds it.
        std::weak_ptr<Decoding> alive;
    };

    Core(std::span<const AssetEntry> e, Options o)
        : entries(e), options(std::move(o)), slots(e.size()) {
        for (std::size_t i = 0; i < entries.size(); ++i) {
            slots[i].keep_whole = options.keep_whole && options.keep_whole(entries[i].key);
        }
    }

    std::span<const AssetEntry> entries;
    Options options;
    mutable std::mutex mutex;
    std::condition_variable work;
    bool stopping = false;
    std::vector<Slot> slots;
    // Complete copies, most recently read first.
    std::list<std::shared_ptr<Decoding>> recent;
    std::size_t cached_bytes = 0;
    // What decodings under way keep, and what their decoders hold (their windows mostly).
    std::size_t live_bytes = 0;
    std::atomic<std::size_t> decoder_bytes{0};
    // Reading decodings that hold a decoder.
    std::size_t under_way = 0;
    std::deque<std::shared_ptr<Decoding>> looks;
    std::deque<std::shared_ptr<Decoding>> steps;
    std::deque<std::weak_ptr<Decoding>> turns;
    std::uint64_t last_watch = 0;
    // Threads decoding with the lock released.
    std::size_t stepping = 0;
    std::vector<support::Thread> threads;

    // The body of each decoding thread. Looks come first, as answers wait on them before they can
    // begin; each runs to its end on the thread that took it, so that no more of them are under
    // way than there are threads. Reading decodings take turns, a block each.
    void run() {
        std::unique_lock lock(mutex);
        for (;;) {
            work.wait(lock, [this] { return stopping || !looks.empty() || !steps.empty(); });
            if (stopping) {
                return;
            }
            if (!looks.empty()) {
                const std::shared_ptr<Decoding> look = std::move(looks.front());
                looks.pop_front();
                while (!stopping && look->state == State::decoding) {
                    step(look, lock);
                }
                continue;
            }
            const std::shared_ptr<Decoding> decoding = std::move(steps.front());
            steps.pop_front();
            decoding->queued = false;
            if (decoding->state == State::decoding && decoding->wanted > decoding->produced) {
                step(decoding, lock);
            }
            schedule(decoding);
        }
    }

    // Decodes one block with `lock` released.
    void step(const std::shared_ptr<Decoding>& d, std::unique_lock<std::mutex>& lock) {
        d->stepping = true;
        ++stepping;
        const auto within = static_cast<std::size_t>(d->produced % block_size);
        const bool fresh =
            d->keep ? d->produced == d->blocks.size() * block_size : d->blocks.empty();
        std::shared_ptr<Block> block = fresh ? nullptr : d->blocks.back();
        lock.unlock();
        BrotliDecoderResult result = BROTLI_DECODER_RESULT_ERROR;
        bool out_of_memory = false;
        std::size_t made = 0;
        try {
            if (fresh) {
                block = std::make_shared<Block>();
            }
            std::uint8_t* out = block->data() + within;
            std::size_t avail_out = block_size - within;
            result = BrotliDecoderDecompressStream(d->decoder.get(), &d->avail_in, &d->next_in,
                                                   &avail_out, &out, nullptr);
            made = block_size - within - avail_out;
            out_of_memory = result == BROTLI_DECODER_RESULT_ERROR &&
                            BrotliDecoderGetErrorCode(d->decoder.get()) <=
                                BROTLI_DECODER_ERROR_ALLOC_CONTEXT_MODES;
        } catch (const std::bad_alloc&) {
            out_of_memory = true;
        }
        lock.lock();
        d->stepping = false;
        --stepping;
        if (fresh && block) {
            d->blocks.push_back(std::move(block));
        }
        d->produced += made;
        if (d->keep) {
            live_bytes += made;
        }
        if (result == BROTLI_DECODER_RESULT_SUCCESS) {
            if (d->avail_in == 0) {
                finish(d);
            } else {
                fail(d, true);
            }
        } else if (result != BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) {
            // All the input was given: one that wants more is cut short.
            fail(d, !out_of_memory);
        } else {
            wake(d->waiting);
        }
        if (d->kind == Kind::reading && d->readers == 0 && d->state == State::decoding) {
            drop(d);
        }
        trim();
    }

    // Lets a decoding waiting for its turn begin.
    void start(const std::shared_ptr<Decoding>& d) {
        const AssetEntry& entry = entries[d->index];
        d->decoder.reset(BrotliDecoderCreateInstance(decoder_alloc, decoder_free, &decoder_bytes));
        if (!d->decoder) {
            fail(d, false);
            return;
        }
        d->next_in = entry.content.data();
        d->avail_in = entry.content.size();
        d->state = State::decoding;
        if (d->kind == Kind::look) {
            looks.push_back(d);
            work.notify_one();
            return;
        }
        ++under_way;
        schedule(d);
    }

    void schedule(const std::shared_ptr<Decoding>& d) {
        if (d->kind == Kind::reading && d->state == State::decoding && !d->queued && !d->stepping &&
            d->readers > 0 && d->wanted > d->produced) {
            d->queued = true;
            steps.push_back(d);
            work.notify_one();
        }
    }

    // Gives waiting decodings their turns while there is room.
    void admit() {
        while (under_way < options.decodings && !turns.empty()) {
            const std::shared_ptr<Decoding> d = turns.front().lock();
            turns.pop_front();
            if (d && d->state == State::waiting_turn && d->readers > 0) {
                start(d);
            }
        }
    }

    // Ends a decoding that holds a decoder, freeing what it no longer needs.
    void end(const std::shared_ptr<Decoding>& d, State state) {
        d->decoder.reset();
        if (d->keep) {
            live_bytes -= d->produced;
        }
        d->state = state;
        if (d->kind == Kind::reading) {
            --under_way;
            admit();
        } else {
            slots[d->index].look.reset();
        }
    }

    void finish(const std::shared_ptr<Decoding>& d) {
        Slot& slot = slots[d->index];
        if (d->kind == Kind::reading && d->produced != slot.facts.value_or(Facts{}).size) {
            fail(d, true);
            return;
        }
        end(d, State::complete);
        slot.facts = Facts{true, d->produced};
        if (d->kind == Kind::reading) {
            recent.push_front(d);
            d->cached = true;
            d->place = recent.begin();
            cached_bytes += d->produced;
        } else if (d->keep) {
            slot.whole = d;
        } else {
            d->blocks.clear();
        }
        wake(d->waiting);
        wake(d->watchers);
    }

    // A decoding that cannot go on; a stream that does not decode is damaged for good.
    void fail(const std::shared_ptr<Decoding>& d, bool damaged) {
        Slot& slot = slots[d->index];
        if (d->state == State::decoding) {
            end(d, State::failed);
        }
        d->state = State::failed;
        d->blocks.clear();
        if (damaged) {
            slot.facts = Facts{false, 0};
            support::log_line(support::LogTopic::localhost, "the asset {} does not decode",
                              entries[d->index].key);
        }
        if (slot.alive.lock() == d) {
            slot.alive.reset();
        }
        wake(d->waiting);
        wake(d->watchers);
    }

    // A reading decoding whose readers have all gone: what it made goes with them.
    void drop(const std::shared_ptr<Decoding>& d) {
        if (d->state == State::decoding) {
            end(d, State::failed);
        }
        d->state = State::failed;
        d->blocks.clear();
        if (slots[d->index].alive.lock() == d) {
            slots[d->index].alive.reset();
        }
    }

    // Lets the least recently read copies go while the cache and the decodings under way hold
    // more than the capacity; the most recent stays, whatever its size.
    void trim() {
        while (cached_bytes + live_bytes + decoder_bytes.load() > options.cache_bytes &&
               recent.size() > 1) {
            const std::shared_ptr<Decoding>& oldest = recent.back();
            oldest->cached = false;
            cached_bytes -= oldest->produced;
            recent.pop_back();
        }
    }

    template <class Key>
    static void wake(std::vector<std::pair<Key, Wake>>& waiting) {
        auto woken = std::move(waiting);
        waiting.clear();
        for (auto& [key, wake] : woken) {
            support::guarded("an asset reader's wake", wake, support::LogTopic::localhost);
        }
    }
};

namespace {

// A wait for the end of a look: dropping it stops the wait.
class Watch {
public:
    Watch(std::shared_ptr<DecodedAssets::Core> core,
          std::shared_ptr<DecodedAssets::Decoding> decoding, std::uint64_t id)
        : core_(std::move(core)), decoding_(std::move(decoding)), id_(id) {}
    ~Watch() {
        const std::lock_guard lock(core_->mutex);
        std::erase_if(decoding_->watchers,
                      [this](const auto& watcher) { return watcher.first == id_; });
    }
    Watch(const Watch&) = delete;
    Watch& operator=(const Watch&) = delete;

private:
    std::shared_ptr<DecodedAssets::Core> core_;
    std::shared_ptr<DecodedAssets::Decoding> decoding_;
    std::uint64_t id_;
};

} // namespace

DecodedAssets::Reader::Reader(std::shared_ptr<Core> core, std::shared_ptr<Decoding> decoding,
                              std::uint64_t first, std::uint64_t end)
    : core_(std::move(core)), decoding_(std::move(decoding)), first_(first), end_(end) {}

DecodedAssets::Reader::~Reader() {
    const std::lock_guard lock(core_->mutex);
    Decoding& d = *decoding_;
    --d.readers;
    std::erase_if(d.waiting, [this](const auto& waiter) { return waiter.first == this; });
    if (d.kind == Decoding::Kind::reading && d.readers == 0 && !d.stepping &&
        (d.state == Decoding::State::decoding || d.state == Decoding::State::waiting_turn)) {
        core_->drop(decoding_);
    }
}

DecodedAssets::Reader::Next DecodedAssets::Reader::next(std::uint64_t offset, Wake wake) {
    const std::lock_guard lock(core_->mutex);
    Decoding& d = *decoding_;
    if (offset < first_ || offset >= end_) {
        return {Outcome::failed, {}};
    }
    if (d.kind == Decoding::Kind::reading &&
        (d.state == Decoding::State::decoding || d.state == Decoding::State::waiting_turn)) {
        d.wanted = std::max(d.wanted, std::min(end_, offset + lookahead));
        core_->schedule(decoding_);
    }
    if (d.state != Decoding::State::failed && offset < d.produced) {
        const std::shared_ptr<Block>& block =
            d.blocks[static_cast<std::size_t>(offset / block_size)];
        const auto within = static_cast<std::size_t>(offset % block_size);
        const auto length = static_cast<std::size_t>(
            std::min({d.produced - offset, std::uint64_t{block_size - within}, end_ - offset}));
        return {Outcome::ready,
                {block, std::span<const std::uint8_t>(block->data() + within, length)}};
    }
    if (d.state == Decoding::State::complete || d.state == Decoding::State::failed) {
        return {Outcome::failed, {}};
    }
    std::erase_if(d.waiting, [this](const auto& waiter) { return waiter.first == this; });
    d.waiting.emplace_back(this, std::move(wake));
    return {Outcome::waiting, {}};
}

DecodedAssets::DecodedAssets(std::span<const AssetEntry> entries, Options options)
    : core_(std::make_shared<Core>(entries, std::move(options))) {
    const unsigned count = std::max(1u, core_->options.threads);
    for (unsigned i = 0; i < count; ++i) {
        core_->threads.push_back(support::start_thread(
            "asset-decode", [core = core_.get()] { core->run(); }, support::LogTopic::localhost));
    }
}

DecodedAssets::~DecodedAssets() {
    {
        const std::lock_guard lock(core_->mutex);
        core_->stopping = true;
    }
    core_->work.notify_all();
    for (support::Thread& thread : core_->threads) {
        thread.join();
    }
}

std::optional<DecodedAssets::Facts> DecodedAssets::facts(const AssetEntry& entry) const {
    const auto index = index_of(core_->entries, entry);
    if (!index) {
        return Facts{};
    }
    const std::lock_guard lock(core_->mutex);
    return core_->slots[*index].facts;
}

DecodedAssets::Subscription DecodedAssets::when_looked_at(const AssetEntry& entry, Wake wake) {
    const auto index = index_of(core_->entries, entry);
    const std::lock_guard lock(core_->mutex);
    if (!index) {
        wake();
        return {};
    }
    Core::Slot& slot = core_->slots[*index];
    if (slot.facts && (!slot.facts->sound || !slot.keep_whole || slot.whole)) {
        wake();
        return {};
    }
    if (!slot.look) {
        slot.look = std::make_shared<Decoding>(*index, Decoding::Kind::look, slot.keep_whole);
        core_->start(slot.look);
    }
    // Starting can fail at once (no memory for a decoder); that woke whoever waited already.
    if (!slot.look) {
        wake();
        return {};
    }
    const std::uint64_t id = ++core_->last_watch;
    slot.look->watchers.emplace_back(id, std::move(wake));
    return std::make_shared<Watch>(core_, slot.look, id);
}

std::optional<std::vector<std::uint8_t>> DecodedAssets::kept_whole(const AssetEntry& entry) const {
    const auto index = index_of(core_->entries, entry);
    if (!index) {
        return std::nullopt;
    }
    const std::lock_guard lock(core_->mutex);
    const std::shared_ptr<Decoding>& whole = core_->slots[*index].whole;
    if (!whole) {
        return std::nullopt;
    }
    std::vector<std::uint8_t> bytes;
    bytes.reserve(static_cast<std::size_t>(whole->produced));
    for (std::uint64_t at = 0; at < whole->produced; at += block_size) {
        const std::uint8_t* data = whole->blocks[static_cast<std::size_t>(at / block_size)]->data();
        bytes.insert(bytes.end(), data,
                     data + std::min<std::uint64_t>(block_size, whole->produced - at));
    }
    return bytes;
}

std::unique_ptr<DecodedAssets::Reader>
DecodedAssets::read(const AssetEntry& entry, std::uint64_t first, std::uint64_t length) {
    const auto index = index_of(core_->entries, entry);
    const std::lock_guard lock(core_->mutex);
    const auto facts = index ? core_->slots[*index].facts : std::nullopt;
    if (!facts || !facts->sound || first > facts->size || length > facts->size - first) {
        auto failed = std::make_shared<Decoding>(index.value_or(0), Decoding::Kind::reading, false);
        failed->state = Decoding::State::failed;
        ++failed->readers;
        return std::make_unique<Reader>(core_, std::move(failed), first, first + length);
    }
    Core::Slot& slot = core_->slots[*index];
    std::shared_ptr<Decoding> d = slot.whole ? slot.whole : slot.alive.lock();
    if (d && d->state == Decoding::State::failed) {
        d.reset();
    }
    if (!d) {
        d = std::make_shared<Decoding>(*index, Decoding::Kind::reading, true);
        slot.alive = d;
        ++d->readers;
        core_->turns.push_back(d);
        core_->admit();
    } else {
        ++d->readers;
    }
    if (d->cached) {
        core_->recent.splice(core_->recent.begin(), core_->recent, d->place);
    }
    return std::make_unique<Reader>(core_, std::move(d), first, first + length);
}

DecodedAssets::Stats DecodedAssets::stats() const {
    const std::lock_guard lock(core_->mutex);
    return {core_->cached_bytes, core_->live_bytes, core_->under_way,
            !core_->looks.empty() || !core_->steps.empty() || core_->stepping > 0};
}

} // namespace merrowtalk::context
