#pragma once
// The decision core of a pass: joins the three views into sync items,
// decides each, settles target cycles and name collisions, marks what may not
// be created in storage, and emits the plan. Pure; cannot fail.
#include <vector>

#include "team_drive/plan/actions.hpp"
#include "team_drive/plan/items.hpp"
#include "team_drive/plan/plan.hpp"

namespace quorvy::team_drive::reconcile {

using plan::PlanContext;

// The decided items, ready for emission; they refer to the inputs.
items::Items decide(const std::vector<model::BaseEntry>& base, const std::vector<model::LocalEntry>& local,
                    const remote_tree::RemoteTree& remote, const PlanContext& ctx);

actions::Plan reconcile(const std::vector<model::BaseEntry>& base, const std::vector<model::LocalEntry>& local,
                        const remote_tree::RemoteTree& remote, const PlanContext& ctx);

}  // namespace quorvy::team_drive::reconcile
