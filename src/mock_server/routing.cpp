/*
 * Turns a received request into the mock answer it should get. Control runs from answer_request,
 * which settles preflights and holds the dataset lock, to route_answer, which splits the target
 * and finds the route, then to choose_example when several examples compete, and last to
 * example_response. Failures become JSON answers with an error status, and the fixed headers are
 * put on at the very end, whatever path was taken. The dataset is read only under its lock; the
 * one piece of state changed here is the random word behind tie-breaking.
 */
#include "mock_server/routing.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>

#include "common/json.hpp"
#include "common/text.hpp"
#include "mock_server/schema_mock.hpp"
#include "mock_server/unicode_text.hpp"

namespace quorvy::mock_server {

namespace {

using Json = common::json::Json;

constexpr std::string_view kMockPrefix = "/mock/";
constexpr std::string_view kNotMockUrl = R"({"error":"Not a mock URL. Expected /mock/{collectionId}/{path}"})";
constexpr std::string_view kPoisoned = R"({"error":"mock dataset lock poisoned"})";
constexpr std::string_view kNoExample = R"({"mock":true,"message":"No example defined for this route"})";
constexpr std::string_view kNoEnabledExample = R"({"mock":true,"message":"No enabled example for this route"})";
constexpr std::string_view kNoSchema = R"({"error":"No schema selected for this mock example"})";
constexpr std::string_view kFailed = R"({"error":"mock response failed"})";

constexpr std::string_view kJsonType = "application/json";
// HttpResponse::lead_lines is a view, so it needs text that outlives the response; this constant
// does. It must stay in step with kJsonType, which decides when it is used.
constexpr std::string_view kJsonTypeLine = "Content-Type: application/json\r\n";

// Zero means "not seeded yet". Atomic because the function using it takes no lock.
std::atomic<std::uint64_t> g_random_word{0};

// Text whose decoded bytes are not valid UTF-8 becomes empty, so such a key or value compares
// equal to an empty one.
std::string decoded(std::string_view text) {
    std::string out = common::percent_decode(text);
    if (!common::is_valid_utf8(out)) return {};
    return out;
}

// Splits before decoding, so an encoded '&' or '=' stays inside its key or value. "a=1&b&&c=x=y"
// gives (a, 1), (b, empty), (empty, empty) and (c, "x=y"): only the first '=' separates.
std::vector<KeyValue> query_pairs(std::string_view query) {
    std::vector<KeyValue> pairs;
    if (query.empty()) return pairs;
    for (;;) {
        const std::size_t amp = query.find('&');
        const std::string_view piece = query.substr(0, amp);
        const std::size_t eq = piece.find('=');
        if (eq == std::string_view::npos)
            pairs.push_back({decoded(piece), {}});
        else
            pairs.push_back({decoded(piece.substr(0, eq)), decoded(piece.substr(eq + 1))});
        if (amp == std::string_view::npos) break;
        query.remove_prefix(amp + 1);
    }
    return pairs;
}

// The candidate's score, or -1 when one of its conditions is not met.
int score(const MockExample& example, const std::vector<KeyValue>& pairs, const std::vector<HttpHeader>& headers) {
    // An example without conditions keeps 0, so it stays eligible but loses to one whose
    // conditions are met. Two query matches and one header match make 2 + 2 + 1 = 5.
    int total = 0;
    if (example.match_query && !example.match_query->empty()) {
        if (pairs.empty()) return -1;
        for (const auto& entry : *example.match_query) {
            const bool found = std::any_of(pairs.begin(), pairs.end(), [&](const KeyValue& pair) {
                return pair.key == entry.key && pair.value == entry.value;
            });
            if (!found) return -1;
            total += 2;
        }
    }
    if (example.match_headers && !example.match_headers->empty()) {
        if (headers.empty()) return -1;
        for (const auto& entry : *example.match_headers) {
            const bool found = std::any_of(headers.begin(), headers.end(), [&](const HttpHeader& header) {
                // Names ignore ASCII case as HTTP header names do; values, like query keys and
                // values, must match exactly.
                return ascii_iequals(header.name, entry.key) && header.value == entry.value;
            });
            if (!found) return -1;
            total += 1;
        }
    }
    return total;
}

HttpResponse example_response(const MockExample& example, const SchemasDataset& schemas) {
    HttpResponse response;
    response.status = example.status;
    if (example.source_type && *example.source_type == "schema") {
        if (example.schema_id && !example.schema_id->empty())
            response.body = schema_mock::generate_for_schema_id(*example.schema_id, schemas);
        else
            response.body = std::string(kNoSchema);
    } else {
        // Shares ownership instead of copying, so the text stays valid after the dataset lock is
        // released, even if the dataset is replaced before the answer is sent.
        response.shared_body = example.body;
    }
    const std::string_view type = example.content_type ? std::string_view(*example.content_type) : kJsonType;
    // An exact comparison: a type with parameters, such as a charset, takes the add_header path. A
    // value add_header refuses is left out and the answer still goes out.
    if (type == kJsonType) response.lead_lines = kJsonTypeLine;
    else response.add_header("Content-Type", type);
    // Content-Type was settled above from content_type or the default, so a listed one is skipped
    // rather than sent twice.
    for (const auto& header : example.headers)
        if (!ascii_iequals(header.key, "content-type")) response.add_header(header.key, header.value);
    return response;
}

// The caller must hold the dataset lock throughout. For "/mock/c1/users/7?x=1" the collection is
// "c1", the raw path "users/7" and the query "x=1".
HttpResponse route_answer(std::string_view method, const HttpRequest& request, const MockDataset& dataset) {
    const std::string_view target = request.target;
    const std::size_t question = target.find('?');
    const std::string_view path_part = target.substr(0, question);
    const std::string_view query = question == std::string_view::npos ? std::string_view{} : target.substr(question + 1);

    if (!path_part.starts_with(kMockPrefix)) return json_response(404, std::string(kNotMockUrl));
    const std::string_view rest = path_part.substr(kMockPrefix.size());
    const std::size_t slash = rest.find('/');
    const std::string_view collection_id = rest.substr(0, slash);
    if (collection_id.empty()) return json_response(404, std::string(kNotMockUrl));
    // "/mock/c1" without a further slash is still looked up, with an empty path.
    const std::string_view raw_path = slash == std::string_view::npos ? std::string_view{} : rest.substr(slash + 1);

    const std::string_view core = path_core(raw_path);
    // The first matching route in dataset order wins.
    auto route = std::find_if(dataset.routes.begin(), dataset.routes.end(), [&](const MockRoute& r) {
        return core_normalizes_to(core, r.path) && r.collection_id == collection_id && ascii_iequals(r.method, method);
    });
    if (route == dataset.routes.end()) {
        Json error = Json::object();
        error["error"] = "No mock route for " + to_upper_unicode(method) + " " + normalize_path(raw_path);
        // The path comes from the client and may hold invalid UTF-8. Strict dumping would throw,
        // and answer_request would then send a 500 in place of this 404.
        return json_response(404, error.dump(-1, ' ', false, Json::error_handler_t::replace));
    }
    if (route->examples.empty()) return json_response(200, std::string(kNoExample));
    // An example that doesn't say is enabled.
    const auto enabled = [](const MockExample& example) { return example.enabled.value_or(true); };
    const MockExample* only = nullptr;  // the one candidate, when there is exactly one
    std::size_t count = 0;
    for (const auto& example : route->examples)
        if (enabled(example) && ++count == 1) only = &example;
    if (count == 0) return json_response(200, std::string(kNoEnabledExample));
    // A single candidate answers whatever its score: no choice to make.
    const MockExample* picked = only;
    if (count > 1) {
        std::vector<const MockExample*> candidates;
        candidates.reserve(count);
        for (const auto& example : route->examples)
            if (enabled(example)) candidates.push_back(&example);
        picked = candidates[choose_example(candidates, query, request.headers)];
    }
    const MockExample& chosen = *picked;
    // send_answer would replace such a status with an empty 500; checking here lets the client see
    // why. Only the chosen example is checked, so a bad status on another does no harm.
    if (chosen.status < 200 || chosen.status > 999) {
        Json error = Json::object();
        error["error"] = "Mock example status " + std::to_string(chosen.status) + " is not a final HTTP status";
        return json_response(500, error.dump());
    }
    return example_response(chosen, dataset.schemas);
}

// The fixed headers of every answer, formatted once.
constexpr std::string_view kFixedLines =
    "Server: Quorvy Mock Server/1.1.9\r\n"
    "Access-Control-Allow-Origin: *\r\n"
    "Access-Control-Allow-Methods: GET, POST, PUT, PATCH, DELETE, OPTIONS\r\n"
    "Access-Control-Allow-Headers: *\r\n"
    "Cache-Control: no-store\r\n";
// Skips the 8 characters of "Server: ", so the build fails if this text and kServerHeader drift
// apart.
static_assert(kFixedLines.substr(8, kServerHeader.size()) == kServerHeader);

void add_fixed_headers(HttpResponse& response) { response.fixed_lines = kFixedLines; }

}  // namespace

HttpResponse json_response(std::uint16_t status, std::string body) {
    HttpResponse response;
    response.status = status;
    response.body = std::move(body);
    response.lead_lines = kJsonTypeLine;
    return response;
}

std::size_t pseudo_random_index(std::size_t count) {
    std::uint64_t x = g_random_word.load(std::memory_order_relaxed);
    if (x == 0) {
        const auto since = std::chrono::system_clock::now().time_since_epoch();
        // A clock set before the epoch gives a negative count, so a fixed nonzero seed is used.
        if (since.count() < 0) {
            x = 0x9E3779B97F4A7C15ull;
        } else {
            const auto secs = std::chrono::duration_cast<std::chrono::seconds>(since);
            const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since - secs);
            x = static_cast<std::uint64_t>(secs.count()) * 1000000000ull + static_cast<std::uint64_t>(nanos.count());
            // The shifts below turn zero into zero forever, so the seed must not be zero.
            x |= 1;
        }
    }
    // Each xorshift step is reversible, so a nonzero word never becomes zero and seeding isn't
    // repeated.
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    g_random_word.store(x, std::memory_order_relaxed);
    return count == 0 ? 0 : static_cast<std::size_t>(x % count);
}

