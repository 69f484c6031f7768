// Writing a surface as a PNG file: 8-bit RGB, no interlacing, the image data
// in uncompressed ("stored") deflate blocks.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/ui/drawing_surface.h"

namespace ovt::snapshot {

uint32_t Crc32(const uint8_t* data, size_t size, uint32_t crc = 0);
uint32_t Adler32(const uint8_t* data, size_t size);

// The bytes of a PNG image of `surface`, each pixel scaled to a
// `scale` x `scale` block.
std::vector<uint8_t> EncodePng(const platform::Surface& surface, int scale = 1);
// Writes the PNG to `path` (mode 0600); false when it cannot be written.
bool WritePng(const std::string& path, const platform::Surface& surface, int scale = 1);

}  // namespace ovt::snapshot
