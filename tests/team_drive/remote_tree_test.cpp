// Path resolution through unknown parents and cycles, and the merge of a
// full listing into the gone set.
#include <gtest/gtest.h>

#include "team_drive/core/remote_tree.hpp"

namespace quorvy::team_drive {
namespace {

using remote_tree::Links;

model::RemoteNode node(std::string id, std::string name) {
    return {std::move(id), std::nullopt, std::move(name), model::Kind::File, std::nullopt, 0, true};
}
using Paths = std::map<std::string, std::string>;

TEST(RemoteTree, ResolvePaths) {
    const Links links = {
        {"x", {std::nullopt, "x"}},
        {"y", {"x", "y"}},
        {"z", {"y", "Report"}},
        {"r1", {std::nullopt, "Report"}},
        {"r2", {std::nullopt, "Report"}},
        {"s1", {"x", "Report"}},
        {"s2", {"x", "Report"}},
        {"orphan", {"unknown", "o"}},
        {"below-orphan", {"orphan", "b"}},
        {"a", {"b", "a"}},
        {"b", {"a", "b"}},
        {"child-of-cycle", {"a", "c"}},
        {"self", {"self", "s"}},
    };
    const Paths expected = {{"x", "x"},           {"y", "x/y"},         {"z", "x/y/Report"}, {"r1", "Report"},
                            {"r2", "Report"},     {"s1", "x/Report"},   {"s2", "x/Report"}};
    EXPECT_EQ(remote_tree::resolve_paths(links).paths, expected);
}

TEST(RemoteTree, ReplaceWithListing) {
    remote_tree::RemoteTree tree;
    tree.nodes.emplace("a", node("a", "a"));
    tree.nodes.emplace("b", node("b", "b"));
    tree.gone = {"c", "d"};
    tree.replace_with_listing({node("b", "old"), node("c", "c"),
                               node("b", "new")});
    EXPECT_EQ(tree.gone, (std::set<std::string>{"a", "d"}));
    ASSERT_EQ(tree.nodes.size(), 2u);
    EXPECT_EQ(tree.nodes.at("b").name, "new") << "a repeated id: the later node wins";
}

}  // namespace
}  // namespace quorvy::team_drive
