#include "autostart/autostart.hpp"

#include <fstream>
#include <iterator>

#include "common/atomic_write.hpp"

namespace quorvy::autostart {

namespace {
constexpr const char* kAddFailed = "Could not add Quorvy to the programs that start at sign-in.";
constexpr const char* kRemoveFailed = "Could not remove Quorvy from the programs that start at sign-in.";

std::filesystem::path entry_of(framework::AppHandle& app) {
    return entry_path(app.paths().home, app.context().config.product_name);
}
}  // namespace

framework::Plugin plugin() {
    // The autostart folder is shared with other programs: only the leftovers of
    // an entry write cut short, named after the entry, are swept.
    const auto setup = [](framework::AppHandle& app) -> std::expected<void, std::string> {
        (void)sweep_entry_leftovers(entry_of(app));
        return {};
    };
    return framework::Plugin{"autostart", setup, {}};
}

std::vector<std::string> sweep_entry_leftovers(const std::filesystem::path& file) {
    const std::string name = file.filename().string();
    return common::sweep_leftovers(file.parent_path(), {}, true,
                                   [&](std::string_view target) { return target == name; });
}

bool launched_at_login(const std::vector<std::string>& argv) {
    for (size_t i = 1; i < argv.size(); ++i)
        if (argv[i] == kLoginArgument) return true;
    return false;
}

bool launched_at_login() {
    std::ifstream in("/proc/self/cmdline", std::ios::binary);
    const std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<std::string> argv;
    for (size_t pos = 0; pos < all.size();) {
        auto end = all.find('\0', pos);
        if (end == std::string::npos) end = all.size();
        argv.push_back(all.substr(pos, end - pos));
        pos = end + 1;
    }
    return launched_at_login(argv);
}

bool launched_at_login(const framework::AppHandle& app) {
    std::vector<std::string> argv{""};
    argv.insert(argv.end(), app.args().begin(), app.args().end());
    return launched_at_login(argv);
}

bool effective(framework::AppHandle& app) {
    auto exists = entry_exists(entry_of(app));
    return exists && *exists;
}

std::expected<bool, std::string> set_launch_at_login(framework::AppHandle& app, bool enabled) {
    const auto file = entry_of(app);
    auto exists = entry_exists(file);
    const bool known_present = exists && *exists;
    if (enabled && !known_present) {
        const auto text = entry_text(app.context().config.product_name, program_path(),
                                     {std::string(kLoginArgument)});
        if (!add_entry(file, text)) return std::unexpected(std::string(kAddFailed));
    }
    if (!enabled && known_present)
        if (!remove_entry(file)) return std::unexpected(std::string(kRemoveFailed));
    return effective(app);
}

}  // namespace quorvy::autostart
