/*
 * Pins the schema of a newly created store by reading it back from SQLite's own catalogue. Two
 * helpers print the tables and the named indexes as text in the same format as the raw strings
 * above them, and the first two tests compare that text whole. Direct SQL covers what the listings
 * leave out: UNIQUE, foreign key and CHECK constraints, AUTOINCREMENT and the seeded roles. A
 * schema change therefore means editing the expected text at the right place in creation order,
 * along with the table count, the version and any name list it affects.
 */
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "store_test_support.h"

namespace harbek::server {
namespace {

using testing_support::joined;
using testing_support::one;
using testing_support::rows;

// table|cid|name|declared type|notnull|default|primary key part, every table in creation order.
constexpr std::string_view kColumns = R"(
server_meta|0|key|TEXT|0|NULL|1
server_meta|1|value|TEXT|1|NULL|0
channels|0|id|INTEGER|0|NULL|1
channels|1|kind|INTEGER|1|NULL|0
channels|2|name|TEXT|1|NULL|0
channels|3|parent|INTEGER|1|0|0
channels|4|position|INTEGER|1|0|0
channels|5|epoch|INTEGER|1|1|0
channels|6|created_by|INTEGER|1|0|0
channels|7|created_at|INTEGER|1|0|0
channels|8|thread|BLOB|0|NULL|0
channels|9|thread_peer|BLOB|0|NULL|0
channels|10|voice_limit|INTEGER|1|0|0
channels|11|slowmode_s|INTEGER|1|0|0
users|0|id|INTEGER|0|NULL|1
users|1|ed25519|BLOB|1|NULL|0
users|2|x25519|BLOB|1|NULL|0
users|3|display_name|TEXT|1|NULL|0
users|4|role|INTEGER|1|1|0
users|5|created_at|INTEGER|1|0|0
users|6|last_seen|INTEGER|1|0|0
users|7|nickname|TEXT|0|NULL|0
users|8|voice_name|TEXT|1|''|0
users|9|voice_name_set_at|INTEGER|1|0|0
channel_key_cache|0|channel_id|INTEGER|1|NULL|1
channel_key_cache|1|epoch|INTEGER|1|NULL|2
channel_key_cache|2|user_id|INTEGER|1|NULL|3
channel_key_cache|3|wrapped|BLOB|1|NULL|0
channel_key_cache|4|proof|BLOB|0|NULL|0
channel_key_cache|5|created_at|INTEGER|1|0|0
channel_key_cache|6|old_epoch|INTEGER|0|NULL|0
channel_key_cache|7|new_key_hash|BLOB|0|NULL|0
messages|0|channel_id|INTEGER|1|NULL|1
messages|1|idx|INTEGER|1|NULL|2
messages|2|msg_id|BLOB|1|NULL|0
messages|3|sender_id|INTEGER|1|NULL|0
messages|4|ct|BLOB|1|NULL|0
messages|5|sig|BLOB|1|NULL|0
messages|6|sent_at|INTEGER|1|NULL|0
messages|7|kind|INTEGER|1|NULL|0
messages|8|reply_to|BLOB|0|NULL|0
messages|9|sender_fp|BLOB|0|NULL|0
messages|10|attach_ids|BLOB|0|NULL|0
messages|11|edited_at|INTEGER|0|NULL|0
messages|12|deleted_at|INTEGER|0|NULL|0
messages|13|deleted_by|INTEGER|0|NULL|0
messages|14|expired_attach_ids|BLOB|0|NULL|0
bans|0|user_id|INTEGER|0|NULL|1
bans|1|reason|TEXT|0|NULL|0
bans|2|until|INTEGER|1|0|0
bans|3|banned_by|INTEGER|1|0|0
bans|4|created_at|INTEGER|1|0|0
audit_log|0|id|INTEGER|0|NULL|1
audit_log|1|at|INTEGER|1|NULL|0
audit_log|2|actor|INTEGER|1|0|0
audit_log|3|action|TEXT|1|NULL|0
audit_log|4|detail|TEXT|0|NULL|0
admin_state|0|key|TEXT|0|NULL|1
admin_state|1|value|TEXT|1|NULL|0
user_email|0|user_id|INTEGER|0|NULL|1
user_email|1|address|TEXT|0|NULL|0
user_email|2|address_hash|BLOB|1|NULL|0
user_email|3|hint|TEXT|1|NULL|0
user_email|4|verified_at|INTEGER|0|NULL|0
user_email|5|created_at|INTEGER|1|0|0
email_token|0|token_hash|BLOB|0|NULL|1
email_token|1|user_id|INTEGER|1|NULL|0
email_token|2|kind|TEXT|1|NULL|0
email_token|3|expires_at|INTEGER|1|NULL|0
email_token|4|used_at|INTEGER|0|NULL|0
email_token|5|created_at|INTEGER|1|0|0
identity_backup|0|user_id|INTEGER|0|NULL|1
identity_backup|1|blob|BLOB|1|NULL|0
identity_backup|2|updated_at|INTEGER|1|0|0
profile|0|user_id|INTEGER|0|NULL|1
profile|1|status_id|TEXT|1|'online'|0
profile|2|status_text|TEXT|1|''|0
profile|3|about|TEXT|1|''|0
profile|4|avatar_mime|TEXT|0|NULL|0
profile|5|avatar_id|TEXT|0|NULL|0
profile|6|hidden_badges|TEXT|1|''|0
profile|7|updated_at|INTEGER|1|0|0
profile|8|banner_colour|TEXT|1|''|0
profile|9|accent_colour|TEXT|1|''|0
profile|10|findable|INTEGER|1|1|0
avatar|0|user_id|INTEGER|1|NULL|1
avatar|1|avatar_id|TEXT|1|NULL|2
avatar|2|mime|TEXT|1|NULL|0
avatar|3|blob|BLOB|1|NULL|0
avatar|4|created_at|INTEGER|1|0|0
avatar_wrap|0|user_id|INTEGER|1|NULL|1
avatar_wrap|1|avatar_id|TEXT|1|NULL|2
avatar_wrap|2|to_user|INTEGER|1|NULL|3
avatar_wrap|3|wrapped|BLOB|1|NULL|0
avatar_wrap|4|created_at|INTEGER|1|0|0
badge|0|user_id|INTEGER|1|NULL|1
badge|1|badge_id|TEXT|1|NULL|2
badge|2|issued_at|INTEGER|1|0|0
invite|0|id|INTEGER|0|NULL|1
invite|1|created_by|INTEGER|1|NULL|0
invite|2|label|TEXT|1|NULL|0
invite|3|token_hash|BLOB|1|NULL|0
invite|4|created_at|INTEGER|1|0|0
invite|5|expires_at|INTEGER|1|NULL|0
invite|6|max_uses|INTEGER|1|1|0
invite|7|uses|INTEGER|1|0|0
invite|8|revoked_at|INTEGER|0|NULL|0
invite|9|grants_admin|INTEGER|1|0|0
account|0|user_id|INTEGER|0|NULL|1
account|1|username|TEXT|1|NULL|0
account|2|salt|BLOB|1|NULL|0
account|3|wrapped|BLOB|1|NULL|0
account|4|created_at|INTEGER|1|0|0
account|5|last_login|INTEGER|1|0|0
account|6|username_key|TEXT|1|''|0
dm|0|channel_id|INTEGER|0|NULL|1
dm|1|created_at|INTEGER|1|0|0
dm_member|0|channel_id|INTEGER|1|NULL|1
dm_member|1|user_id|INTEGER|1|NULL|2
dm_member|2|joined_at|INTEGER|1|0|0
friend|0|owner_fp|BLOB|1|NULL|1
friend|1|peer_fp|BLOB|1|NULL|2
friend|2|state|INTEGER|1|NULL|0
friend|3|note|BLOB|0|NULL|0
friend|4|created_at|INTEGER|1|0|0
friend|5|answered_at|INTEGER|1|0|0
friend|6|peer_box|BLOB|0|NULL|0
friend|7|home|TEXT|1|''|0
friend_delivery|0|id|INTEGER|0|NULL|1
friend_delivery|1|peer_fp|BLOB|1|NULL|0
friend_delivery|2|from_fp|BLOB|1|NULL|0
friend_delivery|3|payload|BLOB|1|NULL|0
friend_delivery|4|created_at|INTEGER|1|0|0
friend_delivery|5|expires_at|INTEGER|1|0|0
route_grant|0|owner_fp|BLOB|1|NULL|1
route_grant|1|peer_fp|BLOB|1|NULL|2
route_grant|2|peer_server|TEXT|1|NULL|0
route_grant|3|expires_at|INTEGER|1|0|0
route_grant|4|created_at|INTEGER|1|0|0
dm_outbox|0|id|INTEGER|0|NULL|1
dm_outbox|1|thread|BLOB|1|NULL|0
dm_outbox|2|msg_id|BLOB|1|NULL|0
dm_outbox|3|peer_server|TEXT|1|NULL|0
dm_outbox|4|body|BLOB|0|NULL|0
dm_outbox|5|created_at|INTEGER|1|0|0
dm_outbox|6|attempts|INTEGER|1|0|0
dm_outbox|7|next_try_at|INTEGER|1|0|0
dm_outbox|8|delivered_at|INTEGER|0|NULL|0
dm_outbox|9|outcome|TEXT|0|NULL|0
dm_outbox|10|sender|INTEGER|1|0|0
dm_outbox|11|place|TEXT|1|''|0
dm_outbox|12|busy_answers|INTEGER|1|0|0
dm_outbox|13|refused_answers|INTEGER|1|0|0
dm_outbox|14|network|TEXT|1|''|0
dm_outbox|15|failing_since|INTEGER|0|NULL|0
attachments|0|id|BLOB|0|NULL|1
attachments|1|channel_id|INTEGER|1|NULL|0
attachments|2|uploader_id|INTEGER|1|NULL|0
attachments|3|size|INTEGER|1|NULL|0
attachments|4|sha256|BLOB|1|NULL|0
attachments|5|state|INTEGER|1|0|0
attachments|6|created_at|INTEGER|1|0|0
attachments|7|message_id|BLOB|0|NULL|0
attachments|8|source_server|TEXT|0|NULL|0
dm_attachment_share|0|attachment|BLOB|1|NULL|1
dm_attachment_share|1|thread|BLOB|1|NULL|0
dm_attachment_share|2|peer|TEXT|1|NULL|2
dm_attachment_share|3|created_at|INTEGER|1|NULL|0
peer_server|0|peer|TEXT|0|NULL|1
peer_server|1|server_id|BLOB|1|NULL|0
peer_server|2|first_seen|INTEGER|1|NULL|0
peer_server|3|last_seen|INTEGER|1|NULL|0
dm_attachment_fetch|0|attachment|BLOB|0|NULL|1
dm_attachment_fetch|1|thread|BLOB|1|NULL|0
dm_attachment_fetch|2|msg_id|BLOB|1|NULL|0
dm_attachment_fetch|3|channel|INTEGER|1|NULL|0
dm_attachment_fetch|4|user_id|INTEGER|1|NULL|0
dm_attachment_fetch|5|origin|TEXT|1|NULL|0
dm_attachment_fetch|6|peer|TEXT|1|NULL|0
dm_attachment_fetch|7|to_fp|BLOB|1|NULL|0
dm_attachment_fetch|8|state|INTEGER|1|0|0
dm_attachment_fetch|9|attempts|INTEGER|1|0|0
dm_attachment_fetch|10|next_try_at|INTEGER|1|0|0
dm_attachment_fetch|11|created_at|INTEGER|1|NULL|0
dm_attachment_fetch|12|place|TEXT|1|''|0
account_username_hold|0|username_key|TEXT|0|NULL|1
account_username_hold|1|user_id|INTEGER|1|NULL|0
account_username_hold|2|held_at|INTEGER|1|NULL|0
account_username_hold|3|release_at|INTEGER|1|NULL|0
channel_keys|0|channel|INTEGER|1|NULL|1
channel_keys|1|epoch|INTEGER|1|NULL|2
channel_keys|2|key_sealed|BLOB|1|NULL|0
channel_key_denied|0|channel|INTEGER|1|NULL|1
channel_key_denied|1|epoch|INTEGER|1|NULL|2
channel_key_denied|2|user|INTEGER|1|NULL|3
channel_key_denied|3|created_at|INTEGER|1|NULL|0
role_colour|0|role|INTEGER|0|NULL|1
role_colour|1|colour|INTEGER|1|NULL|0
events|0|id|INTEGER|0|NULL|1
events|1|title|TEXT|1|NULL|0
events|2|starts_at|INTEGER|1|NULL|0
events|3|channel_id|INTEGER|1|NULL|0
events|4|created_by|INTEGER|1|NULL|0
events|5|created_at|INTEGER|1|NULL|0
events|6|reminded_at|INTEGER|0|NULL|0
event_interests|0|event_id|INTEGER|1|NULL|1
event_interests|1|user_id|INTEGER|1|NULL|2
event_interests|2|created_at|INTEGER|1|NULL|0
user_timeouts|0|user_id|INTEGER|0|NULL|1
user_timeouts|1|until|INTEGER|1|NULL|0
user_timeouts|2|set_by|INTEGER|1|0|0
user_timeouts|3|created_at|INTEGER|1|0|0
soundboard|0|id|INTEGER|0|NULL|1
soundboard|1|attachment|BLOB|1|NULL|0
soundboard|2|channel|INTEGER|1|NULL|0
soundboard|3|uploader_id|INTEGER|1|NULL|0
soundboard|4|name|TEXT|1|NULL|0
soundboard|5|duration_ms|INTEGER|1|NULL|0
soundboard|6|key|BLOB|1|NULL|0
soundboard|7|nonce|BLOB|1|NULL|0
soundboard|8|sha256|BLOB|1|NULL|0
soundboard|9|size|INTEGER|1|NULL|0
soundboard|10|created_at|INTEGER|1|NULL|0
pins|0|channel_id|INTEGER|1|NULL|1
pins|1|msg_id|BLOB|1|NULL|2
pins|2|pinned_by|INTEGER|1|NULL|0
pins|3|pinned_at|INTEGER|1|NULL|0
global_account|0|user_id|INTEGER|0|NULL|1
global_account|1|account_id|INTEGER|1|NULL|0
global_account|2|hub_id|TEXT|1|NULL|0
global_account|3|token|BLOB|1|NULL|0
global_account|4|expires_at|INTEGER|1|NULL|0
global_account|5|updated_at|INTEGER|1|NULL|0
news|0|id|INTEGER|0|NULL|1
news|1|kind|TEXT|1|NULL|0
news|2|title|TEXT|1|NULL|0
news|3|body|TEXT|1|NULL|0
news|4|link|TEXT|0|NULL|0
news|5|version|TEXT|0|NULL|0
news|6|published_at|INTEGER|1|NULL|0
account_sync|0|user_id|INTEGER|0|NULL|1
account_sync|1|version|INTEGER|1|NULL|0
account_sync|2|blob|BLOB|1|NULL|0
account_sync|3|updated_at|INTEGER|1|NULL|0
roles|0|id|INTEGER|0|NULL|1
roles|1|name|TEXT|1|NULL|0
roles|2|colour|INTEGER|1|0|0
roles|3|position|INTEGER|1|0|0
roles|4|hoist|INTEGER|1|0|0
roles|5|mentionable|INTEGER|1|0|0
roles|6|perms|INTEGER|1|0|0
member_roles|0|user|INTEGER|1|NULL|1
member_roles|1|role|INTEGER|1|NULL|2
channel_overrides|0|channel|INTEGER|1|NULL|1
channel_overrides|1|kind|INTEGER|1|NULL|2
channel_overrides|2|target|INTEGER|1|NULL|3
channel_overrides|3|allow|INTEGER|1|0|0
channel_overrides|4|deny|INTEGER|1|0|0
admin_server|0|id|INTEGER|0|NULL|1
admin_server|1|name|TEXT|1|NULL|0
admin_server|2|host|TEXT|1|NULL|0
admin_server|3|port|INTEGER|1|8443|0
admin_server|4|notes|TEXT|1|''|0
admin_server|5|created_at|INTEGER|1|0|0
admin_server|6|last_checked_at|INTEGER|1|0|0
admin_server|7|last_ok|INTEGER|1|0|0
admin_server|8|last_detail|TEXT|1|''|0
admin_server|9|status|TEXT|1|'ready'|0
admin_server|10|public|INTEGER|1|0|0
admin_server|11|subdomain|TEXT|1|''|0
admin_server|12|ctid|INTEGER|1|0|0
admin_server|13|ip|TEXT|1|''|0
admin_server|14|fingerprint|TEXT|1|''|0
admin_server|15|server_id|TEXT|1|''|0
admin_server|16|join_password|TEXT|1|''|0
admin_server|17|admin_password|TEXT|1|''|0
admin_server|18|error|TEXT|1|''|0
admin_server|19|log_tail|TEXT|1|''|0
admin_server|20|updated_at|INTEGER|1|0|0
admin_server|21|created_by_panel|INTEGER|1|0|0
admin_session|0|token_hash|BLOB|0|NULL|1
admin_session|1|created_at|INTEGER|1|NULL|0
admin_session|2|expires_at|INTEGER|1|NULL|0
admin_session|3|peer|TEXT|1|''|0
)";

// index|table|unique|key columns in order ("desc" where descending), in creation order.
constexpr std::string_view kIndexes = R"(
messages_by_channel_idx|messages|0|channel_id,idx desc
user_email_by_address_hash|user_email|1|address_hash
email_token_by_user_kind|email_token|0|user_id,kind
invite_by_token_hash|invite|1|token_hash
friend_by_peer|friend|0|peer_fp,state
friend_delivery_by_peer|friend_delivery|0|peer_fp,id
route_grant_by_owner|route_grant|0|owner_fp,expires_at
channels_by_thread|channels|0|thread
dm_outbox_by_message|dm_outbox|1|thread,msg_id
dm_outbox_due|dm_outbox|0|outcome,next_try_at
messages_by_msg_id|messages|0|msg_id
attachments_by_message|attachments|0|message_id
attachments_by_state|attachments|0|state,created_at
dm_attachment_fetch_due|dm_attachment_fetch|0|state,next_try_at
account_by_username_key|account|1|username_key
account_username_hold_by_user|account_username_hold|0|user_id,release_at
events_by_start|events|0|starts_at
pins_by_channel|pins|0|channel_id,pinned_at desc
news_by_published|news|0|published_at desc,id desc
member_roles_by_role|member_roles|0|role
admin_session_by_expiry|admin_session|0|expires_at
dm_member_by_user|dm_member|0|user_id,channel_id
dm_outbox_pending_by_sender|dm_outbox|0|sender
dm_outbox_pending_by_network|dm_outbox|0|network
dm_outbox_delivered_by_place|dm_outbox|0|place,delivered_at
attachments_by_channel|attachments|0|channel_id
)";

