/*
 * Keeps the saved host keys in one JSON file and turns each read into one of the Loaded outcomes.
 * The read functions differ in what they make of a file they cannot use: an empty list, a refusal,
 * or moving it aside. upsert and remove hold store_lock across load_for_write, their decision and
 * write_to, so that two threads cannot overwrite each other's change. load, load_for_write and
 * write_to do not take the lock themselves.
 */
#include "ssh_known_hosts/store.hpp"

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cerrno>
#include <cstring>
#include <sstream>
#include <system_error>

#include "common/atomic_write.hpp"
#include "common/log.hpp"
#include "common/text.hpp"
#include "fs_guard/fs_guard.hpp"

namespace quorvy::ssh_known_hosts::store {
namespace {

auto log() { return common::logger("quorvy::ssh_known_hosts::store"); }

// Shared by the temporary files and the moved-aside files, so no two names made by this process
// carry the same number.
std::atomic<std::uint64_t> g_write_seq{0};

std::uint64_t now_ms() {
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
    return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

// Returns false and leaves out untouched when the member is absent or is not an unsigned number.
bool read_u64(const Json& object, const char* key, std::uint64_t& out) {
    auto it = object.find(key);
    if (it == object.end() || !it->is_number_unsigned()) return false;
    out = it->get<std::uint64_t>();
    return true;
}

bool read_text(const Json& object, const char* key, std::string& out) {
    auto it = object.find(key);
    if (it == object.end() || !it->is_string()) return false;
    out = it->get<std::string>();
    return true;
}

std::optional<KnownHost> host_from(const Json& value) {
    if (!value.is_object()) return std::nullopt;
    KnownHost h;
    std::uint64_t port = 0;
    // The range is checked before narrowing: 65558 cast to 16 bits would otherwise pass as port
    // 22.
    if (!read_text(value, "host", h.host) || !read_u64(value, "port", port) || port > 65535 ||
        !read_text(value, "keyType", h.key_type) || !read_text(value, "fingerprint", h.fingerprint) ||
        !read_u64(value, "addedAtMs", h.added_at_ms))
        return std::nullopt;
    h.port = static_cast<std::uint16_t>(port);
    return h;
}

std::string warn_text(const fs::path& path, const Loaded& loaded) {
    return "ssh known_hosts: store at " + path.string() + " not usable (" + describe(loaded) + ")";
}

// Renames an unreadable file beside itself so the next write starts afresh.
std::expected<void, std::string> move_aside(const fs::path& path) {
    const std::uint64_t seq = g_write_seq.fetch_add(1);
    std::string name = path.filename().string();
    // An empty or non-UTF-8 file name falls back to the fixed one, so the new name can always be
    // built as text.
    if (name.empty() || !common::is_valid_utf8(name)) name = "known_hosts.json";
    const fs::path target =
        path.parent_path() / (name + ".broken-" + std::to_string(now_ms()) + "-" + std::to_string(seq));
    std::error_code ec;
    fs::rename(path, target, ec);
    if (ec) return std::unexpected("known_hosts: cannot move unreadable store aside: " + ec.message());
    log()->warn("ssh known_hosts: unreadable store moved to {}", target.string());
    return {};
}

}  // namespace

std::mutex& store_lock() {
    static std::mutex lock;
    return lock;
}

// Tells a damaged file from one in a later format. With v 1, a single bad entry makes the whole
// document Unreadable, and no shortened list is returned. With v 3 and a hosts member of another
// shape, the result is still Newer with version 3, so load_for_write refuses to replace it.
Loaded parse(std::string_view bytes) {
    // The false argument makes bad JSON come back as a discarded value instead of an exception.
    const Json doc = Json::parse(bytes, nullptr, false);
    if (!doc.is_discarded() && doc.is_object()) {
        std::uint64_t v = 0;
        auto hosts = doc.find("hosts");
        bool ok = read_u64(doc, "v", v) && hosts != doc.end() && hosts->is_array();
        std::vector<KnownHost> list;
        if (ok) {
            for (const Json& item : *hosts) {
                auto h = host_from(item);
                if (!h) {
                    ok = false;
                    break;
                }
                list.push_back(std::move(*h));
            }
        }
        if (ok) {
            if (v == 1) return Hosts{std::move(list)};
            if (v == 0) return Unreadable{};
            return Newer{v};
        }
        // Reached when the entries did not fit this format; only the version number still counts.
        if (read_u64(doc, "v", v) && v >= 2) return Newer{v};
    }
    return Unreadable{};
}

// The visitor needs one overload for each alternative, so a new one in Loaded does not compile
// until it is described here.
std::string describe(const Loaded& loaded) {
    struct {
        std::string operator()(const Missing&) const { return "Missing"; }
        std::string operator()(const Hosts& h) const { return "Hosts(" + std::to_string(h.hosts.size()) + " entries)"; }
        std::string operator()(const Unreadable&) const { return "Unreadable"; }
        std::string operator()(const Newer& n) const { return "Newer(" + std::to_string(n.version) + ")"; }
        std::string operator()(const Io& e) const { return "Io(\"" + e.error + "\")"; }
    } visitor;
    return std::visit(visitor, loaded);
}

std::string serialise(const std::vector<KnownHost>& hosts) {
    Json doc = Json::object();
    doc["v"] = 1;
    doc["hosts"] = Json::array();
    for (const KnownHost& h : hosts) doc["hosts"].push_back(to_json(h));
    return doc.dump(2);
}

Loaded load(const fs::path& path) {
    std::error_code dir_ec;
    // A directory at this path counts as an Io failure, not as a missing store.
    if (fs::is_directory(path, dir_ec)) return Io{std::strerror(EISDIR)};
    // At most 16 MiB: the hosts this program recorded.
    fs_guard::RegularFileStream in(path, std::uint64_t{16} << 20);
    if (!in) {
        std::error_code ec;
        const bool exists = fs::exists(path, ec);
        // Missing needs a definite "not there". If the lookup itself fails, for example on a
        // folder that may not be searched, the result is Io, and the callers that refuse on Io do
        // not mistake it for an empty store.
        if (!exists && !ec) return Missing{};
        return Io{ec ? ec.message() : std::string(std::strerror(errno))};
    }
    std::ostringstream bytes;
    bytes << in.rdbuf();
    if (in.bad()) return Io{"read error"};
    return parse(bytes.str());
}

// For reading only. A damaged or newer file also comes back as an empty list here, so writing this
// result back would lose what the file holds.
std::vector<KnownHost> read_from(const fs::path& path) {
    Loaded loaded = load(path);
    if (auto* hosts = std::get_if<Hosts>(&loaded)) return std::move(hosts->hosts);
    if (!std::holds_alternative<Missing>(loaded)) log()->warn("{}", warn_text(path, loaded));
    return {};
}

// The lock covers the read alone, so the file may change before the caller acts on the list;
// upsert therefore compares again. An Io failure refuses the check, while damaged and newer files
// count as having no saved hosts and are logged.
std::expected<std::vector<KnownHost>, HostKeyError> hosts_for_check(const fs::path& path) {
    std::lock_guard guard(store_lock());
    Loaded loaded = load(path);
    if (auto* hosts = std::get_if<Hosts>(&loaded)) return std::move(hosts->hosts);
    if (auto* io = std::get_if<Io>(&loaded))
        return std::unexpected(HostKeyError{HostKeyError::StoreUnavailable{"cannot read known_hosts.json: " + io->error}});
    if (!std::holds_alternative<Missing>(loaded)) log()->warn("{}", warn_text(path, loaded));
    return std::vector<KnownHost>{};
}

// The caller must hold store_lock. It is not taken here because the mutex is not recursive and
// upsert and remove already own it. Newer and Io files are left as they are and reported as
// errors.
std::expected<std::vector<KnownHost>, std::string> load_for_write(const fs::path& path) {
    Loaded loaded = load(path);
    if (auto* hosts = std::get_if<Hosts>(&loaded)) return std::move(hosts->hosts);
    if (std::holds_alternative<Missing>(loaded)) return std::vector<KnownHost>{};
    if (auto* newer = std::get_if<Newer>(&loaded))
        return std::unexpected("known_hosts.json was written by a newer Quorvy (format v" +
                               std::to_string(newer->version) +
                               "); this version will not overwrite it — update Quorvy");
    if (auto* io = std::get_if<Io>(&loaded))
        return std::unexpected("cannot read known_hosts.json (" + io->error + "); nothing was changed");
    // Only Unreadable is left. The empty list may be returned only once the old file has been
    // renamed, or the next write would replace its contents.
    if (auto moved = move_aside(path); !moved) return std::unexpected(moved.error());
    return std::vector<KnownHost>{};
}

// Replaces the whole file with the given list, so hosts must hold every entry that is to survive.
// The temporary file sits in the same folder, which keeps the final rename within one file system.
std::expected<void, std::string> write_to(const fs::path& path, const std::vector<KnownHost>& hosts) {
    if (!path.has_parent_path()) return std::unexpected(std::string("known_hosts_no_parent"));
    std::error_code ec;
    fs::create_directories(path.parent_path(), ec);
    if (ec) return std::unexpected("known_hosts_mkdir: " + ec.message());
    std::string bytes;
    // Encoding comes before the write, so an exception here leaves the existing file as it was.
    try {
        bytes = serialise(hosts);
    } catch (const std::exception& e) {
        return std::unexpected(std::string("known_hosts_encode: ") + e.what());
    }
    const std::uint64_t seq = g_write_seq.fetch_add(1);
    // Unique per process and write: two processes writing at once never share one.
    const fs::path temp = path.parent_path() / (".known_hosts.json." + std::to_string(::getpid()) + "." +
                                                std::to_string(seq) + ".tmp");
    // Mode 0600 lets only the owning account read or write the file.
    auto written = common::write_atomic_steps(path, bytes, 0600, temp);
    if (!written) {
        const auto& err = written.error();
        const char* code = err.step == common::AtomicWriteError::Step::Rename ? "known_hosts_rename: " : "known_hosts_write: ";
        return std::unexpected(code + err.system_text);
    }
    return {};
}

// Adds the entry, or confirms that it is already there. The same key again succeeds without a
// write, and a different key for the same host and port is refused as Changed, never replaced.
// Hosts are compared as given, so entry.host must already be normalised.
std::expected<void, HostKeyError> upsert(const fs::path& path, const KnownHost& entry) {
    std::lock_guard guard(store_lock());
    auto hosts = load_for_write(path);
    if (!hosts) return std::unexpected(HostKeyError{HostKeyError::StoreUnavailable{hosts.error()}});
    for (const KnownHost& saved : *hosts) {
        if (saved.host != entry.host || saved.port != entry.port) continue;
        if (saved.key_type == entry.key_type && saved.fingerprint == entry.fingerprint) return {};
        return std::unexpected(
            HostKeyError{HostKeyError::Changed{entry.host, entry.port, saved, entry.key_type, entry.fingerprint}});
    }
    hosts->push_back(entry);
    if (auto w = write_to(path, *hosts); !w) return std::unexpected(HostKeyError{HostKeyError::StoreUnavailable{w.error()}});
    return {};
}

// Normalises the host itself, unlike upsert, and erases every entry for that host and port. False
// means nothing matched and no list was written, though an unreadable file may have been moved
// aside on the way.
std::expected<bool, std::string> remove(const fs::path& path, std::string_view host, std::uint16_t port) {
    std::lock_guard guard(store_lock());
    const std::string wanted = normalize_host(host);
    auto hosts = load_for_write(path);
    if (!hosts) return std::unexpected(hosts.error());
    const auto before = hosts->size();
    std::erase_if(*hosts, [&](const KnownHost& h) { return h.host == wanted && h.port == port; });
    if (hosts->size() == before) return false;
    if (auto w = write_to(path, *hosts); !w) return std::unexpected(w.error());
    return true;
}

}  // namespace quorvy::ssh_known_hosts::store
