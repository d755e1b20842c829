// The loader's driver (extract::StreamDriver) on a stream in memory, with the loader's heap (the
// simulated one here): compressed pieces as the driver asks for them, decoded pieces or the one
// block appended. What the fuzz targets hold against liblzma and against the encoder's input.
#pragma once

#include <cstdint>
#include <cstring>
#include <span>
#include <vector>

#include "extract/core/stream_driver.h"
#include "extract/payload_decoding.h"

namespace fuzz {

struct DriverOutcome {
    bool accepted = false;
    std::vector<std::uint8_t> bytes;
};

inline DriverOutcome DecodeWithDriver(const extract::LzmaPropertyBytes& properties,
                                      std::span<const std::uint8_t> packed,
                                      std::uint32_t unpackedSize, extract::DecodedTo into,
                                      extract::PieceSizes pieces) {
    DriverOutcome outcome;
    extract::StreamDriver driver(extract::LoaderHeap());
    if (!driver.Begin(properties, static_cast<std::uint32_t>(packed.size()), unpackedSize, into,
                      pieces)) {
        return outcome;
    }
    struct Adapter {
        std::span<const std::uint8_t> packed;
        std::size_t at = 0;
        std::vector<std::uint8_t>& bytes;
        bool Read(std::uint8_t* to, std::uint32_t size) {
            if (size > packed.size() - at) return false;
            std::memcpy(to, packed.data() + at, size);
            at += size;
            return true;
        }
        bool Take(const std::uint8_t* from, std::uint32_t size) {
            bytes.insert(bytes.end(), from, from + size);
            return true;
        }
    } adapter{packed, 0, outcome.bytes};
    std::vector<std::uint8_t> block(into == extract::DecodedTo::kOneBlock ? unpackedSize : 0);
    outcome.accepted = driver.Run(adapter, block.data()) == extract::StreamDriver::Result::kDecoded;
    // In one block, the bytes handed on are the block's, where they lie.
    if (outcome.accepted && into == extract::DecodedTo::kOneBlock) {
        outcome.accepted = outcome.bytes == block;
    }
    return outcome;
}

}  // namespace fuzz
