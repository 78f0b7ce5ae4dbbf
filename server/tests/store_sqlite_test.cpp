/*
 * Checks the layer between the store and SQLite: what binding writes, what the typed column
 * readers accept, how prepared statements are reused and how transactions end. The fixture opens a
 * private in-memory database with one table `t`. Tests plant rows by SQL or through a bound
 * statement, then pull a single column back through `read` or compare a row as joined text through
 * `one`, which bypasses the readers under test. Results carry either a value or an error, and
 * several tests pin the exact error text.
 */
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "store_test_support.h"

namespace harbek::server::sqlite {
namespace {

using testing_support::one;

// A `:memory:` database belongs to its connection, so every test starts with an empty `t` and
// leaves nothing behind.
class SqliteLayer : public ::testing::Test {
 protected:
  void SetUp() override {
    auto c = Connection::open(":memory:", SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
    ASSERT_TRUE(c) << c.error().report();
    conn_ = std::move(*c);
    // `s` and `b` are NOT NULL, so an empty value bound as NULL fails the insert; `opt` and `v`
    // accept NULL for the optional readers.
    ASSERT_TRUE(conn_->exec(
        "CREATE TABLE t (id INTEGER PRIMARY KEY, n INTEGER NOT NULL, s TEXT NOT NULL, b BLOB NOT NULL, "
        "opt INTEGER, v)"));
  }

  // Reads column `col` of the row with this id through `read`.
  template <class F>
  auto read(std::int64_t id, int col, F read) {
    // The select list fixes the indexes the tests pass as `col`: 0 id, 1 n, 2 s, 3 b, 4 opt, 5 v.
    // Reordering it would silently point the cases at other columns.
    auto st = conn_->prepare("SELECT id, n, s, b, opt, v FROM t WHERE id = ?1");
    EXPECT_TRUE(st);
    st->bind(1, id);
    auto row = st->step();
    // Two failures are caught here: a step that went wrong (`row` is false) and an id that matches
    // nothing (`*row` is false). EXPECT is used because ASSERT cannot return from a function with
    // a result.
    EXPECT_TRUE(row && *row);
    return read(*st, col);
  }

  // Outlives the statements, which are locals of the test bodies and end before the fixture does.
  std::unique_ptr<Connection> conn_;
};

TEST_F(SqliteLayer, EmptyTextsAndBlobsAreStoredAsValuesNotNull) {
  auto st = conn_->prepare("INSERT INTO t (id, n, s, b) VALUES (?1, ?2, ?3, ?4)");
  ASSERT_TRUE(st);
  // A default `string_view` has a null data pointer, and SQLite binds a null pointer as NULL
  // whatever the length. The insert passes only if the binding layer handles empty input itself.
  auto r = st->bind_all(std::int64_t{1}, std::int64_t{0}, std::string_view(), std::vector<std::uint8_t>()).run();
  ASSERT_TRUE(r) << r.error().report();
  EXPECT_EQ(one(*conn_, "SELECT typeof(s), typeof(b), length(b) FROM t"), "text|blob|0");
  EXPECT_EQ(read(1, 3, [](Statement& s, int c) { return s.blob(c); }).value(), std::vector<std::uint8_t>());
  EXPECT_EQ(read(1, 2, [](Statement& s, int c) { return s.text(c); }).value(), "");
}

TEST_F(SqliteLayer, UnsignedValuesKeepTheirBitPattern) {
  // 2^64 - 2 does not fit SQLite's signed 64-bit integer. The same bits read as signed are -2, and
  // casting -2 back gives the original number.
  const std::uint64_t big = std::numeric_limits<std::uint64_t>::max() - 1;
  auto st = conn_->prepare("INSERT INTO t (id, n, s, b) VALUES (1, ?1, '', x'')");
  ASSERT_TRUE(st->bind(1, big).run());
  const auto stored = read(1, 1, [](Statement& s, int c) { return s.int64(c); });
  EXPECT_EQ(stored.value(), -2);
  EXPECT_EQ(static_cast<std::uint64_t>(*stored), big);
  // Clamping is the other way to fit: it gives up the bits and keeps the size, so 2^64 - 2 becomes
  // 2^63 - 1 while 5 is unchanged.
  EXPECT_EQ(clamp_to_i64(big), std::numeric_limits<std::int64_t>::max());
  EXPECT_EQ(clamp_to_i64(5), 5);
}

// SQLite's own column calls convert on request: text '12' read as an integer gives 12, and the
// integer 7 read as text gives "7". The readers must look at the stored type first, or such a
// mismatch would pass unnoticed.
TEST_F(SqliteLayer, ReadsRefuseAWrongStoredTypeInsteadOfCoercing) {
  // Column v has no type, so it keeps whatever is stored.
  ASSERT_TRUE(conn_->exec("INSERT INTO t (id, n, s, b, opt, v) VALUES "
                          "(1, 7, '12', x'0102', NULL, '5'), (2, 8, 'x', x'00', 3, 1.5), "
                          "(3, 9, 'y', x'00', NULL, NULL), "
                          "(4, 1, 'z', x'00', NULL, x'41'), (5, 1, 'z', x'00', NULL, CAST(x'C3' AS TEXT))"));
  // `ok` says whether the read succeeds, not whether it finds a value: an optional reader on NULL
  // succeeds with an empty optional, so {3, 5, "opt_text"} is true.
  struct Case {
    std::int64_t id;
    int col;
    const char* reader;
    bool ok;
  };
  // Row 4 holds the blob x'41', which would be a valid letter as text, yet only the blob reader
  // may take it. Row 5 holds a lone C3, the first byte of a two-byte UTF-8 sequence whose second
  // byte is absent. Column 6 is one past the last index.
  const Case cases[] = {
      {1, 1, "int64", true},      {1, 2, "int64", false},  // text "12" is not a number
      {1, 1, "text", false},      {1, 3, "text", false},   {1, 2, "blob", false},
      {1, 5, "int64", false},     {2, 5, "int64", false},  // a REAL is not an integer
      {3, 5, "int64", false},     {3, 5, "text", false},   {3, 5, "blob", false},  // NULL only when optional
      {3, 4, "opt_int64", true},  {2, 4, "opt_int64", true}, {1, 5, "opt_int64", false},
      {3, 5, "opt_text", true},   {4, 5, "opt_text", false}, {3, 5, "opt_blob", true},
      {4, 5, "opt_blob", true},   {5, 5, "text", false},   // not UTF-8
      {1, 6, "int64", false},                               // no such column
  };
  for (const auto& c : cases) {
    const bool ok = read(c.id, c.col, [&](Statement& s, int col) -> bool {
      // Made a string so that == compares the letters and not two pointers.
      const std::string r = c.reader;
      if (r == "int64") {
        return s.int64(col).has_value();
      }
      if (r == "text") {
        return s.text(col).has_value();
      }
      if (r == "blob") {
        return s.blob(col).has_value();
      }
      if (r == "opt_int64") {
        return s.optional_int64(col).has_value();
      }
      if (r == "opt_text") {
        return s.optional_text(col).has_value();
      }
      // Any name not matched above ends here, so a misspelt reader in the table would quietly test
      // `optional_blob`.
      return s.optional_blob(col).has_value();
    });
    EXPECT_EQ(ok, c.ok) << "row " << c.id << " column " << c.col << " read as " << c.reader;
  }
  // The message counts columns from 0 and takes the name from the query.
  auto err = read(1, 2, [](Statement& s, int c) { return s.int64(c); });
  EXPECT_EQ(err.error().message(), "column 2 (s) holds TEXT where INTEGER was expected");
  EXPECT_EQ(read(3, 4, [](Statement& s, int c) { return s.optional_int64(c); }).value(), std::nullopt);
  EXPECT_EQ(read(2, 4, [](Statement& s, int c) { return s.optional_int64(c); }).value(), 3);
}

// `first` and `all` treat no rows as a success, with an empty optional or an empty list. Only a
// value that cannot be read is an error.
TEST_F(SqliteLayer, RowReadersAnswerNothingOrFailTheWholeList) {
  ASSERT_TRUE(conn_->exec("INSERT INTO t (id, n, s, b, v) VALUES (1, 1, 'a', x'', 10), (2, 2, 'b', x'', 'bad'), "
                          "(3, 3, 'c', x'', 30)"));
  // The index counts within each query's own select list, so `v` is column 1 here and not 5 as in
  // `read`.
  const auto n = [](const Statement& row) { return row.int64(0); };
  const auto v = [](const Statement& row) { return row.int64(1); };
  EXPECT_EQ(conn_->prepare("SELECT n FROM t WHERE id = 9")->first(n).value(), std::nullopt);
  EXPECT_EQ(conn_->prepare("SELECT n FROM t ORDER BY id")->first(n).value(), 1);
  EXPECT_EQ(conn_->prepare("SELECT n FROM t WHERE id > 9")->all(n).value(), std::vector<std::int64_t>{});
  EXPECT_EQ(conn_->prepare("SELECT n FROM t ORDER BY id")->all(n).value(), (std::vector<std::int64_t>{1, 2, 3}));
  // Row 1 reads as 10 before row 2 fails; neither {10} nor {10, 30} may come back, since a caller
  // could not tell a shortened list from a full one.
  auto list = conn_->prepare("SELECT n, v FROM t ORDER BY id")->all(v);
  ASSERT_FALSE(list) << "the text in row 2 fails the list instead of being skipped";
  EXPECT_EQ(list.error().message(), "column 1 (v) holds TEXT where INTEGER was expected");
}

TEST_F(SqliteLayer, KeysMustBe32BytesAndUserIdsFitIn32Bits) {
  // The ids sit on both sides of the 32-bit range. Cut to 32 bits, 4294967297 would turn into user
  // 1, 4294967296 into user 0 and -1 into 4294967295, so the range has to be checked before
  // narrowing. Rows 1 and 2 also carry the 31 and 32 byte blobs.
  ASSERT_TRUE(conn_->exec("INSERT INTO t (id, n, s, b) VALUES (1, 4294967297, '', zeroblob(31)), "
                          "(2, -1, '', zeroblob(32)), (3, 0, '', x''), (4, 4294967295, '', x''), "
                          "(5, 4294967296, '', x''), (6, -9223372036854775808, '', x'')"));
  auto short_key = read(1, 3, [](Statement& s, int c) { return s.fixed_bytes<32>(c); });
  ASSERT_FALSE(short_key);
  EXPECT_EQ(short_key.error().message(), "expected 32 bytes, got 31");
  EXPECT_TRUE(read(2, 3, [](Statement& s, int c) { return s.fixed_bytes<32>(c); }));

  const struct {
    std::int64_t row;
    std::optional<std::uint32_t> id;
    std::string error;
  } cases[] = {
      {3, 0u, ""},
      {4, 4294967295u, ""},
      {1, std::nullopt, "column 1 (n) holds 4294967297, which is not a user id"},
      {5, std::nullopt, "column 1 (n) holds 4294967296, which is not a user id"},
      {2, std::nullopt, "column 1 (n) holds -1, which is not a user id"},
      {6, std::nullopt, "column 1 (n) holds -9223372036854775808, which is not a user id"},
  };
  for (const auto& c : cases) {
    auto id = read(c.row, 1, [](Statement& s, int col) { return s.user_id(col); });
    // Both outcomes go through the same two checks: success gives an id and an empty message,
    // refusal gives no id and the message.
    EXPECT_EQ(id ? std::optional(*id) : std::nullopt, c.id) << "row " << c.row;
    EXPECT_EQ(id ? std::string() : id.error().message(), c.error) << "row " << c.row;
  }
}

TEST_F(SqliteLayer, CachedStatementsAreReusedAndNestedUsesGetTheirOwn) {
  ASSERT_TRUE(conn_->exec("INSERT INTO t (id, n, s, b) VALUES (1, 10, '', x''), (2, 20, '', x'')"));
  const std::string_view sql = "SELECT n FROM t WHERE id = ?1";
  {
    auto outer = conn_->prepare(sql);
    // Leaves `outer` standing on the row with n = 10 while the same text is prepared again.
    ASSERT_TRUE(outer->bind(1, std::int64_t{1}).step().value());
    // Same text while the first is still on a row: must not disturb it.
    auto inner = conn_->prepare(sql);
    ASSERT_TRUE(inner->bind(1, std::int64_t{2}).step().value());
    EXPECT_EQ(inner->int64(0).value(), 20);
    // Read only after `inner` has been bound and stepped: a shared statement would have lost this
    // row or shown 20.
    EXPECT_EQ(outer->int64(0).value(), 10);
  }
  // Back in the cache, reset and without old bindings.
  auto again = conn_->prepare(sql);
  // `id = NULL` is never true in SQL, whereas a leftover binding of 1 or 2 would find a row.
  EXPECT_FALSE(again->step().value()) << "an unbound parameter is NULL and matches nothing";
}

TEST_F(SqliteLayer, FailedStatementLeavesItsCachedCopyUsable) {
  const std::string_view sql = "INSERT INTO t (id, n, s, b) VALUES (?1, 1, '', x'')";
  ASSERT_TRUE(conn_->prepare(sql)->bind(1, std::int64_t{1}).run());
  // The same text runs three times: id 1 is stored, id 1 again breaks the primary key, and id 2
  // must then work. Each temporary statement ends with its line, so the next `prepare` can reuse
  // it after the failure.
  auto dup = conn_->prepare(sql)->bind(1, std::int64_t{1}).run();
  ASSERT_FALSE(dup);
  EXPECT_EQ(dup.error().message(), "UNIQUE constraint failed: t.id");
  EXPECT_TRUE(conn_->prepare(sql)->bind(1, std::int64_t{2}).run());
  EXPECT_FALSE(conn_->prepare("SELEC nothing"));
  // SQLite compiles only the first statement of a text and hands back the rest, so the wrapper has
  // to notice the remainder itself. The next check shows that a closing semicolon and newline do
  // not count as one.
  EXPECT_FALSE(conn_->prepare("DELETE FROM t; DROP TABLE t")) << "a second statement would be ignored";
  EXPECT_TRUE(conn_->prepare("DELETE FROM t;\n"));
  EXPECT_EQ(one(*conn_, "SELECT count(*) FROM sqlite_master WHERE name = 't'"), "1");
}

// The inner braces matter: leaving them destroys `tx`, which is what undoes an uncommitted insert.
TEST_F(SqliteLayer, TransactionsRollBackUnlessCommitted) {
  {
    auto tx = Transaction::begin(*conn_);
    ASSERT_TRUE(tx);
    ASSERT_TRUE(conn_->exec("INSERT INTO t (id, n, s, b) VALUES (1, 1, '', x'')"));
  }
  EXPECT_EQ(one(*conn_, "SELECT count(*) FROM t"), "0");
  {
    auto tx = Transaction::begin(*conn_);
    ASSERT_TRUE(conn_->exec("INSERT INTO t (id, n, s, b) VALUES (2, 1, '', x'')"));
    // The row must also survive the destructor of `tx`, which runs after the commit.
    ASSERT_TRUE(tx->commit());
  }
  EXPECT_EQ(one(*conn_, "SELECT count(*) FROM t"), "1");
  // SQLite reports 0 here while a transaction is open.
  EXPECT_NE(sqlite3_get_autocommit(conn_->handle()), 0) << "no transaction left open";
}

}  // namespace
}  // namespace harbek::server::sqlite
