// AlignedBuffer: one zero-filled heap block whose start is a multiple of a chosen
// power-of-two alignment, kept for the buffer's whole life. Owns its memory,
// movable between threads, not copyable. Slices cover the first len() bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace halvoren {

class AlignedBuffer {
public:
    AlignedBuffer() = default;
    AlignedBuffer(AlignedBuffer&& other) noexcept;
    AlignedBuffer& operator=(AlignedBuffer&& other) noexcept;
    AlignedBuffer(const AlignedBuffer&) = delete;
    AlignedBuffer& operator=(const AlignedBuffer&) = delete;
    ~AlignedBuffer();

    // Exactly `capacity` zero bytes at `align`, len 0. A non-power-of-two alignment or
    // a capacity above 2^63 - align stops the program (a programming error).
    [[nodiscard]] static AlignedBuffer zeroed(uint64_t capacity, uint64_t align);

    // Grows to exactly `required` bytes (zero-filled, first len() bytes kept) when the
    // capacity is smaller; answers whether it grew.
    bool ensure_capacity(uint64_t required);
    // Requires n <= capacity().
    void set_len(uint64_t n);

    [[nodiscard]] uint64_t capacity() const { return capacity_; }
    [[nodiscard]] uint64_t len() const { return len_; }
    [[nodiscard]] uint64_t align() const { return align_; }
    // Never null; a dangling aligned pointer when capacity is 0.
    [[nodiscard]] std::byte* data() { return data_; }
    [[nodiscard]] const std::byte* data() const { return data_; }
    [[nodiscard]] std::span<std::byte> bytes() { return {data_, static_cast<size_t>(len_)}; }
    [[nodiscard]] std::span<const std::byte> bytes() const { return {data_, static_cast<size_t>(len_)}; }

private:
    AlignedBuffer(std::byte* data, uint64_t capacity, uint64_t align)
        : data_(data), capacity_(capacity), align_(align) {}
    void release();

    std::byte* data_ = reinterpret_cast<std::byte*>(uintptr_t{64});
    uint64_t capacity_ = 0;
    uint64_t len_ = 0;
    uint64_t align_ = 64;
};

}  // namespace halvoren
