// The sync service's answers: an HTTP status and body through the answer
// classification, then every decoder (push, pull, bootstrap, meta, stale,
// access, area pages) and the rows they carry.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "sync/engine/cloud_target.hpp"

namespace qs = quorvy::sync;

namespace {

// A row that does not read as a change is skipped, since a bad row from the service is an ordinary
// outcome here; one that does read is also turned back into JSON, so both directions run.
void read_rows(const std::vector<qs::Json>& rows) {
    for (const auto& row : rows)
        if (auto change = qs::read_remote_change(row)) (void)change->to_json();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // Two selector bytes are required; an input of exactly two bytes goes on with an empty body.
    if (size < 2) return 0;
    // Byte 0 picks the status (mostly 200), byte 1 the decoder.
    static constexpr std::uint16_t kStatuses[] = {200, 200, 200, 200, 201, 204, 401, 403, 404, 409, 413, 422, 500, 503};
    // The modulo keeps the index inside the 14 entries: byte 20 gives index 6, a 401, and byte 14
    // wraps round to index 0, a 200.
    const std::uint16_t status = kStatuses[data[0] % std::size(kStatuses)];
    const std::uint8_t decoder = data[1] % 8;
    qs::HttpAnswer answer{status, std::string(reinterpret_cast<const char*>(data + 2), size - 2), std::nullopt};

    (void)qs::first_chars(answer.body, 300);
    // Push answers have their own classifier that takes the raw answer, so they branch off before
    // handle_json.
    if (decoder == 0) {
        if (auto push = qs::handle_push_json(answer)) {
            for (const auto& ack : push->results) (void)ack;
        } else {
            (void)push.error().display();
        }
        return 0;
    }
    auto body = qs::handle_json(answer);
    if (!body) {
        (void)body.error().display();
        return 0;
    }
    // A reference into body, which has to outlive the switch.
    const qs::Json& v = *body;
    switch (decoder) {
        case 1:
            if (auto pull = qs::read_pull_response(v))
                for (const auto& c : pull->changes) (void)c.to_json();
            break;
        case 2:
            if (auto b = qs::read_bootstrap_answer(v)) {
                read_rows(b->collections);
                read_rows(b->requests);
                read_rows(b->environments);
                read_rows(b->variable_scopes);
                read_rows(b->schema_nodes);
                read_rows(b->extension_documents);
            }
            break;
        case 3: (void)qs::read_meta_answer(v); break;
        case 4:
            if (auto s = qs::read_stale_answer(v)) read_rows(s->rows);
            break;
        case 5: (void)qs::read_access_answer(v); break;
        // The page is a temporary that lives until the full expression ends, so read_rows may
        // borrow its rows but must not keep them.
        case 6: read_rows(qs::read_area_page(v).extension_documents); break;
        // Only 7 lands here, because 0 returned earlier.
        default:
            (void)qs::read_push_response(v);
            (void)qs::read_remote_change(v);
            (void)qs::wire_id(v);
            break;
    }
    return 0;
}
