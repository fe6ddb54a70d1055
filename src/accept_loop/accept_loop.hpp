#pragma once
// The one accept-and-serve loop of every local listener: one thread per
// listener drives all its connections through epoll (or, for a driven loop,
// the owner's thread while it waits for work). It bounds the
// connections that wait for a request (a new one drops the one idle longest),
// gives each request an idle deadline and a whole-request deadline that a
// byte at a time cannot extend, bounds every write, survives running out of
// descriptors, and says why when it ends. What a connection speaks is its
// Session's business.
#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorvy::accept_loop {

// Every listener the program opens. A listener cannot use the loop without a
// place here, and the listener table test walks this list.
enum class Door : std::uint8_t {
    mcp,
    mock_server,
    mail_catcher,
    agent_preview,
    oauth_callback,
    mcp_sign_in,
    single_instance,
};
inline constexpr std::array kDoors{Door::mcp,           Door::mock_server, Door::mail_catcher,  Door::agent_preview,
                                   Door::oauth_callback, Door::mcp_sign_in, Door::single_instance};
std::string_view door_name(Door door);

struct Bounds {
    // Connections not being answered (reading, writing, lingering); a new
    // connection past this closes the one idle longest.
    std::size_t max_waiting = 256;
    // All connections, those being answered included; past this, with none
    // idle to close, a new connection gets `refusal` and is closed.
    std::size_t max_open = 1024;
    std::string refusal;
    // From the end of one exchange to the first byte of the next request.
    std::chrono::milliseconds idle{15'000};
    // The whole request, from its first byte (or, with request_from_wait, from
    // the end of the exchange before it).
    std::chrono::milliseconds request{30'000};
    bool request_from_wait = false;
    // Set: once a request's head is whole (Conn::head_done), its body has this long.
    std::chrono::milliseconds body{0};
    // Writing one answer, from its start.
    std::chrono::milliseconds write{30'000};
    // A connection ended with linger: its send side is shut and what still
    // comes is read away for at most this long and this much.
    std::chrono::milliseconds linger{2'000};
    std::uint64_t linger_bytes = 1 << 20;
    // Accept failures other than a vanished connection or a shortage: this
    // many in a row end the loop, with this pause between them.
    unsigned failures_allowed = 20;
    std::chrono::milliseconds failure_pause{50};
    // Out of descriptors with no idle connection to close, or out of memory:
    // the listener rests this long.
    std::chrono::milliseconds shortage_pause{100};
};

class Loop;
struct LoopCore;
struct ConnEntry;

// One accepted connection, as its session sees it; used on the loop's thread.
class Conn {
public:
    enum class After {
        read,    // go on reading (the same request, unless done() was called)
        close,   // close once written
        linger,  // shut the send side once written, read away what still comes, close
    };
    std::uint64_t id() const { return id_; }
    int fd() const { return fd_; }
    // Writes the bytes (after any still queued), then does `then`.
    void send(std::string bytes, After then = After::read);
    // The same with `body` after `head`, in one gather write; the body is
    // shared, not copied.
    void send(std::string head, std::shared_ptr<const std::string> body, After then = After::read);
    // The current request is whole: the next byte starts a new one, and the
    // connection counts as idle from now.
    void done();
    // The current request's head is whole: its body gets Bounds::body, once.
    void head_done();
    // Reads nothing and has no deadline until resume() or send(): the request
    // is being answered elsewhere, which posts back through Loop::post.
    void hold();
    void resume();
    void close();
    // Hands the descriptor over: the loop forgets the connection without closing it.
    int detach();
    bool closed() const { return fd_ < 0; }
    // The loop this connection is on, for answers made on other threads.
    std::weak_ptr<Loop> loop() const;

private:
    friend struct LoopCore;
    friend struct ConnEntry;
    Conn() = default;
    LoopCore* core_ = nullptr;
    ConnEntry* entry_ = nullptr;  // the loop's record of this connection, which holds it
    std::uint64_t id_ = 0;
    int fd_ = -1;
};

class Session {
public:
    virtual ~Session() = default;
    virtual void opened(Conn&) {}
    // Bytes that came; the session acts through the connection.
    virtual void received(Conn& conn, std::string_view bytes) = 0;
    // An answer sent with After::read is written.
    virtual void written(Conn&) {}
    // The peer ended its side while the connection was reading.
    virtual void ended(Conn& conn) { conn.close(); }
    // A deadline passed while reading; the loop closes the connection after
    // this, which may give a last word (sent without waiting).
    virtual std::string timed_out() { return {}; }
};
using SessionFactory = std::function<std::unique_ptr<Session>()>;
// Called once on the loop's thread when the loop ends: the reason, or nothing
// when it was stopped.
using OnEnd = std::function<void(const std::optional<std::string>& reason)>;
// Accepts one connection: a descriptor, or -1 with errno set (a seam for tests).
using AcceptFn = std::function<int(int listen_fd)>;

struct Options {
    Door door;
    int listen_fd = -1;  // listening, owned by the loop from here on
    std::string address;  // "127.0.0.1:<port>" or the socket's path, for the list of listeners
    Bounds bounds;
    SessionFactory sessions;
    OnEnd on_end;
    AcceptFn accept;
    // Set: the loop has no thread of its own and runs while its owner calls
    // Loop::drive, on the owner's thread.
    bool driven = false;
};

class Loop : public std::enable_shared_from_this<Loop> {
public:
    // Starts the loop's thread; an error text when no thread could start.
    static std::optional<std::string> start(Options options, std::shared_ptr<Loop>& out);
    ~Loop();
    Loop(const Loop&) = delete;
    Loop& operator=(const Loop&) = delete;

    // Ends the loop: the listener and every connection not held are closed;
    // held ones are kept for take_orphan. Joins the thread unless called on it.
    void stop();
    // Closes the listener only; the loop runs on until its last connection ends.
    void close_listener();
    // Runs fn on the loop's thread with the connection, or with null when it
    // is closed; false when the loop has ended (fn is dropped).
    bool post(std::uint64_t conn, std::function<void(Conn*)> fn);
    // Runs fn on the loop's thread; false when the loop has ended.
    bool post(std::function<void()> fn);
    // As post, but runs fn at once when the calling thread may act on the
    // loop: its own thread, or a driven loop no other thread is driving.
    bool run_or_post(std::uint64_t conn, std::function<void(Conn*)> fn);
    // Conn::send from any thread, where and when run_or_post would run it;
    // nothing is sent to a connection that is gone.
    bool send(std::uint64_t conn, std::string head, std::shared_ptr<const std::string> body, Conn::After then);
    // The same with the head copied (into the connection's own buffer when it
    // runs at once), for a caller that builds each head in one reused buffer.
    bool send_copy(std::uint64_t conn, std::string_view head, std::shared_ptr<const std::string> body,
                   Conn::After then);
    // A driven loop: runs it on the calling thread for up to `limit`, or until
    // `enough` (asked after each turn) says so; false once the loop has ended.
    // Only one thread drives at a time; another waits for it.
    bool drive(std::chrono::milliseconds limit, const std::function<bool()>& enough = {});
    // Ends the current or next wait of the loop early.
    void wake();
    // The descriptor of a connection that was held when the loop ended, now the caller's; -1 if none.
    int take_orphan(std::uint64_t conn);
    // Waits until the loop ended, up to `limit`; true when it has.
    bool wait_ended(std::chrono::milliseconds limit);
    bool running() const;
    std::optional<std::string> failure() const;
    Door door() const;
    std::string address() const;
    std::size_t open_count() const;

private:
    Loop() = default;
    std::shared_ptr<LoopCore> core_;
};

// The listeners open now, for the status of each and for the listener tests.
struct Seen {
    Door door;
    std::string address;
    bool running = false;
    std::optional<std::string> failure;
};
std::vector<Seen> listeners();

}  // namespace quorvy::accept_loop
