/*
 * Describes the Drive tools as constant data, split into three arrays by surface: everyday work,
 * moving to the trash, and sharing. Each surface goes with a grant named in the tool texts, and
 * the everyday one covers a read and a write grant, told apart by the access value. A client
 * starts at drive_spaces for a `space_id`, goes through drive_list or drive_search for a
 * `node_id`, and passes both to the tools that act on a file or folder. Restoring takes its ids
 * from drive_trash_list instead. Tools that touch the local disk also name their path arguments.
 */
#pragma once
// Entries of the tool table: the team drive tools. registry_tools.cpp joins the
// arrays of every surface in the table's fixed order.
#include "mcp/server/registry.hpp"

namespace quorvy::mcp::registry::tools {

// The local-path arguments of its tools.
inline constexpr std::string_view DRIVE_DOWNLOAD_PATHS[] = {"target_dir"};
// The string has to equal the property key in the tool's input schema, here `path` of
// drive_upload, as "target_dir" does for drive_download. Nothing at compile time ties the two, so
// renaming the key means changing this entry as well. Of the upload arguments only `path` points
// at the user's computer: with path "/tmp/a.txt" and name "b.txt", the second is just the name
// shown in Drive and doesn't belong here. Both arrays must stay above DRIVE, which refers to them.
// A further tool with a local path needs such an array and a `.local_paths` line.
inline constexpr std::string_view DRIVE_UPLOAD_PATHS[] = {"path"};

// Access is counted from Drive's side: drive_download writes to the local disk yet is
// Access::Read, because it leaves Drive unchanged. The five reading tools come first and declare
// no result schema; the five writing ones do. `.local_paths` is set for download and upload only,
// and the other entries leave the member at its default. It stands last because designated
// initializers must follow the order in which ToolDef declares its members. drive_move takes a
// single `space_id`, so a move between spaces can't be expressed, and leaving out `folder_id`
// means the top of the space.
inline constexpr ToolDef DRIVE[] = {
    {
        .output_schema = std::nullopt,
        .name = "drive_spaces",
        .title = R"~(Drive spaces)~",
        .description = R"~(List the Drive spaces: My files and each team's files, end-to-end encrypted, with `space_id` and `name`. Start here. Needs the Drive read grant.)~",
        .input_schema = R"~({"type":"object","additionalProperties":false,"properties":{}})~",
        .surface = Surface::Drive,
        .access = Access::Read,
        .destructive = false,
    },
    {
        .output_schema = std::nullopt,
        .name = "drive_list",
        .title = R"~(List a Drive folder)~",
        .description = R"~(List a folder of a Drive space (default: its top): names, ids, kinds, sizes and times. Refusals: `not_found`, `drive_locked`. Needs the Drive read grant.)~",
        .input_schema = R"~({
  "type":"object",
  "additionalProperties":false,
  "required":["space_id"],
  "properties":{
    "space_id":{"type":"string","maxLength":100,"description":"Space id from drive_spaces."},
    "folder_id":{"type":"string","maxLength":100,"description":"Folder id; default: the top of the space."}
  }
})~",
        .surface = Surface::Drive,
        .access = Access::Read,
        .destructive = false,
    },
    {
        .output_schema = std::nullopt,
        .name = "drive_search",
        .title = R"~(Search Drive)~",
        .description = R"~(Search file and folder names in Drive, in one space or in all. Refusals: `drive_locked`. Needs the Drive read grant.)~",
        .input_schema = R"~({
  "type":"object",
  "additionalProperties":false,
  "required":["query"],
  "properties":{
    "query":{"type":"string","maxLength":500,"description":"Words of the name."},
    "space_id":{"type":"string","maxLength":100,"description":"Space id from drive_spaces."}
  }
})~",
        .surface = Surface::Drive,
        .access = Access::Read,
        .destructive = false,
    },
    {
        .output_schema = std::nullopt,
        .name = "drive_download",
        .title = R"~(Download from Drive)~",
        .description = R"~(Download a Drive file, decrypted, into a local folder: Downloads unless `target_dir`. An existing file is never overwritten; a numbered name is chosen. Quorvy's own data folders and key or credential locations are refused as targets with `target_not_allowed`. Refusals: `not_found`, `is_a_folder`, `target_not_allowed`, `download_failed`. Needs the Drive read grant.)~",
        .input_schema = R"~({
  "type":"object",
  "additionalProperties":false,
  "required":["space_id","node_id"],
  "properties":{
    "space_id":{"type":"string","maxLength":100,"description":"Space id from drive_spaces."},
    "node_id":{
      "type":"string",
      "maxLength":100,
      "description":"File or folder id from drive_list or drive_search."
    },
    "target_dir":{"type":"string","maxLength":1024,"description":"Absolute path of a local folder."}
  }
})~",
        .surface = Surface::Drive,
        .access = Access::Read,
        .destructive = false,
        .local_paths = DRIVE_DOWNLOAD_PATHS,
    },
    {
        .output_schema = std::nullopt,
        .name = "drive_trash_list",
        .title = R"~(Drive trash)~",
        .description = R"~(List what lies in a Drive space's trash, with the ids drive_restore takes. Needs the Drive read grant.)~",
        .input_schema = R"~({
  "type":"object",
  "additionalProperties":false,
  "required":["space_id"],
  "properties":{"space_id":{"type":"string","maxLength":100,"description":"Space id from drive_spaces."}}
})~",
        .surface = Surface::Drive,
        .access = Access::Read,
        .destructive = false,
    },
    {
        .output_schema = R"~({
  "type":"object",
  "required":["node_id","name","size"],
  "properties":{"node_id":{"type":"string"},"name":{"type":"string"},"size":{"type":"integer"}}
})~",
        .name = "drive_upload",
        .title = R"~(Upload to Drive)~",
        .description = R"~(Upload one local file by absolute path into a Drive folder (default: the top of the space), encrypted before it leaves the computer. Key and credential files and Quorvy's own data are refused with `source_not_allowed`. Refusals: `not_found`, `source_not_allowed`, `too_large`, `name_taken`, `upload_failed`. Needs the Drive write grant.)~",
        .input_schema = R"~({
  "type":"object",
  "additionalProperties":false,
  "required":["space_id","path"],
  "properties":{
    "space_id":{"type":"string","maxLength":100,"description":"Space id from drive_spaces."},
    "path":{"type":"string","maxLength":1024,"description":"Absolute path of the local file."},
    "folder_id":{"type":"string","maxLength":100,"description":"Target folder id."},
    "name":{"type":"string","maxLength":255,"description":"Name in Drive; default: the file's name."}
  }
})~",
        .surface = Surface::Drive,
        .access = Access::Write,
        .destructive = false,
        .local_paths = DRIVE_UPLOAD_PATHS,
    },
    {
        .output_schema = R"~({
  "type":"object",
  "required":["node_id","name"],
  "properties":{"node_id":{"type":"string"},"name":{"type":"string"}}
})~",
        .name = "drive_create_folder",
        .title = R"~(Create a Drive folder)~",
        .description = R"~(Create a folder in a Drive space (default: at its top). Refusals: `not_found`, `name_taken`. Needs the Drive write grant.)~",
        .input_schema = R"~({
  "type":"object",
  "additionalProperties":false,
  "required":["space_id","name"],
  "properties":{
    "space_id":{"type":"string","maxLength":100,"description":"Space id from drive_spaces."},
    "name":{"type":"string","maxLength":255,"description":"Folder name."},
    "parent_id":{"type":"string","maxLength":100,"description":"Parent folder id."}
  }
})~",
        .surface = Surface::Drive,
        .access = Access::Write,
        .destructive = false,
    },
    {
        .output_schema = R"~({
  "type":"object",
  "required":["node_id","name"],
  "properties":{"node_id":{"type":"string"},"name":{"type":"string"}}
})~",
        .name = "drive_rename",
        .title = R"~(Rename in Drive)~",
        .description = R"~(Rename a Drive file or folder. Refusals: `not_found`, `name_taken`. Needs the Drive write grant.)~",
        .input_schema = R"~({
  "type":"object",
  "additionalProperties":false,
  "required":["space_id","node_id","name"],
  "properties":{
    "space_id":{"type":"string","maxLength":100,"description":"Space id from drive_spaces."},
    "node_id":{
      "type":"string",
      "maxLength":100,
      "description":"File or folder id from drive_list or drive_search."
    },
    "name":{"type":"string","maxLength":255,"description":"The new name."}
  }
})~",
        .surface = Surface::Drive,
        .access = Access::Write,
        .destructive = false,
    },
    {
        .output_schema = R"~({
  "type":"object",
  "required":["node_id","name"],
  "properties":{"node_id":{"type":"string"},"name":{"type":"string"},"folder_id":{"type":"string"}}
})~",
        .name = "drive_move",
        .title = R"~(Move in Drive)~",
        .description = R"~(Move a Drive file or folder into another folder of the same space (default: its top). Refusals: `not_found`, `name_taken`, `cycle`. Needs the Drive write grant.)~",
        .input_schema = R"~({
  "type":"object",
  "additionalProperties":false,
  "required":["space_id","node_id"],
  "properties":{
    "space_id":{"type":"string","maxLength":100,"description":"Space id from drive_spaces."},
    "node_id":{
      "type":"string",
      "maxLength":100,
      "description":"File or folder id from drive_list or drive_search."
    },
    "folder_id":{"type":"string","maxLength":100,"description":"Target folder id."}
  }
})~",
        .surface = Surface::Drive,
        .access = Access::Write,
        .destructive = false,
    },
    {
        .output_schema = R"~({
  "type":"object",
  "required":["node_id","name","restored"],
  "properties":{"node_id":{"type":"string"},"name":{"type":"string"},"restored":{"type":"boolean"}}
})~",
        .name = "drive_restore",
        .title = R"~(Restore from Drive trash)~",
        .description = R"~(Bring a file or folder back from the Drive trash to where it was. Refusals: `not_found`, `name_taken`. Needs the Drive write grant.)~",
        .input_schema = R"~({
  "type":"object",
  "additionalProperties":false,
  "required":["space_id","node_id"],
  "properties":{
    "space_id":{"type":"string","maxLength":100,"description":"Space id from drive_spaces."},
    "node_id":{"type":"string","maxLength":100,"description":"Id from drive_trash_list."}
  }
})~",
        .surface = Surface::Drive,
        .access = Access::Write,
        .destructive = false,
    },
};

