/*
 * Turns each failure into a stable code, a readable message and a retry decision, all chosen by
 * the error's kind. Errors also pass through I/O layers: wrap_io packs a transfer error inside an
 * I/O error, and from_io takes it out again with its kind and status intact, so the retry decision
 * survives the trip.
 */
#include "team_files/transfer/error.hpp"

#include <system_error>

namespace quorvy::team_files::transfer::error {

// An Api error passes the server's own code through, and Storage builds the status in, so 503
// gives "storage_503".
std::string TransferError::code() const {
    switch (kind) {
        case Kind::Api: return text;
        case Kind::NotFound: return "not_found";
        case Kind::Conflict: return "conflict";
        case Kind::UploadLost: return "upload_lost";
        case Kind::CompleteOutcomeUnknown: return "complete_outcome_unknown";
        case Kind::Storage: return "storage_" + std::to_string(status);
        case Kind::Network: return "network";
        case Kind::Crypto: return "integrity";
        case Kind::Io: return "io";
        case Kind::Cancelled: return "cancelled";
        case Kind::SourceChanged: return "source_changed";
        case Kind::KeyReused: return "key_reused";
        case Kind::Protocol: return "protocol";
    }
    // Reached only if kind holds a value outside the enumerators, as each of them returns above.
    return {};
}

// For CompleteOutcomeUnknown, text holds the upload id, so it is left out of the message.
std::string TransferError::message() const {
    switch (kind) {
        case Kind::Api: return "team storage refused (" + std::to_string(status) + " " + text + ")";
        case Kind::NotFound: return "this file or folder is not available to you";
        case Kind::Conflict: return "someone saved a newer version first";
        case Kind::UploadLost: return "the upload was lost by storage; start it again";
        case Kind::CompleteOutcomeUnknown: return "the upload may have finished; refresh to see";
        case Kind::Storage: return "file storage answered " + std::to_string(status);
        case Kind::Network: return "team storage unreachable: " + text;
        case Kind::Crypto: return crypto ? crypto->message() : std::string();
        case Kind::Io: return "file error: " + text;
        case Kind::Cancelled: return "transfer cancelled";
        case Kind::SourceChanged: return "the file changed while it was uploading";
        case Kind::KeyReused: return "the server reused a file key; upload refused";
        case Kind::Protocol: return "unexpected answer from team storage: " + text;
    }
    return {};
}

// The status alone does not decide for Api: a 503 is transient unless its code is
// "storage_unconfigured", and a 429 only with "rate_limited". Storage answers carry no code, so
// 408, 429 and 500 upwards all count.
bool TransferError::is_transient() const {
    switch (kind) {
        case Kind::Api: return (status >= 500 && text != "storage_unconfigured") || (status == 429 && text == "rate_limited");
        case Kind::Storage: return status >= 500 || status == 408 || status == 429;
        case Kind::Network: return true;
        default: return false;
    }
}

TransferError TransferError::from_crypto(crypto::CryptoError e) {
    if (e.kind == crypto::CryptoError::Kind::Io) return from_io(e.io);
    TransferError out = make(Kind::Crypto);
    out.crypto = std::move(e);
    return out;
}

// Calls back and forth with from_crypto until the innermost error is reached, so a cancellation
// nested in a crypto Io error still comes out as Cancelled.
TransferError TransferError::from_io(const crypto::IoError& e) {
    if (const auto* t = e.inner_as<TransferError>()) return *t;
    if (const auto* c = e.inner_as<crypto::CryptoError>()) return from_crypto(*c);
    return io(e.text);
}

TransferError TransferError::from_errno(int err) { return io(std::generic_category().message(err)); }

// Cuts out every occurrence of url: "get abc failed" with url "abc" gives "get  failed". An empty
// url skips the loop, since it would match at 0 forever without consuming anything.
TransferError from_http_error(std::string_view description, std::string_view url) {
    std::string text;
    while (!url.empty()) {
        const auto at = description.find(url);
        if (at == std::string_view::npos) break;
        text.append(description.substr(0, at));
        description.remove_prefix(at + url.size());
    }
    text.append(description);
    return TransferError::network(std::move(text));
}

// The message is taken first because the next line moves e away.
crypto::IoError wrap_io(TransferError e) {
    std::string text = e.message();
    return crypto::IoError::wrapping(std::move(text), std::move(e));
}

}  // namespace quorvy::team_files::transfer::error