std::string columns_of(sqlite::Connection& conn) {
  // The raw string starts with a line break right after its opening parenthesis, so the built text
  // needs one too or the comparison fails at the first character.
  std::string out = "\n";
  // Rowid order in `sqlite_master` is the order of creation, which makes the position of a table
  // part of what is checked. SQLite adds `sqlite_sequence` by itself when the first AUTOINCREMENT
  // table is created, so without the filter an internal table would turn up in the middle of the
  // list.
  for (const auto& table :
       rows(conn, "SELECT name FROM sqlite_master WHERE type = 'table' AND name <> 'sqlite_sequence' ORDER BY rowid")) {
    // `dflt_value` is the default as SQL text, so an empty-string default reads `''` with its
    // quotes, while a column without a default gives SQL NULL and is spelled out as NULL here.
    // `notnull` is quoted because it is also an SQL keyword.
    for (const auto& col : rows(conn, "SELECT cid, name, type, \"notnull\", ifnull(dflt_value, 'NULL'), pk FROM "
                                      "pragma_table_info('" + table + "')")) {
      out += table + "|" + col + "\n";
    }
  }
  return out;
}

// Builds one line per index made with CREATE INDEX. The parts come from three places: name and
// table from `sqlite_master`, uniqueness from the table's index list, and the key columns from the
// index itself.
std::string indexes_of(sqlite::Connection& conn) {
  std::string out = "\n";
  // Indexes that SQLite makes for UNIQUE and PRIMARY KEY constraints have a NULL `sql`, so this
  // condition keeps only the named ones. The automatic ones for UNIQUE are checked separately by
  // their origin.
  for (const auto& line : rows(conn,
                               "SELECT name, tbl_name FROM sqlite_master WHERE type = 'index' AND sql IS NOT NULL "
                               "ORDER BY rowid")) {
    // The row is cut at its first `|`: `dm_outbox_due|dm_outbox` gives the index `dm_outbox_due`
    // and the table `dm_outbox`. This relies on index names that contain no `|`.
    const std::string name = line.substr(0, line.find('|'));
    const std::string table = line.substr(line.find('|') + 1);
    // `sqlite_master` has no column for uniqueness. The index list of the table has one, so the
    // table name is needed before this can be asked, and the answer is 1 or 0.
    const std::string unique =
        one(conn, "SELECT \"unique\" FROM pragma_index_list('" + table + "') WHERE name = '" + name + "'");
    std::string cols;
    for (const auto& c : rows(conn, "SELECT name || CASE WHEN \"desc\" THEN ' desc' ELSE '' END FROM "
                                    "pragma_index_xinfo('" + name + "') WHERE key ORDER BY seqno")) {
      // The comma goes before each column but the first, so `published_at desc` followed by `id
      // desc` becomes `published_at desc,id desc` with none left over at the end.
      cols += (cols.empty() ? "" : ",") + c;
    }
    out += name + "|" + table + "|" + unique + "|" + cols + "\n";
  }
  return out;
}

