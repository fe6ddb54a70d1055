/*
 * Turns a media_upload call into an encrypted attachment on the account server. MediaTools::upload
 * runs the whole path in order: arguments, folder rules, opening and reading the file, type by
 * content, session, encryption, posting and the server's answer. A failing step ends the call with
 * an error code, so nothing is encrypted or sent before the file has passed its checks. Settings,
 * session and network are reached through MediaEnv, while the file itself is opened through
 * fs_guard. The content key goes back to the caller in the result and is not part of the posted
 * form.
 */
#include "mcp_media/mcp_media.hpp"
#include "common/json_budget.hpp"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <filesystem>

#include "common/base64.hpp"
#include "common/text.hpp"
#include "fs_guard/fs_guard.hpp"
#include "mcp/server/registry.hpp"
#include "mcp/server/resources.hpp"

namespace quorvy::mcp::media_tools {

namespace fs = std::filesystem;
using native::NativeError;

namespace {

std::unexpected<NativeError> fail(std::string code, std::string message) {
    return std::unexpected(NativeError::failed(std::move(code), std::move(message)));
}

// A value that is not a string counts as absent, so the caller sees one case for both.
std::optional<std::string> text_arg(const Json& args, const char* key) {
    if (!args.is_object()) return std::nullopt;
    auto it = args.find(key);
    if (it == args.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

// Accepts 1 to 60 ASCII letters, digits, "_" and "-", whatever the locale. With "-cmt" added, a
// task's doc_uid is at most 64 characters long.
bool valid_id(std::string_view id) {
    if (id.empty() || id.size() > 60) return false;
    return std::all_of(id.begin(), id.end(), [](unsigned char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
    });
}

// team_id is set exactly when type is "team"; the form sends the field on that basis.
struct Scope {
    std::string type;
    std::optional<std::string> team_id;
};

// Nothing means an invalid scope, not a missing one: a missing scope is the personal one.
std::optional<Scope> scope_of(const Json& args) {
    auto scope = text_arg(args, "scope");
    if (!scope || *scope == "personal") return Scope{"personal", std::nullopt};
    // A workspace of the personal scope is not sent.
    if (scope->size() > 9 && scope->starts_with("personal/") && resources::valid_scope(*scope))
        return Scope{"personal", std::nullopt};
    // "team:42" gives team_id "42", while "team:" and "team:4a" are refused. The digits stay text,
    // so a long id cannot overflow.
    if (scope->starts_with("team:")) {
        std::string digits = scope->substr(5);
        if (!digits.empty() && std::all_of(digits.begin(), digits.end(), [](unsigned char c) { return c >= '0' && c <= '9'; }))
            return Scope{"team", std::move(digits)};
    }
    return std::nullopt;
}

// The length is tested first, so short files simply do not match. The cast matters where char is
// signed: '\x89' would be negative there and never equal the byte 0x89.
bool bytes_at(std::span<const std::uint8_t> b, std::size_t at, std::string_view what) {
    if (b.size() < at + what.size()) return false;
    return std::equal(what.begin(), what.end(), b.begin() + static_cast<std::ptrdiff_t>(at),
                      [](char c, std::uint8_t u) { return static_cast<std::uint8_t>(c) == u; });
}

// Still-image brands of the ISO container: not videos.
bool still_image_brand(std::span<const std::uint8_t> b) {
    static constexpr std::array<std::string_view, 9> brands = {"heic", "heix", "hevc", "heim", "heis",
                                                               "mif1", "msf1", "avif", "avis"};
    // Compares the main brand at offset 8 only; the list of compatible brands further on is not
    // looked at.
    return std::any_of(brands.begin(), brands.end(), [&](std::string_view brand) { return bytes_at(b, 8, brand); });
}

// Inside any of the folders, each resolved; folders that do not resolve are skipped.
bool inside_any(const fs::path& file, const std::vector<std::string>& folders) {
    for (const auto& folder : folders) {
        std::error_code ec;
        // The callers pass an already resolved file, so the folder must be resolved too, or a
        // symlink in its path would make the comparison fail.
        const fs::path root = fs::canonical(fs::path(folder), ec);
        if (ec) continue;
        if (fs_guard::path_within(file, root)) return true;
    }
    return false;
}

const char* const OUTSIDE_FOLDERS =
    "That file is outside the folders the user allowed for attachments (Settings \u2192 MCP \u2192 Attachments). "
    "Save it into one of them, or ask the user to allow its folder.";

// Each allowed folder that holds the file by name (resolved) is opened, as it
// was picked and kept by device and inode, or, kept before its check was,
// only when its name is the folder itself, whose device and inode are then
// kept (keep) from this first use on; the file must be the one beneath it.
// Nothing when one of the folders holds it so, else why not.
std::optional<std::string> not_beneath_kept(const fs_guard::ReadFile& file, const std::vector<std::string>& folders,
                                            const std::vector<fs_guard::StoredRoot>& checks,
                                            const std::vector<fs::path>& blocked, MediaEnv& keep) {
    // Holds the reason from the last folder that failed. Allowed folders may overlap, so a failure
    // moves on to the next one, and a single success is enough.
    std::optional<std::string> why;
    for (const auto& folder : folders) {
        std::error_code ec;
        const fs::path resolved = fs::canonical(fs::path(folder), ec);
        if (ec || !fs_guard::path_within(file.path(), resolved)) continue;
        // Matched by the exact text from the settings, not by the resolved path.
        const auto kept = std::ranges::find_if(checks, [&](const auto& c) { return c.path.native() == folder; });
        std::optional<fs_guard::StoredRoot> check;
        if (kept != checks.end()) {
            check = *kept;
        } else if (auto named = fs_guard::named_root(folder, blocked)) {
            // Has to come before the move on the next line, which may empty *named. Saving is
            // separate from this check, which goes on with the same identity either way.
            keep.keep_folder_check(folder, *named);
            check = std::move(*named);
        } else {
            why = named.error();
            continue;
        }
        auto root = fs_guard::open_root(*check, blocked);
        if (!root) {
            why = root.error();
            continue;
        }
        // The path is taken from the root that was really opened: for root /home/u/shots and file
        // /home/u/shots/a/b.png it is "a/b.png".
        const auto rel = file.path().lexically_relative(root->path()).generic_string();
        // O_PATH yields a descriptor that is good enough for fstat without opening the file for
        // reading.
        auto beneath = fs_guard::open_beneath(root->fd(), rel, O_PATH);
        struct stat st {};
        // Device and inode together identify a file, so another file put under the same name after
        // the first open does not match.
        const bool same = beneath && ::fstat(*beneath, &st) == 0 && st.st_dev == file.stat().st_dev &&
                          st.st_ino == file.stat().st_ino;
        // The descriptor is a plain number with no owner, so it is closed here before either
        // outcome leaves this pass.
        if (beneath) ::close(*beneath);
        if (same) return std::nullopt;
        why = fs_guard::root_changed_text(root->path());
    }
    // No reason was recorded when no folder holds the file by name.
    return why.value_or(OUTSIDE_FOLDERS);
}

// The C0 controls, DEL and the C1 controls.
bool is_control(char32_t c) { return c < 0x20 || (c >= 0x7f && c <= 0x9f); }

// Touches A to Z only, so the bytes of multi-byte characters stay as they are.
std::string lower_ascii(std::string s) {
    for (char& c : s)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return s;
}

const char* const NEXT_TASK = "Pass this attachment object to board_comment_add `attachments` to post it in a comment.";
const char* const NEXT_DOCUMENT =
    "Pass this attachment object to document_write `attachments` (same document_id and scope); a line "
    "\"\U0001F5BC Image: <name>\" (\"\u25B6 Video: <name>\" for a video) in `content` places it, else it goes at the end.";

}  // namespace

std::string Target::doc_uid() const {
    if (const auto* task = std::get_if<Task>(&which)) return task->id + "-cmt";
    return std::get<Document>(which).id;
}

// Looks at content alone; the file's name plays no part.
std::optional<Sniffed> sniff(std::span<const std::uint8_t> b) {
    if (bytes_at(b, 0, "\x89PNG\r\n\x1a\n")) return Sniffed{"image/png", "png"};
    if (bytes_at(b, 0, "\xff\xd8\xff")) return Sniffed{"image/jpeg", "jpg"};
    if (bytes_at(b, 0, "GIF87a") || bytes_at(b, 0, "GIF89a")) return Sniffed{"image/gif", "gif"};
    // RIFF also carries other formats such as WAV and AVI, so the form type at offset 8 decides.
    if (b.size() >= 12 && bytes_at(b, 0, "RIFF") && bytes_at(b, 8, "WEBP")) return Sniffed{"image/webp", "webp"};
    if (bytes_at(b, 0, "\x1a\x45\xdf\xa3")) return Sniffed{"video/webm", "webm"};
    // An ISO media file starts with a four-byte box size, which puts "ftyp" at 4 and the brand at
    // 8.
    if (b.size() >= 12 && bytes_at(b, 4, "ftyp")) {
        // Brands are four bytes long, so this one is padded with two spaces.
        if (bytes_at(b, 8, "qt  ")) return Sniffed{"video/quicktime", "mov"};
        if (still_image_brand(b)) return std::nullopt;
        // Whatever brand is left, such as "isom" or "mp42", counts as MP4, so the still-image test
        // has to come first.
        return Sniffed{"video/mp4", "mp4"};
    }
    return std::nullopt;
}

// AES-256-GCM with a new random key and nonce on each call, so no two files share a key. One error
// covers every failure, and no partial blob gets out.
std::expected<Encrypted, NativeError> encrypt(std::span<const std::uint8_t> bytes) {
    const auto failed = [] { return fail("encrypt_failed", "Could not encrypt the file."); };
    common::SecretBytes key(32);
    std::array<std::uint8_t, 12> nonce{};
    if (!common::random_fill(key.span()) || !common::random_fill(nonce)) return failed();
    // OpenSSL takes lengths as int; this test must come before the casts below.
    if (bytes.size() > static_cast<std::size_t>(INT32_MAX)) return failed();

    std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
    if (!ctx) return failed();
    Encrypted out;
    // 12 bytes of nonce, the ciphertext, 16 bytes of tag: a file of 100 bytes gives a blob of 128.
    // GCM does not pad, so the ciphertext is as long as the input.
    out.blob.resize(nonce.size() + bytes.size() + 16);
    std::copy(nonce.begin(), nonce.end(), out.blob.begin());
    int len = 0, tail = 0;
    // The order is fixed: choose the cipher, set the nonce length, then give key and nonce,
    // encrypt and finish. The tag exists only after the final call, and is written right behind
    // the ciphertext.
    if (EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(nonce.size()), nullptr) != 1 ||
        EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, key.data(), nonce.data()) != 1 ||
        EVP_EncryptUpdate(ctx.get(), out.blob.data() + nonce.size(), &len, bytes.data(),
                          static_cast<int>(bytes.size())) != 1 ||
        EVP_EncryptFinal_ex(ctx.get(), out.blob.data() + nonce.size() + len, &tail) != 1 ||
        static_cast<std::size_t>(len + tail) != bytes.size() ||
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, 16, out.blob.data() + nonce.size() + bytes.size()) != 1)
        return failed();
    // Freeing the context cleanses its key schedule.
    ctx.reset();
    out.key = common::base64::encode(key.span());
    return out;
}

