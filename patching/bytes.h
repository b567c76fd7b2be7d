#pragma once
// A plain owned byte buffer, the one name for it across the tree.
#include <cstdint>
#include <vector>

using Bytes = std::vector<uint8_t>;
