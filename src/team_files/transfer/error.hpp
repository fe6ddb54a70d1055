#pragma once
// The one error of team-file transfers and team storage calls: a stable code
// for the front end, a short message and the transient/permanent split that
// decides whether a call is tried again.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "team_files/crypto.hpp"

namespace quorvy::team_files::transfer::error {

struct TransferError {
    enum class Kind {
        Api,
        NotFound,
        Conflict,
        UploadLost,
        CompleteOutcomeUnknown,
        Storage,
        Network,
        Crypto,
        Io,
        Cancelled,
        SourceChanged,
        KeyReused,
        Protocol,
    };
    Kind kind = Kind::Cancelled;
    std::uint16_t status = 0;  // Api, Storage
    // Api: the server's code; Network, Protocol, Io: the text;
    // CompleteOutcomeUnknown: the upload id.
    std::string text;
    std::optional<std::string> current_version_id;  // Conflict
    std::optional<std::string> upload_id;           // Conflict
    std::optional<crypto::CryptoError> crypto;      // Crypto

    std::string code() const;
    std::string message() const;
    bool is_transient() const;

    static TransferError make(Kind kind, std::uint16_t status = 0, std::string text = {}) {
        TransferError e;
        e.kind = kind;
        e.status = status;
        e.text = std::move(text);
        return e;
    }
    static TransferError api(std::uint16_t status, std::string code) { return make(Kind::Api, status, std::move(code)); }
    static TransferError storage(std::uint16_t status) { return make(Kind::Storage, status); }
    static TransferError network(std::string text) { return make(Kind::Network, 0, std::move(text)); }
    static TransferError protocol(std::string text) { return make(Kind::Protocol, 0, std::move(text)); }
    static TransferError io(std::string text) { return make(Kind::Io, 0, std::move(text)); }
    static TransferError of(Kind kind) { return make(kind); }
    static TransferError conflict(std::optional<std::string> current, std::optional<std::string> upload) {
        TransferError e = make(Kind::Conflict);
        e.current_version_id = std::move(current);
        e.upload_id = std::move(upload);
        return e;
    }
    static TransferError outcome_unknown(std::string upload_id) {
        return make(Kind::CompleteOutcomeUnknown, 0, std::move(upload_id));
    }
    // Integrity failures; an Io crypto error goes through from_io instead.
    static TransferError from_crypto(crypto::CryptoError e);
    // A transfer or crypto error that a writer carried comes back out; any
    // other I/O error is Io.
    static TransferError from_io(const crypto::IoError& e);
    static TransferError from_errno(int err);
};

// The HTTP client's description of a failure, without the request's address.
TransferError from_http_error(std::string_view description, std::string_view url);

// An I/O error that carries this transfer error, for writers that fail with it.
crypto::IoError wrap_io(TransferError e);

}  // namespace quorvy::team_files::transfer::error

namespace quorvy::team_files::transfer {
using error::TransferError;
}
