#pragma once
// One device of user "u1" on the headless backend: its own account database,
// the signed-in session of the stand-in sync service, the vault unlocked with
// the shared key, and the events it heard. Enrolled, the vault sits in
// "vault:u1"; otherwise in "vault:local", protected and marked migrated.
#include <mutex>
#include <thread>

#include "framework/framework.hpp"
#include "framework/headless/headless_backend.hpp"
#include "framework/state.hpp"
#include "standins/sync_service/standin.hpp"
#include "chain.hpp"
#include "vault/items.hpp"
#include "sync/engine/cloud_target.hpp"
#include "sync/engine/engine_cycle.hpp"
#include "sync/engine/engine_tasks.hpp"

namespace quorvy::vault_sync::test {

// The backend has no window to fill, so the application gets an asset source that finds nothing.
class NoAssets final : public framework::AssetSource {
public:
    std::optional<std::string> get(std::string_view) const override { return std::nullopt; }
    std::vector<std::pair<std::string_view, std::string_view>> entries() const override { return {}; }
    std::vector<std::string> hashes(std::string_view) const override { return {}; }
};

// Waits until the wall clock has moved on, so two edits never share a stamp.
inline void next_millisecond() {
    // Returns at the earliest two milliseconds after the start: from 1000 it waits for 1002.
    // Merging goes by update times, so two edits with equal stamps would have no clear later one.
    const auto start = vault::now_unix_millis();
    while (vault::now_unix_millis() <= start + 1) std::this_thread::yield();
}

class Device {
public:
    Device(const quorvy::testing::SyncStandIn& service, const std::string& token, const std::string& client,
           bool drain_in_cycle, bool enrolled = true) {
        // The service has to know the token and its user before the sign-in further down uses it.
        service.token(token, "u1");
        auto backend = std::make_unique<framework::headless::HeadlessBackend>(
            [this](const std::string& name, const Json& payload) {
                // Events can arrive on the loop thread while the test reads them. The callback
                // keeps a pointer to this object, which can't be moved or copied because of its
                // mutex and thread.
                std::lock_guard lock(mutex_);
                events_.emplace_back(name, payload);
            });
        // Taken before the backend is moved into the build call, since the unique_ptr is empty
        // afterwards.
        backend_ = backend.get();
        framework::Builder b;
        b.manage_emplace<sync::SyncDb>();
        b.manage_emplace<sync::engine::EngineState>();
        b.manage(framework::make_shared_state<vault::VaultState>(vault::init_state()));
        framework::Context ctx;
        ctx.config.product_name = "Quorvy";
        ctx.config.identifier = "com.quorvy.app";
        ctx.assets = &assets_;
        auto built = b.build(std::move(ctx), std::move(backend));
        if (!built) throw std::runtime_error(built.error());
        app_ = std::move(*built);
        loop_ = std::thread([this] { app_->run(); });
        // Blocks until the loop is running, so that the calls below don't reach an application
        // that has not started.
        backend_->wait_ready();

        auto opened = db().switch_to(sync::DbTarget::user("u1"), dir_.path() / "users" / "u1" / "quorvy.db");
        if (!opened) throw std::runtime_error(opened.error());
        engine().set_auth(service.auth(token, client, "u1"));
        if (drain_in_cycle) start(*app_);
        // Both devices hold the same enrolled vault and its key.
        auto ready = db().with_conn([enrolled](Connection& conn) -> std::expected<void, std::string> {
            // When not enrolled, no scope is stored and scope_of falls back to "vault:local", the
            // same scope that the meta row gets below.
            if (enrolled)
                if (auto s = sync::vault_records::device_set(conn, "scope_id", kScope); !s) return s;
            VaultMetaRow m;
            m.workspace_id = enrolled ? kScope : std::string(vault::kLocalScope);
            m.vault_id = kVaultId;
            // A fixed time far in the past, so an edit stamped with the real clock is newer than
            // this row.
            m.updated_at = 1000;
            m.kdf = text_of(core::v1_block(kVaultId, key_of(1), kChainPass, kChainWords));
            if (auto u = vault::upsert_vault_meta(conn, m); !u) return u;
            return vault::mark_migrated(conn, kVaultId);
        });
        if (!ready) throw std::runtime_error(ready.error());
        // The key goes straight into the state, so the vault is unlocked without deriving anything
        // from the passphrase.
        vault::lock_state(shared()).value()->dek = key_of(1);
    }
    ~Device() {
        // The engine's tasks use the application, so they are joined while it still runs. Then
        // exit makes run() return and the thread can be joined; destroying a thread that is still
        // joinable would end the process.
        sync::engine::evict_and_join_all_tasks(engine());
        app_->exit(0);
        loop_.join();
    }

    framework::AppHandle& app() { return *app_; }
    sync::SyncDb& db() { return *app_->try_state<sync::SyncDb>(); }
    sync::engine::EngineState& engine() { return *app_->try_state<sync::engine::EngineState>(); }
    vault::SharedVault& shared() { return *vault::vault_of(*app_); }

