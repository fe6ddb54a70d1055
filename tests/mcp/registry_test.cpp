#include <algorithm>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "common/json.hpp"
#include "mcp/server/outputs.hpp"
#include "mcp/server/registry.hpp"

namespace {

using quorvy::common::json::Json;
namespace registry = quorvy::mcp::registry;

struct Expected {
    const char* name;
    const char* surface;
    const char* title;
    const char* access;
    bool destructive;
    bool has_output;
    const char* required;  // comma-separated, in the order of `required`
    const char* optional;  // comma-separated, in property order
};

// The tool table as the product defines it: position, surface, title, access,
// destructive flag, whether a result schema exists, required and optional arguments.
const Expected TABLE[] = {
    {"scopes_list", "any", "List scopes", "read", false, true, "", ""},
    {"documents_tree", "documents", "Document tree", "read", false, false, "", "scope"},
    {"document_read", "documents", "Read a document", "read", false, false, "document_id", "scope,format"},
    {"document_subpages", "documents", "List subpages", "read", false, false, "document_id", "scope"},
    {"document_create_folder", "documents", "Create a folder", "write", false, true, "name", "parent_id,scope"},
    {"document_create", "documents", "Create a document", "write", false, true, "title", "parent_id,content,scope"},
    {"document_rename", "documents", "Rename a node", "write", false, true, "node_id,name", "scope"},
    {"document_write", "documents", "Write a document body", "write", false, false, "document_id,content", "mode,format,expected_rev,scope,attachments"},
    {"memory_list", "memory", "List agent notes", "read", false, false, "", "scope,project_id,query,limit,include_revoked"},
    {"memory_read", "memory", "Read an agent note", "read", false, false, "note_id", "scope,project_id"},
    {"memory_append", "memory", "Append an agent note", "write", false, false, "text", "title,scope,project_id,private"},
    {"memory_purge", "memory", "Purge agent notes", "write", true, false, "", "scope,project_id"},
    {"memory_revoke", "memory", "Revoke a project memory note", "write", false, false, "project_id,note_id,why", "superseded_by"},
    {"project_brief", "memory", "Read the project brief", "read", false, false, "", "project_id,fresh"},
    {"project_state_update", "memory", "Update the project State", "write", false, false, "", "project_id,now,done,open,closed,problems,solved,expected_rev"},
    {"work_log_read", "memory", "Read the project work log", "read", false, false, "", "project_id,limit"},
    {"work_log_add", "memory", "Log work in the project", "write", false, false, "summary", "left,files,steps,project_id"},
    {"knowledge_add", "memory", "Remember a project rule or gotcha", "write", false, false, "kind,text", "why,project_id"},
    {"knowledge_write", "memory", "Write a project Knowledge document", "write", false, false, "kind,content", "expected_rev,project_id"},
    {"skill_read", "memory", "Read the project skills", "read", false, false, "", "project_id,name,query"},
    {"skill_write", "memory", "Add or update a project skill", "write", false, false, "name,body", "project_id,description"},
    {"workflow_step", "boards", "Run a task as a workflow", "write", false, false, "task_id,event", "board_id,plan,summary,verdict"},
    {"boards_list", "boards", "List boards", "read", false, false, "", "scope,query"},
    {"board_read", "boards", "Read a board", "read", false, false, "board_id", "scope,include_comments,cursor,format"},
    {"board_create", "boards", "Create a board", "write", false, true, "name", "description,color,lists,scope"},
    {"board_update", "boards", "Update a board", "write", false, true, "board_id,expected_rev", "name,description,color,view_mode,show_done_tasks,show_column_progress,scope"},
    {"board_list_create", "boards", "Add a list to a board", "write", false, true, "board_id,name", "position,scope"},
    {"board_list_rename", "boards", "Rename a list", "write", false, true, "board_id,list_id,name,expected_rev", "scope"},
    {"board_task_create", "boards", "Create a task", "write", false, true, "board_id,list_id,title", "description,format,priority,complexity,due_date,labels,position,done,status,subtasks,scope"},
    {"board_task_update", "boards", "Update a task", "write", false, true, "board_id,task_id,expected_rev", "title,description,format,priority,complexity,due_date,labels,done,status,subtasks,scope"},
    {"board_task_move", "boards", "Move a task", "write", false, true, "board_id,task_id,list_id", "position,expected_rev,scope"},
    {"board_comment_add", "boards", "Comment on a task", "write", false, true, "board_id,task_id,body", "author_name,scope,attachments"},
    {"document_move", "documents", "Move a document or folder", "write", false, true, "node_id", "new_parent_id,position,scope"},
    {"document_delete", "documents", "Delete a document or folder", "write", true, true, "node_id", "cascade,scope"},
    {"board_task_delete", "boards", "Delete a task", "write", true, true, "board_id,task_id", "scope"},
    {"board_list_delete", "boards", "Delete a list", "write", true, true, "board_id,list_id", "cascade,scope"},
    {"board_delete", "boards", "Delete a board", "write", true, true, "board_id,cascade", "scope"},
    {"appointments_list", "calendar", "List appointments", "read", false, false, "from,to", "scope,limit,cursor"},
    {"appointment_read", "calendar", "Read an appointment", "read", false, false, "appointment_id", "scope,occurrence_date,occurrences_from,occurrences_limit"},
    {"appointment_create", "calendar", "Create an appointment", "write", false, true, "title", "start,end,start_local,end_local,all_day,start_date,end_date,location,description,reminders,recurrence,scope"},
    {"appointment_update", "calendar", "Change an appointment", "write", false, true, "appointment_id,expected_rev", "occurrence_date,start,end,start_local,end_local,all_day,start_date,end_date,title,location,description,reminders,recurrence,scope"},
    {"appointment_delete", "calendar", "Delete an appointment", "write", true, true, "appointment_id", "occurrence_date,cascade,scope"},
    {"collections_list", "collections", "List collections", "read", false, false, "", "include_requests"},
    {"collection_create", "collections", "Create a collection", "write", false, false, "name", "description"},
    {"folder_create", "collections", "Create a folder", "write", false, false, "collection_id,name", "parent_folder_id,description"},
    {"request_create", "collections", "Create a request", "write", false, false, "collection_id,method,url", "name,folder_id,description,headers,params,body,auth"},
    {"spec_import", "collections", "Import an API spec", "write", false, false, "content", "format_hint,collection_name,dry_run"},
    {"collection_read", "collections", "Read a collection", "read", false, false, "collection_id", ""},
    {"request_read", "collections", "Read a request", "read", false, false, "request_id", ""},
    {"environments_list", "collections", "List environments and variables", "read", false, false, "", ""},
    {"request_diagnose", "collections", "Diagnose a request", "read", false, false, "request_id", ""},
    {"request_update", "collections", "Update a request", "write", false, true, "request_id,expected_rev", "name,method,url,description,headers,params,body,auth"},
    {"request_move", "collections", "Move a request", "write", false, true, "request_id,folder_id", "position,expected_rev"},
    {"collection_update", "collections", "Update a collection", "write", false, true, "collection_id,expected_rev", "name,description,auth"},
    {"folder_rename", "collections", "Rename a folder", "write", false, true, "collection_id,folder_id,name,expected_rev", ""},
    {"mock_example_create", "collections", "Add a mock response example", "write", false, true, "request_id,body,expected_rev", "name,status,content_type,match_query,match_headers"},
    {"mock_example_delete", "collections", "Remove a mock response example", "write", true, true, "request_id,example_id,expected_rev", ""},
    {"request_delete", "collections", "Delete a request", "write", true, true, "request_id", ""},
    {"folder_delete", "collections", "Delete a folder", "write", true, true, "collection_id,folder_id", "cascade"},
    {"collection_delete", "collections", "Delete a collection", "write", true, true, "collection_id,cascade", ""},
    {"terminal_list_connections", "terminal", "List server connections", "read", false, true, "", ""},
    {"terminal_run_command", "terminal", "Propose a shell command", "write", true, true, "connId,command", "timeoutSeconds"},
    {"terminal_put_file", "terminal", "Propose writing a file", "write", true, true, "connId,path", "content,contentBase64,mode"},
    {"terminal_command_result", "terminal", "Collect a command result", "read", false, false, "approvalId", ""},
    {"graph_search", "graph", "Find items in the link graph", "read", false, false, "", "query,types,limit,scope"},
    {"graph_neighbors", "graph", "Items linked to an item", "read", false, false, "id", "depth,relations,types,origins,limit,scope"},
    {"graph_path", "graph", "How two items are connected", "read", false, false, "from,to", "max_depth"},
    {"graph_project", "graph", "Read a project", "read", false, false, "project_id", "limit"},
    {"media_upload", "attachments", "Upload a screenshot or video for a comment or document", "write", false, true, "path", "board_id,task_id,document_id,scope"},
    {"board_task_link_commit", "boards", "Link a commit to a task", "write", false, true, "board_id,task_id,sha", "summary,branch,author,repo_name,scope"},
    {"board_task_unlink_commit", "boards", "Remove a commit link from a task", "write", false, true, "board_id,task_id,sha", "scope"},
    {"project_upsert", "graph", "Create or change a project", "write", false, true, "", "id,expected_rev,name,description,color,scope"},
    {"project_delete", "graph", "Delete a project", "write", true, true, "project_id,cascade", ""},
    {"project_item_add", "graph", "Add an item to a project", "write", false, true, "project_id,item_id", ""},
    {"project_item_remove", "graph", "Remove an item from a project", "write", false, true, "project_id,item_id", ""},
    {"browser_tabs_list", "browser", "List the pages open in Quorvy's Browser", "read", false, false, "", ""},
    {"browser_read_page", "browser", "Read the page open in Quorvy's Browser", "read", false, false, "", "tab_id,max_chars"},
    {"browser_wait", "browser", "Wait for the Browser page", "read", false, false, "", "tab_id,text,timeout_ms"},
    {"browser_navigate", "browser", "Open a page in Quorvy's Browser", "write", false, true, "url", "tab_id"},
    {"browser_click", "browser", "Click an element in Quorvy's Browser", "write", false, true, "ref", "tab_id,dialog"},
    {"browser_type", "browser", "Type into a field in Quorvy's Browser", "write", false, true, "ref,text", "tab_id,submit"},
    {"browser_read_field", "browser", "Read a text field or code editor in Quorvy's Browser", "read", false, false, "ref", "tab_id,from_line,to_line,max_chars"},
    {"browser_edit_field", "browser", "Edit a text field or code editor in Quorvy's Browser", "write", false, true, "ref", "tab_id,text,from_line,to_line,find,replace,all"},
    {"browser_scroll", "browser", "Scroll the page, a panel or an editor in Quorvy's Browser", "read", false, false, "", "tab_id,ref,to,text"},
    {"browser_upload_file", "browser", "Attach a local file to a file upload in Quorvy's Browser", "write", false, true, "ref,path", "tab_id"},
    {"browser_login_options", "browser", "List Vault logins for the Browser page", "read", false, false, "", "tab_id"},
    {"browser_fill_login", "browser", "Fill a Vault login into the Browser page", "write", false, true, "login_id", "tab_id"},
    {"artifacts_list", "artifacts", "List artifacts", "read", false, false, "", "limit"},
    {"artifact_read", "artifacts", "Read an artifact", "read", false, false, "artifact_id", ""},
    {"artifact_create", "artifacts", "Create an artifact", "write", false, true, "html", "title,artifact_id,note"},
    {"artifact_edit", "artifacts", "Edit an artifact", "write", false, true, "artifact_id,old_string,new_string", "replace_all,note"},
    {"drive_spaces", "drive", "Drive spaces", "read", false, false, "", ""},
    {"drive_list", "drive", "List a Drive folder", "read", false, false, "space_id", "folder_id"},
    {"drive_search", "drive", "Search Drive", "read", false, false, "query", "space_id"},
    {"drive_download", "drive", "Download from Drive", "read", false, false, "space_id,node_id", "target_dir"},
    {"drive_trash_list", "drive", "Drive trash", "read", false, false, "space_id", ""},
    {"drive_upload", "drive", "Upload to Drive", "write", false, true, "space_id,path", "folder_id,name"},
    {"drive_create_folder", "drive", "Create a Drive folder", "write", false, true, "space_id,name", "parent_id"},
    {"drive_rename", "drive", "Rename in Drive", "write", false, true, "space_id,node_id,name", ""},
    {"drive_move", "drive", "Move in Drive", "write", false, true, "space_id,node_id", "folder_id"},
    {"drive_restore", "drive", "Restore from Drive trash", "write", false, true, "space_id,node_id", ""},
    {"drive_trash", "drive_trash", "Move to Drive trash", "write", true, true, "space_id,node_id", ""},
    {"drive_share_link", "drive_share", "Share a Drive file", "write", false, true, "space_id,node_id", ""},
    {"schedule_list", "schedules", "Quorvy scheduled tasks", "read", false, false, "", ""},
    {"schedule_create", "schedules", "Create a Quorvy scheduled task", "write", false, false, "name,steps,when", "model,mode,folder"},
    {"schedule_update", "schedules", "Change a Quorvy scheduled task", "write", false, false, "schedule_id", "name,enabled,when,steps,model,mode,folder"},
    {"schedule_run_now", "schedules", "Run a Quorvy scheduled task now", "write", false, false, "schedule_id", ""},
    {"schedule_delete", "schedules", "Delete a Quorvy scheduled task", "write", true, false, "schedule_id", ""},
    {"agents_available", "agents", "Coding agents on this PC", "read", false, false, "", ""},
    {"delegate_task", "agents", "Hand a task to another coding agent", "write", false, false, "task,agent", "model,title,folder,worktree,permission,mode,wait_s,context,context_budget_tokens"},
    {"task_result", "agents", "Read a delegated task", "read", false, false, "task_id", "wait_s"},
    {"task_cancel", "agents", "Cancel a delegated task", "write", false, false, "task_id", ""},
    {"chat_attach_file", "agents", "Send a file into the Agent chat", "read", false, false, "path", "caption"},
    {"browser_screenshot", "browser", "Look at the page in Quorvy's Browser", "read", false, false, "", "viewport,full_page,from_y,ref,selector,labels,attach,tab_id"},
    {"screen_capture", "screen", "Take a screenshot of the user's screen or a window", "read", false, false, "", "target,monitor,window,attach"},
};

std::vector<std::string> split(std::string_view text) {
    std::vector<std::string> out;
    std::stringstream in{std::string(text)};
    for (std::string item; std::getline(in, item, ',');) out.push_back(item);
    return out;
}

std::vector<std::string> keys_of(const Json& object) {
    std::vector<std::string> out;
    for (auto it = object.begin(); it != object.end(); ++it) out.push_back(it.key());
    return out;
}

// Every keyword a schema uses, at every depth (property names are not keywords).
void collect_keywords(const Json& schema, std::set<std::string>& out) {
    if (!schema.is_object()) return;
    for (auto it = schema.begin(); it != schema.end(); ++it) {
        out.insert(it.key());
        if (it.key() == "properties" && it->is_object())
            for (const auto& property : *it) collect_keywords(property, out);
        else if (it.key() == "items" || it.key() == "additionalProperties")
            collect_keywords(*it, out);
        else if (it.key() == "oneOf" && it->is_array())
            for (const auto& branch : *it) collect_keywords(branch, out);
    }
}

TEST(Registry, Totals) {
    ASSERT_EQ(registry::TOOLS.size(), std::size(TABLE));
    std::set<std::string_view> names;
    int reads = 0, destructive = 0, outputs = 0;
    std::map<std::string_view, int> per_surface;
    for (const auto& tool : registry::TOOLS) {
        names.insert(tool.name);
        reads += tool.access == registry::Access::Read;
        destructive += tool.destructive;
        outputs += tool.output_schema.has_value();
        ++per_surface[registry::surface_name(tool.surface)];
        if (tool.destructive) {
            EXPECT_EQ(tool.access, registry::Access::Write) << tool.name;
        }
    }
    EXPECT_EQ(names.size(), 115u);
    EXPECT_EQ(reads, 43);
    EXPECT_EQ(115 - reads, 72);
    EXPECT_EQ(destructive, 15);
    EXPECT_EQ(outputs, 54);
    const std::map<std::string_view, int> expected_surfaces = {
        {"documents", 9}, {"memory", 13},   {"boards", 16},     {"calendar", 5},  {"collections", 18}, {"terminal", 4},
        {"graph", 8},     {"attachments", 1}, {"browser", 13},  {"artifacts", 4}, {"agents", 5},       {"drive", 10},
        {"drive_trash", 1}, {"drive_share", 1}, {"schedules", 5}, {"screen", 1},  {"any", 1},
    };
    EXPECT_EQ(per_surface, expected_surfaces);
    int native = 0;
    for (const auto& tool : registry::TOOLS) native += registry::is_native(tool.surface);
    EXPECT_EQ(native, 24);
}

TEST(Registry, EntriesMatchTheTable) {
    for (std::size_t i = 0; i < registry::TOOLS.size(); ++i) {
        const auto& tool = registry::TOOLS[i];
        const auto& row = TABLE[i];
        SCOPED_TRACE(row.name);
        EXPECT_EQ(tool.name, row.name);
        EXPECT_EQ(registry::surface_name(tool.surface), row.surface);
        EXPECT_EQ(tool.title, row.title);
        EXPECT_EQ(registry::access_name(tool.access), row.access);
        EXPECT_EQ(tool.destructive, row.destructive);
        EXPECT_EQ(tool.output_schema.has_value(), row.has_output);
        EXPECT_FALSE(tool.description.empty());

        const Json input = Json::parse(tool.input_schema);
        EXPECT_EQ(input.value("type", ""), "object");
        ASSERT_TRUE(input.contains("additionalProperties"));
        EXPECT_EQ(input["additionalProperties"], false);
        ASSERT_TRUE(input["properties"].is_object());
        const auto required = split(row.required);
        EXPECT_EQ(input.contains("required") ? input["required"].get<std::vector<std::string>>()
                                             : std::vector<std::string>{},
                  required);
        std::vector<std::string> optional;
        for (const auto& key : keys_of(input["properties"]))
            if (std::find(required.begin(), required.end(), key) == required.end()) optional.push_back(key);
        EXPECT_EQ(optional, split(row.optional));
        EXPECT_EQ(input["properties"].size(), required.size() + optional.size());
    }
}

TEST(Registry, SchemasUseOnlyTheirKeywords) {
    const std::set<std::string> input_words = {"type",     "properties", "additionalProperties", "required", "description",
                                               "enum",     "items",      "maxLength",            "minLength", "maxItems",
                                               "minItems", "minimum",    "maximum",              "format",    "oneOf"};
    const std::set<std::string> output_words = {"type", "required", "properties", "items"};
    for (const auto& tool : registry::TOOLS) {
        SCOPED_TRACE(std::string(tool.name));
        std::set<std::string> used;
        collect_keywords(Json::parse(tool.input_schema), used);
        for (const auto& word : used) EXPECT_TRUE(input_words.contains(word)) << word;
        if (tool.output_schema) {
            std::set<std::string> out_used;
            collect_keywords(Json::parse(*tool.output_schema), out_used);
            for (const auto& word : out_used) EXPECT_TRUE(output_words.contains(word)) << word;
        }
    }
}

TEST(Registry, DestructiveFrontEndToolsNameTheSwitch) {
    for (const auto& tool : registry::TOOLS)
        if (tool.destructive && !registry::is_native(tool.surface)) {
            EXPECT_NE(tool.description.find("destructive switch"), std::string_view::npos) << tool.name;
        }
}

TEST(Registry, ToolJsonKeysAndOrder) {
    for (const auto& tool : registry::TOOLS) {
        const Json rendered = registry::tool_json(tool);
        std::vector<std::string> expected = {"name", "title", "description", "inputSchema"};
        if (tool.output_schema) expected.push_back("outputSchema");
        EXPECT_EQ(keys_of(rendered), expected) << tool.name;
    }
    const auto found = registry::lookup("document_delete");
    ASSERT_TRUE(found);
    const Json rendered = registry::tool_json(*found->tool);
    EXPECT_EQ(keys_of(rendered["inputSchema"]),
              (std::vector<std::string>{"type", "additionalProperties", "required", "properties"}));
    EXPECT_EQ(keys_of(rendered["inputSchema"]["properties"]), (std::vector<std::string>{"node_id", "cascade", "scope"}));
    EXPECT_EQ(keys_of(rendered["outputSchema"]["properties"]),
              (std::vector<std::string>{"id", "deleted", "count", "complete", "scope", "scopesConsulted",
                                        "scopesUnavailable"}));
}

TEST(Registry, ToolJsonLeavesOutAResultSchemaThatDoesNotParse) {
    registry::ToolDef broken = registry::TOOLS[0];
    broken.output_schema = "{not json";
    const Json rendered = registry::tool_json(broken);
    EXPECT_FALSE(rendered.contains("outputSchema"));
    EXPECT_EQ(rendered["name"], "scopes_list");
}

TEST(Registry, LookupIsExact) {
    const auto found = registry::lookup("browser_click");
    ASSERT_TRUE(found);
    EXPECT_EQ(found->position, 79u);
    EXPECT_EQ(found->tool, &registry::TOOLS[79]);
    EXPECT_EQ(registry::lookup("screen_capture")->position, 114u);
    for (std::string_view miss : {"Scopes_list", "SCOPES_LIST", " scopes_list", "scopes_list ", "scopes list",
                                  "mcp__quorvy__scopes_list", "scopes", ""})
        EXPECT_FALSE(registry::lookup(miss)) << '"' << miss << '"';
}

TEST(Registry, SettingsRows) {
    int any = 0;
    for (const auto& tool : registry::TOOLS) any += registry::McpToolInfo::of(tool).surface == "any";
    EXPECT_EQ(any, 1);
    const Json row = registry::McpToolInfo::of(*registry::lookup("memory_purge")->tool).to_json();
    EXPECT_EQ(row.dump(),
              R"({"name":"memory_purge","title":"Purge agent notes","surface":"memory","access":"write","destructive":true})");
    EXPECT_EQ(registry::McpToolInfo::of(registry::TOOLS[0]).to_json()["surface"], "any");
    EXPECT_EQ(registry::surface_from_name("drive_trash"), registry::Surface::DriveTrash);
    EXPECT_FALSE(registry::surface_from_name("Drive"));
}

TEST(Registry, BrowserClickDeclaresTheDialogAnswer) {
    const Json input = Json::parse(registry::lookup("browser_click")->tool->input_schema);
    const Json& dialog = input["properties"]["dialog"];
    EXPECT_EQ(dialog["type"], "object");
    EXPECT_EQ(dialog["properties"]["accept"]["type"], "boolean");
    EXPECT_EQ(dialog["properties"]["text"]["type"], "string");
}

TEST(Registry, ScopesResultSchemaDrivesTheCheck) {
    const Json schema = Json::parse(*registry::TOOLS[0].output_schema);
    namespace outputs = quorvy::mcp::outputs;
    EXPECT_EQ(outputs::check(schema, Json::parse(R"({"scopes":[{"scope":"a"},{"label":"b"}]})"), "$"),
              "$.scopes[1].scope is missing");
    EXPECT_EQ(outputs::check(schema, Json::parse(R"({"scopes":"personal"})"), "$"), "$.scopes has the wrong type");
    EXPECT_EQ(outputs::check(schema, Json::parse(R"({"scopes":[],"more":1})"), "$"), std::nullopt);
}

TEST(Instructions, Paragraphs) {
    std::vector<std::string> paragraphs;
    std::string_view rest = registry::INSTRUCTIONS;
    for (std::size_t at; (at = rest.find("\n\n")) != std::string_view::npos; rest.remove_prefix(at + 2))
        paragraphs.emplace_back(rest.substr(0, at));
    paragraphs.emplace_back(rest);
    ASSERT_EQ(paragraphs.size(), 14u);
    EXPECT_EQ(paragraphs[0],
              "Quorvy is the user's local API workspace. Two surfaces here are meant to be used as durable memory and "
              "as signals about the user's work:");
    EXPECT_EQ(paragraphs[13],
              "Do not store credentials, API keys or passwords here. The user's secrets live in the Quorvy Vault, "
              "which is not reachable over MCP by design.");
    EXPECT_NE(paragraphs[8].find("2026-07-28"), std::string::npos);
    for (const auto& p : paragraphs) EXPECT_EQ(p.find('\n'), std::string::npos);

    // Every tool the text names in backticks exists.
    std::string_view text = registry::INSTRUCTIONS;
    for (std::size_t open = text.find('`'); open != std::string_view::npos; open = text.find('`', open)) {
        const std::size_t close = text.find('`', open + 1);
        ASSERT_NE(close, std::string_view::npos);
        const std::string_view word = text.substr(open + 1, close - open - 1);
        const bool tool_like = word.starts_with("document") || word.starts_with("board") || word.starts_with("memory") ||
                               word.starts_with("drive_") || word.starts_with("schedule_") || word.starts_with("graph_") ||
                               word.starts_with("terminal_") || word.starts_with("project_") || word.starts_with("request_");
        if (tool_like) {
            EXPECT_TRUE(registry::lookup(word)) << word;
        }
        open = close + 1;
    }
}

// A tool's local paths are read only through their declaration: each names
// a string of the tool's input schema, and a key no tool declares is refused.
TEST(ToolLocalPaths, AreDeclaredAndReadOnlyThroughTheirDeclaration) {
    std::size_t declared = 0;
    for (const auto& tool : registry::TOOLS)
        for (std::string_view key : tool.local_paths) {
            ++declared;
            Json at = Json::parse(tool.input_schema);
            for (std::size_t from = 0;;) {
                const auto dot = key.find('.', from);
                const std::string part(key.substr(from, dot == std::string_view::npos ? dot : dot - from));
                ASSERT_TRUE(at.contains("properties") && at["properties"].contains(part)) << tool.name << " " << key;
                at = at["properties"][part];
                if (dot == std::string_view::npos) break;
                from = dot + 1;
            }
            EXPECT_EQ(at.value("type", ""), "string") << tool.name << " " << key;
        }
    EXPECT_GE(declared, 5u);

    const Json args = {{"path", "/home/u/a.png"}, {"task_id", "t1"}, {"nested", {{"dir", "/x"}}}};
    EXPECT_EQ(registry::path_argument("media_upload", args, "path"), "/home/u/a.png");
    EXPECT_EQ(registry::path_argument("media_upload", Json{{"path", 5}}, "path"), std::nullopt);
    EXPECT_EQ(registry::path_argument("media_upload", Json::object(), "path"), std::nullopt);
    EXPECT_DEBUG_DEATH((void)registry::path_argument("media_upload", args, "task_id"), "declaration");
    EXPECT_DEBUG_DEATH((void)registry::path_argument("no_such_tool", args, "path"), "declaration");
}

}  // namespace
