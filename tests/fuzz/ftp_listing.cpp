// LIST lines of a server, as the listing reads them: a parsed line always has
// a name, the names a listing keeps are screened, and the order is total.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "ftp/ftp.hpp"

namespace ftp = quorvy::ftp;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    std::vector<ftp::FtpEntry> entries;
    std::size_t at = 0;
    while (at <= text.size()) {
        auto end = text.find('\n', at);
        if (end == std::string_view::npos) end = text.size();
        const std::string_view line = text.substr(at, end - at);
        if (auto parsed = ftp::parse_list_line(line, 1781524800)) {
            if (parsed->name.empty()) std::abort();
            if (parsed->is_dir && parsed->is_symlink) std::abort();
            if (auto name = ftp::sanitize_listing_name(parsed->name)) {
                if (name->find('/') != std::string::npos || *name == "..") std::abort();
                ftp::FtpEntry e;
                e.name = *name;
                e.path = ftp::join_remote("/", *name);
                e.is_dir = parsed->is_dir;
                entries.push_back(std::move(e));
            }
        }
        (void)ftp::parse_mdtm(line);
        at = end + 1;
    }
    ftp::sort_listing(entries);
    for (std::size_t i = 1; i < entries.size(); ++i)
        if (entries[i].is_dir && !entries[i - 1].is_dir) std::abort();
    return 0;
}
