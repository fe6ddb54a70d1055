/*
 * Implements the commands that browse, search, read, edit and preview files in a code root, and
 * binds them to their names in the command table. A typical command fills in defaults for absent
 * arguments and passes a closure to blocking(), which runs it on the runtime's blocking pool while
 * the caller waits. Inside the closure the root is opened by its id, and an error from that ends
 * the command before a tool is called. The opened folder then goes to the tools, edit, file_index
 * or preview code, whose result is the answer.
 */
#include <future>

#include "agent_code/agent_code.hpp"
#include "agent_code/files/edit.hpp"
#include "agent_code/files/preview.hpp"
#include "agent_code/files/file_index.hpp"
#include "agent_code/files/tools.hpp"
#include "command/command_table.hpp"
#include "common/local_path.hpp"
#include "framework/app_handle.hpp"

namespace quorvy::agent_code {

// Runs work on another thread and holds the calling thread until the result arrives, so the call
// is synchronous for its caller. The promise is shared because both this function and the task
// refer to it.
Result<Json> blocking(App app, std::function<Result<Json>()> work) {
    auto done = std::make_shared<std::promise<Result<Json>>>();
    auto answer = done->get_future();
    app->runtime().spawn_blocking([done, work = std::move(work)] {
        // Exceptions thrown by work are caught on the worker thread and turned into error results,
        // so the commands can treat a throw and a returned error alike.
        try {
            done->set_value(work());
        } catch (const std::exception& e) {
            done->set_value(std::unexpected(std::string("background task failed: ") + e.what()));
        } catch (...) {
            done->set_value(std::unexpected(std::string("background task failed")));
        }
    });
    try {
        return answer.get();
    } catch (const std::future_error&) {
        // The runtime dropped the task without running it.
        return std::unexpected(std::string("background task was cancelled"));
    }
}

// Each tool opens its root inside the task (agent_code::open_root) and works
// beneath that descriptor only.
Result<Json> agent_code_tree(App app, const common::RootId& root_id, const std::optional<common::LocalPath>& path,
                             std::optional<std::uint64_t> depth) {
    // An absent path becomes the empty path, which stands for the root itself. The arguments are
    // captured by value, so the task owns what it uses.
    return blocking(app, [app, root_id, path = path.value_or(""), depth = depth.value_or(tools::kTreeDepth)] {
        auto folder = open_root(*app, root_id);
        // The result type is spelled out because the closure's return type is deduced, and its
        // return statements must agree on one type.
        if (!folder) return Result<Json>(std::unexpected(folder.error()));
        return tools::tree(*folder, path, depth);
    });
}

Result<Json> agent_code_search(App app, const common::RootId& root_id, const std::string& query,
                               const std::optional<common::LocalPath>& path, const std::optional<std::string>& ext,
                               std::optional<std::uint64_t> max_results) {
    // An absent ext is passed on as absent rather than as an empty string, while the number of
    // hits gets a default. Note that tools::search takes the path before the query, the reverse of
    // this command's own parameters.
    return blocking(app, [app, root_id, path = path.value_or(""), query, ext,
                          cap = max_results.value_or(tools::kSearchHits)] {
        auto folder = open_root(*app, root_id);
        if (!folder) return Result<Json>(std::unexpected(folder.error()));
        return tools::search(*folder, path, query, ext, cap);
    });
}

Result<Json> agent_code_read(App app, const common::RootId& root_id, const common::LocalPath& path,
                             std::optional<std::uint64_t> start_line, std::optional<std::uint64_t> end_line) {
    return blocking(app, [app, root_id, path, first = start_line.value_or(1), end_line] {
        auto folder = open_root(*app, root_id);
        if (!folder) return Result<Json>(std::unexpected(folder.error()));
        return tools::read(*folder, path, first, end_line);
    });
}

Result<Json> agent_files_index(App app, const common::RootId& root_id, std::optional<bool> refresh) {
    // The application's folders are looked up in the capture, so on the calling thread before the
    // task starts.
    return blocking(app, [app, root_id, dirs = file_index::app_dirs(*app), refresh = refresh.value_or(false)] {
        auto folder = open_root(*app, root_id);
        if (!folder) return Result<Json>(std::unexpected(folder.error()));
        auto index = file_index::cached(root_id, *folder, dirs, refresh);
        if (!index) return Result<Json>(std::unexpected(index.error()));
        // The first star unwraps the expected value and the second reaches the index it refers to;
        // the answer is built from that index.
        return Result<Json>(**index);
    });
}

Result<Json> agent_file_context(App app, const common::RootId& root_id, const common::LocalPath& path) {
    return blocking(app, [app, root_id, path, dirs = file_index::app_dirs(*app)] {
        auto folder = open_root(*app, root_id);
        if (!folder) return Result<Json>(std::unexpected(folder.error()));
        return file_index::context(*folder, path, dirs);
    });
}

Result<Json> agent_file_write(App app, const common::RootId& root_id, const common::LocalPath& path,
                              const std::string& content) {
    return blocking(app, [app, root_id, path, content] {
        auto folder = open_root(*app, root_id);
        if (!folder) return Result<Json>(std::unexpected(folder.error()));
        return edit::write(*folder, path, content);
    });
}

Result<Json> agent_file_edit(App app, const common::RootId& root_id, const common::LocalPath& path,
                             const std::string& old_string, const std::string& new_string,
                             std::optional<bool> replace_all) {
    // Without an explicit replaceAll the flag is false, so replacing more than one occurrence has
    // to be asked for.
    return blocking(app, [app, root_id, path, old_string, new_string, all = replace_all.value_or(false)] {
        auto folder = open_root(*app, root_id);
        if (!folder) return Result<Json>(std::unexpected(folder.error()));
        return edit::edit(*folder, path, old_string, new_string, all);
    });
}

Result<Json> agent_file_undo(App app, const std::string& edit_id) {
    // No root is opened, since the edit id is the only thing edit::undo is given; app serves just
    // to reach the runtime.
    return blocking(app, [edit_id] { return edit::undo(edit_id); });
}

Result<Json> agent_preview_url(App app, const common::RootId& root_id, const common::LocalPath& path) {
    // The preview state may not be registered, and try_state then gives null. In that case an
    // unknown or unusable root is reported first, and only a good root leads to the message that
    // the server is not set up.
    auto* state = app->try_state<preview::Preview>();
    if (!state) {
        // The root's texts come first, as before the server is asked.
        if (auto folder = root(*app, root_id); !folder) return std::unexpected(folder.error());
        return std::unexpected(std::string(preview::kServerFailed) + "not set up");
    }
    // The declared return type lets the closure return bare errors and values, unlike the closures
    // above that wrap them by hand.
    return blocking(app, [app, state, root_id, path] -> Result<Json> {
        auto folder = open_root(*app, root_id);
        if (!folder) return std::unexpected(folder.error());
        auto url = state->url_for(root_id, *folder, path);
        if (!url) return std::unexpected(url.error());
        return Json(*url);
    });
}

// Each list gives the argument names in the order of the function's parameters, so the two must
// change together. For agent_code_search, query comes before path; swapping these two names alone
// would still compile.
void register_commands(command::CommandTable& table) {
    table.bind_fn("agent_code_roots_list", &agent_code_roots_list, {"app"});
    table.bind_fn("agent_code_root_add", &agent_code_root_add, {"app"});
    table.bind_fn("agent_code_root_remove", &agent_code_root_remove, {"app", "id"});
    table.bind_fn("agent_code_tree", &agent_code_tree, {"app", "rootId", "path", "depth"});
    table.bind_fn("agent_code_search", &agent_code_search, {"app", "rootId", "query", "path", "ext", "maxResults"});
    table.bind_fn("agent_code_read", &agent_code_read, {"app", "rootId", "path", "startLine", "endLine"});
    table.bind_fn("agent_files_index", &agent_files_index, {"app", "rootId", "refresh"});
    table.bind_fn("agent_file_context", &agent_file_context, {"app", "rootId", "path"});
    table.bind_fn("agent_file_write", &agent_file_write, {"app", "rootId", "path", "content"});
    table.bind_fn("agent_file_edit", &agent_file_edit,
                  {"app", "rootId", "path", "oldString", "newString", "replaceAll"});
    table.bind_fn("agent_file_undo", &agent_file_undo, {"app", "editId"});
    table.bind_fn("agent_preview_url", &agent_preview_url, {"app", "rootId", "path"});
}

}  // namespace quorvy::agent_code
