/*
 * Lists the saved logins that match the site in the user's active tab and types a chosen one into
 * the page. Listing reads the unencrypted index column and decrypts nothing; filling decrypts one
 * item, compares its saved site with the page's host and builds a script that carries the values.
 * The script runs in the page and answers with two flags, which become the command's result. Both
 * paths hold the vault lock while they use the database, but the fill path has released it by the
 * time it waits for the page.
 */
#include "browser/vault_fill.hpp"

#include <algorithm>
#include <future>
#include <memory>

#include <unicode/locid.h>
#include <unicode/unistr.h>

#include "browser/tabs.hpp"
#include "command/command_table.hpp"
#include "common/json_read.hpp"
#include "common/secret.hpp"
#include "common/text.hpp"
#include "framework/app_handle.hpp"
#include "sync/db/db.hpp"
#include "vault/items.hpp"
#include "vault/lock.hpp"
#include "vault/rows.hpp"
#include "vault/sync_seam.hpp"
#include "vault/wiped.hpp"
#include "vault_core/aad.hpp"
#include "vault_core/item.hpp"
#include "vault_core/matching.hpp"

namespace quorvy::browser::vault_fill {

namespace {

using Fail = std::unexpected<std::string>;
namespace matching = vault_core::matching;

// The page function: (host, user name, password) => JSON text {"user","pw"}.
constexpr std::string_view kFillPrefix = R"JS((function(H,U,P){
var no=JSON.stringify({user:false,pw:false,host:false});
try{if(String(location.hostname).toLowerCase()!==H)return no;}catch(e){return no;}
var all=[];
function walk(root){
  var els=root.querySelectorAll('*');
  for(var i=0;i<els.length;i++){
    var el=els[i];
    if(el.tagName==='INPUT')all.push(el);
    if(el.shadowRoot)walk(el.shadowRoot);
    if(el.tagName==='IFRAME'){
      try{var w=el.contentWindow;
        if(w&&String(w.location.hostname).toLowerCase()===H&&w.document)walk(w.document);}catch(e){}
    }
  }
}
walk(document);
function usable(el){
  var seen=el.offsetWidth||el.offsetHeight||el.getClientRects().length;
  if(!seen)return false;
  var view=(el.ownerDocument&&el.ownerDocument.defaultView)||window;
  if(view.getComputedStyle(el).visibility==='hidden')return false;
  return !el.readOnly&&!el.disabled;
}
function type(el){return (el.getAttribute('type')||'text').toLowerCase();}
function textLike(el){var t=type(el);return t==='text'||t==='email'||t==='tel';}
var nameRe=/user|mail|login|account|phone|identifier/i;
function nameLike(el){
  return nameRe.test((el.getAttribute('name')||'')+' '+(el.id||'')+' '+(el.getAttribute('autocomplete')||''));
}
var pw=null,cands=[];
for(var i=0;i<all.length;i++){
  var el=all[i];
  if(!usable(el))continue;
  if(!pw&&type(el)==='password'){pw=el;continue;}
  if(!pw&&textLike(el))cands.push(el);
  if(pw)break;
}
if(!pw){cands=[];for(var j=0;j<all.length;j++)if(usable(all[j])&&textLike(all[j]))cands.push(all[j]);}
var user=null;
if(pw){
  var pool=cands;
  if(pw.form){var same=cands.filter(function(c){return c.form===pw.form;});if(same.length)pool=same;}
  for(var k=pool.length-1;k>=0;k--)if(nameLike(pool[k])){user=pool[k];break;}
  if(!user&&pool.length)user=pool[pool.length-1];
}else{
  user=cands.find(function(c){return /username|email/i.test(c.getAttribute('autocomplete')||'');})||
       cands.find(nameLike)||cands.find(function(c){return type(c)==='email';})||cands[0]||null;
}
function put(el,v){
  if(!el||v===null)return false;
  el.focus();
  var proto=Object.getPrototypeOf(el);
  var d=Object.getOwnPropertyDescriptor(proto,'value')||
        Object.getOwnPropertyDescriptor((el.ownerDocument.defaultView||window).HTMLInputElement.prototype,'value');
  d.set.call(el,v);
  var ev;
  try{ev=new InputEvent('input',{bubbles:true,composed:true,inputType:'insertText',data:v});}
  catch(e){ev=new Event('input',{bubbles:true,composed:true});}
  el.dispatchEvent(ev);
  el.dispatchEvent(new Event('change',{bubbles:true,composed:true}));
  return true;
}
var u=put(user,U);
var p=put(pw,P);
if(p)pw.blur();
return JSON.stringify({user:u,pw:p});
})()JS";

