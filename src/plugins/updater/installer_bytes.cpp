/*
 * Holds an installer's bytes in one growing buffer with a single owner. Buffers under 2 MiB come
 * from the heap, larger ones from an anonymous mapping. The capacity alone records which kind a
 * buffer is, so it must stay exactly the value passed to allocate. Constructors from bytes and
 * copies go through append, which grows by way of reserve; moves hand the buffer over.
 */
#include "plugins/updater/installer_bytes.hpp"

#include <algorithm>
#include <cstring>
#include <limits>
#include <new>
#include <sys/mman.h>
#include <utility>

namespace merrowtalk::plugins::updater {
namespace {

// Below this the ordinary heap serves; above it a mapping of its own, whole huge pages long.
constexpr std::size_t large = 2 * 1024 * 1024;

// Rounds up to whole 2 MiB units: 3 MiB becomes 4 MiB, and exactly 2 MiB stays as it is.
std::size_t mapped_length(std::size_t bytes) {
    return (bytes + large - 1) / large * large;
}

std::uint8_t* allocate(std::size_t bytes) {
    if (bytes < large) {
        return static_cast<std::uint8_t*>(::operator new(bytes));
    }
    // Keeps the rounding in mapped_length from wrapping to a tiny length.
    if (bytes > std::numeric_limits<std::size_t>::max() - large) {
        throw std::bad_alloc();
    }
    std::size_t length = mapped_length(bytes);
    void* memory =
        ::mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (memory == MAP_FAILED) {
        throw std::bad_alloc();
    }
    // Only advice: without huge pages the mapping works the same, a little slower.
    (void)::madvise(memory, length, MADV_HUGEPAGE);
    return static_cast<std::uint8_t*>(memory);
}

// `bytes` must be the size given to allocate: it selects the way to free and gives munmap its
// length.
void deallocate(std::uint8_t* memory, std::size_t bytes) noexcept {
    if (memory == nullptr) {
        return;
    }
    if (bytes < large) {
        ::operator delete(memory);
    } else {
        (void)::munmap(memory, mapped_length(bytes));
    }
}

} // namespace

InstallerBytes::InstallerBytes(std::span<const std::uint8_t> bytes) {
    append(bytes);
}

InstallerBytes::InstallerBytes(std::initializer_list<std::uint8_t> bytes)
    : InstallerBytes(std::span<const std::uint8_t>(bytes.begin(), bytes.size())) {}

InstallerBytes::InstallerBytes(const InstallerBytes& other) : InstallerBytes(std::span(other)) {}

InstallerBytes& InstallerBytes::operator=(const InstallerBytes& other) {
    if (this != &other) {
        // Copying first means that a failed allocation leaves this object's bytes as they were.
        InstallerBytes copy(other);
        *this = std::move(copy);
    }
    return *this;
}

InstallerBytes::InstallerBytes(InstallerBytes&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)), size_(std::exchange(other.size_, 0)),
      capacity_(std::exchange(other.capacity_, 0)) {}

InstallerBytes& InstallerBytes::operator=(InstallerBytes&& other) noexcept {
    if (this != &other) {
        // Frees the old buffer before its pointer is overwritten; the self-check above keeps this
        // from freeing the bytes about to be taken.
        release();
        data_ = std::exchange(other.data_, nullptr);
        size_ = std::exchange(other.size_, 0);
        capacity_ = std::exchange(other.capacity_, 0);
    }
    return *this;
}

InstallerBytes::~InstallerBytes() {
    release();
}

void InstallerBytes::release() noexcept {
    deallocate(data_, capacity_);
    data_ = nullptr;
    size_ = 0;
    capacity_ = 0;
}

void InstallerBytes::reserve(std::size_t capacity) {
    if (capacity <= capacity_) {
        return;
    }
    // Allocated before anything changes, so a throw leaves the old buffer intact.
    std::uint8_t* grown = allocate(capacity);
    if (size_ != 0) {
        std::memcpy(grown, data_, size_);
    }
    deallocate(data_, capacity_);
    data_ = grown;
    capacity_ = capacity;
}

void InstallerBytes::append(std::span<const std::uint8_t> bytes) {
    if (bytes.empty()) {
        return;
    }
    // `size_` never exceeds `capacity_`, so this cannot wrap.
    if (bytes.size() > capacity_ - size_) {
        if (bytes.size() > std::numeric_limits<std::size_t>::max() - size_) {
            throw std::bad_alloc();
        }
        std::size_t needed = size_ + bytes.size();
        // Doubling keeps repeated small appends from copying everything each time. With 4000 of
        // 4096 bytes used, adding 200 needs 4200 and reserves 8192; a first append of 10 reserves
        // 4096.
        std::size_t doubled =
            capacity_ > std::numeric_limits<std::size_t>::max() / 2 ? needed : 2 * capacity_;
        reserve(std::max({needed, doubled, std::size_t{4096}}));
    }
    std::memcpy(data_ + size_, bytes.data(), bytes.size());
    size_ += bytes.size();
}

} // namespace merrowtalk::plugins::updater
