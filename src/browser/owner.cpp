#include "browser/owner.hpp"

#include <chrono>
#include <stop_token>
#include <unordered_set>

namespace quorvy::browser::owner {

namespace {
bool id_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
           c == '_';
}

bool valid_id(std::string_view id) {
    if (id.empty() || id.size() > 80) return false;
    for (char c : id)
        if (!id_char(c)) return false;
    return true;
}

thread_local Owner t_caller = Owner::user();
}  // namespace

std::optional<Owner> Owner::parse(std::string_view text) {
    if (text == "user") return user();
    if (text.size() <= 4) return std::nullopt;
    if (text.starts_with("chat:")) {
        auto id = text.substr(5);
        if (!valid_id(id)) return std::nullopt;
        return chat(std::string(id));
    }
    if (text.starts_with("run:")) {
        auto id = text.substr(4);
        if (!valid_id(id)) return std::nullopt;
        return run(std::string(id));
    }
    return std::nullopt;
}

std::string Owner::key() const {
    switch (kind_) {
        case Kind::User: return "user";
        case Kind::Chat: return "chat:" + id_;
        case Kind::Run: return "run:" + id_;
    }
    return "user";
}

bool Owner::is_placeholder() const { return kind_ == Kind::Run && id_.starts_with(kPlaceholderPrefix); }

std::optional<Owner> owner_arg_parse(const std::optional<std::string>& text) {
    if (!text) return Owner::user();
    return Owner::parse(*text);
}

namespace caller {
Owner read() { return t_caller; }
void set(Owner owner) { t_caller = std::move(owner); }
Owner replace(Owner owner) { return std::exchange(t_caller, std::move(owner)); }
}  // namespace caller

