/*
 * Declares the ToolDef rows for listing, creating, changing, starting and deleting scheduled
 * tasks, along with a small array of argument names that two of the rows point to. schedule_list
 * gives the `schedule_id` that the update, run and delete tools require, while schedule_create
 * takes a name, ordered steps and a `when` object instead. The create, update and delete
 * descriptions say that the user confirms every call, and they list `refused` and
 * `approval_timeout` among their refusals. The text for schedule_run_now mentions neither. The
 * argument-name array has to stay above the table, because the rows name it in their initializers.
 */
#pragma once
// Entries of the tool table: the schedule tools. registry_tools.cpp joins the
// arrays of every surface in the table's fixed order.
#include "mcp/server/registry.hpp"

namespace quorvy::mcp::registry::tools {

// The stored-root arguments of its tools.
inline constexpr std::string_view SCHEDULE_ROOTS[] = {"folder"};

// Only the create and update rows have a `folder` argument, and only they set root_ids; renaming
// that property means changing the string in SCHEDULE_ROOTS as well. The `when` and `steps`
// schemas are written out in both rows, so edit them together. Within `when` only `kind` is
// required, so {"kind":"weekly"} without `days` passes the schema, and `invalid_when` is the
// refusal named for bad times. `steps` holds at most 20 prompts of 20000 characters, thus up to
// 400000 in one call. schedule_list has empty properties and forbids additional ones, which makes
// {} its only valid argument object.
inline constexpr ToolDef SCHEDULES[] = {
    {
        .output_schema = std::nullopt,
        .name = "schedule_list",
        .title = R"~(Quorvy scheduled tasks)~",
        .description = R"~(List the user's Quorvy scheduled tasks: agent tasks that run on this computer while Quorvy is open, with `schedule_id`, name, `when`, next run, last outcome and whether each is enabled. Needs the Schedules read grant.)~",
        .input_schema = R"~({"type":"object","additionalProperties":false,"properties":{}})~",
        .surface = Surface::Schedules,
        .access = Access::Read,
        .destructive = false,
    },
    {
        .output_schema = std::nullopt,
        .name = "schedule_create",
        .title = R"~(Create a Quorvy scheduled task)~",
        .description = R"~(Create a Quorvy scheduled task: anything to be done later or repeatedly (every day, each morning, weekly, a cron) is a schedule_create, never an operating-system cron job. Times are wall-clock local. The user confirms every call in Quorvy; a refusal is final, do not retry unless they ask. Refusals: `invalid_when`, `unknown_folder`, `refused`, `approval_timeout`. Needs the Schedules write grant.)~",
        .input_schema = R"~({
  "type":"object",
  "additionalProperties":false,
  "required":["name","steps","when"],
  "properties":{
    "name":{"type":"string","maxLength":200,"description":"Name."},
    "steps":{
      "type":"array",
      "items":{
        "type":"object",
        "additionalProperties":false,
        "required":["prompt"],
        "properties":{"prompt":{"type":"string","maxLength":20000},"agent":{"type":"string","maxLength":40}}
      },
      "maxItems":20,
      "description":"What the agent does, in order."
    },
    "when":{
      "type":"object",
      "additionalProperties":false,
      "required":["kind"],
      "properties":{
        "kind":{"type":"string","enum":["once","daily","weekly","monthly","cron"]},
        "at":{
          "type":"string",
          "maxLength":19,
          "description":"Local wall-clock time, YYYY-MM-DDTHH:MM or HH:MM."
        },
        "days":{
          "type":"array",
          "items":{"type":"string","enum":["MO","TU","WE","TH","FR","SA","SU"]},
          "maxItems":7
        },
        "day_of_month":{"type":"integer","minimum":1,"maximum":31},
        "cron":{"type":"string","maxLength":100,"description":"Five-field cron expression in local time."}
      },
      "description":"When it runs; times are wall-clock local."
    },
    "model":{"type":"string","maxLength":80,"description":"Model id; default: the agent's own."},
    "mode":{
      "type":"string",
      "enum":["plan","manual","edits","auto"],
      "description":"Permission mode of the run."
    },
    "folder":{"type":"string","maxLength":500,"description":"Project folder (code root id or name)."}
  }
})~",
        .surface = Surface::Schedules,
        .access = Access::Write,
        .destructive = false,
        .root_ids = SCHEDULE_ROOTS,
    },
    {
        .output_schema = std::nullopt,
        .name = "schedule_update",
        .title = R"~(Change a Quorvy scheduled task)~",
        .description = R"~(Change a Quorvy scheduled task: only the fields you send change; `enabled` false pauses it. The user confirms every call in Quorvy; a refusal is final, do not retry unless they ask. Refusals: `not_found`, `invalid_when`, `refused`, `approval_timeout`. Needs the Schedules write grant.)~",
        .input_schema = R"~({
  "type":"object",
  "additionalProperties":false,
  "required":["schedule_id"],
  "properties":{
    "schedule_id":{"type":"string","maxLength":100,"description":"Schedule id from schedule_list."},
    "name":{"type":"string","maxLength":200,"description":"Name."},
    "enabled":{"type":"boolean","description":"Whether it runs."},
    "when":{
      "type":"object",
      "additionalProperties":false,
      "required":["kind"],
      "properties":{
        "kind":{"type":"string","enum":["once","daily","weekly","monthly","cron"]},
        "at":{
          "type":"string",
          "maxLength":19,
          "description":"Local wall-clock time, YYYY-MM-DDTHH:MM or HH:MM."
        },
        "days":{
          "type":"array",
          "items":{"type":"string","enum":["MO","TU","WE","TH","FR","SA","SU"]},
          "maxItems":7
        },
        "day_of_month":{"type":"integer","minimum":1,"maximum":31},
        "cron":{"type":"string","maxLength":100,"description":"Five-field cron expression in local time."}
      },
      "description":"When it runs; times are wall-clock local."
    },
    "steps":{
      "type":"array",
      "items":{
        "type":"object",
        "additionalProperties":false,
        "required":["prompt"],
        "properties":{"prompt":{"type":"string","maxLength":20000},"agent":{"type":"string","maxLength":40}}
      },
      "maxItems":20,
      "description":"What the agent does, in order."
    },
    "model":{"type":"string","maxLength":80,"description":"Model id."},
    "mode":{
      "type":"string",
      "enum":["plan","manual","edits","auto"],
      "description":"Permission mode of the run."
    },
    "folder":{"type":"string","maxLength":500,"description":"Project folder."}
  }
})~",
        .surface = Surface::Schedules,
        .access = Access::Write,
        .destructive = false,
        .root_ids = SCHEDULE_ROOTS,
    },
    {
        .output_schema = std::nullopt,
        .name = "schedule_run_now",
        .title = R"~(Run a Quorvy scheduled task now)~",
        .description = R"~(Start a Quorvy scheduled task now, outside its times. Refusals: `not_found`, `already_running`. Needs the Schedules write grant.)~",
        .input_schema = R"~({
  "type":"object",
  "additionalProperties":false,
  "required":["schedule_id"],
  "properties":{"schedule_id":{"type":"string","maxLength":100,"description":"Schedule id from schedule_list."}}
})~",
        .surface = Surface::Schedules,
        .access = Access::Write,
        .destructive = false,
    },
    {
        .output_schema = std::nullopt,
        .name = "schedule_delete",
        .title = R"~(Delete a Quorvy scheduled task)~",
        .description = R"~(DELETES a Quorvy scheduled task PERMANENTLY — there is no undo; its past runs stay in the history. The user confirms every call in Quorvy; a refusal is final, do not retry unless they ask. Refusals: `not_found`, `refused`, `approval_timeout`. Needs the Schedules write grant and the destructive switch on the user's MCP settings page.)~",
        .input_schema = R"~({
  "type":"object",
  "additionalProperties":false,
  "required":["schedule_id"],
  "properties":{"schedule_id":{"type":"string","maxLength":100,"description":"Schedule id from schedule_list."}}
})~",
        .surface = Surface::Schedules,
        .access = Access::Write,
        .destructive = true,
    },
};

}  // namespace quorvy::mcp::registry::tools