    auto try_cycle() {
        // The session is dereferenced, so a test that has signed out must set an auth again before
        // it runs a cycle.
        auto target = sync::CloudTarget::new_vault(*engine().auth());
        return sync::engine::cycle(*app_, kScope, target, true);
    }
    void cycle() {
        auto r = try_cycle();
        // A failed assertion leaves this helper and marks the test as failed, but the calling test
        // runs on.
        ASSERT_TRUE(r.has_value()) << r.error().display();
    }
    // A new item without an id, a change of the item with one; the item's id.
    std::string put(std::optional<std::string> id, const std::string& name, const Json& data) {
        // The vault state is locked before the database is entered. Code that needs both has to
        // keep this order, or two threads could wait for each other.
        auto guard = vault::lock_state(shared()).value();
        auto r = db().with_conn([&](Connection& conn) {
            vault::PutItem item;
            item.id = id;
            item.type = "password";
            item.name = name;
            item.data = data;
            return vault::put_transaction(*guard, conn, item, name);
        });
        EXPECT_TRUE(r.has_value()) << r.error();
        return r ? r->envelope["id"].get<std::string>() : "";
    }
    void remove(const std::string& id) {
        auto guard = vault::lock_state(shared()).value();
        auto r = db().with_conn([&](Connection& conn) { return vault::delete_transaction(conn, id); });
        ASSERT_TRUE(r.has_value()) << r.error();
    }
    Json drain() {
        auto r = vault_sync_drain(shared(), db());
        EXPECT_TRUE(r.has_value()) << r.error();
        return r.value_or(Json());
    }
    // name|data of a live item, "deleted", or "missing".
    std::string item(const std::string& id, const Dek& key = key_of(1)) {
        auto r = db().with_conn([&](Connection& conn) -> std::expected<std::string, std::string> {
            auto row = vault::get_item_row(conn, scope_of(conn), id);
            if (!row) return std::unexpected(row.error());
            if (!*row) return std::string("missing");
            // Has to come before the decryption, which dereferences the nonce and data that a live
            // row holds.
            if ((*row)->deleted) return std::string("deleted");
            // The vault id and item id are bound into the encryption, so data copied from another
            // item does not open here. After a re-key, pass the new key.
            auto data = vault_core::item::decrypt_blob(key.bytes(),
                                                       vault_core::aad::item_aad(kVaultId, id).value(),
                                                       *(*row)->nonce, *(*row)->data);
            if (!data) return std::unexpected(data.error());
            return (*row)->name + "|" + compact(*data);
        });
        return r.value_or("error: " + r.error());
    }
    std::int64_t query(const std::string& sql) {
        // A failed query gives -1, which no COUNT can return, so it can't pass for an empty table.
        return db().with_conn([&](Connection& c) { return c.query_int(sql); }).value_or(-1);
    }
    void exec(const std::string& sql) {
        auto r = db().with_conn([&](Connection& c) { return c.exec(sql); });
        ASSERT_TRUE(r.has_value()) << r.error();
    }
    VaultMetaRow meta() {
        // Throws when the read fails and also when the scope has no meta row, so it can't be used
        // on a fresh device.
        return db().with_conn([](Connection& c) { return vault::get_vault_meta(c, scope_of(c)); }).value().value();
    }
    std::string text(const std::string& sql) {
        return db()
            .with_conn([&](Connection& c) -> std::expected<std::string, std::string> {
                auto stmt = sync::Statement::prepare(c, sql);
                if (!stmt) return std::unexpected(stmt.error());
                auto row = stmt->step();
                if (!row) return std::unexpected(row.error());
                return *row ? stmt->column_text(0) : std::string("<none>");
            })
            .value_or("<error>");
    }
    std::vector<Json> events(std::string_view name) {
        // Copies the payloads out under the lock, in the order they arrived, so the result stays
        // valid while more events come in.
        std::lock_guard lock(mutex_);
        std::vector<Json> out;
        for (const auto& [n, payload] : events_)
            if (n == name) out.push_back(payload);
        return out;
    }

private:
    // Declared so that the loop stops and the application goes before what it writes to.
    sync::testing::TempDir dir_;
    NoAssets assets_;
    std::mutex mutex_;
    std::vector<std::pair<std::string, Json>> events_;
    // Not owned: the backend belongs to the application after the build.
    framework::headless::HeadlessBackend* backend_ = nullptr;
    std::unique_ptr<framework::App> app_;
    std::thread loop_;
};

// Puts a change into the service as if another device had pushed it. It is stamped with the
// present time, so it is newer than edits made before the call.
inline Json inject(const quorvy::testing::SyncStandIn& service, const std::string& id, const Json& data, bool deleted) {
    Json change = Json::object();
    change["entity_type"] = "vault_records";
    change["entity_id"] = id;
    change["data"] = data;
    change["deleted"] = deleted;
    change["version"] = 5;
    change["updated_at"] = vault::now_unix_millis();
    return service.control("POST", "inject", {{"scope", kScope}, {"change", change}});
}

class WithStandIn : public ::testing::Test {
protected:
    void SetUp() override {
        // Set before the test body creates a device, so that paths derived from these variables
        // lead into the temporary directory and not into the home of whoever runs the tests.
        setenv("HOME", home.path().c_str(), 1);
        setenv("XDG_DATA_HOME", (home.path() / ".local/share").c_str(), 1);
        setenv("XDG_CONFIG_HOME", (home.path() / ".config").c_str(), 1);
        setenv("XDG_CACHE_HOME", (home.path() / ".cache").c_str(), 1);
    }
    sync::testing::TempDir home;
    quorvy::testing::SyncStandIn service;
};

}  // namespace quorvy::vault_sync::test
