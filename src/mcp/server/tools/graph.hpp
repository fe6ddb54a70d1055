/*
 * Declares two compile-time arrays of ToolDef rows, one with read tools over the link graph and
 * one with write tools for projects. Nothing here runs a tool: a row holds the texts, the JSON
 * Schema for the arguments and the surface, access and destructive values that describe it. The
 * rows refer to each other by name in their texts, since a graph id comes from graph_search and is
 * then passed to graph_neighbors, graph_path or project_item_add. Likewise graph_project supplies
 * the `rev` that project_upsert takes as `expected_rev`. Renaming a tool or an argument therefore
 * means changing the neighbouring descriptions too.
 */
#pragma once
// Entries of the tool table: the knowledge graph and project tools. registry_tools.cpp joins the
// arrays of every surface in the table's fixed order.
#include "mcp/server/registry.hpp"

namespace quorvy::mcp::registry::tools {

// Rows here share Access::Read, a false destructive flag and no output schema. Designated
// initializers must follow the member order of ToolDef, so output_schema stays first. Defaults
// stand only in description text: for graph_search a `limit` of 1 to 100 passes, 0 or 101 fails,
// and an absent one passes with no value filled in by the schema, so the code behind the tool has
// to supply the 20. The list of item types occurs in both graph_search and graph_neighbors, and
// its `maxItems` of 9 equals the number of enum values; a tenth type means editing both lists and
// both limits.
inline constexpr ToolDef GRAPH[] = {
    {
        .output_schema = std::nullopt,
        .name = "graph_search",
        .title = R"~(Find items in the link graph)~",
        .description = R"~(Find items in the link graph that connects documents, boards, tasks, appointments, collections, requests, projects and artifacts: each hit has its graph `id`, `type`, `title` and `scope` (`personal` or `team:<teamId>`). Start here, then follow links with graph_neighbors. Needs the Graph read grant.)~",
        .input_schema = R"~({
  "type":"object",
  "additionalProperties":false,
  "properties":{
    "query":{"type":"string","maxLength":500,"description":"Words of the title."},
    "types":{
      "type":"array",
      "items":{
        "type":"string",
        "enum":["document","board","task","appointment","collection","request","project","artifact","commit"]
      },
      "maxItems":9,
      "description":"Only items of these types."
    },
    "limit":{"type":"integer","minimum":1,"maximum":100,"description":"Most hits (default 20)."},
    "scope":{
      "type":"string",
      "maxLength":80,
      "description":"A scope from scopes_list: \"personal\" (the default) or \"team:<teamId>\"."
    }
  }
})~",
        .surface = Surface::Graph,
        .access = Access::Read,
        .destructive = false,
    },
    {
        .output_schema = std::nullopt,
        .name = "graph_neighbors",
        .title = R"~(Items linked to an item)~",
        .description = R"~(List the items linked to one item, up to `depth` links away, with each link's relation and origin: `explicit` links were drawn by the user, others were found in the text. Needs the Graph read grant. Refusals: `not_found`.)~",
        .input_schema = R"~({
  "type":"object",
  "additionalProperties":false,
  "required":["id"],
  "properties":{
    "id":{"type":"string","maxLength":200,"description":"Graph id of an item, from graph_search."},
    "depth":{"type":"integer","minimum":1,"maximum":3,"description":"Links to follow (default 1)."},
    "relations":{
      "type":"array",
      "items":{"type":"string","maxLength":60},
      "maxItems":20,
      "description":"Only these relations."
    },
    "types":{
      "type":"array",
      "items":{
        "type":"string",
        "enum":["document","board","task","appointment","collection","request","project","artifact","commit"]
      },
      "maxItems":9,
      "description":"Only items of these types."
    },
    "origins":{
      "type":"array",
      "items":{"type":"string","enum":["explicit","mention","derived"]},
      "maxItems":3,
      "description":"Only links of these origins."
    },
    "limit":{"type":"integer","minimum":1,"maximum":200,"description":"Most items (default 50)."},
    "scope":{
      "type":"string",
      "maxLength":80,
      "description":"A scope from scopes_list: \"personal\" (the default) or \"team:<teamId>\"."
    }
  }
})~",
        .surface = Surface::Graph,
        .access = Access::Read,
        .destructive = false,
    },
    {
        .output_schema = std::nullopt,
        .name = "graph_path",
        .title = R"~(How two items are connected)~",
        .description = R"~(Find how two items are connected: the shortest chain of links from `from` to `to`, at most `max_depth` links long. Answers an empty path when there is none. Refusals: `not_found`. Needs the Graph read grant.)~",
        .input_schema = R"~({
  "type":"object",
  "additionalProperties":false,
  "required":["from","to"],
  "properties":{
    "from":{"type":"string","maxLength":200,"description":"Graph id of an item, from graph_search."},
    "to":{"type":"string","maxLength":200,"description":"Graph id of an item, from graph_search."},
    "max_depth":{
      "type":"integer",
      "minimum":1,
      "maximum":6,
      "description":"Longest chain to look for (default 4)."
    }
  }
})~",
        .surface = Surface::Graph,
        .access = Access::Read,
        .destructive = false,
    },
    {
        .output_schema = std::nullopt,
        .name = "graph_project",
        .title = R"~(Read a project)~",
        .description = R"~(Read a project: its name, description, colour, `rev` and member items by graph id. Refusals: `not_found`. Needs the Graph read grant.)~",
        .input_schema = R"~({
  "type":"object",
  "additionalProperties":false,
  "required":["project_id"],
  "properties":{
    "project_id":{"type":"string","maxLength":100,"description":"Project id from graph_search."},
    "limit":{"type":"integer","minimum":1,"maximum":500,"description":"Most members listed (default 100)."}
  }
})~",
        .surface = Surface::Graph,
        .access = Access::Read,
        .destructive = false,
    },
};

