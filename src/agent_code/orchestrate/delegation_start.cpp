// The start of a delegated child: the request's checks, the mode, the place in
// the table, the optional worktree, the prompt from the parent chat, the
// browser-owner binding and the program, then the watcher.
#include <algorithm>
#include <mutex>

#include "agent_code/cli/spawn.hpp"
#include "agent_code/orchestrate/child_worktree.hpp"
#include "agent_code/orchestrate/orchestrate_cmds.hpp"
#include "agent_code/orchestrate/orchestrate_run.hpp"
#include "agent_code/files/unicode.hpp"
#include "agent_code/worktree/worktree.hpp"
#include "browser/owner.hpp"

namespace quorvy::agent_code::orchestrate_run {

namespace {

using chat_cli::ChatCli;
namespace owner = quorvy::browser::owner;

bool id_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
           c == '_' || c == ':';
}

// The length is in bytes, 1 to 80. A word with a space fails here as a bad agent, while a
// well-formed word that no program answers to fails later as an unknown one.
bool valid_agent_word(std::string_view w) {
    return !w.empty() && w.size() <= 80 && std::all_of(w.begin(), w.end(), id_char);
}

// The caller gets this as a successful result with its own status, not as an error. Both uses come
// before the reservation, so no place has to be given back.
Json unavailable(std::string_view agent, const std::optional<std::string>& mode, std::string error) {
    Json a = Json::object();
    a["status"] = "unavailable";
    a["agent"] = std::string(agent);
    if (mode) a["mode"] = *mode;
    a["error"] = std::move(error);
    return a;
}

// Gives back the place taken by reserve when a later step of the start fails. Erasing shifts the
// vector, so pointers to other children must not be kept across this call.
void unreserve(const std::string& task_id) {
    auto table = orchestrate::state::S().lock_ignoring_poison();
    std::erase_if(table->children, [&](const orchestrate::Child& c) { return c.task_id == task_id; });
}

struct AfterLaunch {
    std::mutex mutex;
    std::function<void(const std::string&)> hook;
};

AfterLaunch& after_launch() {
    static AfterLaunch slot;
    return slot;
}

// The hook is copied out and called with the lock released, so it can replace itself through
// set_after_launch without a deadlock.
void run_after_launch(const std::string& task_id) {
    std::function<void(const std::string&)> hook;
    {
        std::lock_guard held(after_launch().mutex);
        hook = after_launch().hook;
    }
    if (hook) hook(task_id);
}

// With no browser owner in the request, the owner comes from the owner key and the parent's chat.
// One that is given but does not parse, or is not an agent, yields no binding at all; it does not
// fall back to the parent's chat.
std::optional<owner::Owner> child_owner(const Request& request, const orchestrate::Parent& parent,
                                        const std::string& owner_key) {
    if (!request.browser_owner) return owner::sessions().for_child(owner_key, parent.chat_id, std::nullopt);
    auto parsed = owner::Owner::parse(*request.browser_owner);
    if (!parsed || !parsed->is_agent()) return std::nullopt;
    return owner::sessions().for_child(owner_key, std::nullopt, parsed);
}

}  // namespace

Result<Request> request_from_json(const Json& value) {
    if (!value.is_object()) return std::unexpected(common::invalid_type(value, "a delegation request"));
    Request r;
    if (auto ok = common::read_fields(
            value, common::field_into("task", r.task), common::field_into("agent", r.agent),
            common::field_into("model", r.model), common::field_into("mode", r.mode),
            common::field_into("folder", r.folder), common::field_into("worktree", r.worktree),
            common::field_into("title", r.title), common::field_into("context", r.context),
            common::field_into("turns", r.turns), common::field_into("brief", r.brief),
            common::field_into("budget_tokens", r.budget_tokens),
            common::field_into("browser_owner", r.browser_owner));
        !ok)
        return std::unexpected(ok.error());
    return r;
}

// A missing or blank title is replaced by the first line of the task: "  Fix login\r\nThen test"
// is trimmed, cut at the line feed and loses its carriage return, leaving "Fix login". The final
// limit counts characters, not bytes.
std::string title_of(const Request& request) {
    std::string_view title = request.title ? unicode::trim(*request.title) : std::string_view{};
    if (title.empty()) {
        title = unicode::trim(request.task);
        title = title.substr(0, std::min(title.find('\n'), title.size()));
        if (title.ends_with('\r')) title.remove_suffix(1);
    }
    return std::string(unicode::first_chars(title, kTitleChars));
}