using FreshSchema = testing_support::InMemoryStore;

// Comparing the whole text at once means that an added, missing, renamed, retyped or reordered
// column fails here, as does a changed default or key part.
TEST_F(FreshSchema, EveryTableHasExactlyItsColumnsTypesDefaultsAndKeys) {
  EXPECT_EQ(columns_of(conn()), kColumns);
  // `columns_of` skips `sqlite_sequence`, so the count is what shows that this table exists, and
  // with it that some table uses AUTOINCREMENT. A new table raises this number as well as adding
  // lines to the expected columns.
  EXPECT_EQ(one(conn(), "SELECT count(*) FROM sqlite_master WHERE type = 'table'"), "45")
      << "44 tables plus sqlite_sequence";
  // `user_version` is an integer kept in the database header that SQLite leaves to the
  // application. It is set apart from the tables, so it has to be checked by itself even though
  // the number equals the table count above.
  EXPECT_EQ(one(conn(), "PRAGMA user_version"), "44");
}

// Covers both kinds of index: the named ones through their text, then the automatic ones behind
// UNIQUE constraints, which `indexes_of` filters out.
TEST_F(FreshSchema, NamedIndexesHaveTheirColumnsOrderAndUniqueness) {
  EXPECT_EQ(indexes_of(conn()), kIndexes);
  // UNIQUE columns get SQLite's own indexes, and only these three.
  std::set<std::string> unique_columns;
  for (const auto& table : rows(conn(), "SELECT name FROM sqlite_master WHERE type = 'table'")) {
    // Origin `u` marks an index made for a UNIQUE constraint, as opposed to `c` for CREATE INDEX
    // and `pk` for a primary key. Unique indexes made by name, such as `invite_by_token_hash`,
    // therefore do not appear in this set.
    for (const auto& index : rows(conn(), "SELECT name FROM pragma_index_list('" + table + "') WHERE origin = 'u'")) {
      // Automatic indexes have generated names, so the column is looked up and recorded as
      // `table.column` instead. That keeps the expectation readable and independent of how SQLite
      // numbers them.
      unique_columns.insert(table + "." + one(conn(), "SELECT name FROM pragma_index_info('" + index + "')"));
    }
  }
  // A set sorts its entries, so the order in which the tables were scanned does not matter here.
  EXPECT_EQ(unique_columns, (std::set<std::string>{"account.username", "soundboard.attachment", "users.ed25519"}));
}

