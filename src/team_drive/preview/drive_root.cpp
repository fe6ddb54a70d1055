#include "team_drive/preview/drive_root.hpp"

#include <fstream>
#include <iterator>

#include <nlohmann/json.hpp>

#include "sync/db/db.hpp"

namespace quorvy::team_drive::preview {

// Reads the two fields it needs of the drive settings file; a file that cannot
// be read or parsed reads as no team, as the settings loader treats it.
std::optional<std::filesystem::path> enabled_root(framework::AppHandle& app, std::string_view team_id) {
    auto dir = sync::account_dir(app);
    if (!dir) return std::nullopt;
    std::ifstream in(*dir / "team-drive" / "settings.json", std::ios::binary);
    if (!in) return std::nullopt;
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const auto doc = nlohmann::json::parse(text, nullptr, false);
    if (!doc.is_object()) return std::nullopt;
    const auto teams = doc.find("teams");
    if (teams == doc.end() || !teams->is_object()) return std::nullopt;
    const auto team = teams->find(std::string(team_id));
    if (team == teams->end() || !team->is_object()) return std::nullopt;
    const auto enabled = team->find("enabled");
    const auto root = team->find("root");
    if (enabled == team->end() || !enabled->is_boolean() || !enabled->get<bool>()) return std::nullopt;
    if (root == team->end() || !root->is_string()) return std::nullopt;
    return std::filesystem::path(root->get<std::string>());
}

}  // namespace quorvy::team_drive::preview
