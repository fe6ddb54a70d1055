#include "mcp_terminal/terminal_audit.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <sstream>

#include "common/json_read.hpp"
#include "common/log.hpp"
#include "common/text.hpp"
#include "fs_guard/fs_guard.hpp"
#include "sync/db/db.hpp"

namespace quorvy::mcp::terminal_audit {
namespace fs = std::filesystem;
namespace {

auto log() { return common::logger("quorvy::mcp_terminal"); }

// Rotation and append under one lock, so two writers never both rotate.
std::mutex& append_lock() {
    static std::mutex lock;
    return lock;
}

template <class T>
bool read_int(const Json& v, T& out) {
    if (!v.is_number_integer()) return false;
    if constexpr (std::is_signed_v<T>) {
        if (v.is_number_unsigned()) {
            const auto u = v.get<std::uint64_t>();
            if (u > static_cast<std::uint64_t>(std::numeric_limits<T>::max())) return false;
            out = static_cast<T>(u);
            return true;
        }
        const auto s = v.get<std::int64_t>();
        if (s < std::numeric_limits<T>::min() || s > std::numeric_limits<T>::max()) return false;
        out = static_cast<T>(s);
    } else {
        if (!v.is_number_unsigned()) return false;
        const auto u = v.get<std::uint64_t>();
        if (u > std::numeric_limits<T>::max()) return false;
        out = static_cast<T>(u);
    }
    return true;
}

std::string read_file_text(const fs::path& path) {
    // Rotated at ROTATE_AT; the record that passed it is far smaller than the rest.
    fs_guard::RegularFileStream in(path, 8 * ROTATE_AT);
    if (!in) return {};
    std::ostringstream text;
    text << in.rdbuf();
    std::string s = text.str();
    return common::is_valid_utf8(s) ? s : std::string();
}

std::string errno_text() { return std::strerror(errno); }

}  // namespace

Json AuditRecord::to_json() const {
    Json j = Json::object();
    j["kind"] = kind;
    j["at"] = at;
    j["approvalId"] = approval_id;
    j["connId"] = conn_id;
    j["connName"] = conn_name;
    j["host"] = host;
    j["username"] = username;
    j["port"] = port;
    j["command"] = command;
    j["decision"] = decision;
    if (outcome) j["outcome"] = *outcome;
    if (exit_code) j["exitCode"] = *exit_code;
    if (duration_ms) j["durationMs"] = *duration_ms;
    if (stdout_bytes) j["stdoutBytes"] = *stdout_bytes;
    if (stderr_bytes) j["stderrBytes"] = *stderr_bytes;
    if (server_port) j["serverPort"] = *server_port;
    if (run_mode) j["runMode"] = *run_mode;
    return j;
}

std::optional<AuditRecord> AuditRecord::parse(std::string_view line) {
    auto parsed = common::parse_json(line, common::RepeatedKeys::refuse);
    if (!parsed || !parsed->is_object()) return std::nullopt;
    AuditRecord r;
    bool has_kind = false, has_at = false, has_id = false;
    for (const auto& [key, v] : parsed->items()) {
        auto text = [&](std::string& out) {
            if (!v.is_string()) return false;
            out = v.get<std::string>();
            return true;
        };
        auto opt_text = [&](std::optional<std::string>& out) {
            if (!v.is_string()) return false;
            out = v.get<std::string>();
            return true;
        };
        auto opt_int = [&](auto& out) {
            typename std::remove_reference_t<decltype(out)>::value_type n{};
            if (!read_int(v, n)) return false;
            out = n;
            return true;
        };
        bool ok = true;
        if (key == "kind") ok = has_kind = text(r.kind);
        else if (key == "at") ok = has_at = read_int(v, r.at);
        else if (key == "approvalId") ok = has_id = text(r.approval_id);
        else if (key == "connId") ok = text(r.conn_id);
        else if (key == "connName") ok = text(r.conn_name);
        else if (key == "host") ok = text(r.host);
        else if (key == "username") ok = text(r.username);
        else if (key == "port") ok = read_int(v, r.port);
        else if (key == "command") ok = text(r.command);
        else if (key == "decision") ok = text(r.decision);
        else if (key == "outcome") ok = opt_text(r.outcome);
        else if (key == "exitCode") ok = opt_int(r.exit_code);
        else if (key == "durationMs") ok = opt_int(r.duration_ms);
        else if (key == "stdoutBytes") ok = opt_int(r.stdout_bytes);
        else if (key == "stderrBytes") ok = opt_int(r.stderr_bytes);
        else if (key == "serverPort") ok = opt_int(r.server_port);
        else if (key == "runMode") ok = opt_text(r.run_mode);
        if (!ok) return std::nullopt;
    }
    if (!has_kind || !has_at || !has_id) return std::nullopt;
    return r;
}

Json AuditPage::to_json() const {
    Json list = Json::array();
    for (const auto& r : entries) list.push_back(r.to_json());
    Json j = Json::object();
    j["entries"] = std::move(list);
    j["unreadable"] = unreadable;
    j["total"] = total;
    return j;
}

fs::path previous_path(const fs::path& current) {
    fs::path p = current;
    p.replace_extension("1.jsonl");
    return p;
}

std::expected<void, std::string> append_at(const fs::path& current, const AuditRecord& record) {
    const fs::path parent = current.parent_path();
    if (parent.empty()) return std::unexpected(std::string("audit path has no parent"));
    std::error_code ec;
    fs::create_directories(parent, ec);
    if (ec) return std::unexpected(ec.message());
    const std::string line = record.to_json().dump() + "\n";

    std::lock_guard guard(append_lock());
    std::error_code size_ec;
    const auto size = fs::file_size(current, size_ec);
    if (!size_ec && size >= ROTATE_AT) {
        const fs::path previous = previous_path(current);
        std::error_code ignored;
        fs::remove(previous, ignored);
        fs::rename(current, previous, ignored);
    }
    auto opened = fs_guard::open_regular(AT_FDCWD, current, O_WRONLY | O_APPEND | O_CREAT, 0600);
    if (!opened) return std::unexpected(opened.error().text);
    const int fd = *opened;
    (void)::fchmod(fd, 0600);
    std::size_t done = 0;
    while (done < line.size()) {
        const ssize_t n = ::write(fd, line.data() + done, line.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            std::string err = errno_text();
            ::close(fd);
            return std::unexpected(std::move(err));
        }
        done += static_cast<std::size_t>(n);
    }
    (void)::fsync(fd);
    ::close(fd);
    return {};
}

AuditPage read_texts(std::string_view previous, std::string_view current, std::size_t limit) {
    AuditPage page;
    std::vector<AuditRecord> records, outcomes;
    for (const std::string_view text : {previous, current}) {
        std::size_t at = 0;
        while (at < text.size()) {
            std::size_t end = text.find('\n', at);
            if (end == std::string_view::npos) end = text.size();
            const std::string_view line = common::trim(text.substr(at, end - at));
            at = end + 1;
            if (line.empty()) continue;
            auto record = AuditRecord::parse(line);
            if (!record) ++page.unreadable;
            else if (record->kind == "outcome") outcomes.push_back(std::move(*record));
            else records.push_back(std::move(*record));
        }
    }
    for (auto& outcome : outcomes) {
        auto it = std::find_if(records.begin(), records.end(),
                               [&](const AuditRecord& r) { return r.approval_id == outcome.approval_id; });
        if (it == records.end()) {
            records.push_back(std::move(outcome));
            continue;
        }
        it->outcome = outcome.outcome;
        it->exit_code = outcome.exit_code;
        it->duration_ms = outcome.duration_ms;
        it->stdout_bytes = outcome.stdout_bytes;
        it->stderr_bytes = outcome.stderr_bytes;
    }
    page.total = records.size();
    std::stable_sort(records.begin(), records.end(),
                     [](const AuditRecord& a, const AuditRecord& b) { return a.at > b.at; });
    const std::size_t n = std::clamp<std::size_t>(limit, 1, MAX_LIMIT);
    if (records.size() > n) records.resize(n);
    page.entries = std::move(records);
    return page;
}

AuditPage read_at(const fs::path& current, std::size_t limit) {
    return read_texts(read_file_text(previous_path(current)), read_file_text(current), limit);
}

std::expected<fs::path, std::string> audit_path(const framework::AppHandle& app) {
    auto dir = sync::account_dir(app);
    if (!dir) return std::unexpected(dir.error());
    return *dir / "mcp" / "terminal-audit.jsonl";
}

void append(const framework::AppHandle& app, const AuditRecord& record) {
    auto path = audit_path(app);
    if (!path) {
        log()->warn("[mcp] terminal audit path unavailable ({}); the line was not written", path.error());
        return;
    }
    if (auto written = append_at(*path, record); !written)
        log()->warn("[mcp] terminal audit append failed ({}); the line was not written", written.error());
}

AuditPage read(const framework::AppHandle& app, std::size_t limit) {
    auto path = audit_path(app);
    if (!path) return {};
    return read_at(*path, limit);
}

}  // namespace quorvy::mcp::terminal_audit
