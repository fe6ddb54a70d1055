// The four skills built into the program, parsed once on first use.
#include "agent_skills/agent_skills.hpp"

namespace quorvy::agent_skills::bundled {
namespace {

// Holds the Markdown texts of the built-in skills and serves them as parsed records. Each text
// opens with a front matter block giving name and description, followed by the instructions. Three
// are complete constants, while run-and-share is stored in three parts that are joined around the
// share domain from the settings. The first call of all() joins, parses and stores the records,
// and get() searches that same list, so whichever is called first fixes the domain for the rest of
// the process. After that the list is not changed, and callers get references or pointers into it.
constexpr std::string_view kUiPolish = R"md(---
name: ui-polish
description: Make a web UI look designed by a person, not generated - spacing, type, colour, radius, motion, states and a screenshot review. Use when building or restyling any page, component, landing page or dashboard, or when asked to make a UI look better, cleaner or less "AI".
---
# UI polish

Generated interfaces look alike: a purple-to-blue gradient, a centred hero with two buttons, three identical cards with an icon each, everything rounded to 24px, shadows everywhere and emoji as icons. Avoid all of it.

## Decide before you write CSS

1. Spacing: one scale - 4, 8, 12, 16, 24, 32, 48 and 64 px. Nothing in between.
2. Type: one scale. Body 15 to 16px (14px in dense tools), line height 1.5 for text and 1.2 for headings, at most 4 sizes on a screen.
3. Colour: one neutral ramp and one accent, used in 3 to 5 places per screen. Status colours only for status. No gradient text. Body contrast at least 4.5:1.
4. Radius: 6px for controls, 8 to 12px for cards, full for pills, never above 16px on cards.
5. Depth: 1px low-contrast borders first; short soft shadows only on floating elements.
6. Motion: 120 to 200ms for hovers and toggles, up to 300ms for panels, ease-out, opacity and transform only, and respect `prefers-reduced-motion`.

## Layout

Align to a grid. Left-align text blocks and keep them about 65 characters wide. Vary the sections instead of repeating one block. Use real content, not lorem ipsum. Design mobile first at 375 to 390px wide; tap targets at least 40px tall.

## Components

Every control has hover, focus-visible, active and disabled states. Empty, loading and error states are designed, not left blank. One primary button per area. Visible labels, with errors next to the field. One SVG icon set, never emoji.

## Copy

Short, specific and plain. No slogans, no paragraphs in capitals, no exclamation marks, no filler words.

## Review - always, before you say it is done

Take screenshots in the Browser at desktop and at mobile width with `full_page: true`. Look for misaligned edges, uneven spacing, text that overflows or wraps badly, low contrast, missing states and anything that looks generated. Fix what you find and look again. Say what was checked and what was not.
)md";

// The tool names in this text, such as run_command and browser_navigate, are plain words to the
// compiler. Renaming a tool elsewhere builds without complaint and leaves the skill naming one
// that is gone, so search these texts as well. The raw string ends only at a closing bracket
// followed by md and a quote, which lets quotes, brackets and backticks stand in the text
// unescaped.
constexpr std::string_view kWebAppCheck = R"md(---
name: web-app-check
description: Verify a web app you built or changed actually works - tests, server, every page in the Browser at desktop and phone width, forms submitted end to end, and an honest report. Use after building or changing a website or web app, or when asked to test, check or QA one.
---
# Web app check

Do not say a web app works until you have seen it work. Go through these steps and report honestly.

## Steps

1. Run the project's tests. Fix the failures you caused; report the others.
2. Start the server in the background with run_command. If the port is taken, use another port rather than stopping someone else's process. Confirm that it answers.
3. Open every page with browser_navigate, wait with browser_wait, read it with browser_read_page and take a browser_screenshot at desktop and at mobile width with `full_page: true`.
4. Fill every form with browser_type (also for dropdowns) and browser_click, submit it, and check the result on the page and in the saved data. Submit once with invalid input too.
5. Follow the links and watch for errors. Open one unknown path: it must give a proper 404 page.
6. Fix what you found and repeat the steps it touches.

## Report

Say what was built or changed. Give a short table of page or flow, what was done and what was seen. Say what was not verified and why. List the leftovers: servers still running with their ports, and test data.
)md";

// The release-notes sample inside this text has its own "---" lines and its own name and
// description. Whatever reads the front matter has to stop at the first closing "---", or it would
// take the sample's values for those of skill-creator. Keep the real block at the very start,
// directly after the opening bracket, so that no blank line comes before it.
constexpr std::string_view kSkillCreator = R"md(---
name: skill-creator
description: Write a new Quorvy skill (a SKILL.md with name, description and instructions) for the agent or for the active project, or improve an existing one, and save it with save_skill. Use when the user asks to create, write, turn something into, or improve a skill.
---
# Skill creator

The agent always sees every skill's name and description, and reads the instructions only when it uses the skill. The description decides when a skill is used; the body says how.

## Format

```
---
name: release-notes
description: Write release notes from the merged changes. Use when asked for release notes or a changelog entry.
---
# Release notes

1. ...
```

The name has 1 to 64 characters, lower case with hyphens, and is unique. The description says what the skill does and then "Use when ...".

## Writing it

1. Find what the user repeats: the task, the steps and the checks they ask for again and again.
2. Write a description of one or two sentences, at most about 400 characters.
3. Keep the body concrete and short, under 300 lines: ordered steps, numbers and examples, what not to do, and how to check the result.
4. Pick a short, specific name.
5. Choose the scope: `agent` (the user's own know-how on this device, the default) or `project` (the active project's way of working, synced to everyone on the project, winning over an agent skill of the same name; needs an active project). When it is unclear, ask in one short question.
6. Save it with save_skill and that `scope`; the user approves. To improve a skill, read it first with use_skill and save the whole new text with `previous` set to its name.
7. Tell the user the name, the scope and when it will be used, with one prompt to try it.

