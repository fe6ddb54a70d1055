/*
 * Describes five appointment operations as constant data, with no executable logic. Each record
 * pairs the text a client sees (name, title, description, JSON Schemas) with the surface, access
 * level and destructive flag that classify the tool. The records form a chain: listing yields
 * appointment ids, reading one yields its rev, and the update requires both. Deleting takes the id
 * but no rev. The time rules are stated in full on the create tool, and the update refers back to
 * them, so the two entries have to change together.
 */
#pragma once
// Entries of the tool table: the calendar tools. registry_tools.cpp joins the
// arrays of every surface in the table's fixed order.
#include "mcp/server/registry.hpp"

namespace quorvy::mcp::registry::tools {

// Designated initializers must follow ToolDef's declaration order, so output_schema comes first in
// each entry. Raw strings end only at )~", which lets JSON quotes and parentheses stand unescaped.
// Some rules live only in the prose: create requires just title in its schema, while the
// description explains the zoned, local and all-day time forms. Limits match their formats:
// YYYY-MM-DDTHH:MM:SS is 10 + 1 + 8 = 19 characters, and a reminder of 40320 minutes is 40320 /
// 1440 = 28 days ahead. The update's output requires no timezone, unlike create's. Only the delete
// entry sets destructive; create and update are plain writes.
inline constexpr ToolDef CALENDAR[] = {
    {
        .output_schema = std::nullopt,
        .name = "appointments_list",
        .title = R"~(List appointments)~",
        .description = R"~(List calendar appointments between `from` and `to` (exclusive), at most 370 days apart, with recurring series expanded into occurrences. Results name the user's `timezone` and give every time twice: `start`/`end` as UTC instants and `startLocal`/`endLocal` as wall-clock times. Pages: pass `cursor` to go on. Invitations can be neither read nor sent. Refusals: `range_too_long`, `invalid_time`. Needs the Calendar read grant.)~",
        .input_schema = R"~({
  "type":"object",
  "additionalProperties":false,
  "required":["from","to"],
  "properties":{
    "from":{
      "type":"string",
      "maxLength":40,
      "format":"date-time",
      "description":"Zoned ISO 8601 date-time such as 2026-07-03T09:00:00+02:00 or ...Z."
    },
    "to":{
      "type":"string",
      "maxLength":40,
      "format":"date-time",
      "description":"Zoned ISO 8601 date-time such as 2026-07-03T09:00:00+02:00 or ...Z."
    },
    "scope":{
      "type":"string",
      "maxLength":80,
      "description":"A scope from scopes_list: \"personal\" (the default) or \"team:<teamId>\"."
    },
    "limit":{
      "type":"integer",
      "minimum":1,
      "maximum":500,
      "description":"Most occurrences returned (default 200)."
    },
    "cursor":{"type":"string","maxLength":200,"description":"The `cursor` of the previous page."}
  }
})~",
        .surface = Surface::Calendar,
        .access = Access::Read,
        .destructive = false,
    },
    {
        .output_schema = std::nullopt,
        .name = "appointment_read",
        .title = R"~(Read an appointment)~",
        .description = R"~(Read one appointment with its recurrence rule, reminders and `rev`; with `occurrence_date` that one occurrence, and with `occurrences_from` the next occurrences of a series. Refusals: `not_found`. Needs the Calendar read grant.)~",
        .input_schema = R"~({
  "type":"object",
  "additionalProperties":false,
  "required":["appointment_id"],
  "properties":{
    "appointment_id":{"type":"string","maxLength":100,"description":"Appointment id from appointments_list."},
    "scope":{
      "type":"string",
      "maxLength":80,
      "description":"A scope from scopes_list: \"personal\" (the default) or \"team:<teamId>\"."
    },
    "occurrence_date":{
      "type":"string",
      "maxLength":10,
      "format":"date",
      "description":"The date of one occurrence of a series; absent means the whole series."
    },
    "occurrences_from":{
      "type":"string",
      "maxLength":10,
      "format":"date",
      "description":"List occurrences from this date."
    },
    "occurrences_limit":{
      "type":"integer",
      "minimum":1,
      "maximum":100,
      "description":"Most occurrences listed (default 10)."
    }
  }
})~",
        .surface = Surface::Calendar,
        .access = Access::Read,
        .destructive = false,
    },
    {
        .output_schema = R"~({
  "type":"object",
  "required":["appointment_id","rev","timezone"],
  "properties":{
    "appointment_id":{"type":"string"},
    "rev":{"type":"string"},
    "timezone":{"type":"string"},
    "start":{"type":"string"},
    "end":{"type":"string"},
    "startLocal":{"type":"string"},
    "endLocal":{"type":"string"},
    "scope":{"type":"string"}
  }
})~",
        .name = "appointment_create",
        .title = R"~(Create an appointment)~",
        .description = R"~(Create an appointment: zoned `start`/`end`, or naive `start_local`/`end_local` in the user's time zone, or an all-day `start_date`/`end_date`. A `start` without a zone is refused with `invalid_time`. `end` is exclusive; an all-day `end_date` and a recurrence `until` are inclusive. Reminders raise desktop notifications: never set them unasked. Refusals: `invalid_time`. Needs the Calendar write grant.)~",
        .input_schema = R"~({
  "type":"object",
  "additionalProperties":false,
  "required":["title"],
  "properties":{
    "title":{"type":"string","maxLength":300,"description":"Title."},
    "start":{
      "type":"string",
      "maxLength":40,
      "format":"date-time",
      "description":"Zoned ISO 8601 date-time such as 2026-07-03T09:00:00+02:00 or ...Z."
    },
    "end":{
      "type":"string",
      "maxLength":40,
      "format":"date-time",
      "description":"Zoned ISO 8601 date-time such as 2026-07-03T09:00:00+02:00 or ...Z."
    },
    "start_local":{
      "type":"string",
      "maxLength":19,
      "description":"Wall-clock time in the user's time zone, YYYY-MM-DDTHH:MM:SS."
    },
    "end_local":{
      "type":"string",
      "maxLength":19,
      "description":"Wall-clock time in the user's time zone, YYYY-MM-DDTHH:MM:SS."
    },
    "all_day":{"type":"boolean","description":"An all-day appointment."},
    "start_date":{
      "type":"string",
      "maxLength":10,
      "format":"date",
      "description":"First day of an all-day appointment."
    },
    "end_date":{
      "type":"string",
      "maxLength":10,
      "format":"date",
      "description":"Last day of an all-day appointment, inclusive."
    },
    "location":{"type":"string","maxLength":500,"description":"Place."},
    "description":{"type":"string","maxLength":20000,"description":"Notes."},
    "reminders":{
      "type":"array",
      "items":{"type":"integer","minimum":0,"maximum":40320},
      "maxItems":5,
      "description":"Minutes before the start at which to notify the user; never set reminders unasked."
    },
    "recurrence":{
      "type":"object",
      "additionalProperties":false,
      "required":["freq"],
      "properties":{
        "freq":{"type":"string","enum":["daily","weekly","monthly","yearly"]},
        "interval":{"type":"integer","minimum":1,"maximum":999},
        "by_day":{
          "type":"array",
          "items":{"type":"string","enum":["MO","TU","WE","TH","FR","SA","SU"]},
          "maxItems":7
        },
        "until":{"type":"string","maxLength":10,"format":"date","description":"Last day, inclusive."},
        "count":{"type":"integer","minimum":1,"maximum":1000}
      },
      "description":"Repetition rule; null-free: send the whole rule."
    },
    "scope":{
      "type":"string",
      "maxLength":80,
      "description":"A scope from scopes_list: \"personal\" (the default) or \"team:<teamId>\"."
    }
  }
})~",
        .surface = Surface::Calendar,
        .access = Access::Write,
        .destructive = false,
    },
    {
        .output_schema = R"~({
  "type":"object",
  "required":["appointment_id","rev"],
  "properties":{
    "appointment_id":{"type":"string"},
    "rev":{"type":"string"},
    "timezone":{"type":"string"},
    "start":{"type":"string"},
    "end":{"type":"string"},
    "startLocal":{"type":"string"},
    "endLocal":{"type":"string"},
    "scope":{"type":"string"}
  }
})~",
        .name = "appointment_update",
        .title = R"~(Change an appointment)~",
        .description = R"~(Change an appointment: with `occurrence_date` only that occurrence of a series, without it the whole series. Only the fields you send change. Send `expected_rev` from appointment_read; a `conflict` answer means read again and retry. Times follow the rules of appointment_create. Refusals: `not_found`, `conflict`, `invalid_time`. Needs the Calendar write grant.)~",
        .input_schema = R"~({
  "type":"object",
  "additionalProperties":false,
  "required":["appointment_id","expected_rev"],
  "properties":{
    "appointment_id":{"type":"string","maxLength":100,"description":"Appointment id from appointments_list."},
    "expected_rev":{
      "type":"string",
      "maxLength":100,
      "description":"The `rev` from your latest read of this record."
    },
    "occurrence_date":{
      "type":"string",
      "maxLength":10,
      "format":"date",
      "description":"The date of one occurrence of a series; absent means the whole series."
    },
    "start":{
      "type":"string",
      "maxLength":40,
      "format":"date-time",
      "description":"Zoned ISO 8601 date-time such as 2026-07-03T09:00:00+02:00 or ...Z."
    },
    "end":{
      "type":"string",
      "maxLength":40,
      "format":"date-time",
      "description":"Zoned ISO 8601 date-time such as 2026-07-03T09:00:00+02:00 or ...Z."
    },
    "start_local":{
      "type":"string",
      "maxLength":19,
      "description":"Wall-clock time in the user's time zone, YYYY-MM-DDTHH:MM:SS."
    },
    "end_local":{
      "type":"string",
      "maxLength":19,
      "description":"Wall-clock time in the user's time zone, YYYY-MM-DDTHH:MM:SS."
    },
    "all_day":{"type":"boolean","description":"An all-day appointment."},
    "start_date":{
      "type":"string",
      "maxLength":10,
      "format":"date",
      "description":"First day of an all-day appointment."
    },
    "end_date":{"type":"string","maxLength":10,"format":"date","description":"Last day, inclusive."},
    "title":{"type":"string","maxLength":300,"description":"Title."},
    "location":{"type":"string","maxLength":500,"description":"Place."},
    "description":{"type":"string","maxLength":20000,"description":"Notes."},
    "reminders":{
      "type":"array",
      "items":{"type":"integer","minimum":0,"maximum":40320},
      "maxItems":5,
      "description":"Minutes before the start at which to notify the user; never set reminders unasked."
    },
    "recurrence":{
      "type":"object",
      "additionalProperties":false,
      "required":["freq"],
      "properties":{
        "freq":{"type":"string","enum":["daily","weekly","monthly","yearly"]},
        "interval":{"type":"integer","minimum":1,"maximum":999},
        "by_day":{
          "type":"array",
          "items":{"type":"string","enum":["MO","TU","WE","TH","FR","SA","SU"]},
          "maxItems":7
        },
        "until":{"type":"string","maxLength":10,"format":"date","description":"Last day, inclusive."},
        "count":{"type":"integer","minimum":1,"maximum":1000}
      },
      "description":"Repetition rule; null-free: send the whole rule."
    },
    "scope":{
      "type":"string",
      "maxLength":80,
      "description":"A scope from scopes_list: \"personal\" (the default) or \"team:<teamId>\"."
    }
  }
})~",
        .surface = Surface::Calendar,
        .access = Access::Write,
        .destructive = false,
    },
    {
        .output_schema = R"~({
  "type":"object",
  "required":["deleted","appointment_id"],
  "properties":{"deleted":{"type":"boolean"},"appointment_id":{"type":"string"},"occurrences":{"type":"integer"}}
})~",
        .name = "appointment_delete",
        .title = R"~(Delete an appointment)~",
        .description = R"~(DELETES an appointment PERMANENTLY — there is no undo. With `occurrence_date` only that occurrence goes; a whole series needs `cascade: true`. Refusals: `not_found`, `cascade_required`. Needs the Calendar write grant and the destructive switch on the user's MCP settings page.)~",
        .input_schema = R"~({
  "type":"object",
  "additionalProperties":false,
  "required":["appointment_id"],
  "properties":{
    "appointment_id":{"type":"string","maxLength":100,"description":"Appointment id from appointments_list."},
    "occurrence_date":{
      "type":"string",
      "maxLength":10,
      "format":"date",
      "description":"The date of one occurrence of a series; absent means the whole series."
    },
    "cascade":{"type":"boolean","description":"Needed to delete a whole series."},
    "scope":{
      "type":"string",
      "maxLength":80,
      "description":"A scope from scopes_list: \"personal\" (the default) or \"team:<teamId>\"."
    }
  }
})~",
        .surface = Surface::Calendar,
        .access = Access::Write,
        .destructive = true,
    },
};

}  // namespace quorvy::mcp::registry::tools
