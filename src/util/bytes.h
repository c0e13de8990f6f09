// The owned byte string that digests, decoders and random sources return.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

namespace hollin::util {

using Bytes = std::vector<uint8_t>;

// Views text as bytes, without copying; valid while the text lives.
inline std::span<const uint8_t> asBytes(std::string_view text) {
  return {reinterpret_cast<const uint8_t*>(text.data()), text.size()};
}

}  // namespace hollin::util