// Has its own surface, so the trash grant is separate from the Drive write grant. The entry is
// marked destructive although drive_restore can undo it, unlike document_delete, whose text says
// there is no undo. The result holds `trashed` and `name` but no id, while drive_restore requires
// `space_id` and `node_id`; a client that wants the item back looks up its id with
// drive_trash_list. Trashing a folder takes everything in it along. The text makes `refused` and
// `approval_timeout` final so that a model doesn't ask the user again and again.
inline constexpr ToolDef DRIVE_TRASH[] = {
    {
        .output_schema = R"~({
  "type":"object",
  "required":["trashed","name"],
  "properties":{"trashed":{"type":"boolean"},"name":{"type":"string"}}
})~",
        .name = "drive_trash",
        .title = R"~(Move to Drive trash)~",
        .description = R"~(Move a Drive file or folder, with everything in it, to the trash (drive_restore brings it back). The user confirms every call in Quorvy; `refused` or `approval_timeout` is final, do not retry unless they ask. Needs the Drive trash grant and the destructive switch.)~",
        .input_schema = R"~({
  "type":"object",
  "additionalProperties":false,
  "required":["space_id","node_id"],
  "properties":{"space_id":{"type":"string","maxLength":100},"node_id":{"type":"string","maxLength":100}}
})~",
        .surface = Surface::DriveTrash,
        .access = Access::Write,
        .destructive = true,
    },
};

