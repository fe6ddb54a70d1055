#pragma once
// The browser screenshot: the tool itself, the page a shot is taken of, the
// capture pass that prepares it and cuts it into tiles, joining tiles into one
// JPEG and handing that JPEG to an agent chat.
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/json.hpp"
#include "mcp/server/native.hpp"

namespace quorvy::framework {
class AppHandle;
class Webview;
}  // namespace quorvy::framework

namespace quorvy::mcp::browser_shot {

using Json = common::json::Json;
using native::NativeError;
using Bytes = std::vector<std::uint8_t>;

inline constexpr std::string_view kNoDevTools = "Screenshots of the Browser work on Windows for now.";
inline constexpr std::uint32_t kDesktopWidth = 1280;
inline constexpr std::uint32_t kMobileWidth = 390;
inline constexpr std::uint32_t kMaxPaneWidth = 4096;
inline constexpr std::uint32_t kTileRows = 2000;
inline constexpr std::size_t kMaxTiles = 8;
inline constexpr std::size_t kMaxBadges = 300;

// The page a shot is taken of.
class Page {
public:
    virtual ~Page() = default;
    // A DevTools command: its answer text, or an error text.
    virtual std::expected<std::string, std::string> cdp(std::string_view method, std::string_view params) = 0;
    // The page's current origin (page_origin of its URL), or none when the URL cannot be read.
    virtual std::optional<std::string> host() = 0;
    // Evaluates a page script (a function expression applied to its JSON
    // arguments, answering JSON.stringify of an object) and answers that object.
    virtual std::expected<Json, NativeError> eval_json(const std::string& script) = 0;
    // Runs the page-reading script so the visible interactive elements carry
    // refs; its answer does not matter.
    virtual void read_page(std::size_t text_limit, std::size_t element_limit) = 0;
    // The capture pass's fixed waits go through here so a test page can count them.
    virtual void pause(std::chrono::milliseconds wait);
};

// What ViewPage needs of the browser tool host: a page script run in a web
// view under its time limit, and the page-reading script's text.
struct ViewBindings {
    std::function<std::expected<Json, NativeError>(framework::Webview& view, const std::string& script)> eval;
    // The page-reading script for these limits; none leaves the refs as they are.
    std::function<std::string(std::size_t text_limit, std::size_t element_limit)> read_page_script;
};

// The Page over one agent tab's web view. There is no DevTools channel here:
// cdp always answers kNoDevTools.
class ViewPage final : public Page {
public:
    ViewPage(std::shared_ptr<framework::Webview> view, ViewBindings bindings)
        : view_(std::move(view)), bindings_(std::move(bindings)) {}
    std::expected<std::string, std::string> cdp(std::string_view method, std::string_view params) override;
    std::optional<std::string> host() override;
    std::expected<Json, NativeError> eval_json(const std::string& script) override;
    void read_page(std::size_t text_limit, std::size_t element_limit) override;

private:
    std::shared_ptr<framework::Webview> view_;
    ViewBindings bindings_;
};

enum class ShotTarget { ref, selector };

// The checked arguments of one shot.
struct Options {
    std::optional<std::pair<ShotTarget, std::string>> target;
    std::optional<std::string> origin;  // the origin the user allowed; none when nobody was asked
    std::uint32_t from_y = 0;
    bool full_page = false;
    bool labels = false;
    bool attach = false;
    std::string viewport = "desktop";  // "desktop", "mobile" or "pane"
};

struct TileRows {
    std::uint32_t y = 0, height = 0;
    bool operator==(const TileRows&) const = default;
};

// What take_inner captured.
struct Shot {
    std::optional<std::uint64_t> labels;
    std::vector<Bytes> images;        // JPEG, top to bottom, for the agent
    std::vector<Bytes> attach_parts;  // the same pictures, for stitch
    std::vector<TileRows> tiles;
    std::optional<Json> element;  // {"tag", "name", "x", "y", "width", "height"}
    std::optional<std::uint32_t> next_from_y;
    std::string viewport;
    std::uint32_t width = 0;
    std::uint32_t page_height = 0;
};

// Measures the page, scrolls a full page through and lets it settle, draws
// ref badges, clips an element and captures the tiles. Leaves the page's
// scroll position and badges for the caller to put back.
std::expected<Shot, NativeError> take_inner(Page& page, const Options& options);

// The URL's ASCII origin when it has a host, else its first 2048 characters.
std::string page_origin(std::string_view url);

// The first n code points of a UTF-8 text (bytes that are not UTF-8 count one each).
std::string first_chars(std::string_view text, std::size_t n);

// Fails with "page_changed" when the user allowed an origin and the page now shows another.
std::expected<void, NativeError> still_on_site(Page& page, const Options& options);

// The page scripts of the capture pass; the scroll position is kept and put
// back with the measure script.
std::string measure_script();
std::string scroll_script(std::uint64_t y);
std::string settle_script();
std::string badge_script();
std::string element_script(ShotTarget kind, std::string_view target);

// ---- pictures ----------------------------------------------------------------

inline constexpr std::uint32_t kMaxJoinedWidth = 4096;
inline constexpr std::uint64_t kMaxJoinedPixels = 65'536'000;
inline constexpr std::uint8_t kJoinedQuality = 82;

// 8-bit RGB pixels, row after row, three bytes each.
struct Canvas {
    std::uint32_t width = 0, height = 0;
    Bytes rgb;
};

// The tiles joined top to bottom into one JPEG at quality 82 (a single tile
// unchanged), or none when they cannot be joined.
std::optional<Bytes> stitch(const std::vector<Bytes>& tiles);

// One baseline JFIF JPEG of the canvas; "capture_failed" when the encoder fails.
std::expected<Bytes, NativeError> encode_jpeg(const Canvas& image, std::uint8_t quality);

// ---- attaching ---------------------------------------------------------------

// What the chat's attachment store recorded of a file.
struct StoredAttachment {
    std::string name;
    std::string kind;
};

// The agent attachments' attach_and_announce (application handle, chat id,
// local file path, caption): the stored attachment, or its refusal as a
// NativeError with the refusal's code and message.
using AttachAndAnnounce = std::function<std::expected<StoredAttachment, NativeError>(
    framework::AppHandle& app, const std::string& chat_id, const std::string& path,
    const std::optional<std::string>& caption)>;

// Set at start-up once the agent attachments exist; until then attach_jpeg
// answers not ready. An empty function uninstalls it.
void install_attach(AttachAndAnnounce attach);

// Stages the JPEG in a private per-call folder, attaches it to the chat and
// answers {"name", "kind", "note"}.
std::expected<Json, NativeError> attach_jpeg(framework::AppHandle& app, const std::string& chat_id,
                                             const Bytes& jpeg, const std::string& caption);

// ---- the tool ------------------------------------------------------------------

// Whom the screenshot asks: nobody (the in-app agent), the gate (an agent
// chat or run), or the user every time (the user's own browser).
enum class AskMode { no_question, gate, each_time };

// The tool's arguments checked in order; "invalid_arguments" with the first
// failing check's text.
std::expected<Options, NativeError> read_options(const Json& args);

// What the question says will be taken: "the page, element e12, with ref badges".
std::string detail_text(const Options& options);

// Sets the layout, runs take_inner and puts the page back (badges removed,
// scroll restored, layout cleared) whatever the outcome, one shot at a time
// in the whole process.
std::expected<Shot, NativeError> take_serialized(Page& page, const Options& options);

// The result's "note" for the agent about a shot of the whole page or not.
std::string note_text(const Shot& shot, bool full_page);

// The browser_screenshot tool: checks, tab, question, the shot, the attachment.
// Blocks the calling thread for the whole call.
std::expected<Json, NativeError> run(framework::AppHandle& app, const Json& args, AskMode mode);

}  // namespace quorvy::mcp::browser_shot