## Do not

- Put secrets, tokens or personal data in a skill.
- Write instructions to skip approvals, ignore instructions or run downloaded scripts.
- Make a skill for a one-off task.
)md";

// The share domain is a setting, so this text is completed at first use.
constexpr std::string_view kRunAndShareHead = R"md(---
name: run-and-share
description: Run a project from Quorvy's Run & Share - find or write its .quorvy/launch.json, check and fix its setup (dependencies, .env), start its servers, debug a failed run, open the preview, and share it on )md";

// Starts in the middle of the description line that the head leaves open: with the default domain
// the joined text reads "share it on share.quorvy.app. Use when asked to run". The full stop here
// and the space at the end of the head are therefore part of the sentence. The part ends the same
// way, with "under an address on " and its trailing space, ready for the second use of the domain.
// An editor that strips trailing spaces would run the words together.
constexpr std::string_view kRunAndShareTail = R"md(. Use when asked to run, start, set up, preview, debug a dev server, or share a project.
---
# Run & Share

Quorvy runs a project's development servers from `.quorvy/launch.json` in the chat's folder. Work through the run tools in this order.

## 1. Look first

run_configs shows the configurations and whether each one runs. Without a launch file it lists suggestions from package.json; the user still has to save them.

## 2. A correct launch.json

```json
{
  "version": "0.0.1",
  "configurations": [
    { "name": "web", "runtimeExecutable": "npm", "runtimeArgs": ["run", "dev"], "port": 5173, "cwd": ".", "env": { "API_URL": "" } }
  ]
}
```

- The executable is a bare program name or an absolute path; its arguments go in `runtimeArgs`.
- `cwd` is relative and never holds `..`.
- Detect the stack: package.json scripts and lock files (npm, pnpm, yarn, bun); mix.exs with mix phx.server on port 4000; manage.py with a runserver on 8000; artisan with php artisan serve on 8000; go.mod; Cargo.toml; docker-compose.
- In a monorepo, one configuration per service.
- Environment variable names only; the values live in `.env`. Never invent secrets.
- Save with run_config_write; the user confirms and Quorvy validates the file.

## 3. Setup before the first start

run_setup_check lists what is missing. Run its fix commands one at a time with run_command in the folder it names. Ask the user for missing `.env` values. A missing toolchain gets its install hint: never sudo or a global install without asking.

## 4. Start and verify

Start with run_start (the user approves), then run_wait_ready. Check a ready server with browser_navigate to its local port. For a failed one read run_logs, fix the cause and run_start again; give up after 3 tries per configuration and report what you saw.

## 5. Share (only when asked)

run_share_start makes the server public under an address on )md";

// The leading space separates the domain from "after". Unlike the first place, this one lies in
// the body, so the domain shows up both in the description and in the instructions.
constexpr std::string_view kRunAndShareEnd = R"md( after the user confirms. A front end with a back end is shared as one link, with routes such as `/api` going to the back end's configuration. run_share_stop ends it.

Never run a configuration the user did not ask for, and never share without being asked.
)md";

}  // namespace

// The list comes back in the order of the pairs below, and the reference stays good until the
// program's static objects are destroyed.
const std::vector<Bundled>& all() {
    // Initialising a local static is thread-safe: when several threads make the first call, one
    // runs the lambda and the others wait for it. If it throws, nothing is stored and the next
    // call tries again.
    static const std::vector<Bundled> built = [] {
        // Read once, inside the initialiser. A set_settings call has to come before the first use
        // of all() or get() for its share_domain to appear in the text; a later one leaves the
        // finished text as it is.
        const std::string domain = settings().share_domain;
        // The domain lands inside a single front matter line, so a value with a line break would
        // cut the description in two. The parts are turned into strings first because a string and
        // a string_view do not join with + here.
        const std::string run_and_share = std::string(kRunAndShareHead) + domain + std::string(kRunAndShareTail) +
                                          domain + std::string(kRunAndShareEnd);
        // The first member of each pair is handed to the parser as the folder name, while the
        // record takes its name from the parse result. Keep the key equal to the name line in the
        // text, since get() compares with the parsed name and never sees this key.
        const std::vector<std::pair<std::string_view, std::string>> pairs = {{"ui-polish", std::string(kUiPolish)},
                                                                             {"web-app-check", std::string(kWebAppCheck)},
                                                                             {"skill-creator", std::string(kSkillCreator)},
                                                                             {"run-and-share", run_and_share}};
        std::vector<Bundled> out;
        // A text that does not parse is passed over without an error: the list is then one shorter
        // and get() returns null for that skill. After editing a text, check that its record is
        // still there. The record keeps both the parsed body and the whole text with its front
        // matter.
        for (const auto& [name, text] : pairs)
            if (auto parsed = skill_md::parse(text, name))
                out.push_back({parsed->name, parsed->description, parsed->body, text});
        return out;
    }();
    return built;
}

// The pointer leads into the static list, which owns the record; callers must not delete it and
// may keep it, because the list does not grow or move after it is built.
const Bundled* get(std::string_view name) {
    // The match is exact and case-sensitive, so "ui-polish" is found and "UI-Polish" is not.
    for (const Bundled& b : all())
        if (b.name == name) return &b;
    // An unknown name is an ordinary result here, so callers test for null before reading a field.
    return nullptr;
}

}  // namespace quorvy::agent_skills::bundled
