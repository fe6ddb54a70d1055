#pragma once
// A fresh account database in a temporary folder and short helpers for
// extension records over it.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/json_canonical.hpp"
#include "sync/records/ext_records.hpp"
#include "sync_db/support.hpp"

namespace quorvy::sync::ext_testing {

using Json = common::json::Json;
using records::RecordInput;
using records::WriteStatus;

using testing::J;
using testing::compact;

inline RecordInput rec(std::string id, std::string type, std::string_view data,
                       std::optional<std::string> parent = std::nullopt,
                       std::optional<std::string> sort = std::nullopt) {
    return RecordInput{std::move(id), std::move(type), std::move(parent), std::move(sort), J(data)};
}

class DbFixture : public testing::AccountDbTest {
protected:
    // "<scope> <entity> <op> <fields> <base>" of every outbox row in order.
    std::vector<std::string> outbox() {
        return column("SELECT workspace_id || ' ' || entity_id || ' ' || op || ' ' || IFNULL(fields, 'NULL') || ' ' || "
                      "IFNULL(base_version, 'NULL') FROM outbox ORDER BY seq");
    }
    // Every record row and outbox row, to prove that nothing was written.
    std::vector<std::string> everything() {
        auto all = column("SELECT id || '|' || workspace_id || '|' || extension_id || '|' || record_type || '|' || "
                          "IFNULL(parent_id, '-') || '|' || data || '|' || sort_key || '|' || updated_at || '|' || "
                          "version || '|' || deleted FROM extension_documents ORDER BY id");
        for (auto& r : outbox()) all.push_back(r);
        return all;
    }
    std::string upsert_json(std::string_view scope, std::string_view ext, const RecordInput& r) {
        auto s = records::upsert_record(conn, scope, ext, r);
        return s ? compact(s->to_json()) : "error " + s.error();
    }
};

}  // namespace quorvy::sync::ext_testing
