// The desktop entry file and the quoting of its Exec key.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "autostart/autostart.hpp"
#include "common/atomic_write.hpp"

namespace quorvy::autostart {

namespace {
// Characters that make an Exec argument need double quotes.
constexpr std::string_view kReserved = " \t\n\"'\\><~|&;$*?#()`";
// Inside double quotes these take a backslash.
constexpr std::string_view kEscapedInQuotes = "\"`$\\";
}  // namespace

std::filesystem::path entry_path(const std::filesystem::path& home, std::string_view product_name) {
    return home / ".config" / "autostart" / (std::string(product_name) + ".desktop");
}

std::string exec_quote(std::string_view argument) {
    std::string plain;
    for (char c : argument) {
        if (c == '%') plain += '%';  // a literal percent sign, not a field code
        plain += c;
    }
    if (!plain.empty() && plain.find_first_of(kReserved) == std::string::npos) return plain;
    std::string quoted = "\"";
    for (char c : plain) {
        if (kEscapedInQuotes.find(c) != std::string_view::npos) quoted += '\\';
        quoted += c;
    }
    return quoted + "\"";
}

// The Exec value goes into the file as a string value, whose own escapes
// (backslash, line breaks) come on top of the quoting.
static std::string string_value(std::string_view text) {
    std::string out;
    for (char c : text) {
        switch (c) {
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\t': out += "\\t"; break;
        case '\r': out += "\\r"; break;
        default: out += c;
        }
    }
    return out;
}

std::string entry_text(std::string_view product_name, const std::filesystem::path& program,
                       const std::vector<std::string>& args) {
    std::string exec = exec_quote(program.string());
    for (const auto& a : args) exec += " " + exec_quote(a);
    const std::string name(product_name);
    return "[Desktop Entry]\n"
           "Type=Application\n"
           "Version=1.0\n"
           "Name=" + name + "\n"
           "Comment=" + name + "startup script\n"
           "Exec=" + string_value(exec) + "\n"
           "StartupNotify=false\n"
           "Terminal=false";
}

std::expected<std::vector<std::string>, std::string> exec_split(std::string_view raw) {
    // Undo the string-value escapes first, then the quoting.
    std::string value;
    for (size_t i = 0; i < raw.size(); ++i) {
        if (raw[i] == '\\' && i + 1 < raw.size()) {
            char n = raw[++i];
            value += n == 'n' ? '\n' : n == 't' ? '\t' : n == 'r' ? '\r' : n == 's' ? ' ' : n;
        } else {
            value += raw[i];
        }
    }
    std::vector<std::string> args;
    std::string cur;
    bool in_arg = false, quoted = false;
    for (size_t i = 0; i < value.size(); ++i) {
        char c = value[i];
        if (quoted) {
            if (c == '\\' && i + 1 < value.size() && kEscapedInQuotes.find(value[i + 1]) != std::string_view::npos)
                cur += value[++i];
            else if (c == '"')
                quoted = false;
            else
                cur += c;
        } else if (c == '"') {
            quoted = in_arg = true;
        } else if (c == ' ' || c == '\t') {
            if (in_arg) args.push_back(std::move(cur)), cur.clear(), in_arg = false;
        } else if (kReserved.find(c) != std::string_view::npos) {
            return std::unexpected("a reserved character outside quotes: " + std::string(1, c));
        } else if (c == '%') {
            if (i + 1 < value.size() && value[i + 1] == '%') cur += '%', ++i, in_arg = true;
            // a field code: nothing to fill in when the entry starts at login
            else ++i;
        } else {
            cur += c;
            in_arg = true;
        }
    }
    if (quoted) return std::unexpected(std::string("an unterminated quote"));
    if (in_arg) args.push_back(std::move(cur));
    return args;
}

std::filesystem::path program_path() {
    if (const char* appimage = std::getenv("APPIMAGE"); appimage && *appimage) return appimage;
    std::error_code ec;
    auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
    return ec ? std::filesystem::path() : self;
}

std::expected<bool, std::string> entry_exists(const std::filesystem::path& file) {
    struct stat st {};
    if (::stat(file.c_str(), &st) == 0) return true;
    if (errno == ENOENT || errno == ENOTDIR) return false;
    return std::unexpected(std::string(std::strerror(errno)));
}

std::expected<void, std::string> add_entry(const std::filesystem::path& file, const std::string& text) {
    const auto dir = file.parent_path();
    if (::mkdir(dir.c_str(), 0777) != 0 && errno != EEXIST) return std::unexpected(std::string(std::strerror(errno)));
    // Whole or not at all: the desktop never starts half an entry. Its mode is the
    // umask's, as for any file the user's programs make.
    if (auto written = common::write_atomic_steps(file, text, 0666); !written)
        return std::unexpected(written.error().system_text);
    return {};
}

std::expected<void, std::string> remove_entry(const std::filesystem::path& file) {
    if (::unlink(file.c_str()) == 0 || errno == ENOENT) return {};
    return std::unexpected(std::string(std::strerror(errno)));
}

}  // namespace quorvy::autostart
