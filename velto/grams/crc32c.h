// CRC-32C (Castagnoli): reflected polynomial 0x82F63B78, initial value and
// final exclusive-or 0xFFFFFFFF. The gram hash of the index.
//
// `crc32c` uses the processor's CRC instruction (SSE4.2) when the processor has
// it and a table otherwise; both give the same value for every input.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace tandel::velto {

// True when the processor executes the SSE4.2 `crc32` instruction. Detected once.
bool crc32c_hardware_available();

// CRC-32C of `size` bytes at `data`, by the fastest implementation available.
std::uint32_t crc32c(const void* data, std::size_t size);

inline std::uint32_t crc32c(std::string_view bytes) { return crc32c(bytes.data(), bytes.size()); }

// The table implementation; runs on every processor.
std::uint32_t crc32c_table(const void* data, std::size_t size);

// The instruction implementation; call only when crc32c_hardware_available().
std::uint32_t crc32c_hardware(const void* data, std::size_t size);

}  // namespace tandel::velto