// Rows here share Access::Write and carry an output schema, so a change to a result's fields has
// to be made in the schema as well. Only project_delete sets destructive, matching its
// description, which asks for the destructive switch besides the write grant. Its schema requires
// `cascade` but accepts either boolean: leaving it out fails validation, while false passes and is
// left to the `cascade_required` refusal. project_upsert has no required list because one schema
// serves two uses, creating without `id` and changing with `id` plus `expected_rev`; that pairing
// is stated in the description alone. `scope` and `membersReleased` are optional in the results.
inline constexpr ToolDef GRAPH_PROJECTS[] = {
    {
        .output_schema = R"~({
  "type":"object",
  "required":["project_id","rev","created"],
  "properties":{
    "project_id":{"type":"string"},
    "rev":{"type":"string"},
    "created":{"type":"boolean"},
    "scope":{"type":"string"}
  }
})~",
        .name = "project_upsert",
        .title = R"~(Create or change a project)~",
        .description = R"~(Create a project (no `id`) or change one (`id` and `expected_rev` from graph_project). Projects group items of the link graph; members are added with project_item_add. Refusals: `not_found`, `conflict`. Needs the Graph write grant.)~",
        .input_schema = R"~({
  "type":"object",
  "additionalProperties":false,
  "properties":{
    "id":{"type":"string","maxLength":100,"description":"Project id, to change an existing project."},
    "expected_rev":{
      "type":"string",
      "maxLength":100,
      "description":"The `rev` from your latest read of this record."
    },
    "name":{"type":"string","maxLength":200,"description":"Project name."},
    "description":{"type":"string","maxLength":20000,"description":"What the project is."},
    "color":{"type":"string","maxLength":32,"description":"Colour as #rrggbb."},
    "scope":{
      "type":"string",
      "maxLength":80,
      "description":"A scope from scopes_list: \"personal\" (the default) or \"team:<teamId>\"."
    }
  }
})~",
        .surface = Surface::Graph,
        .access = Access::Write,
        .destructive = false,
    },
    {
        .output_schema = R"~({
  "type":"object",
  "required":["deleted","project_id"],
  "properties":{"deleted":{"type":"boolean"},"project_id":{"type":"string"},"membersReleased":{"type":"integer"}}
})~",
        .name = "project_delete",
        .title = R"~(Delete a project)~",
        .description = R"~(DELETES a project PERMANENTLY — there is no undo. Its member items are never deleted, only their membership. `cascade` must be true. Refusals: `not_found`, `cascade_required`. Needs the Graph write grant and the destructive switch on the user's MCP settings page.)~",
        .input_schema = R"~({
  "type":"object",
  "additionalProperties":false,
  "required":["project_id","cascade"],
  "properties":{
    "project_id":{"type":"string","maxLength":100,"description":"Project id."},
    "cascade":{"type":"boolean","description":"Must be true."}
  }
})~",
        .surface = Surface::Graph,
        .access = Access::Write,
        .destructive = true,
    },
    {
        .output_schema = R"~({
  "type":"object",
  "required":["project_id","item_id","added"],
  "properties":{"project_id":{"type":"string"},"item_id":{"type":"string"},"added":{"type":"boolean"}}
})~",
        .name = "project_item_add",
        .title = R"~(Add an item to a project)~",
        .description = R"~(Add an item to a project by its graph id. Adding a member again changes nothing. Refusals: `not_found`. Needs the Graph write grant.)~",
        .input_schema = R"~({
  "type":"object",
  "additionalProperties":false,
  "required":["project_id","item_id"],
  "properties":{
    "project_id":{"type":"string","maxLength":100,"description":"Project id."},
    "item_id":{"type":"string","maxLength":200,"description":"Graph id of an item, from graph_search."}
  }
})~",
        .surface = Surface::Graph,
        .access = Access::Write,
        .destructive = false,
    },
    {
        .output_schema = R"~({
  "type":"object",
  "required":["project_id","item_id","removed"],
  "properties":{"project_id":{"type":"string"},"item_id":{"type":"string"},"removed":{"type":"boolean"}}
})~",
        .name = "project_item_remove",
        .title = R"~(Remove an item from a project)~",
        .description = R"~(Remove an item from a project by its graph id; the item itself stays. Refusals: `not_found`. Needs the Graph write grant.)~",
        .input_schema = R"~({
  "type":"object",
  "additionalProperties":false,
  "required":["project_id","item_id"],
  "properties":{
    "project_id":{"type":"string","maxLength":100,"description":"Project id."},
    "item_id":{"type":"string","maxLength":200,"description":"Graph id of an item, from graph_search."}
  }
})~",
        .surface = Surface::Graph,
        .access = Access::Write,
        .destructive = false,
    },
};

}  // namespace quorvy::mcp::registry::tools
