#pragma once
// How the mock server answers one request from the served dataset: the mock
// URL, the route search, the choice among a route's examples and the answer
// built from the chosen one.
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "common/guarded.hpp"
#include "mock_server/dataset.hpp"
#include "mock_server/http_server.hpp"

namespace quorvy::mock_server {

inline constexpr std::string_view kServerHeader = "Quorvy Mock Server/1.1.9";

// A response with that status and body and Content-Type "application/json".
HttpResponse json_response(std::uint16_t status, std::string body);

// An index below count (at least 2) from a process-wide xorshift word seeded
// from the clock.
std::size_t pseudo_random_index(std::size_t count);

// The index into `candidates` of the example that answers: the best score of
// matchQuery (2 per entry) and matchHeaders (1 per entry), the first candidate
// when all drop out, a pseudo-random one among equal best.
std::size_t choose_example(const std::vector<const MockExample*>& candidates, std::string_view query,
                           const std::vector<HttpHeader>& headers);

// The whole answer to one request, fixed headers included. Reads the dataset
// under its lock; never throws.
HttpResponse answer_request(const HttpRequest& request, common::Guarded<MockDataset>& dataset);

}  // namespace quorvy::mock_server