// Looks for declarations across the whole schema, so a foreign key, CHECK or AUTOINCREMENT added
// to another table fails the test until its list is extended.
TEST_F(FreshSchema, OneForeignKeyOneCheckAndTheAutoincrementTables) {
  std::vector<std::string> keys;
  for (const auto& table : rows(conn(), "SELECT name FROM sqlite_master WHERE type = 'table' ORDER BY name")) {
    // `from`, `table` and `to` are SQL keywords and must be quoted to be read as column names.
    // With the table name in front, the one expected entry reads as `account_sync.user_id`
    // referring to `users.id` with ON DELETE CASCADE.
    for (const auto& fk : rows(conn(), "SELECT \"from\", \"table\", \"to\", on_delete FROM pragma_foreign_key_list('" +
                                           table + "')")) {
      keys.push_back(table + ":" + fk);
    }
  }
  EXPECT_EQ(keys, std::vector<std::string>{"account_sync:user_id|users|id|CASCADE"});

  EXPECT_EQ(rows(conn(), "SELECT name FROM sqlite_master WHERE sql GLOB '*CHECK (*'"),
            std::vector<std::string>{"news"});
  // AUTOINCREMENT is likewise visible only in the CREATE text. These are the tables whose ids are
  // not handed out again after a delete.
  EXPECT_EQ(rows(conn(), "SELECT name FROM sqlite_master WHERE sql LIKE '%AUTOINCREMENT%' ORDER BY name"),
            (std::vector<std::string>{"admin_server", "audit_log", "dm_outbox", "events", "friend_delivery", "news",
                                      "roles", "soundboard"}));
}

