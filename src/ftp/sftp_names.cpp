// The entries of an SFTP folder read's answer, and the server's VERSION,
// read from the packet's bytes.
#include "ftp/sftp.hpp"

namespace quorvy::ftp {
namespace {

// The attributes' flags (version 3 of the protocol).
constexpr std::uint32_t kSize = 0x1, kUidGid = 0x2, kPermissions = 0x4, kTimes = 0x8, kExtended = 0x80000000;

constexpr std::string_view kOutOfProtocol = "the server answered a folder read out of the protocol";

}  // namespace

namespace {

// A cursor over one packet. `at` refers to the caller's own offset, so what is read here moves it
// for the caller too. It must not exceed the packet's size on entry: the lengths left are unsigned
// differences and would wrap.
struct Reader {
    std::string_view packet;
    std::size_t& at;
    const unsigned char* p = reinterpret_cast<const unsigned char*>(packet.data());

    bool u32(std::uint32_t& v) {
        if (packet.size() - at < 4) return false;
        // Most significant byte first: 00 00 01 02 reads as 258.
        v = (std::uint32_t{p[at]} << 24) | (std::uint32_t{p[at + 1]} << 16) | (std::uint32_t{p[at + 2]} << 8) | p[at + 3];
        at += 4;
        return true;
    }
    bool text(std::string_view& v) {
        std::uint32_t n = 0;
        // Compared with what is left after the length field, so a length of 0xFFFFFFFF fails
        // without overflowing a sum. The view set below points into the packet and lasts only as
        // long as its bytes.
        if (!u32(n) || n > packet.size() - at) return false;
        v = packet.substr(at, n);
        at += n;
        return true;
    }
};

}  // namespace

bool read_sftp_attrs(std::string_view packet, std::size_t& at, SftpAttrs& attrs) {
    Reader r{packet, at};
    std::uint32_t flags = 0, hi = 0, lo = 0;
    // The offset is checked first because u32 subtracts it from the size.
    if (at > packet.size() || !r.u32(flags)) return false;
    // The blocks lie in the packet in this fixed order, so each flagged one has to be read in turn
    // to reach the next.
    if (flags & kSize) {
        if (!r.u32(hi) || !r.u32(lo)) return false;
        attrs.size = std::uint64_t{hi} << 32 | lo;
    }
    if (flags & kUidGid) {
        if (!r.u32(hi) || !r.u32(lo)) return false;
        attrs.uid = hi;
        attrs.gid = lo;
    }
    if (flags & kPermissions) {
        if (!r.u32(hi)) return false;
        attrs.permissions = hi;
    }
    if (flags & kTimes) {
        if (!r.u32(hi) || !r.u32(lo)) return false;
        // The first of the two times is the access time, read only to get past it.
        attrs.mtime = lo;
    }
    if (flags & kExtended) {
        std::uint32_t pairs = 0;
        if (!r.u32(pairs)) return false;
        // The server chooses the count, but each pair takes at least 8 bytes, so the loop ends
        // with the packet at the latest.
        for (std::uint32_t k = 0; k < pairs; ++k) {
            std::string_view type, data;
            if (!r.text(type) || !r.text(data)) return false;
        }
    }
    return true;
}

std::expected<void, std::string> read_sftp_names(std::string_view packet, std::vector<SftpName>& out,
                                                 std::size_t& seen, std::size_t max_seen) {
    std::size_t at = 0;
    Reader r{packet, at};
    const auto bad = [] { return std::unexpected(std::string(kOutOfProtocol)); };
    std::uint32_t id = 0, count = 0;
    if (packet.empty()) return bad();
    at = 1;  // the type
    if (!r.u32(id) || !r.u32(count)) return bad();
    for (std::uint32_t i = 0; i < count; ++i) {
        // Counted before the entry is read and carried across calls by the caller: with max_seen
        // 2, the third entry is refused. Entries added before a refusal stay in `out`.
        if (++seen > max_seen) return std::unexpected(listing_too_long());
        std::string_view name, long_name;
        SftpAttrs attrs;
        if (!r.text(name) || !r.text(long_name) || !read_sftp_attrs(packet, at, attrs)) return bad();
        if (name == "." || name == "..") continue;
        out.push_back({std::string(name), attrs});
    }
    return {};
}

std::expected<std::uint32_t, std::string> read_sftp_version(std::string_view packet) {
    std::size_t at = 1;
    Reader r{packet, at};
    std::uint32_t version = 0;
    // The empty test comes first, as both packet[0] and an offset of 1 need at least one byte.
    if (packet.empty() || packet[0] != 2 || !r.u32(version))
        return std::unexpected(std::string("the server answered the SFTP start out of the protocol"));
    // The extensions are name and data pairs to the packet's end.
    while (at < packet.size()) {
        std::string_view name, data;
        if (!r.text(name) || !r.text(data))
            return std::unexpected(std::string("the server's SFTP VERSION holds a broken extension"));
    }
    return version;
}

}  // namespace quorvy::ftp
