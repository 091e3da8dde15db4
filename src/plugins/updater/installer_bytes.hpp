#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <span>

namespace merrowtalk::plugins::updater {

// The bytes of an installer: tens of megabytes written once, front to back, as they arrive.
// Large buffers come straight from the system in huge pages where it offers them: in ordinary
// pages the first touch of each costs more than the transfer's own copy of the bytes.
class InstallerBytes {
public:
    InstallerBytes() = default;
    explicit InstallerBytes(std::span<const std::uint8_t> bytes);
    InstallerBytes(std::initializer_list<std::uint8_t> bytes);
    InstallerBytes(const InstallerBytes& other);
    InstallerBytes& operator=(const InstallerBytes& other);
    InstallerBytes(InstallerBytes&& other) noexcept;
    InstallerBytes& operator=(InstallerBytes&& other) noexcept;
    ~InstallerBytes();

    // Makes room for `capacity` bytes in all; throws std::bad_alloc when there is none.
    void reserve(std::size_t capacity);
    void append(std::span<const std::uint8_t> bytes);

    const std::uint8_t* data() const { return data_; }
    std::size_t size() const { return size_; }
    std::size_t capacity() const { return capacity_; }
    bool empty() const { return size_ == 0; }
    const std::uint8_t* begin() const { return data_; }
    const std::uint8_t* end() const { return data_ + size_; }
    operator std::span<const std::uint8_t>() const { return {data_, size_}; }

private:
    void release() noexcept;

    std::uint8_t* data_ = nullptr;
    std::size_t size_ = 0;
    std::size_t capacity_ = 0;
};

} // namespace merrowtalk::plugins::updater
