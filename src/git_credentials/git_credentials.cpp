// Credentials from a token or a personal vault item.
#include "git_credentials/git_credentials.hpp"

#include "common/secret.hpp"
#include "common/text.hpp"
#include "vault/secret_reads.hpp"
#include "vault/wiped.hpp"

namespace quorvy::git_credentials {

// Turns a token or a personal vault item into the credentials of a git operation and holds the
// secrets in a text type that wipes itself. For a vault item, the decrypted payload is read first,
// the item's kind then decides between password and key, and the payload is wiped once the result
// has its own copies. Blank fields count as missing throughout, which triggers the defaults and
// refusals.
SecretText& SecretText::operator=(const SecretText& other) {
    if (this != &other) {
        // The old text is overwritten first, because the assignment may free or partly reuse its
        // buffer and leave old characters in memory.
        wipe();
        text_ = other.text_;
    }
    return *this;
}

SecretText& SecretText::operator=(SecretText&& other) noexcept {
    if (this != &other) {
        wipe();
        text_ = std::move(other.text_);
        other.wipe();
    }
    return *this;
}

void SecretText::wipe() {
    // Has to come before clear, which sets the length to zero without erasing the characters.
    common::wipe(text_.data(), text_.size());
    text_.clear();
}

std::optional<std::string> s(const Json& object, std::string_view key) {
    if (!object.is_object()) return std::nullopt;
    auto it = object.find(key);
    if (it == object.end() || !it->is_string()) return std::nullopt;
    const auto& text = it->get_ref<const std::string&>();
    if (common::trim_unicode_space(text).empty()) return std::nullopt;
    return text;
}

std::expected<GitAuth, std::string> auth_from_item(std::string_view kind, const Json& payload) {
    if (kind == "password") {
        auto password = s(payload, "password");
        if (!password) return std::unexpected(std::string(kNoPassword));
        return UserPass{s(payload, "username").value_or("git"), SecretText(std::move(*password))};
    }
    if (kind == "sftp") {
        std::string user = s(payload, "username").value_or("git");
        // A key wins over a password when the item has both; the password is looked at just when
        // the key is missing or blank.
        if (auto key = s(payload, "privateKey")) {
            SshKey out{std::move(user), SecretText(std::move(*key)), std::nullopt};
            if (auto pass = s(payload, "passphrase")) out.passphrase = SecretText(std::move(*pass));
            return out;
        }
        auto password = s(payload, "password");
        if (!password) return std::unexpected(std::string(kNoKeyOrPassword));
        return UserPass{std::move(user), SecretText(std::move(*password))};
    }
    return std::unexpected("a " + std::string(kind) +
                           " Vault item cannot sign in to git \u2014 use a Password or an SFTP/SSH key item");
}

std::expected<GitAuth, std::string> auth_from_vault(framework::AppHandle& app, std::string_view id) {
    if (id.starts_with("team:")) return std::unexpected(std::string(kTeamItem));
    auto item = vault::read::decrypt_personal_item(app, id);
    if (!item) return std::unexpected(item.error());
    auto out = auth_from_item(item->item_type, item->data);
    // Runs before the result is returned, so the payload is wiped for a refused item as well.
    vault::wipe_json_texts(item->data);
    return out;
}

GitAuth auth_from_token(const std::optional<std::string>& token, const std::optional<std::string>& username) {
    if (!token || token->empty()) return None{};
    std::string user = username && !common::trim_unicode_space(*username).empty() ? *username : "x-access-token";
    return UserPass{std::move(user), SecretText(*token)};
}

}  // namespace quorvy::git_credentials
