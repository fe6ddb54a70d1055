// The bounds of one git network call: the wrapped callbacks, the call's own
// transport, and the alarm that ends a read libgit2 waits in.
#include "git_sync/net_bounds.hpp"

#include <signal.h>
#include <sys/statvfs.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <limits>
#include <mutex>

#include "common/text.hpp"

namespace quorvy::git_sync {
namespace {

using Clock = NetBounds::Clock;

// Guards current_limits, which is read and replaced as a whole. A NetBounds keeps the copy it was
// constructed with, so set_net_limits affects calls set up later, not one already running.
std::mutex limits_mutex;
NetLimits current_limits;

// Whole seconds are shown as seconds, anything else in milliseconds: 30000 ms gives "30 s", 1500
// ms gives "1500 ms".
std::string span_text(std::chrono::milliseconds span) {
    if (span.count() % 1000 == 0) return std::to_string(span.count() / 1000) + " s";
    return std::to_string(span.count()) + " ms";
}

// ---- the alarm ----------------------------------------------------------------

// libgit2's socket reads wait without a time-out. While one waits, a timer of
// the calling thread sends it a signal at the read's deadline, and again every
// 20 ms after, so the wait returns EINTR whatever libgit2 did in between; the
// handler does nothing. The signal is blocked, the timer gone and any pending
// signal taken before the thread goes on with anything else.
int alarm_signal() { return SIGRTMIN + 3; }

// It has to be a real handler, though empty: an ignored signal would not interrupt the wait, and
// the default action of a real-time signal ends the process.
void on_alarm(int) {}

// Lives for the length of one libgit2 call that may wait, on the thread making it. The callers put
// it in a block of its own, so it is gone before they interpret the result.
class ReadAlarm {
public:
    explicit ReadAlarm(Clock::time_point at) {
        static std::once_flag installed;
        std::call_once(installed, [] {
            struct sigaction sa{};
            sa.sa_handler = on_alarm;
            sigemptyset(&sa.sa_mask);
            sa.sa_flags = 0;  // no SA_RESTART: the wait must return
            ::sigaction(alarm_signal(), &sa, nullptr);
        });
        sigevent ev{};
        // Linux delivers the signal to the one thread named here. Aimed at the process, it could
        // reach another thread and leave this wait undisturbed.
        ev.sigev_notify = SIGEV_THREAD_ID;
        ev.sigev_signo = alarm_signal();
        ev._sigev_un._tid = static_cast<pid_t>(::gettid());
        // Without a timer armed_ stays false, and the destructor leaves the signal mask alone,
        // since before_ was never filled.
        if (::timer_create(CLOCK_MONOTONIC, &ev, &timer_) != 0) return;
        armed_ = true;
        sigset_t only;
        sigemptyset(&only);
        sigaddset(&only, alarm_signal());
        ::pthread_sigmask(SIG_UNBLOCK, &only, &before_);
        // A timer value of zero would disarm the timer, so a deadline that is now or already past
        // becomes one microsecond. A deadline 1.5 s away is split into tv_sec 1 and tv_nsec
        // 500,000,000.
        const auto left = std::max(at - Clock::now(), Clock::duration(std::chrono::microseconds(1)));
        const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
        itimerspec spec{};
        spec.it_value.tv_sec = static_cast<time_t>(ns / 1'000'000'000);
        spec.it_value.tv_nsec = static_cast<long>(ns % 1'000'000'000);
        spec.it_interval.tv_nsec = 20'000'000;
        ::timer_settime(timer_, 0, &spec, nullptr);
    }
    ~ReadAlarm() {
        if (!armed_) return;
        sigset_t only;
        sigemptyset(&only);
        sigaddset(&only, alarm_signal());
        ::pthread_sigmask(SIG_BLOCK, &only, nullptr);
        ::timer_delete(timer_);
        const timespec now{0, 0};
        // A zero time-out makes this a poll that takes pending signals until none is left. The old
        // mask comes back last; if it leaves the signal unblocked, one still pending would
        // interrupt some later, unrelated call.
        while (::sigtimedwait(&only, nullptr, &now) > 0) {
        }
        ::pthread_sigmask(SIG_SETMASK, &before_, nullptr);
    }
    ReadAlarm(const ReadAlarm&) = delete;
    ReadAlarm& operator=(const ReadAlarm&) = delete;

private:
    timer_t timer_{};
    sigset_t before_{};
    bool armed_ = false;
};

// ---- the wrapped callbacks ----------------------------------------------------

NetBounds& bounds_of(void* payload) { return *static_cast<NetBounds*>(payload); }

// The pattern for most wrappers here: check the bounds, then hand over to the caller's callback
// with the caller's own payload. A negative return makes libgit2 stop. wrap() installs this one
// even when the caller has none, because it is a chance to check the time; hence the test for
// null.
int on_sideband(const char* text, int len, void* payload) {
    NetBounds& b = bounds_of(payload);
    if (int rc = b.check_time(); rc < 0) return rc;
    const auto& in = b.inner();
    return in.sideband_progress ? in.sideband_progress(text, len, in.payload) : 0;
}

int on_completion(git_remote_completion_t type, void* payload) {
    // No test for null here: wrap() installs this wrapper only when the caller has such a
    // callback. The same holds for the credentials, certificate, push update and remote ready
    // wrappers.
    const auto& in = bounds_of(payload).inner();
    return in.completion(type, in.payload);
}

int on_credentials(git_credential** out, const char* url, const char* user, unsigned int allowed, void* payload) {
    NetBounds& b = bounds_of(payload);
    if (int rc = b.check_time(); rc < 0) return rc;
    // Time spent in the caller's callback, which may wait for a person, is not the remote's. The
    // pause comes after check_time, which has made sure the clock is started; without that its
    // destructor would record nothing.
    NetBounds::Pause paused(b);
    const auto& in = b.inner();
    return in.credentials(out, url, user, allowed, in.payload);
}

int on_certificate(git_cert* cert, int valid, const char* host, void* payload) {
    NetBounds& b = bounds_of(payload);
    if (int rc = b.check_time(); rc < 0) return rc;
    NetBounds::Pause paused(b);
    const auto& in = b.inner();
    return in.certificate_check(cert, valid, host, in.payload);
}

int on_transfer(const git_indexer_progress* stats, void* payload) {
    NetBounds& b = bounds_of(payload);
    const NetLimits& l = b.limits();
    if (int rc = b.check_bytes(stats->received_bytes); rc < 0) return rc;
    // Looks at the announced total as well as the count so far, so a pack that announces too many
    // objects is stopped early. The limit itself is allowed: with 100, 100 objects pass and 101
    // fail.
    if (stats->total_objects > l.max_objects || stats->received_objects > l.max_objects)
        return b.fail(NetBound::objects);
    if (int rc = b.check_time(); rc < 0) return rc;
    const auto& in = b.inner();
    return in.transfer_progress ? in.transfer_progress(stats, in.payload) : 0;
}

int on_update_tips(const char* ref, const git_oid* a, const git_oid* c, void* payload) {
    NetBounds& b = bounds_of(payload);
    if (int rc = b.check_time(); rc < 0) return rc;
    const auto& in = b.inner();
    return in.update_tips ? in.update_tips(ref, a, c, in.payload) : 0;
}

int on_pack(int stage, uint32_t current, uint32_t total, void* payload) {
    NetBounds& b = bounds_of(payload);
    if (int rc = b.check_time(); rc < 0) return rc;
    const auto& in = b.inner();
    return in.pack_progress ? in.pack_progress(stage, current, total, in.payload) : 0;
}

int on_push_transfer(unsigned int current, unsigned int total, size_t bytes, void* payload) {
    NetBounds& b = bounds_of(payload);
    if (int rc = b.check_time(); rc < 0) return rc;
    const auto& in = b.inner();
    return in.push_transfer_progress ? in.push_transfer_progress(current, total, bytes, in.payload) : 0;
}

int on_push_update(const char* ref, const char* status, void* payload) {
    const auto& in = bounds_of(payload).inner();
    return in.push_update_reference(ref, status, in.payload);
}

int on_push_negotiation(const git_push_update** updates, size_t len, void* payload) {
    NetBounds& b = bounds_of(payload);
    if (int rc = b.check_time(); rc < 0) return rc;
    const auto& in = b.inner();
    return in.push_negotiation ? in.push_negotiation(updates, len, in.payload) : 0;
}

int on_remote_ready(git_remote* remote, int direction, void* payload) {
    const auto& in = bounds_of(payload).inner();
    return in.remote_ready(remote, direction, in.payload);
}

// ---- the subtransports over libgit2's own connections --------------------------

struct WrappedStream {
    // The wrapper owns inner and frees it in stream_free, but it only borrows bounds, which must
    // outlive the stream.
    git_smart_subtransport_stream parent;  // first: libgit2 holds a pointer to it
    git_smart_subtransport_stream* inner;
    NetBounds* bounds;
};

struct WrappedSubtransport {
    git_smart_subtransport parent;  // first, as above
    git_smart_subtransport* inner;
    NetBounds* bounds;
};

int stream_read(git_smart_subtransport_stream* s, char* buffer, size_t size, size_t* got) {
    auto* w = reinterpret_cast<WrappedStream*>(s);
    NetBounds& b = *w->bounds;
    if (int rc = b.check_time(); rc < 0) return rc;
    *got = 0;
    // Taken once and used twice: the alarm fires at this moment, and read_failed compares against
    // the same moment to tell a time-out from an error of the connection itself.
    const auto until = b.read_until();
    int rc;
    {
        ReadAlarm alarm(until);
        rc = w->inner->read(w->inner, buffer, size, got);
    }
    if (rc < 0) return b.read_failed(rc, until);
    // The bytes are counted and examined before libgit2 gets to see them, so a read that goes over
    // a bound is reported as failed.
    return b.received(buffer, *got);
}

int stream_write(git_smart_subtransport_stream* s, const char* buffer, size_t len) {
    auto* w = reinterpret_cast<WrappedStream*>(s);
    NetBounds& b = *w->bounds;
    if (int rc = b.check_time(); rc < 0) return rc;
    b.on_write();
    const auto until = b.read_until();
    int rc;
    {
        // A write can wait as well, on a remote that has stopped taking data, so it gets the same
        // alarm and the same reading of a failure.
        ReadAlarm alarm(until);
        rc = w->inner->write(w->inner, buffer, len);
    }
    return rc < 0 ? b.read_failed(rc, until) : rc;
}

void stream_free(git_smart_subtransport_stream* s) {
    auto* w = reinterpret_cast<WrappedStream*>(s);
    // The inner stream goes first, while the wrapper holding the pointer to it still exists.
    w->inner->free(w->inner);
    delete w;
}

int sub_action(git_smart_subtransport_stream** out, git_smart_subtransport* t, const char* url,
               git_smart_service_t action) {
    auto* w = reinterpret_cast<WrappedSubtransport*>(t);
    NetBounds& b = *w->bounds;
    if (int rc = b.check_time(); rc < 0) return rc;
    // Resets the parsing state for the new request before any of its bytes can arrive.
    b.on_action(action);
    git_smart_subtransport_stream* inner = nullptr;
    const auto until = b.read_until();
    int rc;
    {
        // Opening a service may connect to the remote and wait, so this step is under the alarm
        // too. If it fails there is no stream to wrap, and *out is left untouched.
        ReadAlarm alarm(until);
        rc = w->inner->action(&inner, w->inner, url, action);
    }
    if (rc < 0) return b.read_failed(rc, until);
    auto* stream = new WrappedStream{};
    stream->parent.subtransport = t;
    stream->parent.read = stream_read;
    stream->parent.write = stream_write;
    stream->parent.free = stream_free;
    stream->inner = inner;
    stream->bounds = &b;
    *out = &stream->parent;
    return 0;
}

int sub_close(git_smart_subtransport* t) {
    auto* w = reinterpret_cast<WrappedSubtransport*>(t);
    // Passed on without a time check, so a call that has gone over a bound can still close its
    // connection.
    return w->inner->close(w->inner);
}

void sub_free(git_smart_subtransport* t) {
    auto* w = reinterpret_cast<WrappedSubtransport*>(t);
    w->inner->free(w->inner);
    delete w;
}

// libgit2 wants a plain function with this signature and passes a single payload, which is taken
// up by the bounds. The inner factory is therefore a template argument, giving one such function
// per protocol. If Make fails, nothing has been allocated yet.
template <int (*Make)(git_smart_subtransport**, git_transport*, void*)>
int wrapped_subtransport(git_smart_subtransport** out, git_transport* owner, void* payload) {
    git_smart_subtransport* inner = nullptr;
    if (int rc = Make(&inner, owner, nullptr); rc < 0) return rc;
    auto* w = new WrappedSubtransport{};
    w->parent.action = sub_action;
    w->parent.close = sub_close;
    w->parent.free = sub_free;
    w->inner = inner;
    w->bounds = static_cast<NetBounds*>(payload);
    *out = &w->parent;
    return 0;
}

// ---- the call's transport -------------------------------------------------------

// Which transport an address takes, read as libgit2 reads it: a scheme in any
// case, a folder on this machine, else "host:path" for SSH.
enum class Kind { http, git, ssh, other };

Kind kind_of(std::string_view url) {
    auto scheme = [&](std::string_view s) {
        return url.size() >= s.size() && common::ascii_iequals(url.substr(0, s.size()), s);
    };
    if (scheme("http://") || scheme("https://")) return Kind::http;
    if (scheme("git://")) return Kind::git;
    if (scheme("ssh://") || scheme("ssh+git://") || scheme("git+ssh://")) return Kind::ssh;
    // The order of the tests decides. Any other scheme, such as file, ends here. What is left has
    // no scheme: an existing folder is local even if its name looks like "host:path", and only
    // then is the SSH form considered.
    if (url.find("://") != std::string_view::npos) return Kind::other;
    std::error_code ec;
    if (std::filesystem::is_directory(std::string(url), ec)) return Kind::other;
    return git_credentials::ssh_address(url) ? Kind::ssh : Kind::other;
}

// Made when the remote's address is known, at connect; every other entry
// goes to what connect made.
struct CallTransport {
    git_transport parent;  // first: libgit2 holds a pointer to it
    git_remote* owner;
    NetBounds* bounds;
    git_transport* inner = nullptr;
    git_smart_subtransport_definition definition{};
};

CallTransport* call_of(git_transport* t) { return reinterpret_cast<CallTransport*>(t); }

// For entries that have no sensible answer before connect. call_is_connected and call_close return
// 0 instead, and call_cancel does nothing.
int not_connected() {
    git_error_set_str(GIT_ERROR_NET, "the transport is not connected");
    return -1;
}

int call_connect(git_transport* t, const char* url, int direction, const git_remote_connect_options* opts) {
    CallTransport* c = call_of(t);
    // A transport may be connected more than once, so the earlier inner one is freed first.
    // Clearing the pointer matters if making the new one fails: the other entries then answer "not
    // connected" instead of using freed memory.
    if (c->inner) {
        c->inner->free(c->inner);
        c->inner = nullptr;
    }
    int rc = 0;
    switch (kind_of(url ? url : "")) {
        case Kind::http:
            // The middle value is libgit2's rpc flag: 1 for HTTP, where each request stands alone,
            // 0 for the git and SSH protocols, which keep one connection for the whole exchange.
            c->definition = {wrapped_subtransport<git_smart_subtransport_http>, 1, c->bounds};
            rc = git_transport_smart(&c->inner, c->owner, &c->definition);
            break;
        case Kind::git:
            c->definition = {wrapped_subtransport<git_smart_subtransport_git>, 0, c->bounds};
            rc = git_transport_smart(&c->inner, c->owner, &c->definition);
            break;
        case Kind::ssh:
            c->definition = {ssh_subtransport, 0, c->bounds};
            rc = git_transport_smart(&c->inner, c->owner, &c->definition);
            break;
        case Kind::other:
            // libgit2 picks the transport itself, as for a folder on this machine. Its streams are
            // not wrapped, so here the bounds act through the wrapped callbacks alone.
            rc = git_transport_new(&c->inner, c->owner, url);
            break;
    }
    if (rc < 0) return rc;
    return c->inner->connect(c->inner, url, direction, opts);
}

int call_set_connect_opts(git_transport* t, const git_remote_connect_options* opts) {
    CallTransport* c = call_of(t);
    return c->inner ? c->inner->set_connect_opts(c->inner, opts) : not_connected();
}

int call_capabilities(unsigned int* out, git_transport* t) {
    CallTransport* c = call_of(t);
    return c->inner ? c->inner->capabilities(out, c->inner) : not_connected();
}

int call_ls(const git_remote_head*** out, size_t* size, git_transport* t) {
    CallTransport* c = call_of(t);
    return c->inner ? c->inner->ls(out, size, c->inner) : not_connected();
}

int call_push(git_transport* t, ::git_push* push) {
    CallTransport* c = call_of(t);
    return c->inner ? c->inner->push(c->inner, push) : not_connected();
}

int call_negotiate(git_transport* t, git_repository* repo, const git_remote_head* const* refs, size_t count) {
    CallTransport* c = call_of(t);
    return c->inner ? c->inner->negotiate_fetch(c->inner, repo, refs, count) : not_connected();
}

int call_download(git_transport* t, git_repository* repo, git_indexer_progress* stats) {
    CallTransport* c = call_of(t);
    return c->inner ? c->inner->download_pack(c->inner, repo, stats) : not_connected();
}

int call_is_connected(git_transport* t) {
    CallTransport* c = call_of(t);
    return c->inner ? c->inner->is_connected(c->inner) : 0;
}

void call_cancel(git_transport* t) {
    CallTransport* c = call_of(t);
    if (c->inner) c->inner->cancel(c->inner);
}

int call_close(git_transport* t) {
    CallTransport* c = call_of(t);
    return c->inner ? c->inner->close(c->inner) : 0;
}

void call_free(git_transport* t) {
    CallTransport* c = call_of(t);
    // inner is still null if connect was never called or failed to make a transport.
    if (c->inner) c->inner->free(c->inner);
    delete c;
}

int make_transport(git_transport** out, git_remote* owner, void* payload) {
    // libgit2 owns the result and ends it through call_free. The braces zero the struct, so
    // entries not set below are null, and inner stays null until call_connect.
    auto* c = new CallTransport{};
    c->parent.version = GIT_TRANSPORT_VERSION;
    c->parent.connect = call_connect;
    c->parent.set_connect_opts = call_set_connect_opts;
    c->parent.capabilities = call_capabilities;
    c->parent.ls = call_ls;
    c->parent.push = call_push;
    c->parent.negotiate_fetch = call_negotiate;
    c->parent.download_pack = call_download;
    c->parent.is_connected = call_is_connected;
    c->parent.cancel = call_cancel;
    c->parent.close = call_close;
    c->parent.free = call_free;
    c->owner = owner;
    c->bounds = static_cast<NetBounds*>(payload);
    *out = &c->parent;
    return 0;
}

// Gives the digit's value, so 'a' and 'A' are both 10, or -1 for anything else. The pkt-line
// readers use the -1 to recognise data that is not a length.
int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

NetLimits net_limits() {
    std::lock_guard held(limits_mutex);
    return current_limits;
}

void set_net_limits(NetLimits limits) {
    std::lock_guard held(limits_mutex);
    current_limits = limits;
}

NetBounds::NetBounds(NetLimits limits) : limits_(limits) {}

NetBounds::Pause::~Pause() {
    if (!b_.started_) return;
    // The deadlines counted from the start all add paused_, so they move by the time spent here:
    // with a cap of 60 s, a 10 s prompt lets the call run until 70 s after its start.
    b_.paused_ += Clock::now() - from_;
}

void NetBounds::start() {
    // Runs at the first check or action, not at construction, so preparation does not use up the
    // time. Later calls return here, which also means that free space is measured once and serves
    // as the budget for the whole call.
    if (started_) return;
    started_ = Clock::now();
    if (disk_folder_.empty()) return;
    // The deepest folder of the path that exists: a clone's own is made later.
    std::filesystem::path at = disk_folder_;
    struct statvfs vfs {};
    // Climbs until a folder can be measured: for /data/new/repo, of which only /data exists, it
    // asks about /data. If even the root fails, disk_free_ stays empty and no disk bound applies.
    while (::statvfs(at.c_str(), &vfs) != 0) {
        if (!at.has_relative_path()) return;
        at = at.parent_path();
    }
    // f_bavail counts the blocks open to ordinary users, in units of f_frsize. It is widened first
    // so that the product is formed in 64 bits.
    disk_free_ = static_cast<std::uint64_t>(vfs.f_bavail) * vfs.f_frsize;
}

// The moment by which sent bytes are no longer enough: the first span is free, then each min_rate
// bytes buy one more second. At 1000 bytes a second, a first span of 60 s and 30,000 bytes
// received, that is 90 s after the start, plus pauses. A min_rate of 0 switches the rule off and
// would otherwise divide by zero.
Clock::time_point NetBounds::rate_until(std::chrono::milliseconds first, std::uint64_t sent) const {
    if (limits_.min_rate == 0) return Clock::time_point::max();
    // Past a century the call is as good as unbounded; the sum must not overflow.
    const double ms = std::min(static_cast<double>(sent) * 1000.0 / static_cast<double>(limits_.min_rate), 3.2e12);
    return *started_ + paused_ + first + std::chrono::milliseconds(static_cast<std::int64_t>(ms));
}

// Needs started_ to be set, so the callers run start() first. When several limits have passed, the
// order here decides which is reported: the fixed cap, then the overall rate, then the rate of the
// reference list, which counts only while that list is being received.
NetBound NetBounds::time_up(Clock::time_point now) const {
    if (limits_.cap && now >= *started_ + paused_ + *limits_.cap) return NetBound::deadline;
    if (now >= rate_until(limits_.whole, bytes_)) return NetBound::slow;
    if (answering_ && now >= rate_until(limits_.answer, answer_bytes_)) return NetBound::answer;
    return NetBound::none;
}

// total is the sum so far, not the latest piece, and reaching the bound exactly is allowed. The
// report names whichever limit is the tighter: with max_bytes 800, 500 bytes of free disk give the
// disk message and 900 give the byte message.
int NetBounds::check_bytes(std::uint64_t total) {
    start();
    if (total <= byte_bound()) return 0;
    const bool by_disk = disk_free_ && (limits_.max_bytes == 0 || *disk_free_ < limits_.max_bytes);
    return fail(by_disk ? NetBound::disk : NetBound::bytes);
}

std::uint64_t NetBounds::byte_bound() const {
    // Without a measured folder nothing is known about the disk, so the memory limit for
    // references takes its place. A max_bytes of 0 adds no limit of its own; otherwise the smaller
    // value holds.
    std::uint64_t bound = disk_free_ ? *disk_free_ : limits_.max_refs_memory;
    if (limits_.max_bytes > 0) bound = std::min(bound, limits_.max_bytes);
    return bound;
}

// The caller's struct is kept in inner_, with its payload, while the returned one carries this
// object as payload. The NetBounds must therefore stay at its address until libgit2 has finished
// with the callbacks and the transport.
git_remote_callbacks NetBounds::wrap(const git_remote_callbacks& inner) {
    inner_ = inner;
    git_remote_callbacks out;
    git_remote_init_callbacks(&out, GIT_REMOTE_CALLBACKS_VERSION);
    out.sideband_progress = on_sideband;
    if (inner.completion) out.completion = on_completion;
    // Without a callback libgit2 acts on its own; a wrapper would hide that.
    if (inner.credentials) out.credentials = on_credentials;
    if (inner.certificate_check) out.certificate_check = on_certificate;
    out.transfer_progress = on_transfer;
    out.update_tips = on_update_tips;
    out.pack_progress = on_pack;
    out.push_transfer_progress = on_push_transfer;
    if (inner.push_update_reference) out.push_update_reference = on_push_update;
    out.push_negotiation = on_push_negotiation;
    out.transport = make_transport;
    if (inner.remote_ready) out.remote_ready = on_remote_ready;
    out.payload = this;
    return out;
}

NetBounds::Clock::time_point NetBounds::read_until() {
    start();
    // The soonest of the limits wins. The quiet span runs from now, the others from the start of
    // the call: with quiet at 30 s and a cap of 60 s, a read that begins at 50 s may wait 10 s.
    auto until = Clock::now() + limits_.quiet;
    if (limits_.cap) until = std::min(until, *started_ + paused_ + *limits_.cap);
    until = std::min(until, rate_until(limits_.whole, bytes_));
    if (answering_) until = std::min(until, rate_until(limits_.answer, answer_bytes_));
    return until;
}

int NetBounds::fail(NetBound bound) {
    // The first bound to be exceeded is the one reported; later failures, often its consequences,
    // do not replace the text. The libgit2 error is set again on each call because other code may
    // have overwritten it in between. The result is always -1, so callers can return it directly.
    if (exceeded_ == NetBound::none) {
        exceeded_ = bound;
        const std::string rate = std::to_string(limits_.min_rate) + " bytes a second";
        switch (bound) {
            case NetBound::deadline:
                text_ = "the remote did not finish within " + span_text(limits_.cap.value_or(limits_.whole));
                break;
            case NetBound::slow:
                text_ = "the remote sent less than " + rate + " after its first " + span_text(limits_.whole);
                break;
            case NetBound::answer:
                text_ = "the remote sent its references at less than " + rate + " after its first " +
                        span_text(limits_.answer);
                break;
            case NetBound::quiet: text_ = "the remote sent nothing for " + span_text(limits_.quiet); break;
            case NetBound::bytes: text_ = "the remote sent more than " + std::to_string(byte_bound()) + " bytes"; break;
            case NetBound::disk:
                text_ = "the remote sent more than the " + std::to_string(byte_bound()) + " bytes free on the disk";
                break;
            case NetBound::objects:
                text_ = "the remote sent more than " + std::to_string(limits_.max_objects) + " objects";
                break;
            case NetBound::refs:
                text_ = "the remote's references take more than " + std::to_string(limits_.max_refs_memory) +
                        " bytes of memory";
                break;
            case NetBound::none: break;
        }
    }
    git_error_set_str(GIT_ERROR_NET, text_.c_str());
    return -1;
}

int NetBounds::check_time() {
    start();
    // Once a bound is exceeded the call stays failed, even if a later check would find the time in
    // order again.
    if (exceeded_ != NetBound::none) return fail(exceeded_);
    if (const NetBound up = time_up(Clock::now()); up != NetBound::none) return fail(up);
    return 0;
}

int NetBounds::read_failed(int rc, Clock::time_point until) {
    if (exceeded_ != NetBound::none) return fail(exceeded_);
    const auto now = Clock::now();
    // A failure before the deadline is the connection's own, and its code goes back unchanged.
    // After it the alarm is taken as the cause. If no limit counted from the start has run out,
    // the quiet span must have been the soonest.
    if (now < until) return rc;
    if (const NetBound up = time_up(now); up != NetBound::none) return fail(up);
    return fail(NetBound::quiet);
}

void NetBounds::on_action(git_smart_service_t action) {
    start();
    // The two LS services are the ones answered with a list of references. fetching_ is set for
    // the upload-pack pair, so a push never has its answer searched for a pack.
    answering_ = action == GIT_SERVICE_UPLOADPACK_LS || action == GIT_SERVICE_RECEIVEPACK_LS;
    fetching_ = action == GIT_SERVICE_UPLOADPACK_LS || action == GIT_SERVICE_UPLOADPACK;
    // A new answer starts at the beginning of a pkt-line, so a half-read header or a rest to skip
    // must not carry over.
    header_have_ = 0;
    skip_ = 0;
}

int NetBounds::received(const char* data, std::size_t size) {
    bytes_ += size;
    // The bytes are added up before any parsing, so this bound holds whatever the data looks like.
    if (int rc = check_bytes(bytes_); rc < 0) return rc;
    if (!answering_) return fetching_ ? read_pack_head(data, size) : 0;
    answer_bytes_ += size;
    // Estimates what the list takes up in memory: its text so far plus a fixed cost for each
    // reference. It is a lambda because refs_ grows in the loop below, and the sum is checked
    // again after each line, so many tiny lines are caught within one read.
    const auto refs_memory = [&] { return answer_bytes_ + refs_ * kRefMemory; };
    if (refs_memory() > limits_.max_refs_memory) return fail(NetBound::refs);
    // Each pkt-line of the reference list names at most one reference.
    for (std::size_t i = 0; i < size;) {
        // A read can end anywhere, even inside a header. skip_, header_ and header_have_ are
        // members, so the next read continues exactly where this one stopped.
        if (skip_ > 0) {
            const std::size_t n = std::min(skip_, size - i);
            skip_ -= n;
            i += n;
            continue;
        }
        header_[header_have_++] = data[i++];
        if (header_have_ < 4) continue;
        header_have_ = 0;
        std::size_t length = 0;
        for (char c : header_) {
            const int v = hex_value(c);
            if (v < 0) {  // not a pkt-line: libgit2 reports it, the byte bound holds
                // Everything after this is passed over, until on_action sets skip_ back to 0 for
                // the next request.
                skip_ = std::numeric_limits<std::size_t>::max();
                return 0;
            }
            length = length * 16 + static_cast<std::size_t>(v);
        }
        if (length <= 4) continue;  // a flush or delimiter
        // The length written in a pkt-line includes its own four digits: "003f" is 63, so 59 bytes
        // of content follow and are skipped.
        skip_ = length - 4;
        ++refs_;
        if (refs_memory() > limits_.max_refs_memory) return fail(NetBound::refs);
    }
    return 0;
}

// Finds the first 12 bytes of the pack, which hold "PACK", a version and the number of objects, so
// that an oversized pack is refused at its head. It moves between reading line lengths, reading a
// line's content and reading a bare pack. The state is kept in members because a read may split
// any of these.
int NetBounds::read_pack_head(const char* data, std::size_t size) {
    // pkt-lines (acknowledgements, then the pack in band 1 when the remote
    // speaks side bands), or the pack itself right after them.
    for (std::size_t i = 0; i < size && pack_read_ != PackRead::done;) {
        if (pack_read_ == PackRead::raw) {
            // Takes just what is missing from the 12 bytes: with 5 already held, at most 7 more.
            const std::size_t n = std::min(size - i, 12 - pack_head_.size());
            pack_head_.append(data + i, n);
            i += n;
        } else if (pack_read_ == PackRead::payload) {
            if (pack_first_) {
                pack_first_ = false;
                // With side bands, the first byte of a line's content is the band, and 1 carries
                // the pack. An acknowledgement starts with a letter, so it is not taken for band 1
                // and its content is skipped.
                pack_band_ = data[i] == 1;
                ++i;
                --pack_left_;
                continue;
            }
            const std::size_t n = std::min(size - i, pack_left_);
            // The head may be spread over several band 1 lines and is put together here. At most
            // 12 bytes are kept, while the whole piece still counts as read.
            if (pack_band_) pack_head_.append(data + i, std::min(n, 12 - pack_head_.size()));
            i += n;
            pack_left_ -= n;
            if (pack_left_ == 0) pack_read_ = PackRead::lines;
        } else {
            pack_line_ += data[i++];
            if (pack_line_.size() < 4) continue;
            std::size_t length = 0;
            bool hex = true;
            for (char c : pack_line_) {
                const int v = hex_value(c);
                hex = hex && v >= 0;
                length = length * 16 + static_cast<std::size_t>(std::max(v, 0));
            }
            if (!hex) {
                // Four characters that are not a hex length are the start of the pack itself;
                // "PACK" fails the test because P and K are not hex digits. They already belong to
                // the head, so they are kept and the rest is read as raw data.
                pack_head_ = pack_line_;
                pack_read_ = PackRead::raw;
            } else if (length > 4) {
                // The length counts its own four digits. A line of 4 or less, such as the flush
                // "0000", has no content, and the next four characters are read as a length again.
                pack_left_ = length - 4;
                pack_first_ = true;
                pack_read_ = PackRead::payload;
            }
            pack_line_.clear();
        }
        if (pack_head_.size() < 12) continue;
        // Set before the contents are judged, so the rest of the stream is not examined, whether
        // or not this was a pack.
        pack_read_ = PackRead::done;
        if (pack_head_.compare(0, 4, "PACK") != 0) break;
        std::uint64_t count = 0;
        // The number of objects is in the last four bytes, highest first: 00 00 01 02 gives 258.
        // The cast to unsigned char keeps a byte above 127 from turning negative and spoiling the
        // sum.
        for (int k = 8; k < 12; ++k) count = count << 8 | static_cast<unsigned char>(pack_head_[k]);
        if (count > limits_.max_objects) return fail(NetBound::objects);
    }
    return 0;
}

}  // namespace quorvy::git_sync
