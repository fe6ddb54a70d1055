#pragma once
// The version built into an installer file, read without running it, and the
// decision whether that installer may be used.
#include <compare>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quorvy::app_files::artifact_version {

struct ArtifactVersion {
    enum class Kind { Found, Unverifiable, Unreadable };
    Kind kind = Kind::Unverifiable;
    std::string text;  // the version for Found, else the reason

    static ArtifactVersion found(std::string v) { return {Kind::Found, std::move(v)}; }
    static ArtifactVersion unverifiable(std::string why) { return {Kind::Unverifiable, std::move(why)}; }
    static ArtifactVersion unreadable(std::string why) { return {Kind::Unreadable, std::move(why)}; }
    bool operator==(const ArtifactVersion&) const = default;
};

ArtifactVersion read_artifact_version(const std::filesystem::path& path);

// The numbers of the version's core; pre-release and build suffixes are cut off.
std::optional<std::vector<std::uint64_t>> parse_version(std::string_view text);
// a compared with b, the shorter padded with zeros; none when either does not parse.
std::optional<std::strong_ordering> version_cmp(std::string_view a, std::string_view b);

// Nothing when the install may go ahead, else the refusal.
std::optional<std::string> check_artifact_version(const ArtifactVersion& artifact, std::string_view installed,
                                                  const std::optional<std::string>& expected);

// PE resource directory steps over the whole file's bytes; every read is
// bounds-checked. `base` is the resource section's file offset.
std::optional<std::size_t> resource_entry(std::span<const std::uint8_t> file, std::size_t base, std::size_t dir,
                                          bool version_type);
std::optional<std::size_t> resource_entry_leaf(std::span<const std::uint8_t> file, std::size_t base, std::size_t dir);
// major.minor.build of the fixed file information of a PE file, none when it cannot be found.
std::optional<std::string> pe_file_version(std::span<const std::uint8_t> file);

}  // namespace quorvy::app_files::artifact_version
