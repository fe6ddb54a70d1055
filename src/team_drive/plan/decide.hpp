#pragma once
// The decision table of one sync item: its verdict, its target place and
// which content moves.
#include <vector>

#include "team_drive/plan/items.hpp"

namespace quorvy::team_drive::decide {

// Decides item i (not one left alone); reads the other items for the
// destination check of a local move.
void decide_item(std::vector<items::Item>& items, items::Index i, bool root_writable);

}  // namespace quorvy::team_drive::decide
