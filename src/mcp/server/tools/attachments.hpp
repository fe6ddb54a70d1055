/*
 * Declares the upload step that comes before showing a picture or video in a task comment or a
 * document. The result's attachment object is meant to be passed on unchanged, so its shape is an
 * agreement with the tools that accept it, such as board_comment_add. The path argument is also
 * listed separately as a local path, and that list and the schema must use the same name.
 */
#pragma once
// Entries of the tool table: the media upload tool. registry_tools.cpp joins the
// arrays of every surface in the table's fixed order.
#include "mcp/server/registry.hpp"

namespace quorvy::mcp::registry::tools {

// The local-path arguments of its tools.
inline constexpr std::string_view MEDIA_UPLOAD_PATHS[] = {"path"};

// The five required members of attachment are the same five that board_comment_add requires, and
// that tool's schema forbids others: a sixth member added here would make an object passed on
// unchanged fail there. The input schema requires only path; that task_id goes with board_id and
// excludes document_id is stated in the description alone, so a call with both targets still
// matches the schema. Backslashes before the quotes in the scope text belong to the JSON, since a
// raw literal keeps them as they are.
inline constexpr ToolDef ATTACHMENTS[] = {
    {
        .output_schema = R"~({
  "type":"object",
  "required":["attachment"],
  "properties":{
    "attachment":{
      "type":"object",
      "required":["url","key","name","mime","size"],
      "properties":{
        "url":{"type":"string"},
        "key":{"type":"string"},
        "name":{"type":"string"},
        "mime":{"type":"string"},
        "size":{"type":"integer"}
      }
    },
    "next":{"type":"string"}
  }
})~",
        .name = "media_upload",
        .title = R"~(Upload a screenshot or video for a comment or document)~",
        .description = R"~(Upload one local screenshot or video (PNG, JPEG, GIF, WebP, MP4, MOV or WebM, decided from its content) so it can be shown in a task comment or a document. The file must lie in a folder the user allowed on Quorvy's MCP settings page; key and credential files and Quorvy's own data are refused. Pass `task_id` (with `board_id`) for a comment or `document_id` for a document, not both. The file is encrypted before it leaves the computer; hand the returned `attachment` object unchanged to board_comment_add or document_write in `attachments`. Refusals: `invalid_arguments`, `invalid_path`, `no_folder_allowed`, `folder_not_allowed`, `not_found`, `empty_file`, `too_large` (over 48 MB), `unsupported_type`, `sign_in_required`, `forbidden`, `offline`, `storage_unconfigured`, `encrypt_failed`, `write_failed`. Needs the Attachments write grant.)~",
        .input_schema = R"~({
  "type":"object",
  "additionalProperties":false,
  "required":["path"],
  "properties":{
    "path":{"type":"string","description":"Absolute path of the file."},
    "board_id":{"type":"string","description":"The task's board (with task_id)."},
    "task_id":{"type":"string","description":"The task whose comment shows the attachment."},
    "document_id":{"type":"string","description":"The document that shows the attachment."},
    "scope":{
      "type":"string",
      "description":"\"personal\" (default), \"personal/<workspaceId>\" or \"team:<teamId>\"."
    }
  }
})~",
        .surface = Surface::Attachments,
        .access = Access::Write,
        .destructive = false,
        .local_paths = MEDIA_UPLOAD_PATHS,
    },
};

}  // namespace quorvy::mcp::registry::tools
