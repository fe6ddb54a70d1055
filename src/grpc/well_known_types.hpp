#pragma once
// The protobuf well-known type sources ("google/protobuf/timestamp.proto" and
// its siblings) built into the program.
#include <string_view>
#include <utility>
#include <vector>

namespace quorvy::grpc {

const std::vector<std::pair<std::string_view, std::string_view>>& well_known_type_sources();

}  // namespace quorvy::grpc
