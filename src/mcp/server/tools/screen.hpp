/*
 * Adds one read-only row, `screen_capture`, to the tool table as compile-time data, with no
 * function behind it here. The row pairs the text a client reads with the Screen surface and Read
 * access that describe which grant it needs. No output schema is given, so the result's shape is
 * left undeclared.
 */
#pragma once
// Entries of the tool table: the desktop screenshot tool. registry_tools.cpp joins the
// arrays of every surface in the table's fixed order.
#include "mcp/server/registry.hpp"

namespace quorvy::mcp::registry::tools {

// Designated initialisers must keep the order in which ToolDef declares its members. No input
// property is required, so `{}` fits the schema and means the whole screen by the default
// described.
inline constexpr ToolDef SCREEN[] = {
    {
        .output_schema = std::nullopt,
        .name = "screen_capture",
        .title = R"~(Take a screenshot of the user's screen or a window)~",
        .description = R"~(Take a screenshot of the user's screen, one monitor or a window (by part of its title or program name), after the user agrees in Quorvy; where the desktop cannot be captured the answer is `not_supported`. If the user turned screenshots off, you get `screen_not_allowed`: tell the user and do not take a screenshot any other way (no shell commands or other tools). Refusals: `invalid_arguments`, `screen_not_allowed`, `not_supported`. Needs the Screen read grant.)~",
        .input_schema = R"~({
  "type":"object",
  "additionalProperties":false,
  "properties":{
    "target":{
      "type":"string",
      "enum":["screen","monitor","window"],
      "description":"What to capture; default screen."
    },
    "monitor":{"type":"integer","minimum":1,"maximum":16,"description":"Monitor number with target monitor."},
    "window":{
      "type":"string",
      "maxLength":200,
      "description":"Part of the window's title or program name, with target window."
    },
    "attach":{"type":"boolean","description":"Also attach the picture to the Agent chat."}
  }
})~",
        .surface = Surface::Screen,
        .access = Access::Read,
        .destructive = false,
    },
};

}  // namespace quorvy::mcp::registry::tools
