/*
 * Turns a drawing surface into a PNG file without a compression library. EncodePng builds the
 * whole file in memory: signature, header chunk, one data chunk with the enlarged pixel rows, and
 * end chunk. The rows pass through ZlibStored, which wraps them uncompressed and adds their
 * Adler-32, and Chunk frames each part with its length and CRC-32. WritePng then puts the finished
 * bytes on disk.
 */
#include "png_writer.h"

#include <fcntl.h>
#include <unistd.h>

#include <array>

namespace ovt::snapshot {

namespace {

// A stored block gives its length in 16 bits.
constexpr size_t kStoredBlockMax = 65535;

std::array<uint32_t, 256> MakeCrcTable() {
    std::array<uint32_t, 256> table{};
    for (uint32_t n = 0; n < 256; ++n) {
        uint32_t c = n;
        for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
        table[n] = c;
    }
    return table;
}

void PutBE(std::vector<uint8_t>& out, uint32_t v) {
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<uint8_t>(v >> shift));
}

// The length counts the data alone, while the CRC also covers the type; hence `start` is taken
// after the length is written.
void Chunk(std::vector<uint8_t>& out, const char type[4], const std::vector<uint8_t>& data) {
    PutBE(out, static_cast<uint32_t>(data.size()));
    const size_t start = out.size();
    out.insert(out.end(), type, type + 4);
    out.insert(out.end(), data.begin(), data.end());
    PutBE(out, Crc32(out.data() + start, out.size() - start));
}

// A zlib stream of `raw` in stored blocks: no compression.
std::vector<uint8_t> ZlibStored(const std::vector<uint8_t>& raw) {
    // The two bytes read as one number must divide by 31: 0x7801 is 30721, or 31 * 991.
    std::vector<uint8_t> out = {0x78, 0x01};  // deflate, 32K window, no dictionary
    size_t at = 0;
    // Tests at the end, so empty input still yields the one final block a stream needs.
    do {
        const size_t n = std::min(kStoredBlockMax, raw.size() - at);
        const bool last = at + n == raw.size();
        out.push_back(last ? 1 : 0);  // BFINAL, BTYPE 00
        // Length, then its complement, low byte first, unlike the big-endian PNG fields: 3104
        // (0x0C20) gives 20 0C DF F3.
        out.push_back(static_cast<uint8_t>(n));
        out.push_back(static_cast<uint8_t>(n >> 8));
        out.push_back(static_cast<uint8_t>(~n));
        out.push_back(static_cast<uint8_t>(~n >> 8));
        out.insert(out.end(), raw.begin() + static_cast<ptrdiff_t>(at),
                   raw.begin() + static_cast<ptrdiff_t>(at + n));
        at += n;
    } while (at < raw.size());
    PutBE(out, Adler32(raw.data(), raw.size()));
    return out;
}

}  // namespace

// Passing an earlier result as `crc` continues it over more data, since the inversion on entry
// undoes the one on return.
uint32_t Crc32(const uint8_t* data, size_t size, uint32_t crc) {
    static const std::array<uint32_t, 256> table = MakeCrcTable();
    crc = ~crc;
    for (size_t i = 0; i < size; ++i) crc = table[(crc ^ data[i]) & 0xFF] ^ (crc >> 8);
    return ~crc;
}

// Both sums stay below 65521 and so fit 16 bits each. Empty input gives 1; the single byte 0x61
// gives 0x00620062.
uint32_t Adler32(const uint8_t* data, size_t size) {
    uint32_t a = 1, b = 0;
    for (size_t i = 0; i < size; ++i) {
        a = (a + data[i]) % 65521;
        b = (b + a) % 65521;
    }
    return (b << 16) | a;
}

std::vector<uint8_t> EncodePng(const platform::Surface& surface, int scale) {
    if (scale < 1) scale = 1;
    const uint32_t width = static_cast<uint32_t>(surface.width() * scale);
    const uint32_t height = static_cast<uint32_t>(surface.height() * scale);
    std::vector<uint8_t> out = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};

    std::vector<uint8_t> header;
    PutBE(header, width);
    PutBE(header, height);
    header.insert(header.end(), {8, 2, 0, 0, 0});  // 8 bits, RGB, deflate, no filter, no interlace
    Chunk(out, "IHDR", header);

    std::vector<uint8_t> raw;
    raw.reserve((1 + 3 * width) * height);
    for (uint32_t y = 0; y < height; ++y) {
        raw.push_back(0);  // filter: none
        for (uint32_t x = 0; x < width; ++x) {
            // Integer division repeats each pixel `scale` times both ways: at scale 3, columns 0
            // to 2 read pixel 0 and column 3 reads pixel 1.
            const platform::Color c =
                surface.Pixel(static_cast<int>(x) / scale, static_cast<int>(y) / scale);
            raw.push_back(static_cast<uint8_t>(c >> 16));
            raw.push_back(static_cast<uint8_t>(c >> 8));
            raw.push_back(static_cast<uint8_t>(c));
        }
    }
    Chunk(out, "IDAT", ZlibStored(raw));
    Chunk(out, "IEND", {});
    return out;
}

bool WritePng(const std::string& path, const platform::Surface& surface, int scale) {
    const std::vector<uint8_t> bytes = EncodePng(surface, scale);
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    size_t done = 0;
    // write may take fewer bytes than offered, so the rest is offered again.
    while (done < bytes.size()) {
        const ssize_t put = write(fd, bytes.data() + done, bytes.size() - done);
        if (put <= 0) {
            close(fd);
            return false;
        }
        done += static_cast<size_t>(put);
    }
    // Some file systems report a failed write only at close, so its result counts too.
    return close(fd) == 0;
}

}  // namespace ovt::snapshot