// Each refused insert breaks one rule and keeps the other values valid, so the refusal can be put
// down to that rule. The rows accepted first serve as the ones to collide with.
TEST_F(FreshSchema, ConstraintsRefuseWhatTheyShould) {
  ASSERT_TRUE(conn().exec("INSERT INTO news (kind, title, body, published_at) VALUES ('update', 't', 'b', 1)"));
  // Differs from the accepted row only in `kind`, so it is that value which the CHECK on `news`
  // turns away.
  EXPECT_FALSE(conn().exec("INSERT INTO news (kind, title, body, published_at) VALUES ('other', 't', 'b', 1)"));

  ASSERT_TRUE(conn().exec("INSERT INTO users (id, ed25519, x25519, display_name) VALUES (1, x'01', x'02', 'a')"));
  // The id and the `x25519` value are new; only the `ed25519` value x'01' repeats.
  EXPECT_FALSE(conn().exec("INSERT INTO users (id, ed25519, x25519, display_name) VALUES (2, x'01', x'03', 'b')"));
  ASSERT_TRUE(conn().exec("INSERT INTO account (user_id, username, salt, wrapped, username_key) "
                          "VALUES (1, 'Ann', x'00', x'00', 'ann')"));
  // Repeats the username `Ann` under a new `username_key`, so the UNIQUE constraint on `username`
  // is what stops it. That no user 2 exists plays no part, since `account` has no foreign key.
  EXPECT_FALSE(conn().exec("INSERT INTO account (user_id, username, salt, wrapped, username_key) "
                           "VALUES (2, 'Ann', x'00', x'00', 'ann2')"));
  // The other way round: a different spelling of the name but the same key `ann`, which the unique
  // index `account_by_username_key` refuses.
  EXPECT_FALSE(conn().exec("INSERT INTO account (user_id, username, salt, wrapped, username_key) "
                           "VALUES (2, 'ANN', x'00', x'00', 'ann')"));

  // The one foreign key cascades; nothing else goes with the user.
  ASSERT_TRUE(conn().exec("INSERT INTO account_sync (user_id, version, blob, updated_at) VALUES (1, 1, x'00', 1)"));
  ASSERT_TRUE(conn().exec("DELETE FROM users WHERE id = 1"));
  EXPECT_EQ(one(conn(), "SELECT count(*) FROM account_sync"), "0");
  // The account row outlives its user, so code that removes a user has to delete such rows itself.
  EXPECT_EQ(one(conn(), "SELECT count(*) FROM account"), "1");
}

