/*
 * Checks screenshot requests and refuses the valid ones at the platform step, and keeps the shared
 * state around consent. An answer from the user goes through answer_of and Gate::respond to the
 * Channel on which a request waits. Chat grants, attended runs and live modes sit in separately
 * locked process-wide tables, and the vault state is an atomic. A grant is dropped when its chat
 * runs under another mode or is revoked, and the main window is told.
 */
#include "screen_capture/screen_capture.hpp"

#include "agent_code/files/unicode.hpp"
#include "common/text.hpp"
#include "framework/app_handle.hpp"
#include "mcp/server/settings.hpp"

namespace quorvy::screen_capture {

namespace {

constexpr std::size_t kMaxWindowChars = 200;
constexpr unsigned kMaxMonitor = 16;

ToolError invalid(std::string_view sentence) {
    return {std::string(kInvalidArguments), std::string(sentence)};
}

// The revocation goes to the main window; a failed emission is ignored.
void announce_revoked(framework::AppHandle& app, const std::string& chat_id) {
    try {
        Json payload = Json::object();
        payload["chatId"] = chat_id;
        app.emit(std::string(kRevokedEvent), payload);
    } catch (const std::exception&) {
    }
}

}  // namespace

// A target that is missing or not a string means "screen", but an unknown word is an error. The
// monitor and window branches may read args directly, because their word can only come from an
// object.
std::expected<Request, ToolError> parse_request(const Json& args) {
    const Json* target = args.is_object() && args.contains("target") ? &args["target"] : nullptr;
    const std::string word = target && target->is_string() ? target->get<std::string>() : "screen";
    Request r;
    if (word == "screen") {
        r.target = Target::Screen;
    } else if (word == "monitor") {
        r.target = Target::Monitor;
        r.monitor = 1;
        if (args.contains("monitor")) {
            const Json& m = args["monitor"];
            // Negative, fractional and non-numeric values leave monitor 1 in place; the sign check
            // must precede the unsigned read.
            if (m.is_number_unsigned() || (m.is_number_integer() && m.get<std::int64_t>() >= 0)) {
                const auto n = m.get<std::uint64_t>();
                // Clamps instead of failing: 0 becomes 1, 40 becomes 16.
                r.monitor = n == 0 ? 1 : n > kMaxMonitor ? kMaxMonitor : static_cast<unsigned>(n);
            }
        }
    } else if (word == "window") {
        r.target = Target::Window;
        const Json* w = args.contains("window") ? &args["window"] : nullptr;
        if (!w || !w->is_string()) return std::unexpected(invalid(kWindowRequired));
        const auto& text = w->get_ref<const std::string&>();
        const std::string_view trimmed = agent_code::unicode::trim(text);
        // Tested after trimming, so a title of blanks is refused like a missing one.
        if (trimmed.empty()) return std::unexpected(invalid(kWindowRequired));
        r.window = std::string(agent_code::unicode::first_chars(trimmed, kMaxWindowChars));
    } else {
        return std::unexpected(invalid(kBadTarget));
    }
    const Json* attach = args.is_object() && args.contains("attach") ? &args["attach"] : nullptr;
    // Without a boolean, attach is true for a window and false for a screen or monitor.
    r.attach = attach && attach->is_boolean() ? attach->get<bool>() : r.target == Target::Window;
    return r;
}

ToolResult run(framework::AppHandle& app, const Json& args, const Caller& caller) {
    auto request = parse_request(args);
    if (!request) return std::unexpected(request.error());
    return imp::run(app, *request, caller);
}

namespace imp {

ToolResult run(framework::AppHandle& app, const Request&, const Caller&) {
    const auto settings = mcp::settings::load(app);
    // This refusal needs both the read grant off and screen_decided set; otherwise the caller gets
    // the not-supported error.
    if (!settings.grants().surface("screen").read && settings.screen_decided)
        return std::unexpected(ToolError{std::string(kScreenNotAllowed), std::string(kScreenNotAllowedText)});
    return std::unexpected(ToolError{std::string(kNotSupported), std::string(kNotSupportedText)});
}

}  // namespace imp

std::string client_label(const std::optional<std::string>& label, const std::optional<std::string>& claimed) {
    if (label) {
        const auto trimmed = common::trim_unicode_space(*label);
        if (!trimmed.empty()) return std::string(trimmed);
    }
    // A blank claim reads as "unknown"; any other is quoted untrimmed. Label "  " with claim "foo"
    // gives "External MCP client (claims: foo)".
    const bool named = claimed && !common::trim_unicode_space(*claimed).empty();
    return "External MCP client (claims: " + (named ? *claimed : std::string("unknown")) + ")";
}

// ---- answers ----------------------------------------------------------------------------

Answer answer_of(bool allow, bool allow_chat, bool always, bool never, std::optional<std::uint64_t> pick) {
    // The order sets the precedence: a refusal ignores pick and always, and a pick beats always.
    // For example, allow, always and pick 3 together give Pick with number 3.
    if (!allow) return {never ? AnswerKind::Never : AnswerKind::Refuse, 0};
    if (pick) return {AnswerKind::Pick, *pick};
    if (always) return {AnswerKind::Always, 0};
    return {allow_chat ? AnswerKind::AllowChat : AnswerKind::AllowOnce, 0};
}

// Blocks until the receiver has taken the answer. It fails at once if no receive is running or
// another sender's answer still fills the slot.
bool Channel::send(Answer answer) {
    std::unique_lock lock(mutex_);
    if (!waiting_ || slot_) return false;
    slot_ = answer;
    taken_ = false;
    cv_.notify_all();
    // The wait releases the mutex so that receive can wake and empty the slot.
    cv_.wait(lock, [&] { return taken_ || !waiting_; });
    return taken_;
}

// Serves one waiting request at a time. An answer stored just as the limit runs out is still
// taken, because wait_for tests the slot once more before giving up.
std::optional<Answer> Channel::receive(std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    waiting_ = true;
    const bool got = cv_.wait_for(lock, limit, [&] { return slot_.has_value(); });
    // Cleared under the same lock that empties the slot, so a sender sees either a taken answer or
    // no waiter, never a state between.
    waiting_ = false;
    std::optional<Answer> out;
    if (got) {
        out = std::exchange(slot_, std::nullopt);
        taken_ = true;
    }
    // Wakes the sender blocked in send, which shares this condition variable.
    cv_.notify_all();
    return out;
}

// Each id can be answered once: the entry leaves the table before the answer is sent, so a second
// response finds nothing. An unknown kind also uses up the entry.
bool Gate::respond(const std::string& id, std::uint8_t kind, std::uint64_t number) {
    std::shared_ptr<Channel> channel;
    {
        // The table lock ends with this block, because send may block and must not hold up other
        // requests.
        auto table = pending.lock();
        if (!table) return false;
        auto it = (*table)->find(id);
        if (it == (*table)->end()) return false;
        channel = std::move(it->second);
        (*table)->erase(it);
    }
    if (!channel || kind > static_cast<std::uint8_t>(AnswerKind::Never)) return false;
    return channel->send({static_cast<AnswerKind>(kind), number});
}

namespace gate {
// Built on first use, which the language makes thread-safe, and shared by all callers.
Gate& G() {
    static Gate g;
    return g;
}
}  // namespace gate

// ---- attended runs and grants ---------------------------------------------------------------

namespace attended_turns {
common::Guarded<std::set<std::string>>& T() {
    static common::Guarded<std::set<std::string>> t;
    return t;
}
}  // namespace attended_turns

void on_turn(framework::AppHandle& app, const std::string& run_key, const std::optional<std::string>& chat_id,
             const std::string& mode, bool attended) {
    if (attended) {
        if (auto set = attended_turns::T().lock()) (*set)->insert(run_key);
    }
    if (!chat_id) return;
    bool withdrawn = false;
    if (auto chats = gate::G().chats.lock()) {
        auto it = (*chats)->find(*chat_id);
        // A grant with no mode compares unequal to any mode, so it is withdrawn too.
        if (it != (*chats)->end() && it->second.mode != mode) {
            (*chats)->erase(it);
            withdrawn = true;
        }
    }
    // Emitted after the chats lock is released, so event delivery does not run under it.
    if (withdrawn) announce_revoked(app, *chat_id);
}

void forget_turn(const std::string& run_key) {
    if (auto set = attended_turns::T().lock()) (*set)->erase(run_key);
}

// Without a run key, or when the lock yields nothing, the run counts as unattended.
bool attended_turn(const std::optional<std::string>& run_key) {
    if (!run_key) return false;
    auto set = attended_turns::T().lock();
    return set && (*set)->contains(*run_key);
}

bool revoke_chat(framework::AppHandle& app, const std::string& chat_id) {
    bool removed = false;
    if (auto chats = gate::G().chats.lock()) removed = (*chats)->erase(chat_id) > 0;
    announce_revoked(app, chat_id);
    return removed;
}

// ---- live modes and the vault view ------------------------------------------------------------

namespace {

constexpr std::size_t kMaxModeBytes = 120;

bool mode_text(std::string_view s) {
    if (s.empty() || s.size() > kMaxModeBytes) return false;
    // The unsigned type keeps bytes from 0x80 up valid for isalnum, and the comparison then
    // rejects them whatever the locale.
    for (unsigned char c : s)
        if (!(std::isalnum(c) && c < 0x80) && c != '.' && c != '_' && c != '-') return false;
    return true;
}

std::atomic<std::uint8_t> g_vault{0};

}  // namespace

namespace live_modes_table {
common::Guarded<LiveModes>& M() {
    static common::Guarded<LiveModes> m;
    return m;
}
}  // namespace live_modes_table

LiveModes clean_modes(const LiveModes& modes) {
    LiveModes out;
    for (const auto& [chat, mode] : modes) {
        // The cap counts kept entries only. The map is sorted, so the lowest chat ids win when
        // more than 2000 are valid.
        if (out.size() >= kMaxLiveModes) break;
        if (mode_text(chat) && mode_text(mode)) out.emplace(chat, mode);
    }
    return out;
}

void set_live_modes(LiveModes modes) { *live_modes_table::M().lock_ignoring_poison() = std::move(modes); }

LiveModes live_modes() { return *live_modes_table::M().lock_ignoring_poison(); }

std::uint8_t vault_state() { return g_vault.load(); }

Result<Json> screen_capture_vault_open(bool open) {
    // No report sets the state back to 0, so 0 keeps meaning that nothing was reported yet.
    g_vault.exchange(open ? 2 : 1);
    return Json(nullptr);
}

Result<Json> screen_capture_chat_modes(const std::map<std::string, std::string>& modes) {
    // Each report replaces the whole table, so chats missing from it lose their mode.
    set_live_modes(clean_modes(modes));
    return Json(nullptr);
}

Result<Json> screen_capture_respond(const std::string& id, bool allow, std::optional<bool> allow_chat,
                                    std::optional<bool> always, std::optional<bool> never,
                                    std::optional<std::uint64_t> pick) {
    const Answer a = answer_of(allow, allow_chat.value_or(false), always.value_or(false), never.value_or(false), pick);
    return Json(gate::G().respond(id, static_cast<std::uint8_t>(a.kind), a.number));
}

Result<Json> screen_capture_revoke(App app, const std::string& chat_id) { return Json(revoke_chat(*app, chat_id)); }

}  // namespace quorvy::screen_capture
