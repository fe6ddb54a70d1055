#include "browser/passkey.hpp"

#include "browser/browser.hpp"
#include "browser/passkey_params.hpp"
#include "browser/tabs.hpp"
#include "browser_url/whatwg_url.hpp"
#include "command/command_table.hpp"
#include "common/log.hpp"
#include "framework/app_handle.hpp"
#include "vault/lock.hpp"
#include "vault/passkey_authn.hpp"

namespace quorvy::browser::passkey {

namespace {

using Fail = std::unexpected<std::string>;
auto log() { return common::logger("quorvy::browser::passkey"); }

Json opt(const std::optional<std::string>& v) { return v ? Json(*v) : Json(nullptr); }

Json ok_answer(Json credential) {
  Json a = Json::object();
  a["status"] = "ok";
  a["credential"] = std::move(credential);
  return a;
}

Json fallback_answer() { return Json{{"status", "fallback"}}; }

void emit(framework::AppHandle& app, std::string_view event, const Json& payload) {
  try {
    app.emit(std::string(event), payload);
  } catch (...) {
    // A failed emit is not the answer's business.
  }
}

void put_back(std::uint64_t id, Pending p) {
  auto lock = pending_lock();
  pending_entries().insert_or_assign(id, std::move(p));
}

std::string host_of(std::string_view origin) {
  auto u = url::parse(origin);
  return u && u->host ? *u->host : std::string();
}

}  // namespace

std::unique_lock<std::mutex> pending_lock() {
  static Table* table = new Table;
  return std::unique_lock(table->mutex);
}

std::map<std::uint64_t, Pending>& pending_entries() {
  static auto* entries = new std::map<std::uint64_t, Pending>;
  return *entries;
}

Json candidate(const ceremony::Candidate& c) {
  Json j = Json::object();
  j["itemId"] = c.item_id;
  j["itemName"] = c.item_name;
  j["userName"] = opt(c.user_name);
  j["credentialId"] = opt(c.credential_id);
  j["passkeyName"] = opt(c.passkey_name);
  j["score"] = c.score;
  j["preselect"] = c.preselect;
  if (c.replaces) {
    Json r = Json::object();
    r["credentialId"] = c.replaces->credential_id;
    r["passkeyName"] = c.replaces->passkey_name.value_or("");
    r["userName"] = c.replaces->user_name.value_or("");
    j["replaces"] = std::move(r);
  } else {
    j["replaces"] = nullptr;
  }
  return j;
}

Json prompt(std::uint64_t id, const Pending& p) {
  Json j = Json::object();
  j["id"] = id;
  j["kind"] = p.kind;
  j["origin"] = p.origin;
  j["host"] = host_of(p.origin);
  j["locked"] = !p.prepared.has_value();
  auto list = [](const std::vector<ceremony::Candidate>& cs) {
    Json a = Json::array();
    for (const auto& c : cs) a.push_back(candidate(c));
    return a;
  };
  if (!p.prepared) {
    auto rp = p.request.find("rpId");
    j["rpId"] = rp != p.request.end() && rp->is_string() ? Json(*rp) : j["host"];
    std::string user;
    if (auto u = p.request.find("user"); u != p.request.end() && u->is_object())
      if (auto n = u->find("name"); n != u->end() && n->is_string()) user = n->get<std::string>();
    j["userName"] = user;
  } else if (auto* a = std::get_if<std::unique_ptr<ceremony::AssertPrepared>>(&p.prepared->ceremony)) {
    j["rpId"] = (*a)->rp_id;
    j["candidates"] = list((*a)->candidates);
  } else {
    const auto& c = *std::get<std::unique_ptr<ceremony::CreatePrepared>>(p.prepared->ceremony);
    j["rpId"] = c.rp_id;
    j["rpName"] = c.rp_name;
    j["userName"] = c.user_name.empty() ? c.user_display_name : c.user_name;
    j["candidates"] = list(c.candidates);
  }
  return j;
}

std::string_view dom_error_name(std::string_view code) {
  if (code == "invalid_input") return "TypeError";
  if (code == "invalid_origin" || code == "rpid_not_allowed" || code == "cross_origin_refused") return "SecurityError";
  if (code == "unsupported_algorithm") return "NotSupportedError";
  if (code == "excluded") return "InvalidStateError";
  return "NotAllowedError";
}

Json error_answer(std::string_view name) {
  Json a = Json::object();
  a["status"] = "error";
  a["name"] = name;
  return a;
}

void answer_checked(framework::AppHandle& app, const Pending& p, const Json& answer) {
  if (!p.label.starts_with(tabs::kLabelPrefix)) return;
  auto view = view_of(app, std::string_view(p.label).substr(tabs::kLabelPrefix.size()));
  if (!view) return;
  auto origin = params::origin_of(view->url());
  if (!origin || *origin != p.origin) {
    log()->info("browser passkey: the tab left {} \u2014 answer dropped", p.origin);
    return;
  }
  view->eval("window.__quorvyPk&&window.__quorvyPk(" + std::to_string(p.seq) + "," + answer.dump() + ")");
}

std::expected<void, std::string> respond(framework::AppHandle& app, std::uint64_t id, const Respond& answer) {
  std::optional<Pending> taken;
  {
    auto lock = pending_lock();
    auto& entries = pending_entries();
    if (auto it = entries.find(id); it != entries.end()) {
      taken = std::move(it->second);
      entries.erase(it);
    }
  }
  if (!taken) return Fail(std::string(kNoLongerWaiting));
  Pending& p = *taken;
  const auto& action = answer.action;
  if (action == "deny") {
    answer_checked(app, p, error_answer("NotAllowedError"));
    return {};
  }
  if (action == "native") {
    answer_checked(app, p, fallback_answer());
    return {};
  }
  if (action == "retry") {
    std::optional<sign::Prepared> fresh;
    vault::SharedVault* shared = vault::vault_of(app);
    if (shared && vault::passkey_unlocked(*shared)) {
      vault::VaultReader reader(app, *shared);
      sign::SystemClock clock;
      ceremony::Result<sign::Prepared> made = std::unexpected(ceremony::CeremonyError::Kind::invalid_input);
      if (p.kind == "create") {
        if (auto r = params::create_request(p.request, p.origin))
          if (auto c = ceremony::prepare_create(*r, reader, clock, false, id); c)
            made = sign::Prepared::create(std::move(*c));
          else
            made = std::unexpected(c.error());
      } else {
        if (auto r = params::assert_request(p.request, p.origin))
          if (auto a = ceremony::prepare_assert(*r, reader, clock, false, id); a)
            made = sign::Prepared::assert_(std::move(*a));
          else
            made = std::unexpected(a.error());
      }
      if (!made) {
        const auto code = made.error().code();
        answer_checked(app, p, code == "no_credentials" ? fallback_answer() : error_answer(dom_error_name(code)));
        return {};
      }
      fresh = std::move(*made);
    }
    p.prepared = std::move(fresh);
    emit(app, kRequestEvent, prompt(id, p));
    put_back(id, std::move(p));
    return {};
  }
  if (action == "approve") {
    if (!p.prepared) {
      put_back(id, std::move(p));
      return Fail(std::string(vault::kVaultLocked));
    }
    sign::Prepared prepared = std::move(*p.prepared);
    p.prepared.reset();
    auto credential = sign::approve(
        app, std::move(prepared),
        {answer.item_id, answer.new_item_name, answer.credential_id, answer.acknowledged_replacement});
    if (credential) {
      answer_checked(app, p, ok_answer(std::move(*credential)));
      if (p.conditional) emit(app, kWaitingEvent, Json::object());
      return {};
    }
    const std::string code(credential.error().code());
    log()->warn("browser passkey: {} failed: {}", p.kind, code);
    answer_checked(app, p, error_answer(dom_error_name(code)));
    if (p.conditional) emit(app, kWaitingEvent, Json::object());
    return Fail(code);
  }
  put_back(id, std::move(p));
  return Fail(std::string(kUnknownAnswer) + action);
}

Json waiting(framework::AppHandle&) {
  Json out = Json::array();
  auto tab = tabs::active_tab();
  if (!tab) return out;
  const auto label = tabs::label_of(*tab);
  auto lock = pending_lock();
  for (const auto& [id, p] : pending_entries()) {
    if (p.label != label || !p.conditional || !p.prepared) continue;
    auto* a = std::get_if<std::unique_ptr<ceremony::AssertPrepared>>(&p.prepared->ceremony);
    if (!a) continue;
    for (const auto& c : (*a)->candidates) {
      Json j = candidate(c);
      j["requestId"] = id;
      out.push_back(std::move(j));
    }
  }
  return out;
}

namespace {

Json browser_passkey_waiting(framework::AppHandle* app) { return waiting(*app); }

std::expected<void, std::string> browser_passkey_respond(framework::AppHandle* app, std::uint64_t id,
                                                         Respond answer) {
  try {
    return respond(*app, id, answer);
  } catch (const std::exception& e) {
    return Fail(e.what());
  }
}

}  // namespace

void register_commands(command::CommandTable& table) {
  table.bind_fn("browser_passkey_waiting", &browser_passkey_waiting, {"app"});
  table.bind_fn("browser_passkey_respond", &browser_passkey_respond, {"app", "id", "answer"});
}

}  // namespace quorvy::browser::passkey

namespace quorvy::common {

Result<browser::passkey::Respond> FromJson<browser::passkey::Respond>::read(const Json& v) {
  if (!v.is_object()) return std::unexpected(invalid_type(v, expecting));
  browser::passkey::Respond r;
  if (auto ok = read_fields(v, field_into("action", r.action), field_into("itemId", r.item_id),
                            field_into("newItemName", r.new_item_name), field_into("credentialId", r.credential_id),
                            field_into("acknowledgedReplacement", r.acknowledged_replacement));
      !ok)
    return std::unexpected(ok.error());
  return r;
}

}  // namespace quorvy::common