// JSON quoting makes the value a JavaScript literal, so a quote or backslash in a password stays
// inside its string. An absent value becomes null, which the page function's put skips without
// touching the field.
std::string literal(const std::optional<std::string>& v) { return v ? Json(*v).dump() : std::string("null"); }

// A missing key, a value that is no string and an empty string all count as absent, so an empty
// saved user name does not clear what the page already shows.
std::optional<std::string> nonempty(const Json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_string() || it->get_ref<const std::string&>().empty()) return std::nullopt;
  return it->get<std::string>();
}

// Unicode lower case of a name, for sorting.
std::string lowered(std::string_view name);

// One password item as read from the table; idx is null when the column is null or holds text that
// is not JSON.
struct Row {
  std::string id;
  std::string name;
  Json idx;
};

}  // namespace

Json PageLogin::to_json() const {
  Json j = Json::object();
  j["id"] = id;
  j["name"] = name;
  j["username"] = username ? Json(*username) : Json(nullptr);
  return j;
}

std::optional<std::string> page_host(framework::AppHandle& app) {
  auto view = active_view(app);
  if (!view) return std::nullopt;
  auto u = url::parse(view->url());
  // Hosts are matched only for web pages, so about:blank and other schemes give none.
  if (!u || (u->scheme != "http" && u->scheme != "https") || !u->host || u->host->empty()) return std::nullopt;
  return common::ascii_lower(*u->host);
}

std::expected<std::optional<std::vector<PageLogin>>, std::string> logins_for_host(framework::AppHandle& app,
                                                                                  vault::SharedVault& shared,
                                                                                  std::string_view host) {
  auto guard = vault::lock_state(shared);
  if (!guard) return Fail(guard.error());
  // An empty optional means locked; an unlocked vault without matches gives an empty list instead.
  if (!(**guard).unlocked()) return std::optional<std::vector<PageLogin>>();
  auto* db = app.try_state<sync::SyncDb>();
  if (!db) return Fail("sync db unavailable (failed to open or locked)");
  auto rows = db->with_conn([](vault::Connection& conn) -> std::expected<std::vector<Row>, std::string> {
    auto st = sync::Statement::prepare(
        conn, "SELECT id, name, idx FROM vault_items WHERE workspace_id = ?1 AND deleted = 0 AND item_type = 'password'");
    if (!st) return Fail(st.error());
    const auto scope = vault::scope_of(conn);
    if (auto b = st->bind(1, std::string_view(scope)); !b) return Fail(b.error());
    std::vector<Row> out;
    while (true) {
      auto more = st->step();
      if (!more) return Fail(more.error());
      if (!*more) break;
      Json idx = nullptr;
      // Parsing with exceptions off marks bad text as discarded, so one broken index costs that
      // row and not the whole list.
      if (!st->column_is_null(2)) idx = Json::parse(st->column_text(2), nullptr, false);
      if (idx.is_discarded()) idx = nullptr;
      out.push_back({st->column_text(0), st->column_text(1), std::move(idx)});
    }
    return out;
  });
  if (!rows) return Fail(rows.error());
  std::vector<PageLogin> logins;
  for (auto& r : *rows) {
    // A row needs an index object with a text urlHost on the page's site to be listed; a missing
    // user name does not exclude it.
    if (!r.idx.is_object()) continue;
    auto saved = r.idx.find("urlHost");
    if (saved == r.idx.end() || !saved->is_string() || !matching::same_site(saved->get<std::string>(), host)) continue;
    auto user = r.idx.find("username");
    logins.push_back({r.id, r.name, user != r.idx.end() && user->is_string() ? std::optional(user->get<std::string>())
                                                                              : std::nullopt});
  }
  // The lower-case key is computed once per login. With it "apple" sorts before "Banana", which
  // plain byte order would reverse, and the stable sort keeps query order among equal names.
  std::vector<std::pair<std::string, PageLogin>> keyed;
  for (auto& l : logins) keyed.emplace_back(lowered(l.name), std::move(l));
  std::ranges::stable_sort(keyed, {}, &std::pair<std::string, PageLogin>::first);
  std::vector<PageLogin> out;
  for (auto& [k, l] : keyed) out.push_back(std::move(l));
  return std::optional(std::move(out));
}