std::string declared_name(const std::string& path, std::string_view sniffed_ext) {
    const fs::path name = fs::path(path).filename();
    const std::string stem_bytes = name.stem().string();
    std::string stem;
    // The name ends up in the form and in the JSON result, so a stem that is not valid UTF-8 is
    // replaced as a whole.
    if (common::is_valid_utf8(stem_bytes)) {
        std::size_t kept = 0;
        // The limit counts characters kept, not bytes: 120 four-byte characters make a stem of 480
        // bytes. Stepping by whole characters never cuts one in half, and dropped control
        // characters do not count.
        for (std::size_t at = 0; at < stem_bytes.size() && kept < 120;) {
            const auto step = common::utf8_step(stem_bytes, at);
            if (!is_control(step.code_point)) {
                stem.append(stem_bytes, at, step.length);
                ++kept;
            }
            at += step.length;
        }
    } else {
        stem = "attachment";
    }
    std::optional<std::string> own;
    // A name ending in a dot has the extension ".", which the size test leaves out; substr(1)
    // removes the dot.
    if (const std::string ext = name.extension().string(); ext.size() > 1 && common::is_valid_utf8(ext))
        own = lower_ascii(ext.substr(1));
    // For JPEG content "Photo.JPEG" becomes "Photo.jpeg", while "Photo.png" becomes "Photo.jpg",
    // since its own extension names another type.
    if (own && (*own == sniffed_ext || (sniffed_ext == "jpg" && *own == "jpeg"))) return stem + "." + *own;
    return stem + "." + std::string(sniffed_ext);
}

