/*
 * Declares how a client lists, reads, creates and edits HTML artifacts. The artifact_id ties the
 * entries together: artifacts_list supplies it, and artifact_read, artifact_edit and optionally
 * artifact_create take it. The two reading tools need the read grant and leave output_schema
 * empty, while the two writing tools need the write grant and promise a structured result with the
 * id and the version. The JSON is held as text in raw string literals, so the C++ compiler does
 * not check it and a mistake in it still compiles.
 */
#pragma once
// Entries of the tool table: the artifact tools. registry_tools.cpp joins the
// arrays of every surface in the table's fixed order.
#include "mcp/server/registry.hpp"

namespace quorvy::mcp::registry::tools {

// Leaving artifact_id out of artifact_create makes a new artifact; passing it adds a version to
// that one. Both writing tools are marked as not destructive, in line with descriptions in which a
// change makes a new version. For artifact_edit the number of matches decides: none gives
// no_match, one is replaced, and two give ambiguous_match unless replace_all is true. The two
// output schemas are the same text written twice, so a change to the result belongs in both. They
// do not forbid additional properties, whereas the input schemas do.
inline constexpr ToolDef ARTIFACTS[] = {
    {
        .output_schema = std::nullopt,
        .name = "artifacts_list",
        .title = R"~(List artifacts)~",
        .description = R"~(List the HTML artifacts of the user's agent chats, newest first, with `artifact_id`, `title`, version and time. Needs the Artifacts read grant.)~",
        .input_schema = R"~({
  "type":"object",
  "additionalProperties":false,
  "properties":{
    "limit":{"type":"integer","minimum":1,"maximum":200,"description":"Most artifacts (default 50)."}
  }
})~",
        .surface = Surface::Artifacts,
        .access = Access::Read,
        .destructive = false,
    },
    {
        .output_schema = std::nullopt,
        .name = "artifact_read",
        .title = R"~(Read an artifact)~",
        .description = R"~(Read an artifact's current HTML and its version history. Refusals: `not_found`. Needs the Artifacts read grant.)~",
        .input_schema = R"~({
  "type":"object",
  "additionalProperties":false,
  "required":["artifact_id"],
  "properties":{"artifact_id":{"type":"string","maxLength":100,"description":"Artifact id from artifacts_list."}}
})~",
        .surface = Surface::Artifacts,
        .access = Access::Read,
        .destructive = false,
    },
    {
        .output_schema = R"~({
  "type":"object",
  "required":["artifact_id","version"],
  "properties":{
    "artifact_id":{"type":"string"},
    "title":{"type":"string"},
    "version":{"type":"integer"},
    "url":{"type":"string"}
  }
})~",
        .name = "artifact_create",
        .title = R"~(Create an artifact)~",
        .description = R"~(Create a self-contained HTML artifact (one page: inline CSS and script, no outside requests; it is shown under a strict content policy), or a new version of `artifact_id`. `note` says what changed. Refusals: `too_large`, `not_found`. Needs the Artifacts write grant.)~",
        .input_schema = R"~({
  "type":"object",
  "additionalProperties":false,
  "required":["html"],
  "properties":{
    "html":{"type":"string","maxLength":2000000,"description":"The whole page."},
    "title":{"type":"string","maxLength":200,"description":"Title."},
    "artifact_id":{"type":"string","maxLength":100,"description":"Artifact id from artifacts_list."},
    "note":{"type":"string","maxLength":500,"description":"What this version changes."}
  }
})~",
        .surface = Surface::Artifacts,
        .access = Access::Write,
        .destructive = false,
    },
    {
        .output_schema = R"~({
  "type":"object",
  "required":["artifact_id","version"],
  "properties":{
    "artifact_id":{"type":"string"},
    "title":{"type":"string"},
    "version":{"type":"integer"},
    "url":{"type":"string"}
  }
})~",
        .name = "artifact_edit",
        .title = R"~(Edit an artifact)~",
        .description = R"~(Edit an artifact by exact text replacement: `old_string` must occur exactly once unless `replace_all` is true. Makes a new version. Refusals: `not_found`, `no_match`, `ambiguous_match`. Needs the Artifacts write grant.)~",
        .input_schema = R"~({
  "type":"object",
  "additionalProperties":false,
  "required":["artifact_id","old_string","new_string"],
  "properties":{
    "artifact_id":{"type":"string","maxLength":100,"description":"Artifact id from artifacts_list."},
    "old_string":{"type":"string","maxLength":200000,"description":"Exact text to replace."},
    "new_string":{"type":"string","maxLength":2000000,"description":"Its replacement."},
    "replace_all":{"type":"boolean","description":"Replace every occurrence."},
    "note":{"type":"string","maxLength":500,"description":"What this version changes."}
  }
})~",
        .surface = Surface::Artifacts,
        .access = Access::Write,
        .destructive = false,
    },
};

}  // namespace quorvy::mcp::registry::tools
