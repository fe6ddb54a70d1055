/*
 * Reads JSON answers into typed structs, field by field, and overwrites the texts they were parsed
 * from. All field readers rest on member, which treats a missing key and a null alike; the opt_
 * readers add a type check, and the req_ readers turn an absent value into an error. The readers
 * of whole answers chain these and stop at the first error, which is a short text naming the key
 * or the problem. Unknown keys are ignored.
 */
#include "team_files/transfer/wire.hpp"

#include <limits>

#include "common/json_canonical.hpp"
#include "common/secret.hpp"

namespace quorvy::team_files::transfer::wire {

namespace {

// What one answer may hold once parsed: a folder's listing or an upload's
// part addresses fit many times over; the 64 MiB an answer may be, as tiny
// values, does not.
constexpr common::JsonBudget kAnswerBudget{.values = std::size_t{1} << 19, .text_bytes = std::size_t{32} << 20};

// Three outcomes: an error if the value is not an object, a null pointer if the key is missing or
// null, otherwise a pointer into `obj`. The pointer is valid only while that object lives
// unchanged.
Read<const Json*> member(const Json& obj, std::string_view key) {
    if (!obj.is_object()) return std::unexpected(std::string("not an object"));
    auto it = obj.find(key);
    if (it == obj.end() || it->is_null()) return nullptr;
    return &*it;
}

// Builds the error text with the key in backticks, such as `size` is missing.
std::unexpected<std::string> bad(std::string_view key, std::string_view what) {
    return std::unexpected("`" + std::string(key) + "` " + std::string(what));
}

Read<std::uint64_t> req_u64(const Json& obj, std::string_view key) {
    auto v = opt_u64(obj, key);
    if (!v) return std::unexpected(std::move(v.error()));
    // Two layers: v itself says whether the read worked, *v whether there was a value. Zero is a
    // value and passes.
    if (!*v) return bad(key, "is missing");
    return **v;
}

Read<std::uint32_t> req_u32(const Json& obj, std::string_view key) {
    auto v = req_u64(obj, key);
    if (!v) return v;
    // Checked before the cast, which would otherwise turn 4294967296 into 0.
    if (*v > std::numeric_limits<std::uint32_t>::max()) return bad(key, "is out of range");
    return static_cast<std::uint32_t>(*v);
}

// Takes the object as mutable so that file_key_from_text works on the stored string itself, with
// no further copy of the key made here. There is no check for an object: both callers have already
// read a string from the same value through req_string.
Read<crypto::FileKey> req_file_key(Json& obj, std::string_view key) {
    auto it = obj.find(key);
    if (it == obj.end() || it->is_null()) return bad(key, "is missing");
    if (!it->is_string()) return bad(key, "is not a string");
    return crypto::file_key_from_text(it->get_ref<std::string&>());
}

// An empty array is accepted, and numbers are not compared with the part count here. If a number
// comes twice, UrlBook keeps the later address.
Read<std::vector<PartUrl>> read_part_list(const Json& obj) {
    auto list = member(obj, "parts");
    if (!list) return std::unexpected(std::move(list.error()));
    if (!*list) return bad("parts", "is missing");
    if (!(*list)->is_array()) return bad("parts", "is not an array");
    std::vector<PartUrl> out;
    for (const auto& p : **list) {
        PartUrl part;
        auto n = req_u32(p, "part_number");
        if (!n) return std::unexpected(std::move(n.error()));
        auto url = req_string(p, "url");
        if (!url) return std::unexpected(std::move(url.error()));
        part.part_number = *n;
        part.url = std::move(*url);
        out.push_back(std::move(part));
    }
    return out;
}

// Shared by read_access, where each list entry is such an item, and read_link_access, where the
// fields sit at the top level of the answer.
Read<AccessItem> read_item_fields(Json& v) {
    AccessItem item;
    // Reads one required string into `out`, which is left untouched on an error.
    auto s = [&](std::string_view k, std::string& out) -> std::expected<void, std::string> {
        auto r = req_string(v, k);
        if (!r) return std::unexpected(std::move(r.error()));
        out = std::move(*r);
        return {};
    };
    if (auto ok = s("version_id", item.version_id); !ok) return std::unexpected(ok.error());
    if (auto ok = s("node_id", item.node_id); !ok) return std::unexpected(ok.error());
    if (auto ok = s("url", item.url); !ok) return std::unexpected(ok.error());
    auto key = req_file_key(v, "file_key");
    if (!key) return std::unexpected(std::move(key.error()));
    item.file_key = std::move(*key);
    auto size = req_u64(v, "size");
    if (!size) return std::unexpected(std::move(size.error()));
    auto cipher = req_u64(v, "cipher_size");
    if (!cipher) return std::unexpected(std::move(cipher.error()));
    auto chunk = req_u32(v, "chunk_size");
    if (!chunk) return std::unexpected(std::move(chunk.error()));
    item.size = *size;
    item.cipher_size = *cipher;
    item.chunk_size = *chunk;
    if (auto ok = s("key_alg", item.key_alg); !ok) return std::unexpected(ok.error());
    // The MAC may be absent and the item is still accepted; the field then stays empty.
    auto mac = opt_string(v, "content_mac");
    if (!mac) return std::unexpected(std::move(mac.error()));
    item.content_mac = std::move(*mac);
    auto aad = member(v, "aad");
    if (!aad) return std::unexpected(std::move(aad.error()));
    // The object as a whole is optional, but once present it must hold all three ids.
    if (*aad) {
        AadIds ids;
        auto t = req_string(**aad, "team_id");
        // Each read runs only if the one before it worked; otherwise the error is passed along, so
        // checking the last result covers all three.
        auto n = t ? req_string(**aad, "node_id") : t;
        auto ver = n ? req_string(**aad, "version_id") : n;
        if (!ver) return std::unexpected(std::move(ver.error()));
        ids.team_id = std::move(*t);
        ids.node_id = std::move(*n);
        ids.version_id = std::move(*ver);
        item.aad = std::move(ids);
    }
    return item;
}

}  // namespace

// An empty string counts as present; only a missing key or a null is refused.
Read<std::string> req_string(const Json& obj, std::string_view key) {
    auto v = opt_string(obj, key);
    if (!v) return std::unexpected(std::move(v.error()));
    if (!*v) return bad(key, "is missing");
    return std::move(**v);
}

// Returns a copy of the text, so the result outlives the parsed answer and is not reached by
// wipe_strings.
Read<std::optional<std::string>> opt_string(const Json& obj, std::string_view key) {
    auto m = member(obj, key);
    if (!m) return std::unexpected(std::move(m.error()));
    if (!*m) return std::optional<std::string>();
    if (!(*m)->is_string()) return bad(key, "is not a string");
    return std::optional<std::string>((*m)->get<std::string>());
}

Read<std::optional<std::uint64_t>> opt_u64(const Json& obj, std::string_view key) {
    auto m = member(obj, key);
    if (!m) return std::unexpected(std::move(m.error()));
    if (!*m) return std::optional<std::uint64_t>();
    // A negative number or one beyond 64 bits is an error here, not an absent value.
    auto n = common::json::as_u64(**m);
    if (!n) return bad(key, "is not an unsigned 64-bit number");
    return std::optional<std::uint64_t>(*n);
}

Read<std::optional<bool>> opt_bool(const Json& obj, std::string_view key) {
    auto m = member(obj, key);
    if (!m) return std::unexpected(std::move(m.error()));
    if (!*m) return std::optional<bool>();
    // Numbers and strings are not converted: 1 or "true" is refused.
    if (!(*m)->is_boolean()) return bad(key, "is not a boolean");
    return std::optional<bool>((*m)->get<bool>());
}

// Every text of a parsed answer is overwritten before the value is released.
void wipe_strings(Json& v) {
    if (v.is_string()) {
        // A reference to the stored string, because wiping a copy would leave the answer's own
        // text in place.
        auto& s = v.get_ref<std::string&>();
        common::wipe(s.data(), s.size());
    } else if (v.is_structured()) {
        // Goes down through arrays and the values of objects, one call per level of nesting.
        for (auto& e : v) wipe_strings(e);
    }
}

Read<Json> parse_wiped(std::string_view text) {
    // The parser works on a copy that is wiped whether parsing succeeded or not. The strings in
    // the resulting value are its own and are left to wipe_strings.
    common::SecretBytes copy(text);
    auto v = common::json::read(copy.view(), {.budget = kAnswerBudget});
    copy.wipe();
    return v;
}

Read<StartResponse> read_start(Json& v) {
    StartResponse r;
    auto a = req_string(v, "upload_id");
    // A failed read is passed down the chain, so `c` holds the first error of the three and the
    // values are moved out only once all are there.
    auto b = a ? req_string(v, "node_id") : a;
    auto c = b ? req_string(v, "version_id") : b;
    if (!c) return std::unexpected(std::move(c.error()));
    r.upload_id = std::move(*a);
    r.node_id = std::move(*b);
    r.version_id = std::move(*c);
    auto key = req_file_key(v, "file_key");
    if (!key) return std::unexpected(std::move(key.error()));
    r.file_key = std::move(*key);
    auto alg = req_string(v, "key_alg");
    if (!alg) return std::unexpected(std::move(alg.error()));
    r.key_alg = std::move(*alg);
    // Sizes and counts are only checked for their type here; send_and_complete compares them with
    // the size of the stream.
    auto part_size = req_u64(v, "part_size");
    if (!part_size) return std::unexpected(std::move(part_size.error()));
    auto part_count = req_u32(v, "part_count");
    if (!part_count) return std::unexpected(std::move(part_count.error()));
    auto parts = read_part_list(v);
    if (!parts) return std::unexpected(std::move(parts.error()));
    auto expires = req_u64(v, "url_expires_in");
    if (!expires) return std::unexpected(std::move(expires.error()));
    r.part_size = *part_size;
    r.part_count = *part_count;
    r.parts = std::move(*parts);
    r.url_expires_in = *expires;
    return r;
}

// The list and its lifetime belong together: UrlBook gives every address of the batch the same
// expiry.
Read<PartsResponse> read_parts(Json& v) {
    PartsResponse r;
    auto parts = read_part_list(v);
    if (!parts) return std::unexpected(std::move(parts.error()));
    auto expires = req_u64(v, "url_expires_in");
    if (!expires) return std::unexpected(std::move(expires.error()));
    r.parts = std::move(*parts);
    r.url_expires_in = *expires;
    return r;
}

Read<VersionInfo> read_version_info(const Json& v) {
    VersionInfo r;
    auto id = req_string(v, "id");
    if (!id) return std::unexpected(std::move(id.error()));
    auto size = opt_u64(v, "size");
    if (!size) return std::unexpected(std::move(size.error()));
    r.id = std::move(*id);
    // A missing size reads as 0, so a 0 here does not prove that the version is empty.
    r.size = size->value_or(0);
    return r;
}

Read<NodeInfo> read_node_info(Json& v) {
    NodeInfo r;
    auto id = req_string(v, "id");
    if (!id) return std::unexpected(std::move(id.error()));
    auto parent = opt_string(v, "parent_id");
    if (!parent) return std::unexpected(std::move(parent.error()));
    // Kept apart from the required fields: a node without a current version is valid, but a
    // version that is present must have an id.
    auto cv = member(v, "current_version");
    if (!cv) return std::unexpected(std::move(cv.error()));
    r.id = std::move(*id);
    r.parent_id = std::move(*parent);
    if (*cv) {
        auto ver = read_version_info(**cv);
        if (!ver) return std::unexpected(std::move(ver.error()));
        r.current_version = std::move(*ver);
    }
    return r;
}

Read<AccessResponse> read_access(Json& v) {
    AccessResponse r;
    auto items = member(v, "items");
    if (!items) return std::unexpected(std::move(items.error()));
    if (!*items) return bad("items", "is missing");
    if (!(*items)->is_array()) return bad("items", "is not an array");
    // Goes through v again because member gives only const access, while read_item_fields needs a
    // mutable item for its key. The checks above have shown that the key exists, so the lookup
    // adds nothing.
    for (auto& e : v["items"]) {
        auto item = read_item_fields(e);
        // One bad item fails the whole answer, including the items already read.
        if (!item) return std::unexpected(std::move(item.error()));
        r.items.push_back(std::move(*item));
    }
    // May be left out, which gives an empty list, the same as an empty array.
    auto missing = member(v, "missing");
    if (!missing) return std::unexpected(std::move(missing.error()));
    if (*missing) {
        if (!(*missing)->is_array()) return bad("missing", "is not an array");
        for (const auto& m : **missing) {
            if (!m.is_string()) return bad("missing", "holds a value that is not a string");
            r.missing.push_back(m.get<std::string>());
        }
    }
    auto expires = req_u64(v, "url_expires_in");
    if (!expires) return std::unexpected(std::move(expires.error()));
    r.url_expires_in = *expires;
    return r;
}

Read<LinkAccess> read_link_access(Json& v) {
    LinkAccess r;
    auto team = req_string(v, "team_id");
    if (!team) return std::unexpected(std::move(team.error()));
    // A link without a name is accepted and ends up with an empty one.
    auto name = opt_string(v, "name");
    if (!name) return std::unexpected(std::move(name.error()));
    auto item = read_item_fields(v);
    if (!item) return std::unexpected(std::move(item.error()));
    r.team_id = std::move(*team);
    r.name = name->value_or("");
    r.item = std::move(*item);
    return r;
}

// Both fields are optional, so any object is accepted as long as they have the right type. Without
// an `error` the code is empty and matches no known one, as in feed_not_found, which then falls
// back to its general answer.
Read<ErrorBody> read_error_body(Json& v) {
    ErrorBody r;
    auto e = opt_string(v, "error");
    if (!e) return std::unexpected(std::move(e.error()));
    auto cur = opt_string(v, "current_version_id");
    if (!cur) return std::unexpected(std::move(cur.error()));
    r.error = e->value_or("");
    r.current_version_id = std::move(*cur);
    return r;
}

}  // namespace quorvy::team_files::transfer::wire
