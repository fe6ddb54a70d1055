// The mock server's readers: the dataset the page hands over (routes,
// examples, schemas) and the requests outside clients send to the served
// routes, answered through the real routing and body generation. The input is
// the dataset's JSON, a NUL, then a request: method, target and header lines.
#include <cstdint>
#include <cstdlib>
#include <random>
#include <string>
#include <string_view>

#include "common/guarded.hpp"
#include "common/json_read.hpp"
#include "mock_server/dataset.hpp"
#include "mock_server/routing.hpp"
#include "mock_server/schema_mock.hpp"

namespace ms = quorvy::mock_server;
namespace common = quorvy::common;

namespace {

std::string_view next_line(std::string_view& text) {
    auto end = text.find('\n');
    auto line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
    return line;
}

ms::HttpRequest request_of(std::string_view text) {
    ms::HttpRequest request;
    request.method = std::string(next_line(text));
    request.target = std::string(next_line(text));
    while (!text.empty()) {
        auto line = next_line(text);
        auto colon = line.find(':');
        if (colon == std::string_view::npos) continue;
        request.headers.push_back({std::string(line.substr(0, colon)), std::string(line.substr(colon + 1))});
    }
    return request;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view input(reinterpret_cast<const char*>(data), size);
    auto split = input.find('\0');
    auto dataset_text = input.substr(0, split);
    auto request_text = split == std::string_view::npos ? std::string_view{} : input.substr(split + 1);

    auto path = ms::normalize_path(request_text);
    if (path.empty() || path.front() != '/') std::abort();

    static ms::schema_mock::Rng rng(7);
    (void)ms::schema_mock::expand_template(dataset_text, rng);

    auto value = common::parse_json(dataset_text);
    if (!value) return 0;
    auto dataset = common::FromJson<ms::MockDataset>::read(*value);
    if (!dataset) return 0;
    common::Guarded<ms::MockDataset> served(ms::normalize_dataset(std::move(*dataset)));
    (void)ms::answer_request(request_of(request_text), served);
    return 0;
}
