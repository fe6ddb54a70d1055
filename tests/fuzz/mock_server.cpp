// The mock server's readers: the dataset the page hands over (routes,
// examples, schemas) and the requests outside clients send to the served
// routes, read by the server's own request reader and answered through the
// real routing and body generation. The input is the dataset's JSON, a NUL,
// then the request's bytes as a client sends them.
#include <cstdint>
#include <cstdlib>
#include <random>
#include <string>
#include <string_view>

#include "common/guarded.hpp"
#include "common/json_read.hpp"
#include "mock_server/dataset.hpp"
#include "mock_server/http_server.hpp"
#include "mock_server/routing.hpp"
#include "mock_server/schema_mock.hpp"

namespace ms = quorvy::mock_server;
namespace common = quorvy::common;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view input(reinterpret_cast<const char*>(data), size);
    auto split = input.find('\0');
    auto dataset_text = input.substr(0, split);
    auto request_text = split == std::string_view::npos ? std::string_view{} : input.substr(split + 1);

    const auto request = ms::read_request(request_text);
    if (request) {
        auto path = ms::normalize_path(request->target);
        if (path.empty() || path.front() != '/') std::abort();
        // The routes' matcher agrees with the normalised path it stands for.
        if (!ms::normalizes_to(request->target, path)) std::abort();
        if (ms::normalizes_to(request->target, path + "x")) std::abort();
    }

    static ms::schema_mock::Rng rng(7);
    (void)ms::schema_mock::expand_template(dataset_text, rng);

    auto value = common::parse_json(dataset_text);
    if (!value) return 0;
    auto dataset = common::FromJson<ms::MockDataset>::read(*value);
    if (!dataset) return 0;
    common::Guarded<ms::MockDataset> served(ms::normalize_dataset(std::move(*dataset)));
    if (request) (void)ms::answer_request(*request, served);
    return 0;
}
