/*
 * Describes the operations on collections, folders, stored requests, environments and mock
 * examples as constant data, with no executable logic. Ids flow from one tool to the next: listing
 * gives collection ids, reading a collection gives folder and request ids, and reading a request
 * gives example ids. The reads of a collection and of a request also supply the revs that guarded
 * edits send back as expected_rev, where a conflict answer calls for a fresh read. Secrets are
 * described as {{variable}} references throughout, and the environment listing supplies the names
 * without their values.
 */
#pragma once
// Entries of the tool table: the request collection tools. registry_tools.cpp joins the
// arrays of every surface in the table's fixed order.
#include "mcp/server/registry.hpp"

namespace quorvy::mcp::registry::tools {

// The header, param, body and auth schemas are repeated as text in request_create and
// request_update, and auth again in collection_update, so a changed limit must be edited in each
// copy. expected_rev is required by the updates, the rename and both mock example tools, optional
// for request_move, and absent from the request, folder and collection deletes. Both cascade
// deletes require deleted in their output but leave wouldDelete and count optional, so one schema
// fits a deletion and a preview. match_query and match_headers omit additionalProperties, so they
// accept arbitrary keys. An empty folder_id in request_move means the collection's top.
inline constexpr ToolDef COLLECTIONS[] = {
    {
        .output_schema = std::nullopt,
        .name = "collections_list",
        .title = R"~(List collections)~",
        .description = R"~(List the API collections of the open workspace with `collection_id`, `name` and request counts; with `include_requests` also their folders and requests (method, name, URL template). Works on the workspace that is open in Quorvy now (git-backed or cloud workspaces are refused with `workspace_not_supported`). Needs the Collections read grant.)~",
        .input_schema = R"~({
  "type":"object",
  "additionalProperties":false,
  "properties":{"include_requests":{"type":"boolean","description":"Also list folders and requests."}}
})~",
        .surface = Surface::Collections,
        .access = Access::Read,
        .destructive = false,
    },
    {
        .output_schema = std::nullopt,
        .name = "collection_create",
        .title = R"~(Create a collection)~",
        .description = R"~(Create an empty collection in the open workspace. Something created inside a collapsed collection or folder stays invisible until the user expands it. Works on the workspace that is open in Quorvy now (git-backed or cloud workspaces are refused with `workspace_not_supported`). Refusals: `duplicate_name`. Needs the Collections write grant.)~",
        .input_schema = R"~({
  "type":"object",
  "additionalProperties":false,
  "required":["name"],
  "properties":{
    "name":{"type":"string","maxLength":200,"description":"Collection name."},
    "description":{"type":"string","maxLength":20000,"description":"Shown verbatim."}
  }
})~",
        .surface = Surface::Collections,
        .access = Access::Write,
        .destructive = false,
    },
    {
        .output_schema = std::nullopt,
        .name = "folder_create",
        .title = R"~(Create a folder)~",
        .description = R"~(Create a folder in a collection, at its top or inside `parent_folder_id`. Works on the workspace that is open in Quorvy now (git-backed or cloud workspaces are refused with `workspace_not_supported`). Refusals: `not_found`. Needs the Collections write grant.)~",
        .input_schema = R"~({
  "type":"object",
  "additionalProperties":false,
  "required":["collection_id","name"],
  "properties":{
    "collection_id":{"type":"string","maxLength":100,"description":"Collection id from collections_list."},
    "name":{"type":"string","maxLength":200,"description":"Folder name."},
    "parent_folder_id":{"type":"string","maxLength":100,"description":"Folder to create it in."},
    "description":{"type":"string","maxLength":20000,"description":"Shown verbatim."}
  }
})~",
        .surface = Surface::Collections,
        .access = Access::Write,
        .destructive = false,
    },
    {
        .output_schema = std::nullopt,
        .name = "request_create",
        .title = R"~(Create a request)~",
        .description = R"~(Create a stored request in a collection (or in `folder_id`). Requests are templates: write hosts, tokens and other values as `{{variableName}}` references. A literal credential in `auth`, or a URL with a user and password, is refused with `literal_credential`. Nothing is sent. Works on the workspace that is open in Quorvy now (git-backed or cloud workspaces are refused with `workspace_not_supported`). Refusals: `not_found`, `literal_credential`, `invalid_method`. Needs the Collections write grant.)~",
        .input_schema = R"~({
  "type":"object",
  "additionalProperties":false,
  "required":["collection_id","method","url"],
  "properties":{
    "collection_id":{"type":"string","maxLength":100,"description":"Collection id from collections_list."},
    "method":{"type":"string","maxLength":20,"description":"HTTP method such as GET or POST."},
    "url":{"type":"string","maxLength":8000,"description":"URL template, for example {{baseUrl}}/users."},
    "name":{"type":"string","maxLength":200,"description":"Request name; default: method and path."},
    "folder_id":{"type":"string","maxLength":100,"description":"Folder id from collection_read."},
    "description":{"type":"string","maxLength":20000,"description":"Shown verbatim."},
    "headers":{
      "type":"array",
      "items":{
        "type":"object",
        "additionalProperties":false,
        "required":["key"],
        "properties":{
          "key":{"type":"string","maxLength":500},
          "value":{"type":"string","maxLength":20000},
          "enabled":{"type":"boolean"}
        }
      },
      "maxItems":200,
      "description":"Header rows; on an update they replace the stored list. Values other than safe protocol headers should be {{variable}} references."
    },
    "params":{
      "type":"array",
      "items":{
        "type":"object",
        "additionalProperties":false,
        "required":["key"],
        "properties":{
          "key":{"type":"string","maxLength":500},
          "value":{"type":"string","maxLength":20000},
          "enabled":{"type":"boolean"}
        }
      },
      "maxItems":200,
      "description":"Query parameter rows; on an update they replace the stored list."
    },
    "body":{
      "type":"object",
      "additionalProperties":false,
      "required":["mode"],
      "properties":{
        "mode":{"type":"string","enum":["none","json","text","form","urlencoded","graphql","xml"]},
        "content":{"type":"string","maxLength":1000000}
      },
      "description":"Request body."
    },
    "auth":{
      "type":"object",
      "additionalProperties":false,
      "required":["type"],
      "properties":{
        "type":{"type":"string","enum":["none","inherit","bearer","basic","apikey","oauth2"]},
        "token":{"type":"string","maxLength":2000},
        "username":{"type":"string","maxLength":500},
        "password":{"type":"string","maxLength":2000},
        "key":{"type":"string","maxLength":500},
        "value":{"type":"string","maxLength":2000},
        "in":{"type":"string","enum":["header","query"]}
      },
      "description":"Auth settings; every secret must be a {{variable}} reference, a literal credential is refused."
    }
  }
})~",
        .surface = Surface::Collections,
        .access = Access::Write,
        .destructive = false,
    },
    {
        .output_schema = std::nullopt,
        .name = "spec_import",
        .title = R"~(Import an API spec)~",
        .description = R"~(Import an OpenAPI (2 or 3), Postman or HAR document into a new collection. Pass the document's text in `content`, never a URL. With `dry_run` true nothing is stored and the answer lists what would be created. Works on the workspace that is open in Quorvy now (git-backed or cloud workspaces are refused with `workspace_not_supported`). Refusals: `unrecognised_format`, `too_large`, `literal_credential`. Needs the Collections write grant.)~",
        .input_schema = R"~({
  "type":"object",
  "additionalProperties":false,
  "required":["content"],
  "properties":{
    "content":{"type":"string","maxLength":5000000,"description":"The API description's text (JSON or YAML)."},
    "format_hint":{
      "type":"string",
      "enum":["openapi","postman","har"],
      "description":"The format, when detection should not guess."
    },
    "collection_name":{"type":"string","maxLength":200,"description":"Name of the new collection."},
    "dry_run":{"type":"boolean","description":"Only report what would be imported."}
  }
})~",
        .surface = Surface::Collections,
        .access = Access::Write,
        .destructive = false,
    },
    {
        .output_schema = std::nullopt,
        .name = "collection_read",
        .title = R"~(Read a collection)~",
        .description = R"~(Read a collection: its folders and requests in order with their ids and `rev`s, and its auth settings. Header and query values other than safe protocol headers come back as "<hidden>"; bodies come back as key skeletons with leaf types. Works on the workspace that is open in Quorvy now (git-backed or cloud workspaces are refused with `workspace_not_supported`). Refusals: `not_found`. Needs the Collections read grant.)~",
        .input_schema = R"~({
  "type":"object",
  "additionalProperties":false,
  "required":["collection_id"],
  "properties":{
    "collection_id":{"type":"string","maxLength":100,"description":"Collection id from collections_list."}
  }
})~",
        .surface = Surface::Collections,
        .access = Access::Read,
        .destructive = false,
    },
    {
        .output_schema = std::nullopt,
        .name = "request_read",
        .title = R"~(Read a request)~",
        .description = R"~(Read one stored request: method, URL template, headers, params, body skeleton, auth type, mock examples and `rev`. Header and query values other than safe protocol headers come back as "<hidden>". No response body, header or status code is ever readable. Works on the workspace that is open in Quorvy now (git-backed or cloud workspaces are refused with `workspace_not_supported`). Refusals: `not_found`. Needs the Collections read grant.)~",
        .input_schema = R"~({
  "type":"object",
  "additionalProperties":false,
  "required":["request_id"],
  "properties":{"request_id":{"type":"string","maxLength":100,"description":"Request id from collection_read."}}
})~",
        .surface = Surface::Collections,
        .access = Access::Read,
        .destructive = false,
    },
    {
        .output_schema = std::nullopt,
        .name = "environments_list",
        .title = R"~(List environments and variables)~",
        .description = R"~(List the environments of the open workspace with their variable names and whether each is empty, never the values. Use the names as `{{variableName}}` references. Works on the workspace that is open in Quorvy now (git-backed or cloud workspaces are refused with `workspace_not_supported`). Needs the Collections read grant.)~",
        .input_schema = R"~({"type":"object","additionalProperties":false,"properties":{}})~",
        .surface = Surface::Collections,
        .access = Access::Read,
        .destructive = false,
    },
    {
        .output_schema = std::nullopt,
        .name = "request_diagnose",
        .title = R"~(Diagnose a request)~",
        .description = R"~(Check a stored request without sending it: unresolved `{{variables}}`, an invalid URL, a body that does not match its content type, auth that inherits nothing. Answers a list of findings. Refusals: `not_found`. Needs the Collections read grant.)~",
        .input_schema = R"~({
  "type":"object",
  "additionalProperties":false,
  "required":["request_id"],
  "properties":{"request_id":{"type":"string","maxLength":100,"description":"Request id from collection_read."}}
})~",
        .surface = Surface::Collections,
        .access = Access::Read,
        .destructive = false,
    },
    {
        .output_schema = R"~({
  "type":"object",
  "required":["request_id","rev"],
  "properties":{"request_id":{"type":"string"},"rev":{"type":"string"}}
})~",
        .name = "request_update",
        .title = R"~(Update a request)~",
        .description = R"~(Change a stored request: only the fields you send change; `headers` and `params` replace the stored lists. Send `expected_rev` from request_read; a `conflict` answer means read again and retry. A literal credential is refused with `literal_credential`. Works on the workspace that is open in Quorvy now (git-backed or cloud workspaces are refused with `workspace_not_supported`). Refusals: `not_found`, `conflict`, `literal_credential`. Needs the Collections write grant.)~",
        .input_schema = R"~({
  "type":"object",
  "additionalProperties":false,
  "required":["request_id","expected_rev"],
  "properties":{
    "request_id":{"type":"string","maxLength":100,"description":"Request id from collection_read."},
    "expected_rev":{
      "type":"string",
      "maxLength":100,
      "description":"The `rev` from your latest read of this record."
    },
    "name":{"type":"string","maxLength":200,"description":"Request name."},
    "method":{"type":"string","maxLength":20,"description":"HTTP method."},
    "url":{"type":"string","maxLength":8000,"description":"URL template."},
    "description":{"type":"string","maxLength":20000,"description":"Shown verbatim."},
    "headers":{
      "type":"array",
      "items":{
        "type":"object",
        "additionalProperties":false,
        "required":["key"],
        "properties":{
          "key":{"type":"string","maxLength":500},
          "value":{"type":"string","maxLength":20000},
          "enabled":{"type":"boolean"}
        }
      },
      "maxItems":200,
      "description":"Header rows; on an update they replace the stored list. Values other than safe protocol headers should be {{variable}} references."
    },
    "params":{
      "type":"array",
      "items":{
        "type":"object",
        "additionalProperties":false,
        "required":["key"],
        "properties":{
          "key":{"type":"string","maxLength":500},
          "value":{"type":"string","maxLength":20000},
          "enabled":{"type":"boolean"}
        }
      },
      "maxItems":200,
      "description":"Query parameter rows; on an update they replace the stored list."
    },
    "body":{
      "type":"object",
      "additionalProperties":false,
      "required":["mode"],
      "properties":{
        "mode":{"type":"string","enum":["none","json","text","form","urlencoded","graphql","xml"]},
        "content":{"type":"string","maxLength":1000000}
      },
      "description":"Request body."
    },
    "auth":{
      "type":"object",
      "additionalProperties":false,
      "required":["type"],
      "properties":{
        "type":{"type":"string","enum":["none","inherit","bearer","basic","apikey","oauth2"]},
        "token":{"type":"string","maxLength":2000},
        "username":{"type":"string","maxLength":500},
        "password":{"type":"string","maxLength":2000},
        "key":{"type":"string","maxLength":500},
        "value":{"type":"string","maxLength":2000},
        "in":{"type":"string","enum":["header","query"]}
      },
      "description":"Auth settings; every secret must be a {{variable}} reference, a literal credential is refused."
    }
  }
})~",
        .surface = Surface::Collections,
        .access = Access::Write,
        .destructive = false,
    },
    {
        .output_schema = R"~({
  "type":"object",
  "required":["request_id","folder_id","position"],
  "properties":{
    "request_id":{"type":"string"},
    "rev":{"type":"string"},
    "folder_id":{"type":"string"},
    "position":{"type":"integer"}
  }
})~",
        .name = "request_move",
        .title = R"~(Move a request)~",
        .description = R"~(Move a request into another folder of its collection (`folder_id`, or the empty text for the collection's top) at `position`. Needs no rev. Works on the workspace that is open in Quorvy now (git-backed or cloud workspaces are refused with `workspace_not_supported`). Refusals: `not_found`. Needs the Collections write grant.)~",
        .input_schema = R"~({
  "type":"object",
  "additionalProperties":false,
  "required":["request_id","folder_id"],
  "properties":{
    "request_id":{"type":"string","maxLength":100,"description":"Request id from collection_read."},
    "folder_id":{
      "type":"string",
      "maxLength":100,
      "description":"Target folder id, or the empty text for the top of the collection."
    },
    "position":{"type":"integer","minimum":0,"description":"Place among the siblings, from 0."},
    "expected_rev":{
      "type":"string",
      "maxLength":100,
      "description":"The `rev` from your latest read of this record."
    }
  }
})~",
        .surface = Surface::Collections,
        .access = Access::Write,
        .destructive = false,
    },
    {
        .output_schema = R"~({
  "type":"object",
  "required":["collection_id","rev"],
  "properties":{"collection_id":{"type":"string"},"rev":{"type":"string"}}
})~",
        .name = "collection_update",
        .title = R"~(Update a collection)~",
        .description = R"~(Change a collection's name, description or auth settings. Send `expected_rev` from collection_read; a `conflict` answer means read again and retry. Works on the workspace that is open in Quorvy now (git-backed or cloud workspaces are refused with `workspace_not_supported`). Refusals: `not_found`, `conflict`, `literal_credential`. Needs the Collections write grant.)~",
        .input_schema = R"~({
  "type":"object",
  "additionalProperties":false,
  "required":["collection_id","expected_rev"],
  "properties":{
    "collection_id":{"type":"string","maxLength":100,"description":"Collection id from collections_list."},
    "expected_rev":{
      "type":"string",
      "maxLength":100,
      "description":"The `rev` from your latest read of this record."
    },
    "name":{"type":"string","maxLength":200,"description":"Collection name."},
    "description":{"type":"string","maxLength":20000,"description":"Shown verbatim."},
    "auth":{
      "type":"object",
      "additionalProperties":false,
      "required":["type"],
      "properties":{
        "type":{"type":"string","enum":["none","inherit","bearer","basic","apikey","oauth2"]},
        "token":{"type":"string","maxLength":2000},
        "username":{"type":"string","maxLength":500},
        "password":{"type":"string","maxLength":2000},
        "key":{"type":"string","maxLength":500},
        "value":{"type":"string","maxLength":2000},
        "in":{"type":"string","enum":["header","query"]}
      },
      "description":"Auth settings; every secret must be a {{variable}} reference, a literal credential is refused."
    }
  }
})~",
        .surface = Surface::Collections,
        .access = Access::Write,
        .destructive = false,
    },
    {
        .output_schema = R"~({
  "type":"object",
  "required":["folder_id","name","rev"],
  "properties":{"folder_id":{"type":"string"},"rev":{"type":"string"},"name":{"type":"string"}}
})~",
        .name = "folder_rename",
        .title = R"~(Rename a folder)~",
        .description = R"~(Rename a folder of a collection. Send `expected_rev` from collection_read; a `conflict` answer means read again and retry. Works on the workspace that is open in Quorvy now (git-backed or cloud workspaces are refused with `workspace_not_supported`). Refusals: `not_found`, `conflict`. Needs the Collections write grant.)~",
        .input_schema = R"~({
  "type":"object",
  "additionalProperties":false,
  "required":["collection_id","folder_id","name","expected_rev"],
  "properties":{
    "collection_id":{"type":"string","maxLength":100,"description":"Collection id from collections_list."},
    "folder_id":{"type":"string","maxLength":100,"description":"Folder id from collection_read."},
    "name":{"type":"string","maxLength":200,"description":"The new name."},
    "expected_rev":{
      "type":"string",
      "maxLength":100,
      "description":"The `rev` from your latest read of this record."
    }
  }
})~",
        .surface = Surface::Collections,
        .access = Access::Write,
        .destructive = false,
    },
    {
        .output_schema = R"~({
  "type":"object",
  "required":["request_id","example_id","rev"],
  "properties":{"request_id":{"type":"string"},"rev":{"type":"string"},"example_id":{"type":"string"}}
})~",
        .name = "mock_example_create",
        .title = R"~(Add a mock response example)~",
        .description = R"~(Add a mock response example to a stored request, which the local mock server answers with: `status` (default 200), `content_type`, `body`, and optional query or header values the call must match. Send `expected_rev` from request_read. Works on the workspace that is open in Quorvy now (git-backed or cloud workspaces are refused with `workspace_not_supported`). Refusals: `not_found`, `conflict`. Needs the Collections write grant.)~",
        .input_schema = R"~({
  "type":"object",
  "additionalProperties":false,
  "required":["request_id","body","expected_rev"],
  "properties":{
    "request_id":{"type":"string","maxLength":100,"description":"Request id from collection_read."},
    "body":{"type":"string","maxLength":1000000,"description":"Response body."},
    "expected_rev":{
      "type":"string",
      "maxLength":100,
      "description":"The `rev` from your latest read of this record."
    },
    "name":{"type":"string","maxLength":200,"description":"Example name."},
    "status":{"type":"integer","minimum":100,"maximum":599,"description":"HTTP status; default 200."},
    "content_type":{"type":"string","maxLength":200,"description":"Content type; default application/json."},
    "match_query":{"type":"object","properties":{},"description":"Query values the call must carry."},
    "match_headers":{"type":"object","properties":{},"description":"Header values the call must carry."}
  }
})~",
        .surface = Surface::Collections,
        .access = Access::Write,
        .destructive = false,
    },
    {
        .output_schema = R"~({
  "type":"object",
  "required":["request_id","deleted","rev"],
  "properties":{"request_id":{"type":"string"},"rev":{"type":"string"},"deleted":{"type":"boolean"}}
})~",
        .name = "mock_example_delete",
        .title = R"~(Remove a mock response example)~",
        .description = R"~(DELETES a mock response example PERMANENTLY — there is no undo. Send `expected_rev` from request_read. Works on the workspace that is open in Quorvy now (git-backed or cloud workspaces are refused with `workspace_not_supported`). Refusals: `not_found`, `conflict`. Needs the Collections write grant and the destructive switch on the user's MCP settings page.)~",
        .input_schema = R"~({
  "type":"object",
  "additionalProperties":false,
  "required":["request_id","example_id","expected_rev"],
  "properties":{
    "request_id":{"type":"string","maxLength":100,"description":"Request id from collection_read."},
    "example_id":{"type":"string","maxLength":100,"description":"Example id from request_read."},
    "expected_rev":{
      "type":"string",
      "maxLength":100,
      "description":"The `rev` from your latest read of this record."
    }
  }
})~",
        .surface = Surface::Collections,
        .access = Access::Write,
        .destructive = true,
    },
    {
        .output_schema = R"~({
  "type":"object",
  "required":["deleted","request_id"],
  "properties":{"deleted":{"type":"boolean"},"request_id":{"type":"string"},"name":{"type":"string"}}
})~",
        .name = "request_delete",
        .title = R"~(Delete a request)~",
        .description = R"~(DELETES a stored request PERMANENTLY, with its examples — there is no undo, and it disappears on the user's other devices too. Works on the workspace that is open in Quorvy now (git-backed or cloud workspaces are refused with `workspace_not_supported`). Refusals: `not_found`. Needs the Collections write grant and the destructive switch on the user's MCP settings page.)~",
        .input_schema = R"~({
  "type":"object",
  "additionalProperties":false,
  "required":["request_id"],
  "properties":{"request_id":{"type":"string","maxLength":100,"description":"Request id from collection_read."}}
})~",
        .surface = Surface::Collections,
        .access = Access::Write,
        .destructive = true,
    },
    {
        .output_schema = R"~({
  "type":"object",
  "required":["deleted","folder_id"],
  "properties":{
    "deleted":{"type":"boolean"},
    "folder_id":{"type":"string"},
    "wouldDelete":{"type":"array","items":{"type":"string"}},
    "count":{"type":"integer"}
  }
})~",
        .name = "folder_delete",
        .title = R"~(Delete a folder)~",
        .description = R"~(DELETES a folder PERMANENTLY — there is no undo. A folder that holds requests or folders is not deleted without `cascade: true`; the answer then lists what would go. Read that list before retrying. Works on the workspace that is open in Quorvy now (git-backed or cloud workspaces are refused with `workspace_not_supported`). Refusals: `not_found`. Needs the Collections write grant and the destructive switch on the user's MCP settings page.)~",
        .input_schema = R"~({
  "type":"object",
  "additionalProperties":false,
  "required":["collection_id","folder_id"],
  "properties":{
    "collection_id":{"type":"string","maxLength":100,"description":"Collection id from collections_list."},
    "folder_id":{"type":"string","maxLength":100,"description":"Folder id from collection_read."},
    "cascade":{"type":"boolean","description":"Also delete what the folder holds."}
  }
})~",
        .surface = Surface::Collections,
        .access = Access::Write,
        .destructive = true,
    },
    {
        .output_schema = R"~({
  "type":"object",
  "required":["deleted","collection_id"],
  "properties":{
    "deleted":{"type":"boolean"},
    "collection_id":{"type":"string"},
    "wouldDelete":{"type":"array","items":{"type":"string"}},
    "count":{"type":"integer"}
  }
})~",
        .name = "collection_delete",
        .title = R"~(Delete a collection)~",
        .description = R"~(DELETES a whole collection PERMANENTLY, with every folder, request and example — there is no undo. `cascade: true` is always needed; without it the answer lists what would go. Works on the workspace that is open in Quorvy now (git-backed or cloud workspaces are refused with `workspace_not_supported`). Refusals: `not_found`. Needs the Collections write grant and the destructive switch on the user's MCP settings page.)~",
        .input_schema = R"~({
  "type":"object",
  "additionalProperties":false,
  "required":["collection_id","cascade"],
  "properties":{
    "collection_id":{"type":"string","maxLength":100,"description":"Collection id from collections_list."},
    "cascade":{"type":"boolean","description":"Must be true."}
  }
})~",
        .surface = Surface::Collections,
        .access = Access::Write,
        .destructive = true,
    },
};

}  // namespace quorvy::mcp::registry::tools