// Four characters are allowed per token, with the budget held between 2000 and 32000 first: 500
// gives 8000, 10000 gives 40000 and 100000 gives 128000. Clamping before the multiplication also
// keeps a huge budget from overflowing.
std::size_t excerpt_chars(std::optional<std::uint64_t> budget_tokens) {
    if (!budget_tokens) return kDefaultExcerptChars;
    return 4 * static_cast<std::size_t>(std::clamp<std::uint64_t>(*budget_tokens, 2000, 32000));
}

// Checks that leave nothing behind come first. Once the place is reserved, each early return has
// to undo what was done up to that point: the place, the worktree and the session binding.
Result<Json> start(framework::AppHandle& app, orchestrate::Parent parent, Request request,
                   const std::string& owner_key) {
    if (!valid_agent_word(request.agent)) return std::unexpected(std::string(kBadAgent));
    auto kind = chat_cli::parse(request.agent);
    if (!kind) return std::unexpected(std::string(kUnknownAgent));
    // A model word may never pass for an option on the child's command line.
    const std::string_view model_text = request.model ? unicode::trim(*request.model) : std::string_view{};
    const std::string model = model_text.empty() ? "default" : std::string(model_text);
    if (!chat_cli::valid_id(model)) return std::unexpected(std::string(kBadModel));
    const std::string task(unicode::trim(request.task));
    if (task.empty() || unicode::char_count(task) > kMaxTaskChars) return std::unexpected(std::string(kBadTask));
    const std::string mode = orchestrate::clamp_mode(request.mode, parent.mode);
    const std::string agent(chat_cli::word(*kind));

    // Tests the clamped mode, not the requested one, so a request for "auto" under a "plan" parent
    // is refused here too.
    if (*kind == ChatCli::Copilot && (mode == "manual" || mode == "plan"))
        return unavailable(agent, mode, std::string(kCopilotReadOnly));
    const auto program = chat_cli::find(*kind);
    if (!program) return unavailable(agent, std::nullopt, not_installed_message(*kind));

    // The request's folder wins over the parent's root, and an empty string counts as not given in
    // either.
    std::string folder_id;
    if (request.folder && !request.folder->empty())
        folder_id = *request.folder;
    else if (parent.root_id && !parent.root_id->empty())
        folder_id = *parent.root_id;
    else
        return std::unexpected(std::string(kFolderRequired));
    auto folder = root(app, folder_id);
    if (!folder) return std::unexpected(folder.error());
    // The child starts in the checked folder, entered through its descriptor.
    auto checked = open_root(app, folder_id);
    if (!checked) return std::unexpected(checked.error());

    const std::string task_id = orchestrate::new_child_id();
    const std::string title = title_of(request);
    const std::string label(chat_cli::display_name(*kind));

    orchestrate::Child child;
    child.task_id = task_id;
    child.parent = parent;
    child.model = model;
    child.title = title;
    child.folder = display_path(*folder);
    child.owner = owner_key;
    child.agent = agent;
    child.agent_label = label;
    child.mode = mode;
    child.cli = *kind;
    {
        auto table = orchestrate::state::S().lock_ignoring_poison();
        // The place is taken before the slow work below, under one lock with the count, so starts
        // running at the same time cannot together pass the limit.
        if (auto ok = table->reserve(std::move(child)); !ok) return std::unexpected(ok.error());
    }

    exec::Cwd cwd(checked->path(), checked->fd());
    // Declared out here, not in the block below, because cwd is given its descriptor and is still
    // used by the launch.
    std::optional<fs_guard::ReadFile> worktree_dir;
    std::optional<std::string> branch;
    if (request.worktree.value_or(false)) {
        // libgit2 reaches the checked root through its descriptor, never its name.
        auto wt = worktree_cmds::create_for(app, checked->bound_path(), task_id, title);
        if (!wt) {
            unreserve(task_id);
            return std::unexpected(wt.error());
        }
        // From here on a set branch also marks that there is a worktree to take down if the start
        // fails.
        branch = wt->branch;
        auto opened = open_folder(wt->path);
        if (!opened) {
            unreserve(task_id);
            drop_untouched_worktree(app, task_id);
            return std::unexpected(opened.error());
        }
        worktree_dir = std::move(*opened);
        cwd = exec::Cwd(worktree_dir->path(), worktree_dir->fd());
    }

    std::vector<orchestrate_context::Turn> turns;
    std::optional<std::string> brief = request.brief;
    // Turns in the request replace the saved context as a whole, even when the list is empty: the
    // saved brief is then not used either. Otherwise the saved brief fills in only when the
    // request has none.
    if (request.turns) {
        turns = std::move(*request.turns);
    } else if (parent.chat_id) {
        auto saved = orchestrate_context::recall(*parent.chat_id);
        turns = std::move(saved.turns);
        if (!brief) brief = std::move(saved.brief);
    }
    const std::string excerpt = orchestrate_context::slice(turns, excerpt_chars(request.budget_tokens));
    const std::string prompt = orchestrate_context::child_prompt(task, parent.label, brief, request.context, excerpt);

    // The prefix is how may_delegate recognises a child and refuses it, and chat_of_session cuts
    // it off to get the task id back.
    const std::string session_key = std::string(orchestrate::kChildSessionPrefix) + task_id;
    const auto bound = child_owner(request, parent, owner_key);
    // Bound before the launch, so the owner is already known when the program first uses its
    // session key.
    if (bound) owner::remember_session(session_key, *bound);

    auto started = spawn_cli(app, *kind, *program, mode, model, std::nullopt, cwd,
                             label + " (sub-agent): " + title, prompt, session_key);
    if (!started) {
        owner::forget_session(session_key);
        unreserve(task_id);
        if (branch) drop_untouched_worktree(app, task_id);
        return std::unexpected(started.error());
    }
    // Once the program runs, forgetting the binding is tied to its process; the failed launch
    // above had to do it directly.
    if (bound) forget_browser_when_done(session_key, started->proc);
    // A child that is not attached is listed by unattached_running while it runs, and that list
    // limits what callers without a session key may do.
    const bool attached = (*kind == ChatCli::ClaudeCode || *kind == ChatCli::Codex) && !started->notice;
    std::string process_id;
    if (auto record = started->proc->lock("process record")) process_id = (*record)->id;
    // Runs after the launch but before the process id is in the table, which is the window where a
    // cancel finds nothing to stop.
    run_after_launch(task_id);

    // A cancel during the start found no process to stop: the child is no
    // longer "running" (or no longer in the table), so its program is ended
    // here and never announced as started.
    Json summary;
    // A stopped child is still in the table, so its summary is returned and the watcher settles
    // it. One that is gone was cancelled and then pruned; no watcher is started for it, so its
    // worktree is dropped here.
    bool gone = false, stopped = false;
    {
        auto table = orchestrate::state::S().lock_ignoring_poison();
        orchestrate::Child* c = table->get_mut(task_id);
        if (!c) {
            gone = true;
        } else {
            // The process id is stored under the same lock that reads the status. A cancel
            // therefore either came earlier and is seen here, or comes later and finds the id to
            // stop.
            c->process_id = process_id;
            c->attached = attached;
            c->folder = display_path(cwd.path);
            c->branch = branch;
            stopped = c->status != "running";
            if (!stopped) emit(app, *c, "started");
            summary = c->summary();
        }
    }
    if (gone || stopped) (void)exec::stop(&app, process_id);
    if (gone) {
        if (branch) drop_untouched_worktree(app, task_id);
        return std::unexpected(std::string(kGone));
    }
    // The watcher also settles a stopped child: its untouched worktree goes.
    watch(app, task_id, *kind, started->proc);
    return summary;
}

// An empty function removes the hook. A launch that has already copied the old one still calls it.
void test_hooks::set_after_launch(std::function<void(const std::string& task_id)> hook) {
    std::lock_guard held(after_launch().mutex);
    after_launch().hook = std::move(hook);
}

}  // namespace quorvy::agent_code::orchestrate_run