// Returns an index into candidates. Scores 2, -1, 2, 0 leave best as {0, 2}, and one of the two is
// drawn.
std::size_t choose_example(const std::vector<const MockExample*>& candidates, std::string_view query,
                           const std::vector<HttpHeader>& headers) {
    const auto pairs = query_pairs(query);
    std::vector<std::size_t> best;
    int best_score = -1;
    for (std::size_t i = 0; i < candidates.size(); ++i) {
        const int s = score(*candidates[i], pairs, headers);
        // Needed because best_score also starts at -1: a failed candidate would otherwise count as
        // a tie.
        if (s < 0) continue;
        if (s > best_score) {
            best_score = s;
            best.clear();
        }
        if (s == best_score) best.push_back(i);
    }
    // When no candidate's conditions are met the first one answers anyway, so the list must not be
    // empty.
    if (best.empty()) return 0;
    if (best.size() == 1) return best.front();
    return best[pseudo_random_index(best.size())];
}

HttpResponse answer_request(const HttpRequest& request, common::Guarded<MockDataset>& dataset) {
    HttpResponse response = [&] {
        // Answered without the dataset, so a preflight succeeds even when the lock is unusable.
        // The comparison is case-sensitive.
        if (request.method == "OPTIONS") {
            HttpResponse preflight;
            preflight.status = 204;
            return preflight;
        }
        // Routes hold their methods upper-cased; an ASCII method meets them
        // as it is, since they are compared ignoring ASCII case.
        const bool ascii = std::all_of(request.method.begin(), request.method.end(),
                                       [](char c) { return static_cast<unsigned char>(c) < 0x80; });
        const std::string upper = ascii ? std::string() : to_upper_unicode(request.method);
        const std::string_view method = ascii ? std::string_view(request.method) : std::string_view(upper);
        // Held until the answer is built, schema generation included.
        auto served = dataset.lock("mock dataset");
        if (!served) return json_response(500, std::string(kPoisoned));
        // Caught here, inside the lock, so a failed answer does not mark the dataset unusable.
        try {
            return route_answer(method, request, **served);
        } catch (const std::exception&) {
            return json_response(500, std::string(kFailed));
        }
    }();
    add_fixed_headers(response);
    return response;
}

}  // namespace quorvy::mock_server