std::uint64_t now_ms() {
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
    return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

bool is_pane_id(std::string_view id) {
    if (!id.starts_with("term-")) return false;
    auto digits = id.substr(5);
    if (digits.empty() || digits.size() > 20) return false;
    for (char c : digits)
        if (c < '0' || c > '9') return false;
    return true;
}

Sessions& sessions() {
    static Sessions instance;
    return instance;
}

// Every table keeps working after a holder failed: its operations leave it
// consistent, so the poison flag is ignored here.

void Sessions::remember_session(const std::string& session_id, Owner owner) {
    auto map = sessions_.lock_ignoring_poison();
    map->insert_or_assign(session_id, std::move(owner));
}

void Sessions::forget_session(const std::string& session_id) {
    std::optional<Owner> removed;
    {
        auto map = sessions_.lock_ignoring_poison();
        auto it = map->find(session_id);
        if (it == map->end()) return;
        removed = std::move(it->second);
        map->erase(it);
    }
    if (!removed->is_placeholder()) return;
    {
        auto map = sessions_.lock_ignoring_poison();
        for (const auto& [_, o] : *map)
            if (o == *removed) return;
    }
    blocked_.lock_ignoring_poison()->erase(*removed);
}

std::optional<Owner> Sessions::session_owner(const std::optional<std::string>& session_id) {
    if (!session_id) return std::nullopt;
    auto map = sessions_.lock_ignoring_poison();
    auto it = map->find(*session_id);
    if (it == map->end()) return std::nullopt;
    return it->second;
}

std::vector<std::pair<std::string, Owner>> Sessions::session_runs() {
    std::vector<std::pair<std::string, Owner>> out;
    auto map = sessions_.lock_ignoring_poison();
    for (const auto& [id, o] : *map)
        if (o.kind() == Owner::Kind::Run) out.emplace_back(id, o);
    return out;
}

void Sessions::remember_terminal_pane(const std::string& session_id) {
    if (!is_pane_id(session_id)) return;
    panes_.lock_ignoring_poison()->insert(session_id);
}

void Sessions::forget_terminal_pane(const std::string& session_id) { panes_.lock_ignoring_poison()->erase(session_id); }

void Sessions::forget_all_terminal_panes() { panes_.lock_ignoring_poison()->clear(); }

bool Sessions::is_terminal_pane(const std::optional<std::string>& session_id) {
    if (!session_id || !is_pane_id(*session_id)) return false;
    if (session_owner(session_id)) return false;
    return panes_.lock_ignoring_poison()->contains(*session_id);
}

void Sessions::block(const Owner& owner) {
    if (owner.is_user()) return;
    const auto now = clock_();
    blocked_.lock_ignoring_poison()->try_emplace(owner, now);
}

bool Sessions::is_blocked(const Owner& owner) {
    if (owner.is_user()) return false;
    if (signed_out_.load()) return true;
    return blocked_.lock_ignoring_poison()->contains(owner);
}

std::optional<std::uint64_t> Sessions::blocked_since(const Owner& owner) {
    auto map = blocked_.lock_ignoring_poison();
    auto it = map->find(owner);
    if (it == map->end()) return std::nullopt;
    return it->second;
}

Owner Sessions::next_placeholder() {
    const auto n = placeholders_.fetch_add(1);
    return Owner::run(std::string(kPlaceholderPrefix) + std::to_string(n));
}

void Sessions::block_all_sessions() {
    const auto now = clock_();
    std::vector<Owner> made;
    {
        auto map = sessions_.lock_ignoring_poison();
        for (auto& [_, o] : *map) {
            o = next_placeholder();
            made.push_back(o);
        }
    }
    auto blocked = blocked_.lock_ignoring_poison();
    for (auto& o : made) (*blocked)[std::move(o)] = now;
}

void Sessions::prune_blocked(const std::function<bool(const Owner&)>& keep) {
    std::unordered_set<Owner, OwnerHash> bound;
    {
        auto map = sessions_.lock_ignoring_poison();
        for (const auto& [_, o] : *map) bound.insert(o);
    }
    const auto now = clock_();
    auto blocked = blocked_.lock_ignoring_poison();
    std::erase_if(*blocked, [&](const auto& entry) {
        const auto& [o, since] = entry;
        if (bound.contains(o) || keep(o)) return false;
        return o.is_placeholder() || (now > since && now - since > 599'999);
    });
}

std::optional<Owner> Sessions::for_child(std::string_view label, const std::optional<std::string>& chat_id,
                                         const std::optional<Owner>& requested) {
    if (label.size() >= 4 && label.starts_with("mcp:")) {
        auto bound = session_owner(std::string(label.substr(4)));
        if (!bound || bound->is_user() || is_blocked(*bound)) return std::nullopt;
        return bound;
    }
    if (label != "app") return std::nullopt;
    std::optional<Owner> chosen;
    if (requested && requested->is_agent())
        chosen = requested;
    else if (chat_id)
        chosen = Owner::parse("chat:" + *chat_id);
    if (!chosen || is_blocked(*chosen)) return std::nullopt;
    return chosen;
}

// ---- session watchers ---------------------------------------------------------

void SessionWatchers::watch(std::string session_id, SharedRun run) {
    std::lock_guard lock(mutex_);
    if (stopped_) return;
    reap_locked();
    auto done = std::make_shared<std::atomic<bool>>(false);
    auto interval = interval_;
    auto& sessions = sessions_;
    std::jthread thread([&sessions, interval, done, id = std::move(session_id), run = std::move(run)](
                            std::stop_token stop) {
        std::mutex m;
        std::condition_variable_any cv;
        for (;;) {
            {
                std::unique_lock l(m);
                cv.wait_for(l, stop, interval, [] { return false; });
            }
            if (stop.stop_requested()) {
                done->store(true);
                return;
            }
            auto record = run->lock();
            if (!record || (*record)->status != RunRecord::Status::Running) break;
        }
        sessions.forget_session(id);
        done->store(true);
    });
    watchers_.push_back(Watcher{std::move(thread), std::move(done)});
}

void SessionWatchers::reap_locked() {
    std::erase_if(watchers_, [](Watcher& w) { return w.done->load(); });  // jthread joins on erase
}

std::size_t SessionWatchers::running() {
    std::lock_guard lock(mutex_);
    reap_locked();
    return watchers_.size();
}

void SessionWatchers::stop_all() {
    std::vector<Watcher> gone;
    {
        std::lock_guard lock(mutex_);
        stopped_ = true;
        gone = std::move(watchers_);
        watchers_.clear();
    }
    for (auto& w : gone) w.thread.request_stop();
    gone.clear();  // joins
}

}  // namespace quorvy::browser::owner