std::expected<std::string, std::string> fill_script_for(framework::AppHandle& app, vault::SharedVault& shared,
                                                        std::string_view item_id, std::string_view host) {
  auto guard = vault::lock_state(shared);
  if (!guard) return Fail(guard.error());
  vault::VaultState& state = **guard;
  state.touch();  // a fill attempt postpones the idle lock, locked or not
  // Listing answers a locked vault with an empty optional, while a fill reports it as an error.
  if (!state.dek) return Fail(std::string(vault::kVaultLocked));
  const common::SecretBytes key(state.dek->bytes());
  auto* db = app.try_state<sync::SyncDb>();
  if (!db) return Fail("sync db unavailable (failed to open or locked)");
  return db->with_conn([&](vault::Connection& conn) -> std::expected<std::string, std::string> {
    const auto scope = vault::scope_of(conn);
    auto meta = vault::get_vault_meta(conn, scope);
    if (!meta) return Fail(meta.error());
    // Without a vault record in this scope there is nothing to decrypt with, which is reported
    // like a locked vault.
    if (!*meta) return Fail(std::string(vault::kVaultLocked));
    auto row = vault::get_item_row(conn, scope, item_id);
    if (!row) return Fail(row.error());
    // An unknown id, a deleted row, another item type and a row without its ciphertext all give
    // the same message.
    if (!*row || (*row)->deleted || (*row)->item_type != "password" || !(*row)->nonce || !(*row)->data)
      return Fail(std::string(kNotInVault));
    // Built from the vault id and the row id, so the decryption is tied to this item in this
    // vault.
    auto aad = vault_core::aad::item_aad((*meta)->vault_id, (*row)->id);
    if (!aad) return Fail(aad.error());
    auto data = vault_core::item::decrypt_blob(key.span(), *aad, *(*row)->nonce, *(*row)->data);
    if (!data) return Fail(data.error());
    // The site is taken from the decrypted item and not from the index the list was made with, so
    // a stale index cannot send a password to the wrong site.
    auto url = nonempty(*data, "url");
    auto saved = url ? vault::lenient_host(*url) : std::nullopt;
    if (!saved) {
      vault::wipe_json_texts(*data);
      return Fail(std::string(kNoWebsite));
    }
    // Checked before the user name and password are even read out of the item; each early exit
    // wipes the decrypted document first.
    if (!matching::same_site(*saved, host)) {
      vault::wipe_json_texts(*data);
      return Fail(std::string(kOtherSite));
    }
    auto user = nonempty(*data, "username");
    auto password = nonempty(*data, "password");
    auto script = fill_script(host, user, password);
    // Comes after fill_script, which still needs both values. The returned script carries them
    // from here on.
    vault::Wiped wiped({user ? &*user : nullptr, password ? &*password : nullptr});
    vault::wipe_json_texts(*data);
    return script;
  });
}

std::string fill_script(std::string_view host, const std::optional<std::string>& user,
                        const std::optional<std::string>& password) {
  std::string u = literal(user), p = literal(password);
  std::string out(kFillPrefix);
  // The prefix ends with the opening parenthesis of the call, so this supplies the arguments and
  // closes it: host example.com, user ann and no password give ("example.com","ann",null). The
  // host must be lower case, since the page function compares it with its own lower-cased host
  // name.
  out += Json(std::string(host)).dump() + "," + u + "," + p + ")";
  // These two literals hold the values in clear text; the finished script is wiped by run_fill.
  common::wipe(u.data(), u.size());
  common::wipe(p.data(), p.size());
  return out;
}

