#pragma once
// A tiny HTTP/1.1 server on 127.0.0.1 (a free port) for GUI tests and the
// round-trip benchmark: keep-alive, Content-Length bodies, one thread per
// connection. Stopped and joined by its destructor.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace quorvy::test {

struct HttpRequest {
    std::string method;
    std::string path;
    std::map<std::string, std::string> headers;  // names in lower case
    std::string body;
};

struct HttpResponse {
    int status = 200;
    std::string content_type = "text/plain";
    std::string body;
    std::vector<std::pair<std::string, std::string>> headers;
};

class LocalHttpServer {
public:
    using Handler = std::function<HttpResponse(const HttpRequest&)>;
    explicit LocalHttpServer(Handler handler);
    ~LocalHttpServer();
    LocalHttpServer(const LocalHttpServer&) = delete;
    LocalHttpServer& operator=(const LocalHttpServer&) = delete;

    std::uint16_t port() const;
    std::string origin() const;  // http://127.0.0.1:<port>

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace quorvy::test