// Checks the rows a new store is seeded with, then that deleting the newest role does not free its
// id.
TEST_F(FreshSchema, BuiltInRolesOnlyAndIdsAreNotReused) {
  // The values follow the column order of `roles`: `2|Member|0|1|1|0|31` is colour 0, position 1,
  // hoist 1, mentionable 0 and perms 31.
  EXPECT_EQ(rows(conn(), "SELECT * FROM roles ORDER BY id"),
            (std::vector<std::string>{"1|@everyone|0|0|0|0|31", "2|Member|0|1|1|0|31", "3|Admin|0|2|1|0|131071"}));
  EXPECT_EQ(one(conn(), "SELECT count(*) FROM member_roles"), "0");
  EXPECT_EQ(one(conn(), "SELECT count(*) FROM channel_overrides"), "0");
  ASSERT_TRUE(conn().exec("INSERT INTO roles (name) VALUES ('Mod')"));
  EXPECT_EQ(one(conn(), "SELECT max(id) FROM roles"), "4");
  // Without AUTOINCREMENT, SQLite would take the highest remaining id plus one and give 4 again.
  // With it, the highest id ever used is remembered, so the new role gets 5. This matters because
  // `member_roles` has no foreign key: a row left behind for role 4 would otherwise attach to the
  // new role.
  ASSERT_TRUE(conn().exec("DELETE FROM roles WHERE id = 4; INSERT INTO roles (name) VALUES ('Mod')"));
  EXPECT_EQ(one(conn(), "SELECT max(id) FROM roles"), "5");
}

}  // namespace
}  // namespace harbek::server