std::string upload_url(std::string_view base_url) {
    while (base_url.ends_with('/')) base_url.remove_suffix(1);
    return std::string(base_url) + "/documents/attachments";
}

std::expected<std::string, NativeError> server_answer(long status, std::string_view body) {
    switch (status) {
        case 200:
        case 201: {
            // A body that does not parse becomes a discarded value, which is not an object, and so
            // ends in the same error as an answer without a usable url.
            Json answer = common::parse_json(body).value_or(Json(Json::value_t::discarded));
            if (answer.is_object())
                if (auto it = answer.find("url"); it != answer.end() && it->is_string() && !it->get_ref<const std::string&>().empty())
                    return it->get<std::string>();
            return fail("write_failed", "The server did not return the attachment.");
        }
        case 401: return fail("sign_in_required", "The user's Quorvy session has expired.");
        case 403: return fail("forbidden", "No write access to that scope.");
        case 413: return fail("too_large", "The server refused the file as too large.");
        case 422: return fail("unsupported_type", "The server does not accept this file type yet.");
        case 503: return fail("storage_unconfigured", "File storage is not configured on this server.");
        // Takes every other status, redirects and server errors included.
        default: return fail("write_failed", "The upload failed.");
    }
}

Result MediaTools::call(std::string_view tool, Json args) {
    if (tool != "media_upload") return std::unexpected(NativeError::not_ready());
    return upload(args);
}

