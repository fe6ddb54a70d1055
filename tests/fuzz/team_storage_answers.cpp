// The team storage answers: a status and body through the record readers
// (start, parts, completion, access, share link, feed page, node), the
// refusal mapping and the feed's not-found rule.
#include <cstdint>
#include <string>

#include "team_files/transfer/api.hpp"

namespace tr = quorvy::team_files::transfer;
using tr::wire::Json;

namespace {

// T cannot be deduced from the arguments, so each call names it and must pair it with a matching
// reader. The answer is moved into parse, and on failure the error's message is built as well, so
// that path runs on hostile bodies too.
template <class T, class R>
void read(const std::string& body, std::uint16_t status, R reader) {
    tr::api::Answer a;
    a.status = status;
    a.body = body;
    auto r = tr::api::parse<T>(std::move(a), reader);
    if (!r) (void)r.error().message();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 2) return 0;
    static constexpr std::uint16_t kStatuses[] = {200, 200, 200, 200, 201, 204, 206, 403, 404, 409, 429, 500, 503};
    // The index stays within the 13 entries: byte 19 gives index 6, a 206, and byte 13 wraps to a
    // 200.
    const std::uint16_t status = kStatuses[data[0] % std::size(kStatuses)];
    const std::string body(reinterpret_cast<const char*>(data + 2), size - 2);
    // The remainder is 0 to 8 and each value has a case, so a new reader needs both a new case and
    // a larger modulus.
    switch (data[1] % 9) {
        case 0: read<tr::wire::StartResponse>(body, status, [](Json& v) { return tr::wire::read_start(v); }); break;
        case 1: read<tr::wire::PartsResponse>(body, status, [](Json& v) { return tr::wire::read_parts(v); }); break;
        case 2: read<tr::wire::NodeInfo>(body, status, [](Json& v) { return tr::wire::read_node_info(v); }); break;
        case 3: read<tr::wire::AccessResponse>(body, status, [](Json& v) { return tr::wire::read_access(v); }); break;
        case 4: read<tr::wire::LinkAccess>(body, status, [](Json& v) { return tr::wire::read_link_access(v); }); break;
        case 5: read<tr::nodes::ChangesPage>(body, status, [](Json& v) { return tr::nodes::read_changes_page(v); }); break;
        case 6: read<tr::nodes::WireNode>(body, status, [](Json& v) { return tr::nodes::read_wire_node(v); }); break;
        // Judged from the body alone; the chosen status plays no part.
        case 7: (void)tr::nodes::feed_not_found(body).code(); break;
        // Calls the refusal mapping directly, whatever the status, so success codes reach it as
        // well. The braces give the local answer its own scope, so a label added below would not
        // jump over its initialisation.
        case 8: {
            tr::api::Answer a;
            a.status = status;
            a.body = body;
            (void)tr::api::refusal(std::move(a)).message();
            break;
        }
    }
    return 0;
}