std::optional<Filled> parse_filled(std::string_view text) {
  // Two flags and their names: a page that answers more did not answer.
  constexpr common::JsonBudget kFilledBudget{.values = 64, .text_bytes = 4096};
  // The page function returns JSON text and the engine reports that string as JSON again, so two
  // parses are needed: the first must give a string, the second an object.
  auto outer = common::parse_json(text, kFilledBudget);
  if (!outer || !outer->is_string()) return std::nullopt;
  auto read = common::parse_json(outer->get_ref<const std::string&>(), kFilledBudget);
  if (!read || !read->is_object()) return std::nullopt;
  const Json& inner = *read;
  // A missing or non-boolean flag counts as not filled.
  auto flag = [&](const char* key) {
    auto it = inner.find(key);
    return it != inner.end() && it->is_boolean() && it->get<bool>();
  };
  return Filled{flag("user"), flag("pw")};
}

std::expected<Filled, std::string> run_fill(framework::Webview& view, std::string script,
                                            std::chrono::milliseconds wait) {
  // Shared with the callback, which may run after the wait has timed out and this frame is gone.
  auto promise = std::make_shared<std::promise<std::expected<std::string, std::string>>>();
  auto future = promise->get_future();
  // A second set_value on the same promise would throw, so any answer after the first is dropped.
  auto once = std::make_shared<std::once_flag>();
  view.eval(script, [promise, once](std::expected<std::string, std::string> result) {
    std::call_once(*once, [&] { promise->set_value(std::move(result)); });
  });
  // The script contains the password, so this string is overwritten before the wait, which can
  // last up to ten seconds by default.
  common::wipe(script.data(), script.size());
  if (future.wait_for(wait) != std::future_status::ready) return Fail(std::string(kNoAnswerLoading));
  auto result = future.get();
  if (!result) return Fail(result.error());
  auto filled = parse_filled(*result);
  if (!filled) return Fail(std::string(kNoAnswer));
  // Also the outcome when the page has moved to another host, because the page function then
  // answers false for both.
  if (!filled->user && !filled->pw) return Fail(std::string(kNoField));
  return *filled;
}

namespace {

// The root locale keeps the order independent of the system language; Turkish rules, for example,
// would lower "I" to a dotless letter.
std::string lowered(std::string_view name) {
  std::string out;
  icu::UnicodeString::fromUTF8(icu::StringPiece(name.data(), static_cast<int32_t>(name.size())))
      .toLower(icu::Locale::getRoot())
      .toUTF8String(out);
  return out;
}

std::expected<Json, std::string> browser_vault_logins(framework::AppHandle* app) {
  Json out = Json::object();
  out["locked"] = false;
  out["logins"] = Json::array();
  auto host = page_host(*app);
  // No web page is not an error here: the answer is unlocked with an empty list, even if the vault
  // is locked.
  if (!host) return out;
  vault::SharedVault* shared = vault::vault_of(*app);
  if (!shared) return Fail("the vault is not available");
  auto list = logins_for_host(*app, *shared, *host);
  if (!list) return Fail(list.error());
  if (!*list) {
    out["locked"] = true;
    return out;
  }
  for (const auto& l : **list) out["logins"].push_back(l.to_json());
  return out;
}

std::expected<Json, std::string> browser_vault_fill(framework::AppHandle* app, std::string id) {
  // The host is read before the view is fetched, and the tab may navigate in between or later. The
  // script carries this host and does nothing on a page with another one.
  auto host = page_host(*app);
  if (!host) return Fail(std::string(kOpenAPage));
  auto view = active_view(*app);
  if (!view) return Fail(std::string(kNotOpen));
  vault::SharedVault* shared = vault::vault_of(*app);
  if (!shared) return Fail("the vault is not available");
  auto script = fill_script_for(*app, *shared, id, *host);
  if (!script) return Fail(script.error());
  auto filled = run_fill(*view, std::move(*script));
  if (!filled) return Fail(filled.error());
  Json out = Json::object();
  out["username"] = filled->user;
  out["password"] = filled->pw;
  return out;
}

}  // namespace

void register_commands(command::CommandTable& table) {
  // The names in braces follow the order of the handler's parameters.
  table.bind_fn("browser_vault_logins", &browser_vault_logins, {"app"});
  table.bind_fn("browser_vault_fill", &browser_vault_fill, {"app", "id"});
}

}  // namespace quorvy::browser::vault_fill
