#include "agent_code/processes/cli_input.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <future>
#include <map>
#include <mutex>
#include <thread>

#include "common/guarded.hpp"
#include "common/pipe_write.hpp"
#include "common/text.hpp"

namespace quorvy::agent_code::cli_input {

namespace {

// The child's standard input; closed when the last holder lets go.
struct Writer {
    std::mutex mutex;
    int fd;
    explicit Writer(int f) : fd(f) {}
    ~Writer() {
        if (fd >= 0) ::close(fd);
    }
};

struct Open {
    std::shared_ptr<Writer> writer;
    Track track;
};

using Table = std::map<std::string, Open, std::less<>>;

common::Guarded<Table>& inputs() {
    static common::Guarded<Table> table;
    return table;
}

std::size_t char_count(std::string_view text) {
    std::size_t n = 0;
    for (unsigned char c : text) n += (c & 0xC0) != 0x80;
    return n;
}

Result<void> write_line(std::string_view id, const std::string& line) {
    std::shared_ptr<Writer> writer;
    {
        auto table = inputs().lock_ignoring_poison();
        auto it = table->find(id);
        if (it == table->end()) return std::unexpected(std::string(kInputClosed));
        writer = it->second.writer;
    }
    std::lock_guard lock(writer->mutex);
    return write_all(writer->fd, line);
}

}  // namespace

Result<void> write_all(int fd, std::string_view bytes) {
    const auto wrote = common::write_to_pipe(fd, bytes, std::chrono::steady_clock::now() + kWriteLimit);
    if (wrote.error) return std::unexpected(std::string(kWriteFailed) + std::strerror(wrote.error));
    return {};
}

void register_input(std::string_view id, int fd, std::string opening) {
    auto writer = std::make_shared<Writer>(fd);
    std::promise<void> holding;
    auto held = holding.get_future();
    auto write_opening = [writer, opening = std::move(opening)](std::promise<void>* told) {
        std::lock_guard lock(writer->mutex);
        if (told) told->set_value();
        // A dead agent is reported by its watcher.
        (void)write_all(writer->fd, opening);
    };
    try {
        std::thread([write_opening, &holding] { write_opening(&holding); }).detach();
        held.wait();
    } catch (const std::system_error&) {
        // No thread: write here, so the opening line still comes first.
        write_opening(nullptr);
    }
    auto table = inputs().lock_ignoring_poison();
    (*table)[std::string(id)] = Open{std::move(writer), {}};
}

void observe(std::string_view id, std::string_view chunk) {
    auto table = inputs().lock_ignoring_poison();
    auto it = table->find(id);
    if (it == table->end()) return;
    it->second.track.feed(chunk);
    if (it->second.track.closing) table->erase(it);
}

Result<void> send(std::string_view id, std::string_view text) {
    const std::string_view trimmed = common::trim_unicode_space(text);
    if (trimmed.empty() || char_count(trimmed) > kMaxMessageChars) return std::unexpected(std::string(kBadMessage));
    std::shared_ptr<Writer> writer;
    {
        auto table = inputs().lock_ignoring_poison();
        auto it = table->find(id);
        if (it == table->end()) return std::unexpected(std::string(kInputClosed));
        it->second.track.pending.emplace_back(trimmed);
        writer = it->second.writer;
    }
    const std::string line = user_line(trimmed);
    std::lock_guard lock(writer->mutex);
    return write_all(writer->fd, line);
}

Result<void> answer(std::string_view id, std::string_view request_id, const Json& response) {
    auto line = control_response_line(request_id, response);
    if (!line) return std::unexpected(line.error());
    return write_line(id, *line);
}

void close(std::string_view id) {
    auto table = inputs().lock_ignoring_poison();
    if (auto it = table->find(id); it != table->end()) table->erase(it);
}

void close_all() {
    auto table = inputs().lock_ignoring_poison();
    table->clear();
}

bool is_open(std::string_view id) {
    auto table = inputs().lock_ignoring_poison();
    return table->contains(id);
}

Result<Json> cli_chat_send(App app, const std::string& id, const std::string& text) {
    return blocking(app, [id, text] -> Result<Json> {
        if (auto sent = send(id, text); !sent) return std::unexpected(sent.error());
        return Json(nullptr);
    });
}

Result<Json> cli_chat_answer(App app, const std::string& id, const std::string& request_id, const Json& response) {
    return blocking(app, [id, request_id, response] -> Result<Json> {
        if (auto sent = answer(id, request_id, response); !sent) return std::unexpected(sent.error());
        return Json(nullptr);
    });
}

Result<Json> cli_chat_close_input(const std::string& id) {
    close(id);
    return Json(nullptr);
}

}  // namespace quorvy::agent_code::cli_input
