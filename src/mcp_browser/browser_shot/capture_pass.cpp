// take_inner: measure, scroll a whole page through and let it settle, draw ref
// badges, clip an element, cut the area into tiles and capture each.
#include <algorithm>
#include <cmath>
#include <limits>

#include "common/base64.hpp"
#include "common/json_budget.hpp"
#include "mcp_browser/browser_shot/browser_shot.hpp"

namespace quorvy::mcp::browser_shot {

namespace {

using namespace std::chrono_literals;

constexpr std::uint64_t kMinScrollStep = 300;
constexpr int kSettleRounds = 15;
constexpr int kSettledInARow = 3;
constexpr std::size_t kReadTextLimit = 500;
constexpr std::size_t kReadElementLimit = 200;
constexpr double kPadding = 8;

// A page number as a whole unsigned 32-bit value: missing or negative is 0,
// beyond the range is held at the largest value.
std::uint32_t whole(const Json& answer, const char* key) {
    if (!answer.is_object()) return 0;
    auto it = answer.find(key);
    if (it == answer.end() || !it->is_number()) return 0;
    const double value = it->get<double>();
    if (!(value > 0)) return 0;
    if (value >= static_cast<double>(std::numeric_limits<std::uint32_t>::max()))
        return std::numeric_limits<std::uint32_t>::max();
    return static_cast<std::uint32_t>(std::floor(value));
}

std::optional<double> finite(const Json& answer, const char* key) {
    auto it = answer.find(key);
    if (it == answer.end() || !it->is_number()) return std::nullopt;
    const double value = it->get<double>();
    if (!std::isfinite(value)) return std::nullopt;
    return value;
}

std::string text_of(const Json& answer, const char* key) {
    auto it = answer.find(key);
    return it != answer.end() && it->is_string() ? it->get<std::string>() : std::string();
}

NativeError failed(std::string code, std::string message) {
    return NativeError::failed(std::move(code), std::move(message));
}

void scroll_to(Page& page, std::uint64_t y) { (void)page.eval_json(scroll_script(y)); }

// Scrolls the whole page once so lazy pictures load, then waits until the
// image and resource counts hold still; answers the page height measured after.
std::uint32_t scroll_pass(Page& page, std::uint32_t page_height, std::uint32_t inner_height) {
    const std::uint64_t step =
        std::max({kMinScrollStep, std::uint64_t{std::max<std::uint32_t>(inner_height, 1)},
                  std::uint64_t{page_height / 40}});
    for (std::uint64_t y = 0; y < page_height; y += step) {
        scroll_to(page, y);
        page.pause(90ms);
    }
    scroll_to(page, page_height);
    page.pause(150ms);
    scroll_to(page, 0);

    int in_a_row = 0;
    Json last_resources;
    for (int round = 0; round < kSettleRounds && in_a_row < kSettledInARow; ++round) {
        page.pause(200ms);
        auto settle = page.eval_json(settle_script());
        if (!settle || !settle->is_object()) {
            in_a_row = 0;
            continue;
        }
        const Json resources = settle->value("resources", Json());
        const Json waiting = settle->value("waiting", Json());
        if (!(waiting.is_number() && waiting.get<double>() == 0)) {
            in_a_row = 0;
            continue;
        }
        in_a_row = in_a_row > 0 && resources == last_resources ? in_a_row + 1 : 1;
        last_resources = resources;
    }

    if (auto again = page.eval_json(measure_script())) return std::max<std::uint32_t>(whole(*again, "h"), 1);
    return page_height;
}

// The element's box on the page, padded and clipped to the page.
struct Clip {
    std::uint32_t left, top, right, bottom;
};

std::expected<std::pair<Clip, Json>, NativeError> find_element(Page& page, ShotTarget kind, const std::string& target,
                                                                std::uint32_t width, std::uint32_t page_height) {
    auto answer = page.eval_json(element_script(kind, target));
    if (!answer) return std::unexpected(answer.error());
    const Json& a = *answer;
    if (!a.is_object() || a.value("ok", Json()) != Json(true)) {
        const std::string reason = a.is_object() ? text_of(a, "reason") : std::string();
        if (reason == "ref_ambiguous")
            return std::unexpected(failed("ref_ambiguous", "Several elements match that ref now; read the page again."));
        if (reason == "ref_not_found")
            return std::unexpected(
                failed("ref_not_found", "The element is gone; read the page again (browser_read_page)."));
        if (reason == "bad_selector")
            return std::unexpected(failed("invalid_arguments", "That CSS selector is not valid."));
        return std::unexpected(
            failed("not_found", "No element matches that selector on the page (frames are not searched)."));
    }
    const NativeError not_visible = failed("not_visible", "That element has no size on the page (hidden?).");
    const auto x = finite(a, "x"), y = finite(a, "y"), w = finite(a, "w"), h = finite(a, "h");
    if (!x || !y || !w || !h || !(*w > 0) || !(*h > 0)) return std::unexpected(not_visible);

    // Held within the page, so the casts below stay in range.
    auto within = [](double v, std::uint32_t most) { return std::clamp(v, 0.0, static_cast<double>(most)); };
    const auto left = static_cast<std::uint32_t>(within(std::floor(*x - kPadding), width));
    const auto top = static_cast<std::uint32_t>(within(std::floor(*y - kPadding), page_height));
    const auto right = static_cast<std::uint32_t>(within(std::ceil(*x + *w + kPadding), width));
    const auto bottom = static_cast<std::uint32_t>(within(std::ceil(*y + *h + kPadding), page_height));
    if (right <= left || bottom <= top) return std::unexpected(not_visible);

    Json element = Json::object();
    element["tag"] = a.value("tag", Json(""));
    element["name"] = a.value("name", Json(""));
    element["x"] = left;
    element["y"] = top;
    element["width"] = right - left;
    element["height"] = bottom - top;
    return std::pair{Clip{left, top, right, bottom}, std::move(element)};
}

// The picture of a DevTools screenshot answer ({"data": base64 JPEG}).
std::expected<Bytes, NativeError> picture_of(const std::string& answer) {
    const Json parsed = common::parse_json(answer).value_or(Json());
    if (parsed.is_object()) {
        if (auto data = parsed.find("data"); data != parsed.end() && data->is_string()) {
            if (auto bytes = common::base64::decode(data->get<std::string>())) return std::move(*bytes);
        }
    }
    return std::unexpected(failed("capture_failed", "The browser's picture could not be read."));
}

std::expected<void, NativeError> capture(Page& page, const Json& params, Shot& shot) {
    auto answer = page.cdp("Page.captureScreenshot", params.dump());
    if (!answer) return std::unexpected(failed("capture_failed", answer.error()));
    auto picture = picture_of(*answer);
    if (!picture) return std::unexpected(picture.error());
    shot.attach_parts.push_back(*picture);
    shot.images.push_back(std::move(*picture));
    return {};
}

}  // namespace

std::expected<Shot, NativeError> take_inner(Page& page, const Options& options) {
    auto measured = page.eval_json(measure_script());
    if (!measured) return std::unexpected(measured.error());
    std::uint32_t width = kDesktopWidth;
    if (options.viewport == "mobile")
        width = kMobileWidth;
    else if (options.viewport == "pane")
        width = std::clamp<std::uint32_t>(whole(*measured, "w"), 1, kMaxPaneWidth);
    std::uint32_t page_height = std::max<std::uint32_t>(whole(*measured, "h"), 1);

    if (options.full_page) page_height = scroll_pass(page, page_height, whole(*measured, "vh"));
    if (options.full_page || options.target) {
        scroll_to(page, 0);
        page.pause(80ms);
    }

    std::optional<std::uint64_t> labels;
    if (options.labels) {
        page.read_page(kReadTextLimit, kReadElementLimit);
        auto badges = page.eval_json(badge_script());
        if (!badges) return std::unexpected(badges.error());
        if (badges->is_object()) {
            const Json count = badges->value("labels", Json());
            if (count.is_number_unsigned() || (count.is_number_integer() && count.get<std::int64_t>() >= 0))
                labels = count.get<std::uint64_t>();
        }
    }

    Shot shot;
    shot.labels = labels;
    shot.viewport = options.viewport;
    shot.width = width;
    shot.page_height = page_height;

    std::uint32_t area_x = 0, area_width = width, area_top = 0, area_bottom = 0;
    if (options.target) {
        auto found = find_element(page, options.target->first, options.target->second, width, page_height);
        if (!found) return std::unexpected(found.error());
        const Clip clip = found->first;
        shot.element = std::move(found->second);
        area_x = clip.left;
        area_width = clip.right - clip.left;
        area_top = clip.top;
        area_bottom = clip.bottom;
    } else if (options.full_page) {
        if (options.from_y >= page_height)
            return std::unexpected(failed("invalid_arguments", "`from_y` " + std::to_string(options.from_y) +
                                                                   " is below the end of the page (" +
                                                                   std::to_string(page_height) + " px)."));
        area_top = options.from_y;
        area_bottom = page_height;
    } else {
        if (auto site = still_on_site(page, options); !site) return std::unexpected(site.error());
        Json params = Json::object();
        params["format"] = "jpeg";
        params["quality"] = 80;
        params["fromSurface"] = true;
        shot.tiles.push_back({whole(*measured, "sy"), std::max<std::uint32_t>(whole(*measured, "vh"), 1)});
        if (auto captured = capture(page, params, shot); !captured) return std::unexpected(captured.error());
        return shot;
    }

    std::uint64_t y = area_top;
    while (y < area_bottom && shot.tiles.size() < kMaxTiles) {
        const auto rows = static_cast<std::uint32_t>(std::min<std::uint64_t>(kTileRows, area_bottom - y));
        shot.tiles.push_back({static_cast<std::uint32_t>(y), rows});
        y += rows;
    }
    if (options.full_page && !options.target && y < area_bottom) shot.next_from_y = static_cast<std::uint32_t>(y);

    for (const TileRows& tile : shot.tiles) {
        if (auto site = still_on_site(page, options); !site) return std::unexpected(site.error());
        Json clip = Json::object();
        clip["x"] = area_x;
        clip["y"] = tile.y;
        clip["width"] = area_width;
        clip["height"] = tile.height;
        clip["scale"] = 1;
        Json params = Json::object();
        params["format"] = "jpeg";
        params["quality"] = 80;
        params["captureBeyondViewport"] = true;
        params["fromSurface"] = true;
        params["clip"] = std::move(clip);
        if (auto captured = capture(page, params, shot); !captured) return std::unexpected(captured.error());
    }
    return shot;
}

}  // namespace quorvy::mcp::browser_shot