Result MediaTools::upload(const Json& args) {
    // A missing path becomes an empty one and is refused further down, after the ids, the scope
    // and the folder settings.
    const std::string path = registry::path_argument("media_upload", args, "path").value_or(common::LocalPath());
    auto task_id = text_arg(args, "task_id");
    auto document_id = text_arg(args, "document_id");
    // An empty id counts as not given, so a caller may send both fields with one left blank.
    if (task_id && task_id->empty()) task_id.reset();
    if (document_id && document_id->empty()) document_id.reset();

    if (task_id && document_id)
        return fail("invalid_arguments", "Pass task_id (for a comment) or document_id (for a document), not both.");
    if (!task_id && !document_id)
        return fail("invalid_arguments", "Pass task_id (with board_id) for a comment, or document_id for a document.");
    if (task_id && !valid_id(*task_id)) return fail("invalid_arguments", "task_id is not a valid task id.");
    if (document_id && !valid_id(*document_id))
        return fail("invalid_arguments", "document_id is not a valid document id.");
    // Exactly one id is set by now, so dereferencing document_id in the other branch is valid.
    const Target target = task_id ? Target{Target::Task{*task_id}} : Target{Target::Document{*document_id}};

    const auto scope = scope_of(args);
    if (!scope)
        return fail("invalid_arguments",
                    "scope must be \"personal\", \"personal/<workspaceId>\" or \"team:<teamId>\".");

    // Read once, so the name checks before and after opening use the same lists.
    const auto folders = env_->folders();
    const auto blocked = env_->blocked();
    const bool any_folder = env_->any_folder();
    if (folders.empty() && !any_folder)
        return fail("no_folder_allowed",
                    "No folder is allowed for attachments. The user adds one in Quorvy \u2192 Settings \u2192 MCP \u2192 "
                    "Attachments (a folder picker); ask them to, then try again.");

    // A relative path would depend on the working directory of this process, which the caller does
    // not know.
    if (path.empty() || !fs::path(path).is_absolute())
        return fail("invalid_path", "path must be an absolute path to a file.");
    std::error_code ec;
    // Resolves symlinks and "..", so a link inside an allowed folder is judged by the place it
    // leads to.
    const fs::path file = fs::canonical(fs::path(path), ec);
    if (ec) return fail("not_found", "No file at that path.");
    if (!fs::is_regular_file(file, ec)) return fail("not_found", "That path is not a file.");
    // Comes before the test of allowed folders and does not depend on any_folder: allowing any
    // folder still leaves these out.
    if (inside_any(file, blocked))
        return fail("folder_not_allowed",
                    "That file is inside Quorvy's own data folders, which agents may not read. Use a screenshot or "
                    "recording saved elsewhere.");
    if (!any_folder && !inside_any(file, folders))
        return fail("folder_not_allowed", OUTSIDE_FOLDERS);

    const auto too_large = [] { return fail("too_large", "Attachments can be up to 48 MB; this file is larger."); };
    // Read through a descriptor opened beneath checked folders, so the file
    // read is the file checked.
    std::vector<fs::path> blocked_roots(blocked.begin(), blocked.end());
    // The checks above went by name, and the path may have changed since. They are repeated on
    // what was really opened, and the "app_owned:" prefix tells a blocked folder from other
    // failures.
    auto opened = fs_guard::ReadFile::open(file, blocked_roots);
    if (!opened && opened.error().starts_with("app_owned:"))
        return fail("folder_not_allowed",
                    "That file is inside Quorvy's own data folders, which agents may not read. Use a screenshot or "
                    "recording saved elsewhere.");
    if (!opened || !opened->is_regular() || (!any_folder && !inside_any(opened->path(), folders)))
        return fail("not_found", "Could not read the file.");
    // The kept identities belong to listed folders, so they have no role when any folder is
    // allowed.
    if (!any_folder)
        if (auto why = not_beneath_kept(*opened, folders, env_->folder_checks(), blocked_roots, *env_))
            return fail("folder_not_allowed", *why);
    // Comes from the opened file, not from the path. A size of exactly 50331648 bytes passes; one
    // more is refused without reading.
    const auto length = static_cast<std::uint64_t>(opened->stat().st_size);
    if (length == 0) return fail("empty_file", "The file is empty.");
    if (length > MAX_BYTES) return too_large();

    // Read to the end, but never more than one byte past the limit: the file
    // may have grown since its size was read.
    auto read = opened->read_all(MAX_BYTES);
    if (!read && read.error().code == EFBIG) return too_large();
    if (!read) return fail("not_found", "Could not read the file.");
    std::vector<std::uint8_t> bytes(read->begin(), read->end());
    // Both size tests are repeated on the bytes read, since the file may have grown or shrunk
    // after its size was taken.
    if (bytes.size() > MAX_BYTES) return too_large();
    if (bytes.empty()) return fail("empty_file", "The file is empty.");

    const auto type = sniff(bytes);
    if (!type)
        return fail("unsupported_type",
                    "Only images (PNG, JPEG, GIF, WebP) and videos (MP4, MOV, WebM) can be attached.");
    // Asked for only now, so problems with the file are reported even when signed out, yet before
    // the work of encrypting.
    auto session = env_->auth();
    if (!session)
        return fail("sign_in_required",
                    "The user is not signed in to Quorvy; attachments are stored in their account.");
    // Uses the path as the caller gave it: for a symlink the attachment takes the link's name, not
    // its target's.
    const std::string name = declared_name(path, type->ext);

    auto sealed = encrypt(bytes);
    if (!sealed) return std::unexpected(sealed.error());
    const std::uint64_t size = bytes.size();
    // Swapping with an empty vector releases this buffer before the upload, where clear() would
    // keep its capacity. The size has to be saved first.
    std::vector<std::uint8_t>().swap(bytes);

    AttachmentForm form;
    // Moves only the blob out; sealed->key stays valid and is needed for the result.
    form.blob = std::move(sealed->blob);
    form.name = name;
    form.mime = type->mime;
    form.size = size;
    form.doc_uid = target.doc_uid();
    form.scope_type = scope->type;
    form.team_id = scope->team_id;

    auto answer = env_->post_attachment(upload_url(session->base_url), session->token, form);
    // The transport error's own text is dropped, so a timeout is reported as offline too.
    if (!answer) return fail("offline", "Could not reach the Quorvy server. Try again when online.");
    auto url = server_answer(answer->status, answer->body);
    if (!url) return std::unexpected(url.error());

    Json attachment = Json::object();
    attachment["url"] = *url;
    // The form does not carry the key, so this result is where the caller gets it; without it the
    // stored blob cannot be decrypted.
    attachment["key"] = sealed->key;
    attachment["name"] = name;
    attachment["mime"] = type->mime;
    attachment["size"] = size;
    Json out = Json::object();
    out["attachment"] = std::move(attachment);
    out["next"] = target.is_task() ? NEXT_TASK : NEXT_DOCUMENT;
    return out;
}

}  // namespace quorvy::mcp::media_tools
