// Session::call and notify over either transport, and the session list.
#include <atomic>
#include <map>
#include <mutex>

#include "common/guarded.hpp"
#include "mcp_client/mcp_client.hpp"
#include "mcp_client/rpc/rpc.hpp"

using namespace std::chrono_literals;

namespace quorvy::mcp_client {
namespace {

// Sends requests and notifications over a session's transport and keeps the process-wide list of
// sessions. Session::call() goes through call_stdio() for a local program, or through the HTTP
// connection, where it also renews the sign-in when needed. The list is one guarded map from id to
// shared session; its functions hold the lock for map work and let callers use, close or destroy
// sessions after releasing it. sessions_on() and stop_sessions() pick sessions by the same rule,
// selected().
constexpr auto kEarlyRefresh = std::chrono::seconds(60);

std::atomic<std::chrono::milliseconds::rep>& handshake_ms() {
    static std::atomic<std::chrono::milliseconds::rep> ms{std::chrono::milliseconds(kHandshakeTimeout).count()};
    return ms;
}
std::atomic<std::chrono::milliseconds::rep>& tool_call_ms() {
    static std::atomic<std::chrono::milliseconds::rep> ms{std::chrono::milliseconds(kToolCallTimeout).count()};
    return ms;
}

// Rounds down: 1500 ms reads as 1.
std::string whole_seconds(std::chrono::milliseconds d) {
    return std::to_string(std::chrono::duration_cast<std::chrono::seconds>(d).count());
}

std::expected<Json, std::string> call_stdio(stdio::StdioConn& conn, std::uint64_t id, Json request,
                                            std::chrono::milliseconds timeout) {
    // The time-out counts the writing too: a program that stops reading its
    // input fails the call at the same moment as one that never answers.
    const auto deadline = stdio::Clock::now() + timeout;
    auto no_answer = [&] { return "no answer within " + whole_seconds(timeout) + " s." + conn.stderr_hint(); };
    // The id is registered before the request is written, so an answer that comes back at once
    // finds someone waiting. The failure paths below must call forget(), or the entry for the id
    // would stay behind.
    auto answer = conn.expect(id);
    if (auto written = conn.write_line(request, deadline); !written) {
        conn.forget(id);
        return std::unexpected(written.error().timed_out ? no_answer() : written.error().text);
    }
    if (conn.await(answer, deadline) != std::future_status::ready) {
        conn.forget(id);
        return std::unexpected(no_answer());
    }
    auto message = answer.get();
    // No message means that the connection ended before the answer came. A known output error
    // explains that best, so it goes first; otherwise the error pipe gets up to half a second to
    // drain before its text is quoted.
    if (!message) {
        if (auto refused = conn.output_error()) return std::unexpected(*refused);
        // The program's last words may still be on their way through the error pipe.
        conn.settle_errors(std::chrono::milliseconds(500));
        return std::unexpected("the server stopped." + conn.stderr_hint());
    }
    // A text in place of the answer: why its line was refused.
    if (message->is_string()) return std::unexpected(message->get<std::string>());
    return rpc::result_of(*message);
}

}  // namespace

std::chrono::milliseconds handshake_timeout() { return std::chrono::milliseconds(handshake_ms().load()); }
std::chrono::milliseconds tool_call_timeout() { return std::chrono::milliseconds(tool_call_ms().load()); }

void test_hooks::set_request_timeouts(std::chrono::milliseconds handshake, std::chrono::milliseconds tool_call) {
    handshake_ms() = handshake.count();
    tool_call_ms() = tool_call.count();
}

std::expected<Json, std::string> Session::call(std::string_view method, const Json& params,
                                               std::chrono::milliseconds timeout, bool whole) {
    if (auto* conn = std::get_if<std::shared_ptr<stdio::StdioConn>>(&transport)) {
        const std::uint64_t id = next_id.fetch_add(1);
        return call_stdio(**conn, id, rpc::request(id, method, params), timeout);
    }
    auto& conn = *std::get<std::shared_ptr<http::HttpConn>>(transport);
    if (auth) {
        const std::uint64_t expires = auth->copy().expires_at;
        // Renewing with 60 seconds or less to go keeps the token from running out during the call.
        // An expiry of 0 is taken as unknown, and the call goes ahead with the token it has.
        if (expires != 0 && oauth::now_seconds() + kEarlyRefresh.count() >= expires)
            if (auto fresh = refresh(); !fresh) return std::unexpected(fresh.error());
    }
    std::uint64_t id = next_id.fetch_add(1);
    auto answer = conn.send(rpc::request(id, method, params), id, timeout, whole);
    // The server can refuse a token that looked valid here. One refresh and one repeat follow,
    // under a new id; a second refusal goes back to the caller, so a server that refuses every
    // token cannot cause a loop.
    if (!answer && auth && answer.error().starts_with(kAuthRequired)) {
        if (auto fresh = refresh(); !fresh) return std::unexpected(fresh.error());
        id = next_id.fetch_add(1);
        answer = conn.send(rpc::request(id, method, params), id, timeout, whole);
    }
    if (!answer) return std::unexpected(answer.error());
    return rpc::result_of(*answer);
}

// Unlike call(), this neither renews the sign-in nor repeats a refused message.
std::expected<void, std::string> Session::notify(std::string_view method) {
    const Json message = rpc::notification(method);
    if (auto* conn = std::get_if<std::shared_ptr<stdio::StdioConn>>(&transport)) {
        auto written = (*conn)->write_line(message, stdio::Clock::now() + kNotifyTimeout);
        if (!written) return std::unexpected(written.error().text);
        return {};
    }
    auto posted = std::get<std::shared_ptr<http::HttpConn>>(transport)->post(message, kNotifyTimeout);
    if (!posted) return std::unexpected(posted.error());
    return {};
}

void Session::close() {
    if (auto* conn = std::get_if<std::shared_ptr<stdio::StdioConn>>(&transport))
        (*conn)->stop();
    else
        std::get<std::shared_ptr<http::HttpConn>>(transport)->cancel();
}

namespace sessions {
namespace {

using Map = std::map<std::string, std::shared_ptr<Session>>;

// The list stays consistent whatever a holder does: only map operations run under it.
common::Guarded<Map>& S() {
    static common::Guarded<Map> list;
    return list;
}

}  // namespace

// The caller gets shared ownership, so the session stays usable even if it is removed from the
// list meanwhile.
std::shared_ptr<Session> find(const std::string& id) {
    auto list = S().lock_ignoring_poison();
    auto it = list->find(id);
    return it == list->end() ? nullptr : it->second;
}

void put(const std::string& id, std::shared_ptr<Session> session) {
    // Declared outside the block so that the old session, if this was the last reference, is
    // destroyed after the lock is released. remove() and clear() do the same.
    std::shared_ptr<Session> replaced;
    {
        auto list = S().lock_ignoring_poison();
        auto& slot = (*list)[id];
        replaced = std::move(slot);
        slot = std::move(session);
    }
}

void remove(const std::string& id) {
    std::shared_ptr<Session> removed;
    {
        auto list = S().lock_ignoring_poison();
        auto it = list->find(id);
        if (it == list->end()) return;
        removed = std::move(it->second);
        list->erase(it);
    }
}

// A copy in order of id. Sessions may leave the list while the caller walks it, but the copied
// pointers keep them alive.
std::vector<std::pair<std::string, std::shared_ptr<Session>>> snapshot() {
    auto list = S().lock_ignoring_poison();
    return {list->begin(), list->end()};
}

// The test runs with the list locked, so it should be quick and should not call the functions of
// this list. Matching sessions are moved out to the caller, who decides when they are released.
std::vector<std::shared_ptr<Session>> take_if(const std::function<bool(const std::string&, const Session&)>& test) {
    std::vector<std::shared_ptr<Session>> taken;
    auto list = S().lock_ignoring_poison();
    for (auto it = list->begin(); it != list->end();) {
        if (test(it->first, *it->second)) {
            taken.push_back(std::move(it->second));
            it = list->erase(it);
        } else {
            ++it;
        }
    }
    return taken;
}

std::vector<std::string> ids() {
    std::vector<std::string> out;
    auto list = S().lock_ignoring_poison();
    for (const auto& [id, session] : *list) out.push_back(id);
    return out;
}

void clear() {
    Map all;
    {
        auto list = S().lock_ignoring_poison();
        all.swap(*list);
    }
}

}  // namespace sessions

namespace {

bool selected(const std::string& key, const Session& s, const std::string& slot, const std::string& owner,
              const std::string& server_id) {
    if (key == server_id) return true;
    // A slot that differs from the server id is a shared account slot, so signing out there
    // concerns every session on it, though not those signed in under another owner. If slot and id
    // are equal, just the exact key counts.
    return slot != server_id && s.slot == slot && (!s.auth || s.auth->owner == owner);
}

}  // namespace

std::vector<std::shared_ptr<Session>> sessions_on(const std::string& slot, const std::string& owner,
                                                  const std::string& server_id) {
    std::vector<std::shared_ptr<Session>> out;
    for (auto& [key, session] : sessions::snapshot())
        if (selected(key, *session, slot, owner, server_id)) out.push_back(std::move(session));
    return out;
}

// Takes the sessions off the list and drops those references without calling close(); a session
// that someone else still holds lives on until they let go. The result is the number removed.
std::size_t stop_sessions(const std::string& slot, const std::string& owner, const std::string& server_id) {
    return sessions::take_if([&](const std::string& key, const Session& s) {
               return selected(key, s, slot, owner, server_id);
           }).size();
}

void shutdown() {
    sessions::Map all;
    {
        auto list = sessions::S().lock_ignoring_poison();
        all.swap(*list);
    }
    // Closed explicitly, since other holders may keep a session alive, and outside the lock, since
    // stopping a program can take time.
    for (auto& [id, session] : all) session->close();
}

}  // namespace quorvy::mcp_client