// The text promises a user confirmation on every call, as for drive_trash, yet destructive is
// false here and true there. So that flag can't be what tells which tools need confirming, and
// changing it isn't a way to turn the prompt on or off. Access is Write although the file's
// content stays as it is, since the call creates a link. The schema can't tell a file id from a
// folder id, so a folder passes it and is answered with `is_a_folder`. `expiresAt` is optional in
// the result, and no argument sets an expiry: an extra key fails the schema.
inline constexpr ToolDef DRIVE_SHARE[] = {
    {
        .output_schema = R"~({
  "type":"object",
  "required":["url","name"],
  "properties":{"url":{"type":"string"},"name":{"type":"string"},"expiresAt":{"type":"string"}}
})~",
        .name = "drive_share_link",
        .title = R"~(Share a Drive file)~",
        .description = R"~(Make a share link for a Drive file. The user confirms every call in Quorvy; `refused` or `approval_timeout` is final, do not retry unless they ask. Anyone with the link can read the file, so never post it anywhere the user did not ask for. Refusals: `not_found`, `is_a_folder`, `refused`, `approval_timeout`. Needs the Drive share grant.)~",
        .input_schema = R"~({
  "type":"object",
  "additionalProperties":false,
  "required":["space_id","node_id"],
  "properties":{
    "space_id":{"type":"string","maxLength":100,"description":"Space id from drive_spaces."},
    "node_id":{
      "type":"string",
      "maxLength":100,
      "description":"File or folder id from drive_list or drive_search."
    }
  }
})~",
        .surface = Surface::DriveShare,
        .access = Access::Write,
        .destructive = false,
    },
};

}  // namespace quorvy::mcp::registry::tools
