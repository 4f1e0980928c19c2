/*
 * Tests parse_sql_select on a small SELECT dialect: a star or dotted column list, FROM, a WHERE
 * tree of comparisons against ? parameters joined by AND, OR and parentheses, ORDER BY and LIMIT.
 * Helpers render a parsed SqlStatement as one compact line, so each case is a pair of strings.
 * Every error must be a QueryError, and its inner text is compared. Further tests cover every
 * listed whitespace character, the parenthesis nesting bound kSqlMaxNesting, and copying the
 * deepest tree that bound admits.
 */
#include <gtest/gtest.h>

#include <string>

#include "core/sql/parser.h"
#include "core/text.h"

namespace velmo {
namespace {

// Joins the segments with dots, for example {"a", "b"} gives "a.b"; an empty path gives "".
std::string path_text(const FieldPath& p) {
  std::string out;
  for (const auto& s : p.segments) out += (out.empty() ? "" : ".") + s;
  return out;
}

std::string predicate_text(const SqlPredicate& p) {
  using K = SqlPredicate::Kind;
  // The array is indexed by Kind's integer value, so its order must follow the enum's declaration
  // order.
  static const char* const kNames[] = {"Eq", "Lt", "Lte", "Gt", "Gte", "And", "Or"};
  std::string out = kNames[static_cast<int>(p.kind)];
  // And and Or print their children recursively; a comparison prints as, for example, "Eq a ?0",
  // with the zero-based parameter index.
  if (p.kind == K::And || p.kind == K::Or) {
    out += '(';
    for (size_t i = 0; i < p.children.size(); ++i) out += (i ? ", " : "") + predicate_text(p.children[i]);
    return out + ')';
  }
  return out + ' ' + path_text(p.path) + " ?" + std::to_string(p.param_index);
}

// A compact structure: "cols=[a, b.c] from=t where=... order=a desc limit=5 params=1".
std::string statement_text(const SqlStatement& st) {
  // A statement with no column list means SELECT *.
  std::string out = "cols=";
  if (!st.columns) {
    out += '*';
  } else {
    out += '[';
    for (size_t i = 0; i < st.columns->size(); ++i) out += (i ? ", " : "") + path_text((*st.columns)[i]);
    out += ']';
  }
  out += " from=" + st.collection;
  if (st.where) out += " where=" + predicate_text(*st.where);
  // Order direction is always printed, so an ORDER BY written without ASC shows as asc.
  if (st.order_by) out += " order=" + path_text(st.order_by->path) + (st.order_by->descending ? " desc" : " asc");
  if (st.limit) out += " limit=" + std::to_string(*st.limit);
  // param_count is always printed, including 0, so a wrong count shows up in every case.
  return out + " params=" + std::to_string(st.param_count);
}

// A success is rendered with an "ok: " prefix, so structure tests and error tests share this one
// helper.
std::string error_text(std::string_view sql) {
  auto r = parse_sql_select(sql);
  if (r) return "ok: " + statement_text(*r);
  EXPECT_TRUE(r.error().is<QueryError>()) << sql;
  return r.error().inner_text();
}

// AND binds tighter than OR. A run of the same operator is flattened into one node with many
// children, while a parenthesized group stays its own child, as in And(And(...), Eq c). Parameters
// are numbered in text order. Keywords are matched in any case, and an identifier keeps its case.
// A keyword in a position that expects a name, as in "order by desc desc", is taken as that name.
TEST(SqlParser, Structure) {
  struct Case {
    std::string sql;
    const char* want;
  };
  const Case cases[] = {
      {"SELECT * FROM people", "cols=* from=people params=0"},
      {"select a.b, c from t where (x >= ? or y < ?) and z = ? order by a.b DESC limit 10",
       "cols=[a.b, c] from=t where=And(Or(Gte x ?0, Lt y ?1), Eq z ?2) order=a.b desc limit=10 params=3"},
      // and binds tighter than or; indices in text order.
      {"select * from t where a = ? or b = ? and c = ?",
       "cols=* from=t where=Or(Eq a ?0, And(Eq b ?1, Eq c ?2)) params=3"},
      {"select * from t where (a = ? and b = ?) and c = ?",
       "cols=* from=t where=And(And(Eq a ?0, Eq b ?1), Eq c ?2) params=3"},
      {"select * from t where a < ? and b <= ? and c > ? and d >= ? and e = ?",
       "cols=* from=t where=And(Lt a ?0, Lte b ?1, Gt c ?2, Gte d ?3, Eq e ?4) params=5"},
      {"select * from t where a=? or b=? or c=?", "cols=* from=t where=Or(Eq a ?0, Eq b ?1, Eq c ?2) params=3"},
      // A parenthesized condition is the result itself.
      {"select * from t where ((a = ?))", "cols=* from=t where=Eq a ?0 params=1"},
      {"select * from t where x.y.z<=?", "cols=* from=t where=Lte x.y.z ?0 params=1"},
      // Keywords in any case; identifiers keep theirs; keywords as identifiers.
      {"SeLeCt Name, AGE FrOm People WhErE Age > ? Or name = ? OrDeR bY AGE aSc LiMiT 3",
       "cols=[Name, AGE] from=People where=Or(Gt Age ?0, Eq name ?1) order=AGE asc limit=3 params=2"},
      {"SELECT from FROM where", "cols=[from] from=where params=0"},
      {"select select, where.order from from where limit = ? order by desc desc limit 0",
       "cols=[select, where.order] from=from where=Eq limit ?0 order=desc desc limit=0 params=1"},
      {"select * from t order by asc", "cols=* from=t order=asc asc params=0"},
      {"select a, a from t", "cols=[a, a] from=t params=0"},
      {"select _x1, A_2 from _", "cols=[_x1, A_2] from=_ params=0"},
      // Whitespace: tab, newline, no-break space, ideographic space; none needed around punctuation.
      {"select\t*\nfrom\xc2\xa0t\xe3\x80\x80where\r\na=?", "cols=* from=t where=Eq a ?0 params=1"},
      {"select*from t where(a=?)and b>=?", "cols=* from=t where=And(Eq a ?0, Gte b ?1) params=2"},
      // Integers: leading zeros, the u64 boundary, a digit run ends at a letter.
      {"select * from t limit 007", "cols=* from=t limit=7 params=0"},
      {"select * from t limit 18446744073709551615", "cols=* from=t limit=18446744073709551615 params=0"},
      {"select * from t limit 000018446744073709551615", "cols=* from=t limit=18446744073709551615 params=0"},
  };
  // Every structure case must parse; the expected text gets the same "ok: " prefix that error_text
  // adds.
  for (const auto& c : cases) EXPECT_EQ(error_text(c.sql), std::string("ok: ") + c.want) << c.sql;
}

TEST(SqlParser, Messages) {
  struct Case {
    std::string sql;
    const char* want;
  };
  // Shared by every case where a name is followed by something other than a comparison operator.
  const std::string expected_ops = "expected one of '=', '<', '<=', '>', '>='";
  const Case cases[] = {
      {"", "expected keyword \"select\""},
      {"   ", "expected keyword \"select\""},
      {"selec * from t", "expected keyword \"select\""},
      {"* from t", "expected keyword \"select\""},
      {"SELECT", "expected '*' or column list after SELECT"},
      {"SELECT 1 FROM t", "expected '*' or column list after SELECT"},
      {"SELECT , a FROM t", "expected '*' or column list after SELECT"},
      {"SELECT a, FROM t", "expected keyword \"from\""},
      {"SELECT a, * FROM t", "expected identifier"},
      {"SELECT a. FROM t", "expected keyword \"from\""},
      {"SELECT a.", "expected identifier"},
      {"SELECT a.1 FROM t", "expected identifier"},
      {"SELECT * t", "expected keyword \"from\""},
      {"SELECT *", "expected keyword \"from\""},
      {"SELECT * FROM", "expected identifier"},
      {"SELECT * FROM 5", "expected identifier"},
      {"SELECT * FROM t.u", "trailing tokens after SQL statement"},
      {"SELECT * FROM t WHERE a = 5", "expected parameter '?'"},
      {"SELECT * FROM t WHERE a", "expected comparison operator"},
      {"SELECT * FROM t WHERE a.", "expected identifier"},
      {"SELECT * FROM t WHERE a =", "expected parameter '?'"},
      {"SELECT * FROM t WHERE", "expected predicate"},
      {"SELECT * FROM t WHERE ?", "expected predicate"},
      {"SELECT * FROM t WHERE (a = ?", "expected ')'"},
      {"SELECT * FROM t WHERE (a = ? b", "expected ')'"},
      {"SELECT * FROM t WHERE ()", "expected predicate"},
      {"SELECT * FROM t WHERE a = ? AND", "expected predicate"},
      {"SELECT * FROM t WHERE a = ? OR", "expected predicate"},
      // After AND, OR is a column name and b the operator.
      {"SELECT * FROM t WHERE a = ? AND OR b = ?", "expected parameter '?'"},
      {"SELECT * FROM t WHERE a = ? AND OR b ?", expected_ops.c_str()},
      {"SELECT * FROM t WHERE a b ?", expected_ops.c_str()},
      {"SELECT * FROM t WHERE a ( ?", expected_ops.c_str()},
      {"SELECT * FROM t WHERE a < = ?", "expected parameter '?'"},
      {"SELECT * FROM t WHERE a = ? )", "trailing tokens after SQL statement"},
      {"SELECT * FROM t LIMIT x", "LIMIT must be an integer"},
      {"SELECT * FROM t LIMIT ?", "expected integer after LIMIT"},
      {"SELECT * FROM t LIMIT", "expected integer after LIMIT"},
      {"SELECT * FROM t LIMIT 18446744073709551616", "invalid integer literal"},
      {"SELECT * FROM t LIMIT 99999999999999999999999", "invalid integer literal"},
      {"SELECT * FROM t LIMIT 5 ORDER BY a", "trailing tokens after SQL statement"},
      {"SELECT * FROM t ORDER BY a ASCENDING", "trailing tokens after SQL statement"},
      {"SELECT * FROM t ORDER BY a DESC ASC", "trailing tokens after SQL statement"},
      {"SELECT * FROM t ORDER BY a WHERE b = ?", "trailing tokens after SQL statement"},
      {"SELECT * FROM t LIMIT 1 LIMIT 2", "trailing tokens after SQL statement"},
      {"SELECT * FROM t ORDER a", "expected keyword \"by\""},
      {"SELECT * FROM t ORDER", "expected keyword \"by\""},
      {"SELECT * FROM t ORDER BY", "expected identifier"},
      {"SELECT * FROM t ORDER BY 1", "expected identifier"},
      {"SELECT * FROM t 12ab", "trailing tokens after SQL statement"},
      // Tokenizing faults come first, the first bad character in text order.
      {"SELECT * FROM t WHERE a = 'x'", "unsupported character in SQL: '\\''"},
      {"SELECT * FROM t;", "unsupported character in SQL: ';'"},
      {"SELECT * FROM t WHERE a = \"x\"", "unsupported character in SQL: '\"'"},
      {"SELECT * FROM t WHERE a = \\", "unsupported character in SQL: '\\\\'"},
      {"SELECT * FROM t WHERE a != ?", "unsupported character in SQL: '!'"},
      {"SELECT * FROM t WHERE a <> ?", "expected parameter '?'"},  // < then >: two tokens
      {"SELECT * FROM t WHERE a = -?", "unsupported character in SQL: '-'"},
      {"; SELECT", "unsupported character in SQL: ';'"},
      {"selec * from t -", "unsupported character in SQL: '-'"},
      {"select 99999999999999999999 from t ;", "invalid integer literal"},
      {"select ; from t 99999999999999999999", "unsupported character in SQL: ';'"},
      {"SELECT * FROM café", "unsupported character in SQL: 'é'"},
      {"SELECT * FROM t\xe2\x80\x8b", "unsupported character in SQL: '\\u{200b}'"},
      {std::string("SELECT * FROM t\0", 16), "unsupported character in SQL: '\\0'"},
      {"SELECT * FROM t\x01", "unsupported character in SQL: '\\u{1}'"},
      {"SELECT * FROM t\x7f", "unsupported character in SQL: '\\u{7f}'"},
      {"SELECT * FROM t \xf0\x9f\x98\x80", "unsupported character in SQL: '\xf0\x9f\x98\x80'"},
      // Bytes that are not UTF-8 are shown as \xNN.
      {"SELECT * FROM t\xff", "unsupported character in SQL: '\\xff'"},
      {"SELECT * FROM t\xc3", "unsupported character in SQL: '\\xc3'"},
      {"SELECT * FROM t\xc0\x80", "unsupported character in SQL: '\\xc0'"},
      {"SELECT * FROM t\xed\xa0\x80", "unsupported character in SQL: '\\xed'"},
  };
  // Each case's message is compared as text, with the SQL streamed on failure.
  for (const auto& c : cases) EXPECT_EQ(error_text(c.sql), c.want) << c.sql;
}

TEST(SqlParser, EveryWhiteSpaceCharacterSeparates) {
  // Each code point is encoded with append_utf8 and must separate tokens exactly as a plain space
  // does.
  const char32_t spaces[] = {0x09, 0x0a, 0x0b, 0x0c, 0x0d, 0x20, 0x85, 0xa0, 0x1680, 0x2000, 0x2005,
                             0x200a, 0x2028, 0x2029, 0x202f, 0x205f, 0x3000};
  for (char32_t sp : spaces) {
    std::string s;
    append_utf8(s, sp);
    EXPECT_EQ(error_text("select" + s + "a" + s + "from" + s + "t"), "ok: cols=[a] from=t params=0")
        << static_cast<uint32_t>(sp);
  }
}

// For example, nested_where(2) gives "select * from t where ((a = ? and b = ?))".
std::string nested_where(size_t depth) {
  return "select * from t where " + std::string(depth, '(') + "a = ? and b = ?" + std::string(depth, ')');
}

// Nesting exactly kSqlMaxNesting deep is accepted and still gives the bare And. One more level is
// refused, and so is a far deeper input.
TEST(SqlParser, NestingBound) {
  auto ok = parse_sql_select(nested_where(kSqlMaxNesting));
  ASSERT_TRUE(ok) << ok.error().text();
  EXPECT_EQ(predicate_text(*ok->where), "And(Eq a ?0, Eq b ?1)");

  EXPECT_EQ(error_text(nested_where(kSqlMaxNesting + 1)), "SQL nesting deeper than 256 levels");
  EXPECT_EQ(error_text(nested_where(100000)), "SQL nesting deeper than 256 levels");
  // The bound counts open parentheses, not their total.
  std::string many = "select * from t where a = ?";
  // 1000 sibling groups, each only one level deep, plus the first comparison make 1001 parameters
  // and no nesting error.
  for (int i = 0; i < 1000; ++i) many += " and (b = ?)";
  auto flat = parse_sql_select(many);
  ASSERT_TRUE(flat);
  EXPECT_EQ(flat->param_count, 1001u);
}

// The deepest tree the bound admits: each parenthesis opens an Or whose last
// child is an And whose last child is the next parenthesis.
TEST(SqlParser, DeepestTreeCopiesAndDestroys) {
  // Each round adds two parameters and two tree levels, an Or and its And child. With one round
  // the tree is Or(Eq a, And(Eq b, Eq c)): two steps from the root to the leaf c, and three
  // parameters.
  std::string sql = "select * from t where ";
  for (size_t i = 0; i < kSqlMaxNesting; ++i) sql += "a = ? or b = ? and (";
  sql += "c = ?";
  sql += std::string(kSqlMaxNesting, ')');
  auto r = parse_sql_select(sql);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->param_count, 2 * kSqlMaxNesting + 1);
  size_t depth = 0;
  // Follows the last child down to a leaf, counting the Or and And levels.
  for (const SqlPredicate* p = &*r->where; !p->children.empty(); p = &p->children.back()) ++depth;
  EXPECT_EQ(depth, 2 * kSqlMaxNesting);
  // The whole tree is copied, and both copies are destroyed at scope end at the admitted depth.
  // Equal text shows the copy has the same structure.
  SqlStatement copy = *r;
  EXPECT_EQ(predicate_text(*copy.where), predicate_text(*r->where));
}

}  // namespace
}  // namespace velmo
