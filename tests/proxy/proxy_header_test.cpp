// The balancer's header in both forms: what a complete header says, that
// every shorter part of it asks for more, that the client's bytes after it
// are left alone, and that every kind of malformed header is refused no
// later than the byte that makes it so.
#include "net/proxy/proxy_header.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

namespace ovt::net::proxy {
namespace {

using Status = ProxyParseStatus;

// The length is given because the fifth byte is NUL; built from the bare literal, the string would
// end after four bytes.
const std::string kSignature("\r\n\r\n\0\r\nQUIT\n", 12);

// Passes the size along with the pointer, so NUL bytes inside a binary header or a text field
// reach the parser instead of ending the input.
ProxyHeader Parse(const std::string& bytes) {
    return ParseProxyHeader(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
}

// High byte first, the network order that the length fields and ports use: 56324 is 0xDC04 and
// becomes DC 04.
std::string Uint16(unsigned value) {
    return {static_cast<char>(value >> 8), static_cast<char>(value & 0xFF)};
}

// A binary header: version/command byte, family/transport byte, the block;
// the length field says the block's size unless `length` is given.
std::string Binary(uint8_t version_command, uint8_t family_transport, const std::string& block,
                   int length = -1) {
    // The signature fills bytes 0 to 11, the version/command byte is at 12, family/transport at
    // 13, the length at 14 and 15, and the block starts at 16. The refusal points and patched
    // offsets in the malformed cases count on this layout.
    return kSignature + static_cast<char>(version_command) + static_cast<char>(family_transport) +
           Uint16(length < 0 ? static_cast<unsigned>(block.size())
                             : static_cast<unsigned>(length)) +
           block;
}

// The length counts the value alone, not the three bytes of type and length before it: Tlv(0x01,
// "smtp") is seven bytes with a length of 4.
std::string Tlv(uint8_t type, const std::string& value) {
    return static_cast<char>(type) + Uint16(static_cast<unsigned>(value.size())) + value;
}

// 192.0.2.1:56324 -> 198.51.100.2:25
const std::string kInetBlock =
    std::string("\xC0\x00\x02\x01\xC6\x33\x64\x02", 8) + Uint16(56324) + Uint16(25);
// 2001:db8::1:2:3:4:5:6:7 -> ::1, ports 65535 -> 0
const std::string kInet6Block =
    std::string(
        "\x20\x01\x0d\xb8\x00\x00\x00\x01\x00\x02\x00\x03\x00\x04\x00\x05"
        "\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x01",
        32) +
    Uint16(65535) + Uint16(0);
// 127.0.0.2:40000 -> 127.0.0.1:25 with a CRC-32C entry whose value
// 0x5152a52d was computed apart from this code.
const std::string kInetLoopbackBlock =
    std::string("\x7f\x00\x00\x02\x7f\x00\x00\x01", 8) + Uint16(40000) + Uint16(25);
// Built during static initialisation from kSignature and kInetLoopbackBlock, so it must stay
// defined below both. The checksum value comes last, which lets a malformed case spoil it by
// changing the final byte. Any edit to the header's bytes needs a new checksum value.
const std::string kChecksummed =
    Binary(0x21, 0x11, kInetLoopbackBlock + Tlv(0x03, std::string("\x51\x52\xa5\x2d", 4)));

// The address fields have defaults because a kLocal row leaves them out; the test compares them
// for kProxy rows alone.
struct Valid {
    const char* name;
    std::string bytes;
    uint8_t version;
    ProxyCommand command;
    const char* source = "";
    uint16_t source_port = 0;
    const char* destination = "";
    uint16_t destination_port = 0;
};

// Full-width groups and five-digit ports bring this line to 104 bytes, CR LF included, the most a
// TCP6 line in this form can take.
const std::string kLongestTcp6 =
    "PROXY TCP6 ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff "
    "65535 65535\r\n";
// With the longer protocol word the same fields make exactly 107 bytes. The malformed cases refuse
// a line that has no end by then, so this one sits right on the limit.
const std::string kLongestUnknown =
    "PROXY UNKNOWN ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff "
    "65535 65535\r\n";

// Rows marked kLocal forward no client address. Besides the LOCAL command they cover UNKNOWN text
// and well-formed binary headers that are not TCP over IPv4 or IPv6, such as UDP and UNIX sockets.
std::vector<Valid> ValidHeaders() {
    using enum ProxyCommand;
    // LOCAL and PROXY differ in how they treat the block: a LOCAL header with family byte 0x21 may
    // carry just "xy", while PROXY with that family needs 36 bytes. The UNIX block is 216 bytes,
    // and even though its content is not used, one byte less is refused in the malformed cases.
    return {
        {"text TCP4", "PROXY TCP4 192.168.0.1 192.168.0.11 56324 443\r\n", 1, kProxy, "192.168.0.1",
         56324, "192.168.0.11", 443},
        {"text TCP4 edges", "PROXY TCP4 0.0.0.0 255.255.255.255 0 65535\r\n", 1, kProxy, "0.0.0.0",
         0, "255.255.255.255", 65535},
        {"text TCP6", "PROXY TCP6 2001:db8::1 2001:db8::2 1 25\r\n", 1, kProxy, "2001:db8::1", 1,
         "2001:db8::2", 25},
        {"text TCP6 long form",
         "PROXY TCP6 2001:0DB8:0000:0000:0000:0000:0000:00aB ::1 2525 25\r\n", 1, kProxy,
         "2001:db8::ab", 2525, "::1", 25},
        {"text TCP6 mapped", "PROXY TCP6 ::ffff:10.0.0.1 ::ffff:10.0.0.2 1024 25\r\n", 1, kProxy,
         "::ffff:10.0.0.1", 1024, "::ffff:10.0.0.2", 25},
        {"text longest TCP6", kLongestTcp6, 1, kProxy, "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff",
         65535, "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff", 65535},
        {"text UNKNOWN", "PROXY UNKNOWN\r\n", 1, kLocal},
        {"text UNKNOWN ignores the rest", "PROXY UNKNOWN what \x01 ever  1.2.3.4\r\n", 1, kLocal},
        {"text UNKNOWN longest", kLongestUnknown, 1, kLocal},
        {"binary TCP4", Binary(0x21, 0x11, kInetBlock), 2, kProxy, "192.0.2.1", 56324,
         "198.51.100.2", 25},
        {"binary TCP6", Binary(0x21, 0x21, kInet6Block), 2, kProxy, "2001:db8:0:1:2:3:4:5", 65535,
         "::1", 0},
        {"binary LOCAL", Binary(0x20, 0x00, ""), 2, kLocal},
        {"binary LOCAL with addresses", Binary(0x20, 0x11, kInetBlock), 2, kLocal},
        // LOCAL ignores its block, whatever it holds.
        {"binary LOCAL with a short block", Binary(0x20, 0x21, "xy"), 2, kLocal},
        {"binary unspecified family", Binary(0x21, 0x00, ""), 2, kLocal},
        {"binary unspecified family with bytes", Binary(0x21, 0x01, "abc"), 2, kLocal},
        {"binary unspecified transport", Binary(0x21, 0x10, kInetBlock), 2, kLocal},
        {"binary UDP4", Binary(0x21, 0x12, kInetBlock), 2, kLocal},
        {"binary UDP6", Binary(0x21, 0x22, kInet6Block), 2, kLocal},
        {"binary UNIX stream", Binary(0x21, 0x31, std::string(216, '\0')), 2, kLocal},
        {"binary TLVs",
         Binary(0x21, 0x11,
                kInetBlock + Tlv(0x01, "smtp") + Tlv(0x04, "") +
                    Tlv(0x20, std::string(300, '\x07')) + Tlv(0xE0, std::string("\0\r\n", 3))),
         2, kProxy, "192.0.2.1", 56324, "198.51.100.2", 25},
        {"binary TCP6 with TLV", Binary(0x21, 0x21, kInet6Block + Tlv(0x02, "mx.example")), 2,
         kProxy, "2001:db8:0:1:2:3:4:5", 65535, "::1", 0},
        {"binary checksum", kChecksummed, 2, kProxy, "127.0.0.2", 40000, "127.0.0.1", 25},
    };
}

TEST(ProxyHeaderTest, CompleteHeadersSayWhomTheyForward) {
    for (const Valid& c : ValidHeaders()) {
        SCOPED_TRACE(c.name);
        // Keeps the table honest: a row longer than the limit for its version would test something
        // other than a valid header.
        ASSERT_LE(c.bytes.size(), c.version == 1 ? kMaxTextHeaderBytes : kMaxBinaryHeaderBytes);
        // The client's first bytes follow at once; they are not the header's.
        for (const std::string& after : {std::string(), std::string("EHLO client\r\n"), kSignature,
                                         std::string("PROXY TCP4 ")}) {
            // The suffixes include a second signature and the start of another text header, so a
            // parser that reads on past its own header would be caught. The length must stay that
            // of the header alone, since it tells where the client's bytes begin.
            const ProxyHeader header = Parse(c.bytes + after);
            ASSERT_EQ(header.status, Status::kComplete) << header.error;
            EXPECT_EQ(header.length, c.bytes.size());
            EXPECT_EQ(header.version, c.version);
            EXPECT_EQ(header.command, c.command);
            // A kLocal header promises no addresses, so nothing is checked about them.
            if (c.command != ProxyCommand::kProxy) continue;
            EXPECT_EQ(header.source.ToString(), c.source);
            EXPECT_EQ(header.source_port, c.source_port);
            EXPECT_EQ(header.destination.ToString(), c.destination);
            EXPECT_EQ(header.destination_port, c.destination_port);
            EXPECT_EQ(header.source.is_ipv4(), header.destination.is_ipv4());
        }
    }
}

// A header may arrive in pieces, so a cut at any point must not look like an error. Cuts fall
// inside the signature, the length field, addresses, TLVs and the checksum.
TEST(ProxyHeaderTest, EveryPartOfAHeaderAsksForMore) {
    EXPECT_EQ(Parse("").status, Status::kNeedMore);
    for (const Valid& c : ValidHeaders()) {
        // Stops one byte short, since the full size is a complete header. Each round parses again
        // from the first byte.
        for (size_t size = 0; size < c.bytes.size(); ++size) {
            const ProxyHeader header = Parse(c.bytes.substr(0, size));
            // The error text may be null while more input is awaited, so it is replaced by an
            // empty string before printing.
            EXPECT_EQ(header.status, Status::kNeedMore)
                << c.name << " cut after " << size
                << " bytes: " << (header.error ? header.error : "");
        }
    }
}

// Bytes that can never become a valid header, with the point at which the parser must say so.
struct Malformed {
    const char* name;
    std::string bytes;
    // The shortest prefix already refused; 0 for the whole input.
    size_t refused_from = 0;
};

// Takes its own copy, so shared constants such as kChecksummed stay intact. The size does not
// change, so a binary header's length field remains true; the index must lie within the string.
std::string WithByte(std::string bytes, size_t at, char value) {
    bytes[at] = value;
    return bytes;
}

std::vector<Malformed> MalformedHeaders() {
    // Thirty bytes without a line end, so the cases below can add their own: "LF CR" is refused at
    // byte 31, the LF, and "CR CR LF" at byte 32, the second CR.
    const std::string tcp4 = "PROXY TCP4 1.2.3.4 5.6.7.8 1 2";
    // Text fields are judged once the line is complete, hence the many zeros, but a wrong start
    // fails at once: 'E' opens neither form. In the 108-byte line byte 107 is the CR, so its LF
    // would come too late. Binary faults show at their own byte: 13 for version or command, 14 for
    // family or transport, and 16 for a length too small for the addresses, before any of the
    // block arrives. TLV and checksum faults wait for the whole block.
    return {
        {"SMTP instead", "EHLO client\r\n", 1},
        {"lower case", "proxy TCP4 1.2.3.4 5.6.7.8 1 2\r\n", 1},
        {"no space after PROXY", "PROXY\r\n", 6},
        {"tab after PROXY", "PROXY\tTCP4 1.2.3.4 5.6.7.8 1 2\r\n", 6},
        {"LF alone", tcp4 + "\n", 0},
        {"CR alone", tcp4 + "\rX", 0},
        {"CR CR LF", tcp4 + "\r\r\n", tcp4.size() + 2},
        {"LF CR", tcp4 + "\n\r", tcp4.size() + 1},
        {"no line end within 107 bytes", "PROXY UNKNOWN " + std::string(93, 'x'), 107},
        {"line of 108 bytes", "PROXY UNKNOWN " + std::string(92, 'x') + "\r\n", 107},
        {"empty protocol", "PROXY \r\n", 0},
        {"unknown protocol", "PROXY TCP5 1.2.3.4 5.6.7.8 1 2\r\n", 0},
        {"protocol in lower case", "PROXY tcp4 1.2.3.4 5.6.7.8 1 2\r\n", 0},
        {"UNKNOWN run on", "PROXY UNKNOWNX\r\n", 0},
        {"TCP4 alone", "PROXY TCP4\r\n", 0},
        {"field missing", "PROXY TCP4 1.2.3.4 5.6.7.8 1\r\n", 0},
        {"field too many", tcp4 + " 3\r\n", 0},
        {"two spaces", "PROXY TCP4 1.2.3.4  5.6.7.8 1 2\r\n", 0},
        {"trailing space", tcp4 + " \r\n", 0},
        {"NUL in a field", std::string("PROXY TCP4 1.2.3.4\0 5.6.7.8 1 2\r\n", 33), 0},
        {"IPv6 in TCP4", "PROXY TCP4 ::1 ::1 1 2\r\n", 0},
        {"IPv4 in TCP6", "PROXY TCP6 1.2.3.4 5.6.7.8 1 2\r\n", 0},
        {"mixed families", "PROXY TCP6 ::1 5.6.7.8 1 2\r\n", 0},
        {"octet over 255", "PROXY TCP4 1.2.3.256 5.6.7.8 1 2\r\n", 0},
        {"leading zero in an octet", "PROXY TCP4 1.2.3.04 5.6.7.8 1 2\r\n", 0},
        {"three octets", "PROXY TCP4 1.2.3 5.6.7.8 1 2\r\n", 0},
        {"bad IPv6", "PROXY TCP6 1::2::3 ::1 1 2\r\n", 0},
        {"IPv6 zone", "PROXY TCP6 fe80::1%eth0 ::1 1 2\r\n", 0},
        {"bad destination", "PROXY TCP4 1.2.3.4 5.6.7 1 2\r\n", 0},
        {"port over 65535", "PROXY TCP4 1.2.3.4 5.6.7.8 65536 2\r\n", 0},
        {"port with leading zero", "PROXY TCP4 1.2.3.4 5.6.7.8 1 025\r\n", 0},
        {"port with sign", "PROXY TCP4 1.2.3.4 5.6.7.8 +1 2\r\n", 0},
        {"port not a number", "PROXY TCP4 1.2.3.4 5.6.7.8 1 smtp\r\n", 0},
        {"huge port", "PROXY TCP4 1.2.3.4 5.6.7.8 99999999999999999999 2\r\n", 0},

        {"signature broken", WithByte(Binary(0x21, 0x11, kInetBlock), 4, '\x01'), 5},
        {"signature end broken", WithByte(Binary(0x21, 0x11, kInetBlock), 11, '\r'), 12},
        {"version 1", Binary(0x11, 0x11, kInetBlock), 13},
        {"version 3", Binary(0x31, 0x11, kInetBlock), 13},
        {"command 2", Binary(0x22, 0x11, kInetBlock), 13},
        {"command 15 LOCAL-like", Binary(0x2F, 0x00, ""), 13},
        {"family 4", Binary(0x21, 0x41, kInetBlock), 14},
        {"transport 3", Binary(0x21, 0x13, kInetBlock), 14},
        {"LOCAL with family 15", Binary(0x20, 0xF0, ""), 14},
        {"TCP4 block too short", Binary(0x21, 0x11, kInetBlock.substr(0, 11)), 16},
        {"TCP4 with no block", Binary(0x21, 0x11, ""), 16},
        {"TCP6 block too short", Binary(0x21, 0x21, kInet6Block.substr(0, 35)), 16},
        {"TCP6 with an IPv4 block", Binary(0x21, 0x21, kInetBlock), 16},
        {"UDP4 block too short", Binary(0x21, 0x12, kInetBlock.substr(0, 8)), 16},
        {"UNIX block too short", Binary(0x21, 0x31, std::string(215, '\0')), 16},
        {"TLV cut in its head", Binary(0x21, 0x11, kInetBlock + std::string("\x01\x00", 2)), 0},
        {"TLV of one byte", Binary(0x21, 0x11, kInetBlock + "\x04"), 0},
        {"TLV cut in its value", Binary(0x21, 0x11, kInetBlock + Tlv(0x01, "smtp").substr(0, 6)),
         0},
        {"TLV past the end", Binary(0x21, 0x11, kInetBlock + Tlv(0x01, "smtp") + "\x04\xFF\xFF"),
         0},
        {"checksum wrong", WithByte(kChecksummed, kChecksummed.size() - 1, '\x2e'), 0},
        {"checksum entry of three bytes",
         Binary(0x21, 0x11, kInetLoopbackBlock + Tlv(0x03, std::string("\x51\x52\xa5", 3))), 0},
        {"address changed under the checksum", WithByte(kChecksummed, 16, '\x0a'), 0},
    };
}

// Checks both sides of the refusal point: one byte earlier the parser must still ask for more, and
// from there on it must refuse.
TEST(ProxyHeaderTest, MalformedHeadersAreRefusedAtTheByteThatBreaksThem) {
    for (const Malformed& c : MalformedHeaders()) {
        SCOPED_TRACE(c.name);
        // Zero is free to mean the whole input because empty input is never refused. "LF alone" is
        // 31 bytes long, so it must be refused at 31 and not at 30.
        const size_t refused_from = c.refused_from == 0 ? c.bytes.size() : c.refused_from;
        // A refusal point past the end would never be reached, and the case would pass without a
        // single refusal.
        ASSERT_LE(refused_from, c.bytes.size());
        // Runs up to and including the full size, as the cases marked 0 are refused just there.
        for (size_t size = 0; size <= c.bytes.size(); ++size) {
            const ProxyHeader header = Parse(c.bytes.substr(0, size));
            // A refusal is final: longer prefixes must stay kInvalid and may not turn back into
            // kNeedMore or kComplete.
            const Status expected = size < refused_from ? Status::kNeedMore : Status::kInvalid;
            ASSERT_EQ(header.status, expected) << "after " << size << " bytes";
            if (expected == Status::kInvalid) {
                EXPECT_NE(header.error, nullptr);
            }
        }
    }
}

}  // namespace
}  // namespace ovt::net::proxy
